// Everything the operating system gives the program goes through here: the
// profile directory, the running executable, the executable search path,
// the clock, secure random bytes and the file system. POSIX now; a Windows
// implementation fills the same header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plr::platform {

using base::Result;
using base::Status;

// ---- identity and paths ----

// The user's profile directory; empty when none can be determined.
std::string profileDir();
// The running executable's path as the system reports it.
Result<std::string> executablePath();
// The working directory.
Result<std::string> currentDir();

// The platform's path separator and its name for "os/arch" ("linux", "amd64").
inline constexpr char kPathSeparator = '/';
std::string_view osName();
std::string_view archName();
// The executable suffix of the platform (".exe" on Windows, empty here).
std::string_view exeSuffix();

// Joins path elements with the separator, then cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);
// Lexical normalisation: duplicate separators, "." and ".." removed.
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
bool isAbsPath(std::string_view path);
// Absolute against the working directory, cleaned.
Result<std::string> absPath(std::string_view path);
// Symbolic links resolved.
Result<std::string> realPath(std::string_view path);

// The full path of an executable found through PATH, or empty. A trailing
// ".exe" of a Windows tool name is dropped here.
std::string lookPath(std::string_view name);

// ---- clock and randomness ----

// Nanoseconds since 1970-01-01T00:00:00Z.
int64_t nowUnixNanos();
// A monotonic clock for intervals, in nanoseconds.
int64_t monotonicNanos();
Status secureRandom(void* buf, size_t len);

// ---- file system ----

enum class FileKind { kMissing, kFile, kDirectory, kOther };
// The kind of the entry at path, following symbolic links; kMissing when the
// status query fails for any reason.
FileKind statKind(const std::string& path);

Result<std::string> readFile(const std::string& path);
// Creates or truncates the file with mode and writes data.
Status writeFile(const std::string& path, std::string_view data, unsigned mode);
// Creates the directory and its missing parents with mode.
Status mkdirAll(const std::string& path, unsigned mode);
// Appends data to the file (created with mode if missing) with one write on
// a descriptor opened in append mode, so concurrent appenders from several
// processes interleave only at whole writes.
Status appendFile(const std::string& path, std::string_view data, unsigned mode);

struct DirEntry {
  std::string name;
  FileKind kind;  // symbolic links followed
};
Result<std::vector<DirEntry>> listDir(const std::string& path);

}  // namespace plr::platform
