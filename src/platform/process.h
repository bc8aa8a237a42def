// Child processes: started with pipes (tool modules spoken to over their
// standard streams), attached to our console (an interactive shell), or
// detached with their output appended to a log file (modules and services
// that outlive this program). Also the questions asked about a process known
// only by its id: is it alive, when did it start, what is its command line,
// and forced termination.
//
// Every child, on every path here, inherits exactly its three standard
// streams: descriptors above them are closed in the child whether or not
// they were opened close-on-exec (on Windows: handles are not inheritable,
// and each child is given exactly its own three handles), so no child holds
// another's pipes or this program's sockets. Nor does any child inherit the
// variables of base::kWithheldFromChildren: a start without an environment of
// its own gets childEnviron(). POSIX in process_posix.cc, Windows in
// process_windows.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plr::platform {

using base::Result;
using base::Status;

// ---- environment ----

// This process's environment as NAME=VALUE entries.
std::vector<std::string> currentEnviron();

// env followed by extra, where an entry replaces every earlier entry for the
// same variable name (the survivor keeps the position of the last one).
// Names are compared without regard to letter case on Windows, whose
// variables are case-insensitive. Entries without "=" are kept as they are.
std::vector<std::string> mergeEnviron(std::vector<std::string> env, const std::vector<std::string>& extra);

// The environment for a child of ours: this process's environment without
// the variables of base::kWithheldFromChildren, merged with extra as
// mergeEnviron does. An entry of extra is kept whatever its name, so a
// starter that names a withheld variable itself passes it on.
std::vector<std::string> childEnviron(const std::vector<std::string>& extra = {});

// ---- what to start ----

// The tag of errors that say the executable itself could not be started (not
// found, not executable, bad working directory), as opposed to the pipes or
// other resources around it.
inline constexpr std::string_view kStartFailedTag = "platform.start";

struct ProcessSpec {
  // The executable, used as given (no search through PATH).
  std::string path;
  // The arguments after the program name (the program name is path).
  std::vector<std::string> args;
  // The complete environment as NAME=VALUE entries, passed as given;
  // nullopt means childEnviron(), ours without the withheld variables.
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty keeps ours.
  std::string dir;
};

// How a child ended. Windows has no signals: a child that Child::kill or
// terminateProcess ended is reported as killed by signal 9 there too, so
// both platforms describe it as "signal: killed".
struct ExitStatus {
  int code = -1;   // the exit code when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return code == 0; }
  // "exit status 3", "signal: killed".
  std::string describe() const;
};

// ---- pipe ends ----

// Our end of the pipe from a child's standard output or error. One thread
// reads; any thread may interrupt.
class ReadPipe {
 public:
  ReadPipe() = default;
  ~ReadPipe();
  ReadPipe(const ReadPipe&) = delete;
  ReadPipe& operator=(const ReadPipe&) = delete;

  // Reads up to len bytes, blocking until some arrive; 0 at the end of the
  // stream, and from then on once interrupt() was called.
  Result<size_t> read(char* buf, size_t len);
  // Wakes a blocked read() and makes every later one report the end. For
  // ending a reader task even when a grandchild that escaped termination
  // still holds the other end open.
  void interrupt();

 private:
  friend class Child;
#ifdef _WIN32
  // Our end of a named pipe opened for overlapped reads, the event of the
  // read in progress, and an event that interrupt() sets for good.
  void* handle_ = nullptr;
  void* event_ = nullptr;
  void* wake_ = nullptr;
#else
  int fd_ = -1;
  int wake_ = -1;
#endif
};

// Our end of the pipe to a child's standard input. Thread-safe: writes and
// close are serialised.
class WritePipe {
 public:
  WritePipe() = default;
  ~WritePipe();
  WritePipe(const WritePipe&) = delete;
  WritePipe& operator=(const WritePipe&) = delete;

  // Writes all of data. A child that no longer reads gives an error
  // ("write: Broken pipe"), never a signal; so does a closed pipe.
  Status write(std::string_view data);
  // Closes our end, so the child sees the end of its input. Idempotent.
  void close();

