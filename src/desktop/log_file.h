// The application's log file, "tarvo.log" in the data directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace tarvo::desktop {

// A log larger than this is moved aside at start.
inline constexpr int64_t kLogRotateBytes = 5 * 1024 * 1024;

// Moves path to path + ".1" (replacing an older one) when it is larger than
// kLogRotateBytes. A missing file is not an error.
Status RotateLog(const std::string& path);

// The log set up for one run of the application.
class LogFile {
 public:
  // Rotates "tarvo.log" in dir, opens it for appending (mode 0600), directs
  // crash output to it and makes the process-wide log write to it and to
  // standard error. When the file cannot be opened the log stays on standard
  // error ("open_log"); when crash output cannot be directed, "crash_output".
  static std::unique_ptr<LogFile> Open(const std::string& dir);

  // Puts the process-wide log back on standard error and closes the file.
  void close();
  ~LogFile() { close(); }

 private:
  std::shared_ptr<log::Sink> file_;
};

}  // namespace tarvo::desktop
