// Line editing for a person at a terminal: cursor keys, Home and End, word
// moves and deletes, history with Up and Down and reverse search (Ctrl-R),
// Tab completion, Ctrl-L to clear the screen. Built on libedit where the
// standard input and output are a POSIX terminal; on Windows the console
// edits lines and keeps their history itself, and no editor is made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tui/commands.h"
#include "tui/history.h"

namespace plr::tui {

class LineEditor {
 public:
  enum class Outcome {
    kLine,         // a line was typed (without its line end)
    kEnd,          // Ctrl-D on an empty line
    kInterrupted,  // Ctrl-C: the line was abandoned, "^C" shown
    kStopped,      // stop() was called; the terminal is back in its own mode
  };
  virtual ~LineEditor() = default;
  // Shows the prompt (which may hold colour sequences) and reads one line.
  virtual base::Result<Outcome> read(std::string_view prompt, std::string& line) = 0;
  // Offers the line to Up and Down and reverse search from now on.
  virtual void remember(std::string_view line) = 0;
  // Ends the read in progress, or else the next one, with kStopped; so does
  // every read after it. Safe from any thread, quick, and it takes no lock.
  virtual void stop() = 0;
};

using Completer = std::function<Completion(std::string_view beforeCursor)>;

// An editor on the process's standard input and output, with the entries
// of history to start from and complete for Tab; null where none is built.
std::unique_ptr<LineEditor> newTerminalEditor(const History& history, Completer complete);

}  // namespace plr::tui
