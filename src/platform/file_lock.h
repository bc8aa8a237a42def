// An exclusive lock that processes take turns on, tied to an existing file.
// It is advisory: it keeps out only those who take it too, so readers and
// appenders of the file are never blocked by it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace plr::platform {

class FileLock {
 public:
  // Waits until the lock on the file at path is ours. The file must exist;
  // a missing one fails with an error that isNotFound.
  static base::Result<FileLock> acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  // Releases the lock (also released by the system when the process ends).
  ~FileLock();

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};

}  // namespace plr::platform
