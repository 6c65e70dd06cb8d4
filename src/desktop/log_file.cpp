#include "desktop/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/crash_output.h"

namespace tarvo::desktop {

Status RotateLog(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail("stat " + path + ": " + std::strerror(errno));
  }
  if (st.st_size <= kLogRotateBytes) return {};
  const std::string old = path + ".1";
  if (std::rename(path.c_str(), old.c_str()) != 0)
    return Fail("rename " + path + " " + old + ": " + std::strerror(errno));
  return {};
}

std::unique_ptr<LogFile> LogFile::Open(const std::string& dir) {
  auto lf = std::unique_ptr<LogFile>(new LogFile());
  const std::string path = dir + "/tarvo.log";
  // A log that cannot be moved aside is still appended to.
  if (Status st = RotateLog(path); !st) log::Warn("rotate_log", {{"error", st.error()}});

  auto file = log::OpenFile(path);
  if (!file) {
    log::Error("open_log", {{"error", file.error()}});
    return lf;
  }
  lf->file_ = *file;
  log::SetDefault(std::make_shared<log::Logger>(std::vector{lf->file_, log::StderrSink()}));

  // The crash handlers need a descriptor of their own: they write with
  // nothing but write(2), outside the logger. It lives as long as the process.
  const int crash_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (crash_fd < 0)
    log::Error("crash_output", {{"error", "open " + path + ": " + std::strerror(errno)}});
  else
    DirectCrashOutput(crash_fd);
  return lf;
}

void LogFile::close() {
  if (!file_) return;
  log::SetDefault(std::make_shared<log::Logger>(std::vector{log::StderrSink()}));
  file_.reset();
}

}  // namespace tarvo::desktop
