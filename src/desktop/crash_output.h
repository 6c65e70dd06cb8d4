// Where the process writes its last words when it dies of a fault.
#pragma once

namespace tarvo::desktop {

// From now on an uncaught exception (std::terminate) and the fatal signals
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write what happened and a
// backtrace to fd and to standard error; the process then dies as it would
// have. fd must stay open for the life of the process.
void DirectCrashOutput(int fd);

}  // namespace tarvo::desktop
