// Everything the operating system gives the program goes through here: the
// profile directory, the running executable, the executable search path,
// the clock, secure random bytes and the file system. One header; the
// POSIX implementation is in *_posix.cc, the Windows one in *_windows.cc,
// where every text crossing a system call is converted between UTF-8 (ours)
// and UTF-16 (the system's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plr::platform {

using base::Result;
using base::Status;

// ---- identity and paths ----

// The program's arguments in UTF-8, program name first. On Windows they are
// taken from the system's UTF-16 command line (argv holds them in the ANSI
// code page there); elsewhere they are argv.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// The user's profile directory ($HOME, %USERPROFILE%, else the system's
// record of the user); empty when none can be determined.
std::string profileDir();
// The path the running executable was started from, as the system reports
// it at start-up (symbolic links not resolved). It stays that path after
// the file has been replaced or removed, as an update does.
Result<std::string> executablePath();
// The working directory.
Result<std::string> currentDir();

// The platform's path separator and its name for "os/arch" ("linux", "amd64").
// On Windows both the backslash and '/' separate path elements when paths
// are read; paths made here use the backslash.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif
std::string_view osName();
std::string_view archName();
// The executable suffix of the platform (".exe" on Windows, empty here).
std::string_view exeSuffix();

// Joins path elements with the separator, then cleans the result.
std::string joinPath(std::initializer_list<std::string_view> parts);
// Lexical normalisation: duplicate separators, "." and ".." removed. On
// Windows a volume name ("C:", "\\host\share") is kept in front and every
// separator becomes a backslash.
std::string cleanPath(std::string_view path);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
bool isAbsPath(std::string_view path);
// Absolute against the working directory, cleaned.
Result<std::string> absPath(std::string_view path);
// Symbolic links resolved.
Result<std::string> realPath(std::string_view path);

// The full path of an executable found through PATH, or empty. A name with
// a separator is checked as given and never searched. On Windows a name
// without an extension is tried with each of %PATHEXT% (".com", ".exe",
// ".bat", ".cmd" when unset); elsewhere a trailing ".exe" of a Windows tool
// name is dropped.
std::string lookPath(std::string_view name);
// Whether name is a bare command name, one without a directory part (on
// Windows without a drive either), which a start looks up through PATH.
bool isBareName(std::string_view name);
// The file every start runs for name: a bare name found through lookPath
// (empty when none is found); any other path as given (on Windows completed
// by lookPath's extensions when that finds a file), so that starting it
// reports the real reason it cannot run.
std::string startPath(std::string_view name);
// What a start reports after lookPath found nothing: "<name>: " and this.
#ifdef _WIN32
inline constexpr std::string_view kNotFoundInPath = "executable file not found in %PATH%";
#else
inline constexpr std::string_view kNotFoundInPath = "executable file not found in $PATH";
#endif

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

// What the program makes under its homes is its user's alone: run logs
// hold the arguments of held calls (a resume replays them), records and
// logs the modules' interface nonces. On POSIX the functions below give a
// file or directory they create exactly the mode asked for, whatever the
// umask (which could otherwise take away the owner's own bits); a file or
// directory that exists keeps its mode. Windows has no such bits: what is
// made under the profile takes the profile's access rules.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;
// An executable staged for others to run (an update): runnable by all,
// changed by its owner only.
inline constexpr unsigned kExecutableMode = 0755;

// The whole of a regular file (see notRegularFile).
Result<std::string> readFile(const std::string& path);
// Creates or truncates the file and writes data; a file it creates gets mode.
Status writeFile(const std::string& path, std::string_view data, unsigned mode);
// Creates the file with mode and writes data, only when nothing at all is
// at path: not a file, not a symbolic link (never followed), so a link
// planted there cannot make the write land elsewhere. Something at path is
// the error "open <path>: File exists". A failed write removes the file.
Status writeNewFile(const std::string& path, std::string_view data, unsigned mode);
// Removes the file or symbolic link at path itself (a link's target is
// left alone); nothing there is no error, a directory is.
Status removeFile(const std::string& path);
// Replaces the file's content as one step: data goes to a new temporary
// file beside it (named after this process and a counter, so concurrent
// writers never share one), which is then renamed over path. A reader sees
// the old content or the whole new one, never a part; the temporary file is
// removed on failure.
Status replaceFile(const std::string& path, std::string_view data, unsigned mode);
// Creates the file with data only when nothing is at path yet, as one step:
// a reader sees no file or all of data, never a part, and of two creators
// one makes the file and the other is told it exists (false), with the
// file left as the first made it.
Result<bool> createFile(const std::string& path, std::string_view data, unsigned mode);
// Whether users other than the owner may read or change the file (on
// POSIX, any group or other permission bit). Always false on Windows, where
// files under the profile carry the profile's own access rules.
Result<bool> openToOthers(const std::string& path);

