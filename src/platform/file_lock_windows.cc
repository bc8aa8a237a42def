#include "platform/file_lock.h"

#include "base/env.h"
#include "platform/win_util.h"

namespace plr::platform {

namespace {

// One byte far beyond any real data, and not the byte appenders take turns
// on (platform_windows.cc): readers never touch it, so nothing but another
// holder of this lock waits for it.
OVERLAPPED lockByte() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x80000000u;
  at.Offset = 1;
  return at;
}

}  // namespace

base::Result<FileLock> FileLock::acquire(const std::string& path) {
  win::Handle h(::CreateFileW(base::widen(path).c_str(), FILE_READ_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return base::fail(win::lastError("open " + path));
  OVERLAPPED at = lockByte();
  if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) return base::fail(win::lastError("lock " + path));
  return FileLock(reinterpret_cast<intptr_t>(h.release()));
}

FileLock::~FileLock() {
  if (handle_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED at = lockByte();
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
}

}  // namespace plr::platform
