// One running copy per data directory: a lock on the directory itself, held
// for the life of the process, so no file is added to it.
#pragma once

#include <string>

#include "base/error.h"

namespace tarvo::desktop {

class DataDirLock {
 public:
  // Locks the directory, which must exist. An error naming the directory
  // when another process holds it.
  static Result<DataDirLock> Take(const std::string& dir);
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarvo::desktop