 private:
  friend class Child;
  std::mutex mu_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// ---- children with pipes ----

// A child started with three pipes, in a process group of its own (on
// Windows: a job object of its own, created with the child before it runs).
// The child's own children stay in that group or job, so kill() ends them
// too. The destructor kills and reaps a child that was not waited for; it
// never leaves a process or a zombie behind. Nor does a program that ends
// without running any destructor (kill -9): on Linux the child is started
// with SIGKILL as its parent-death signal, from one thread that lives as
// long as the process (the kernel sends the signal when the forking thread
// ends), so it dies with the process and not before; on Windows the job is
// closed with the last handle to it, and ends the child.
class Child {
 public:
  // An executable that cannot be started gives the cause alone (for example
  // "No such file or directory"), tagged kStartFailedTag; callers name the
  // executable.
  static Result<std::unique_ptr<Child>> start(const ProcessSpec& proc);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  WritePipe& in() { return in_; }
  ReadPipe& out() { return out_; }
  ReadPipe& err() { return err_; }

  // SIGKILL to the child's process group (on Windows: the job is
  // terminated). Safe from any thread and at any time; does nothing once the
  // child has been reaped.
  void kill();
  // Waits for the child to end and reaps it. Safe to call again (the first
  // result is kept) and concurrently with kill().
  Result<ExitStatus> wait();

 private:
  Child() = default;
  // Every started child is known to terminateChildren until destroyed.
  static void track(Child* child);
  static void untrack(Child* child);

  int pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;
  void* job_ = nullptr;
  bool killed_ = false;  // kill() was asked before the child ended
#endif
  WritePipe in_;
  ReadPipe out_;
  ReadPipe err_;
  std::mutex mu_;  // guards reaped_ and status_ against a racing kill()
  bool reaped_ = false;
  ExitStatus status_;
};

// Kills every Child of this process that has not been destroyed yet (the
// modules started for calls; their waiting calls then fail at once). With
// refuseNew, for a program that is ending, every child started from then on
// is killed as soon as it starts. Detached children are not touched.
void terminateChildren(bool refuseNew);

// ---- children attached to our console ----

// Runs proc with our standard input, output and error, in our process group
// (so it can use the terminal), and waits for it.
Result<ExitStatus> runAttached(const ProcessSpec& proc);

// ---- detached children ----

// A file opened for writing at its end, to take a detached child's output.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;

 private:
  friend Result<OutputFile> openAppendFile(const std::string& path, unsigned mode);
  friend Result<int> startDetached(const ProcessSpec& proc, const OutputFile* output);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Opens path for appending, creating it with mode when missing; the error is
// "open <path>: <reason>".
Result<OutputFile> openAppendFile(const std::string& path, unsigned mode);

// Starts proc so that it outlives us and is never our zombie: in a new
// session (whose process group is the child's id, so terminateProcess ends
// its own children too), adopted by init, standard input from the null
// device, standard output and error to output (the null device when output
// is null). On Windows the child runs without a console window in a job
// object named after its id, which terminateProcess finds again from any
// later invocation. Returns the child's process id once it has started the
// executable; an executable that cannot be started is reported as the cause
// alone, as in Child::start. The caller may close output afterwards.
Result<int> startDetached(const ProcessSpec& proc, const OutputFile* output);

// ---- processes known by id ----

// Whether a process with this id exists, is not a zombie and may be signalled
// by us (one we may not signal counts as not alive). Ids below 1 are never
// alive. On Windows: the process can be opened for querying and has not
// ended (OpenProcess and GetExitCodeProcess; no process list tool is run).
bool processRunning(int pid);

// SIGKILL to the process group led by pid, or to pid alone when it leads no
// group (on Windows: the job that startDetached made for pid, or pid alone).
// Errors for ids below 2 (which name no single ordinary process: 1 is init,
// and -1 would mean every process) and for processes that do not exist.
Status terminateProcess(int pid);

// When the process started, in nanoseconds since 1970-01-01T00:00:00Z, with
// the precision the system keeps (10 ms here, within about a second of wall
// time). Together with processCommandLine it tells whether a recorded id
// still belongs to the process that was started, since ids are reused.
Result<int64_t> processStartTime(int pid);

// The process's argument vector, program name first (empty for a zombie).
Result<std::vector<std::string>> processCommandLine(int pid);

}  // namespace plr::platform
