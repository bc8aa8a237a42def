// Shared by the Windows implementation files only: system error codes turned
// into errors, and owned handles. Text at the system boundary is converted by
// base::widen and base::narrow.
#pragma once

#ifndef _WIN32
#error "win_util.h is for the Windows build"
#endif

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace plr::platform::win {

// The C library's error number closest to a system error code (ENOENT for a
// missing file or directory, EACCES, EEXIST, EPIPE for a closed pipe,
// ESRCH for an unknown process, ...), 0 when none fits.
int errnoFromWin(DWORD code);

// "what: <reason>": with a matching error number the reason is the C
// library's text for it (the same words as on POSIX: "No such file or
// directory") and the error carries the number; otherwise the system's own
// message for the code.
base::Error winError(std::string_view what, DWORD code);
inline base::Error lastError(std::string_view what) { return winError(what, ::GetLastError()); }

// An owned handle, closed once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// 100-nanosecond intervals since 1601 to nanoseconds since 1970.
int64_t fileTimeToUnixNanos(const FILETIME& ft);

}  // namespace plr::platform::win

// ---- starting processes (process_windows.cc) ----

#include "platform/process.h"

namespace plr::platform::win {

struct LaunchOptions {
  // The child's standard streams; each must be a valid handle. They are
  // passed as inheritable duplicates, and nothing else is inherited.
  HANDLE stdIn = nullptr;
  HANDLE stdOut = nullptr;
  HANDLE stdErr = nullptr;
  // Creation flags besides the ones always given (Unicode environment,
  // extended start-up information).
  DWORD flags = 0;
};

// Starts proc.path with proc.args (quoted for the child's C runtime), the
// environment of proc.env (ours when absent; SYSTEMROOT added when missing,
// since system libraries need it) and the working directory proc.dir.
// Errors are tagged kStartFailedTag when the executable or the directory is
// the cause, and carry the cause alone ("No such file or directory").
base::Result<PROCESS_INFORMATION> launch(const ProcessSpec& proc, const LaunchOptions& options);

// The null device, opened for reading and writing, inheritable by nobody.
Handle openNullDevice();

}  // namespace plr::platform::win
