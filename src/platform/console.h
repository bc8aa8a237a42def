// Running a child in the foreground on this program's own console: the child
// reads and writes the same standard streams, and the program waits for it.
// Used for interactive shells and installer commands, whose output belongs
// on the person's terminal rather than in a pipe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace plr::platform {

// Starts argv[0] with the arguments argv[1..], standard input, output and
// error shared with this process and nothing else open in the child, and
// waits for it. The child's environment is childEnviron(extraEnv): this
// process's without the withheld variables, plus extraEnv ("NAME=value"
// entries, which replace inherited ones of the same name).
// A program name without a path separator is looked up through PATH.
//
// Returns the child's exit status. Failing to start the child, or the child
// dying from a signal, is an error ("signal: interrupt"). While the child
// runs, this program ignores interrupt and quit signals from the terminal,
// which are the child's to act on, and keeps waiting instead of dying
// underneath it; the child starts with default signal handling.
base::Result<int> runInConsole(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv);

// Whether the process's standard input, output or error is a terminal (a
// console on Windows) rather than a pipe or a file.
bool stdinIsTerminal();
bool stdoutIsTerminal();
bool stderrIsTerminal();

// A line a person typed at the console in answer to a question.
struct TypedLine {
  enum class End {
    kLine,         // Enter ended it
    kInterrupted,  // Ctrl-C: the person gave the question up
    kEnd,          // Ctrl-D (Ctrl-Z on Windows) on an empty line, or the input ended
    kStopped,      // ctx ended first
  };
  End end = End::kEnd;
  std::string text;  // kLine: what was typed, without the line end
};
// Shows prompt on the standard error once the console's input (the
// standard input, which must be a terminal) reads key by key, so that no key
// typed after the prompt meets the console's own mode, then reads one line,
// echoing it on the standard error; with hidden each character shows as
// "*". While it reads, Ctrl-C is a key that ends the line as
// kInterrupted, not an interruption of the program. Backspace erases a
// character, Ctrl-U the whole line; other control keys and escape sequences
// (arrow keys) are ignored. The console's own mode is back when it returns.
base::Result<TypedLine> readTypedLine(const base::Context& ctx, std::string_view prompt, bool hidden);

// Environment entries that make a child's console text UTF-8 where the
// encoding is chosen through the environment: a UTF-8 character-type locale
// when the inherited one is not already UTF-8. Empty when nothing is needed.
std::vector<std::string> utf8ConsoleEnv();

}  // namespace plr::platform
