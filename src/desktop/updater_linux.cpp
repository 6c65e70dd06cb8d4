// The updater's dealings with the operating system: where the executable
// is, swapping the new one in, starting it, and clearing up afterwards.
//
// In the future WebView2 build these differ on Windows: a running executable
// can be renamed but not deleted (so ".old" waits for the next start), and
// the relaunch runs "cmd.exe /c" with the text
//   ping 127.0.0.1 -n 2 >nul & start "" "<exe>"
// hidden, with CREATE_NO_WINDOW | DETACHED_PROCESS, without waiting for it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/internal/update_text.h"
#include "desktop/updater.h"

namespace tarvo::desktop {
namespace {

// How long the new process waits for this one to end before it starts
// anyway.
constexpr int kRelaunchWaitMs = 60000;

using internal::SystemError;

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SystemError("rename", from + " " + to, errno));
  return {};
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(SystemError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= path.size()) return Fail("readlink /proc/self/exe: path too long");
  path.resize(static_cast<size_t>(n));
  return path;
}

Status ReplaceExecutable(const std::string& exe, const std::string& downloaded) {
  const std::string old = exe + ".old";
  if (::unlink(old.c_str()) != 0 && errno != ENOENT)
    return Fail(Wrap(SystemError("remove", old, errno), "清理旧版本失败"));
  if (Status st = Rename(exe, old); !st) return Fail(Wrap(st.error(), "替换当前程序失败"));
  if (Status st = Rename(downloaded, exe); !st) {
    (void)Rename(old, exe);
    return Fail(Wrap(st.error(), "写入新版本失败"));
  }
  return {};
}

// The new process must not start while this one still holds the data
// directory and the single-instance name, or it would hand over to the
// old version. It waits for a pipe whose only writer is this process: the
// pipe reads end-of-file once this process has exited.
Status RelaunchDetached(const std::string& exe) {
  if (::access(exe.c_str(), X_OK) != 0) return Fail(SystemError("relaunch", exe, errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("relaunch", "pipe", errno));
  // Prepared before fork: the child may only make async-signal-safe calls.
  const char* path = exe.c_str();
  char* const argv[] = {const_cast<char*>(path), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(SystemError("relaunch", "fork", err));
  }
  if (pid == 0) {
    // A session of its own, and a parent that is gone at once, so the new
    // process is nobody's child and outlives this one.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, kRelaunchWaitMs) < 0 && errno == EINTR) {
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // Nothing of the old process but its standard output and error: an
    // inherited lock or socket would stand in the new one's way.
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path, argv);
    ::_exit(127);
  }
  ::close(fds[0]);
  // fds[1] stays open until this process exits.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {};
}

void cleanupOldExecutable(const std::string& exe) {
  ::unlink((exe + ".old").c_str());
  ::unlink((exe + ".new").c_str());
}

}  // namespace tarvo::desktop
