#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/platform.h"

namespace plr::platform {

base::Result<FileLock> FileLock::acquire(const std::string& path) {
  // Without O_NONBLOCK a FIFO in the file's place would hold the open
  // until someone writes to it; only a regular file is locked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(notRegularFile(path));
  }
  // flock, not fcntl locks: those belong to the process and would be lost
  // when any other descriptor of the same file in this process is closed.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("lock " + path, err));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
}

}  // namespace plr::platform