// Refuses a file that steers the approval gate (a module executable, the
// module registry, the approval rules, the model policy) when someone but
// the user could have changed it, as ssh refuses such key files: writable
// by group or others, or owned by a user other than the current one or
// root. Symbolic links are followed to the file itself. The error reads
// "refusing <what> <path>: <why> (<fix>)", for example
// "refusing module registry /x/y.json: writable by others (chmod go-w /x/y.json)",
// and carries kNotOwnFileTag. A path that cannot be looked at is not
// refused here: the caller's own read or start says what is wrong with it.
// Nothing is refused on Windows.
inline constexpr std::string_view kNotOwnFileTag = "not the user's own file";
Status checkOwnFile(std::string_view what, const std::string& path);

// A directory or regular file that group or others may use (any of their
// permission bits set).
struct OpenEntry {
  std::string path;
  bool directory = false;
  unsigned mode = 0;  // the permission bits, 07777 at most
};
// root itself and, with below, everything under it, whichever are open to
// others; symbolic links are neither followed nor reported, and a missing
// root gives nothing. Always empty on Windows.
Result<std::vector<OpenEntry>> openEntries(const std::string& root, bool below);
// Makes the entry its owner's alone: a directory kPrivateDirMode, a file
// kPrivateFileMode. A symbolic link put in its place meanwhile is refused,
// never followed. Nothing on Windows.
Status makePrivate(const OpenEntry& entry);
// Creates the directory and its missing parents, each with mode.
Status mkdirAll(const std::string& path, unsigned mode);
// Appends data to the file (created with mode if missing) with one write on
// a descriptor opened in append mode, so concurrent appenders from several
// processes interleave only at whole writes. A failed append leaves the
// file as it was: the space is reserved before writing, and the part of a
// write that came up short is taken back.
Status appendFile(const std::string& path, std::string_view data, unsigned mode);
// Test seam: the calling thread's next append writes at most bytes bytes of
// its data, as on a disk that fills, and runs between (if any) right after
// that write. nullopt clears it.
void setShortAppendForTesting(std::optional<size_t> bytes, std::function<void()> between = {});

// The error for a path that names something other than a regular file (a
// FIFO, a device, a directory), which the file functions here refuse to
// open: reading or writing it could block forever.
base::Error notRegularFile(const std::string& path);

// Writes all of data to this process's standard output; the error is
// "write /dev/stdout: <reason>".
Status writeStdout(std::string_view data);

// Removes path and everything below it; a missing path is no error.
Status removeAll(const std::string& path);
// Renames the file from to to, replacing a file already at to in one step.
Status renameFile(const std::string& from, const std::string& to);
// When the file at path was last modified, in nanoseconds since 1970.
Result<int64_t> modTimeNanos(const std::string& path);

// What changes when a file is written to: its size and when it was last
// modified.
struct FileStamp {
  uint64_t size = 0;
  int64_t modNanos = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
Result<FileStamp> fileStamp(const std::string& path);

// Creates a new directory with a unique name starting with prefix in the
// system's directory for temporary files, and returns its path.
Result<std::string> makeTempDir(std::string_view prefix);

// A file opened for reading in chunks, so a long file never needs to sit
// in memory whole. Only regular files are opened (see notRegularFile).
class InputFile {
 public:
  static Result<InputFile> open(const std::string& path);
  InputFile(InputFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();
  // Up to len bytes; 0 at the end of the file.
  Result<size_t> read(char* buf, size_t len);
  // The file's size now, and moving the next read to a byte offset.
  Result<uint64_t> size() const;
  Status seek(uint64_t offset);

 private:
  InputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

struct DirEntry {
  std::string name;
  FileKind kind;  // symbolic links followed
};
Result<std::vector<DirEntry>> listDir(const std::string& path);

// ---- this process's environment ----

// Sets or removes a variable of this process, seen by base::envValue and
// passed on to children that inherit the environment.
Status setEnv(const std::string& name, const std::string& value);
Status unsetEnv(const std::string& name);

}  // namespace plr::platform
