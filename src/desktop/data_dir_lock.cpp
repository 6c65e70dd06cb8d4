/*
 * Opens the directory and takes a non-blocking exclusive flock on it. The descriptor, and with it
 * the lock, stays inside the DataDirLock until its destructor closes it.
 */
#include "desktop/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::desktop {

Result<DataDirLock> DataDirLock::Take(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("lock data directory " + dir + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // EWOULDBLOCK means another process holds the lock.
    if (err == EWOULDBLOCK) return Fail("another Tarvo is already running with the data directory " + dir);
    return Fail("lock data directory " + dir + ": " + std::strerror(err));
  }
  return DataDirLock(fd);
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarvo::desktop
