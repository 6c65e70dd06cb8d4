/*
 * Checks LogFile::Open, which sends log:: output to tarvo.log in the given directory until close.
 * It moves an oversized log to tarvo.log.1, keeps the file at mode 0600 and falls back to standard
 * error when the file cannot be opened. It also leaves a crash report with a backtrace on a fatal
 * signal or an uncaught exception. Read and WriteSized set up files and read them back as raw
 * bytes.
 */
#include "desktop/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/temp_dir.h"

namespace tarvo::desktop {
namespace {

using ::testing::HasSubstr;
using tarvo::testing::TempDir;

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteSized(const std::filesystem::path& p, size_t n, char fill) {
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

TEST(LogFileTest, OnlyALogOverFiveMebibytesIsMovedAside) {
  struct Case {
    size_t size;
    bool moved;
  };
  // 5'242'880 is 5 × 1024 × 1024, so the cases fix the limit: a log of exactly 5 MiB stays in
  // place and one byte more is moved aside.
  for (const Case c : {Case{6'000'000, true}, Case{4'000'000, false}, Case{5'242'880, false}, Case{5'242'881, true}}) {
    TempDir tmp;
    const auto log = tmp.path() / "tarvo.log";
    const auto old = tmp.path() / "tarvo.log.1";
    WriteSized(log, c.size, 'a');
    // A stale tarvo.log.1 shows that a move replaces it and that it is untouched when nothing
    // moves.
    std::ofstream(old) << "older";  // replaced by a move

    auto lf = LogFile::Open(tmp.str());
    log::Info("tarvo_desktop_start", {{"version", "0.1.6"}});
    lf->close();
    // After close, output goes only to standard error, which the absence check below confirms.
    log::Info("after_close");  // back on standard error only

    const std::string now = Read(log);
    if (c.moved) {
      EXPECT_EQ(std::filesystem::file_size(old), c.size) << c.size;
      EXPECT_THAT(now, ::testing::StartsWith("time=")) << c.size;
    } else {
      EXPECT_EQ(Read(old), "older") << c.size;
      // A log that is not moved is appended to, so its old bytes stay at the front.
      EXPECT_EQ(now.substr(0, c.size), std::string(c.size, 'a')) << c.size;
    }
    EXPECT_THAT(now, HasSubstr("level=INFO msg=tarvo_desktop_start version=0.1.6\n")) << c.size;
    EXPECT_THAT(now, ::testing::Not(HasSubstr("after_close"))) << c.size;
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(LogFileTest, UnopenableLogKeepsLoggingOnStandardError) {
  TempDir tmp;
  // A directory at the log path makes opening fail without leaving the program unable to log.
  std::filesystem::create_directory(tmp.path() / "tarvo.log");  // a directory is in the way
  ::testing::internal::CaptureStderr();
  auto lf = LogFile::Open(tmp.str());
  log::Info("still_here");
  lf->close();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("level=ERROR msg=open_log error="));
  EXPECT_THAT(err, HasSubstr("msg=still_here"));
}

using LogFileDeathTest = ::testing::Test;

// A fault after start-up leaves what happened and where in the log file.
TEST(LogFileDeathTest, CrashesLeaveABacktraceInTheLog) {
  TempDir tmp;
  const auto log = tmp.path() / "tarvo.log";
  // Each EXPECT_EXIT body runs in a child process; the handle is released rather than destroyed,
  // so logging is still open when the fault comes.
  EXPECT_EXIT(
      {
        LogFile::Open(tmp.str()).release();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "crash: fatal signal 11");
  // The parent reads the file the dying child wrote, which shows the report reached disk before
  // the process ended.
  std::string text = Read(log);
  EXPECT_THAT(text, HasSubstr("crash: fatal signal 11 (Segmentation fault)\npid "));
  EXPECT_THAT(text, HasSubstr("backtrace:\n"));
  EXPECT_THAT(text, HasSubstr("tests_desktop"));  // frames name the executable

  // Removing the log keeps the first crash's report out of the second check.
  std::filesystem::remove(log);
  EXPECT_EXIT(
      {
        LogFile::Open(tmp.str()).release();
        // Thrown where nothing catches it.
        std::thread([] { throw std::runtime_error("数据库已损坏"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "terminate called");
  text = Read(log);
  EXPECT_THAT(text, HasSubstr("crash: terminate called: St13runtime_error: 数据库已损坏\n"));
  EXPECT_THAT(text, HasSubstr("backtrace:\n"));
}

}  // namespace
}  // namespace tarvo::desktop
