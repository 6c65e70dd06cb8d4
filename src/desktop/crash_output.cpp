#include "desktop/crash_output.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>

namespace tarvo::desktop {
namespace {

std::atomic<int> crash_fd{-1};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Only async-signal-safe calls from here on: write(2) and backtrace_symbols_fd.
void Put(int fd, const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void PutNumber(int fd, long v) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  const bool neg = v < 0;
  unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do *--p = static_cast<char>('0' + u % 10); while ((u /= 10) != 0);
  if (neg) *--p = '-';
  Put(fd, p);
}

void Report(const char* what, const char* detail, int signo) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int fd : {crash_fd.load(), static_cast<int>(STDERR_FILENO)}) {
    if (fd < 0) continue;
    Put(fd, "crash: ");
    Put(fd, what);
    if (signo != 0) {
      Put(fd, " ");
      PutNumber(fd, signo);
      Put(fd, " (");
      Put(fd, ::strsignal(signo));
      Put(fd, ")");
    }
    if (detail != nullptr) {
      Put(fd, ": ");
      Put(fd, detail);
    }
    Put(fd, "\npid ");
    PutNumber(fd, ::getpid());
    Put(fd, ", backtrace:\n");
    ::backtrace_symbols_fd(frames, n, fd);
  }
}

void OnFatalSignal(int signo, siginfo_t*, void*) {
  Report("fatal signal", nullptr, signo);
  // The handler was reset on entry: raising again ends the process the way
  // the signal would have (and leaves a core when that is enabled).
  ::raise(signo);
}

void OnTerminate() {
  const char* detail = "no active exception";
  std::string text;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = std::string(typeid(ex).name()) + ": " + ex.what();
      detail = text.c_str();
    } catch (...) {
      detail = "unknown exception";
    }
  }
  Report("terminate called", detail, 0);
  // abort() would report a second time through the SIGABRT handler.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void DirectCrashOutput(int fd) {
  crash_fd = fd;
  // backtrace() loads its unwinder on first use, which is not safe inside a
  // signal handler: use it once now.
  void* warm[1];
  ::backtrace(warm, 1);

  // A stack overflow leaves no stack to run the handler on.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSignals) ::sigaction(s, &sa, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace tarvo::desktop
