// The interactive terminal session: a banner, a prompt and a loop that reads
// one line at a time, answers help requests itself and hands every other
// command to an executor. The session knows nothing of the commands; the
// program gives it an executor that runs them with its own dispatcher.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace plr::tui {

// Runs one command: the name as the parser produced it ("run", "mcp", "fs",
// ...; never "help", "exit", "quit" or "tui") and its arguments. Plain text
// arrives as "run" with the whole line as its single argument, and /resume as
// "mcp" with "resume" in front of the arguments. The command writes its
// results to out, which is the session's own output stream, and returns its
// error; the session prints the error and goes on.
using Executor =
    std::function<base::Status(const std::string& name, const std::vector<std::string>& args, std::ostream& out)>;

// The longest line the session reads, its line end included.
inline constexpr size_t kMaxLineBytes = 65536;

class TUI {
 public:
  // exec may be empty: commands that would reach it are then ignored.
  TUI(std::istream& in, std::ostream& out, Executor exec, bool color)
      : in_(in), out_(out), exec_(std::move(exec)), color_(color) {}

  bool color() const { return color_; }
  void setColor(bool color) { color_ = color; }

  // Runs the session until the user leaves (exit or quit; "bye" is written)
  // or the input ends (nothing more is written); both are success. A read
  // error, a line longer than kMaxLineBytes among them, ends the session and
  // is returned. A failing command never ends it.
  base::Status Run();

 private:
  std::string accent(std::string_view s) const;
  std::string dim(std::string_view s) const;
  std::string warn(std::string_view s) const;

  void printPrompt();
  void printHeader();
  void printHelp();
  void printMCPHelp();
  void printAppsHelp();
  void printSubCLIHelp();
  void printKeyboxHelp();
  void printMCPShortcutHelp(std::string_view word);
  void printTelegramHelp();
  void printCommand(const std::string& name, const std::vector<std::string>& args);
  void printError(const base::Error& error);
  void printOK();
  void printFooterGuide();
  // Shows the help screen of a command family typed without arguments;
  // false when name has none.
  bool printFamilyHelp(const std::string& name);

  std::istream& in_;
  std::ostream& out_;
  Executor exec_;
  bool color_;
};

// Whether the session colours its output: true unless NO_COLOR holds a value
// that is not blank.
bool DefaultStyle();

// A session over in and out with the colour setting of DefaultStyle().
TUI New(std::istream& in, std::ostream& out, Executor exec);

}  // namespace plr::tui
