// The interactive terminal session: a banner, a prompt and a loop that reads
// one line at a time, answers help requests itself and hands every other
// command to an executor. The session knows nothing of the commands; the
// program gives it their words (a Vocabulary) and an executor that runs them
// with its own dispatcher.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tui/commands.h"
#include "tui/editor.h"
#include "tui/history.h"
#include "tui/vocabulary.h"

namespace plr::tui {

// Runs one command: the name as the parser produced it ("run", "mcp", "fs",
// ...; never "help", "exit", "quit" or "tui") and its arguments. Plain text
// arrives as "run" with the whole line as its single argument, and /resume as
// "mcp" with "resume" in front of the arguments. The command writes its
// results to out, which is the session's own output stream, and returns its
// error; the session prints the error and goes on. An error that
// platform::interruptedError made says the command gave up because the
// program was interrupted (its work ended first): a person at a console who
// pressed Ctrl-C gets the prompt back, every other interruption ends the
// session with that error.
using Executor =
    std::function<base::Status(const std::string& name, const std::vector<std::string>& args, std::ostream& out)>;

// What a command that returned success came to, when that is more than
// done: a tool that answered with an error, or a call held until a person
// decides it. The session shows it in place of "✓ done".
struct Outcome {
  enum class Kind { kDone, kToolError, kHeld };
  Kind kind = Kind::kDone;
  std::string approvalId;  // the held call's approval
};
// Asked right after each command that succeeded.
using OutcomeSource = std::function<Outcome()>;

// Shows the prompt and reads one answer line from the person at the
// terminal; nothing when none came (Ctrl-C, the end of the input).
using AskLine = std::function<std::optional<std::string>(std::string_view prompt)>;
// What the session does with a call held while a person types at the
// terminal: shows it and asks them what to do, writing to out.
using HeldDecider = std::function<base::Status(const std::string& approvalId, const AskLine& ask, std::ostream& out)>;

// The longest line the session reads, its line end included.
inline constexpr size_t kMaxLineBytes = 65536;

class TUI {
 public:
  // exec may be empty: commands that would reach it are then ignored.
  TUI(std::istream& in, std::ostream& out, Executor exec, bool color)
      : in_(in), out_(out), exec_(std::move(exec)), color_(color) {}

  bool color() const { return color_; }
  void setColor(bool color) { color_ = color; }

  // The command words the session accepts, their aliases and typo targets,
  // and its help screen. Without them it knows only help, exit and quit.
  void setVocabulary(Vocabulary vocabulary);
  // The commands' forms and name sources: help screens then also list the
  // forms their fixed text leaves out, a failed command whose sub-command
  // word is a near miss gets a suggestion, and Tab completes from them.
  void setCatalogue(Catalogue catalogue);
  // Where the session learns what a successful command came to; without
  // one every success is "✓ done".
  void setOutcomeSource(OutcomeSource source) { outcome_ = std::move(source); }
  // Where a held call is decided in place; only a session a person types
  // into (setInteractive) asks, so piped input keeps the held line alone.
  void setHeldDecider(HeldDecider decider) { heldDecider_ = std::move(decider); }
  // Whether out is a terminal: the session's echo and error lines then
  // show control characters of the text they repeat visibly escaped.
  void setTerminalOutput(bool terminal) { terminalOutput_ = terminal; }
  // Whether a person types the input at a console: Ctrl-C during a command
  // then stops that command only, and the session goes on.
  void setInteractive(bool interactive) { interactive_ = interactive; }
  // Lines that must never be stored (they hold a secret): the history
  // keeps none for which it says true. Without one only the history's own
  // rules apply.
  void setHistoryFilter(std::function<bool(std::string_view line)> holdsSecret) {
    holdsSecret_ = std::move(holdsSecret);
  }
  // A person at a terminal: lines are read through the platform's line
  // editor (in is no longer read) with the history kept in historyPath. A
  // typed line that holds a control character is refused, Ctrl-C abandons
  // the line, Ctrl-D on an empty line leaves as exit does. False, and
  // nothing changes, where the platform has no such editor (the console
  // then edits lines itself).
  bool useLineEditor(const std::string& historyPath);

  // What Tab offers for the text before the cursor.
  Completion completeLine(std::string_view beforeCursor) const;

  // Runs the session until the user leaves (exit or quit; "bye" is written)
  // or the input ends (nothing more is written); both are success. A read
  // error, a line longer than kMaxLineBytes among them, ends the session and
  // is returned. A failing command never ends it; an interrupted one may
  // (see Executor), and so does SIGTERM while the line editor waits for a
  // line: the session then returns the interrupted error.
  base::Status Run();

 private:
  std::string accent(std::string_view s) const;
  std::string dim(std::string_view s) const;
  std::string warn(std::string_view s) const;

  void printPrompt();
  void printHeader();
  void printHelp();
  void printCommand(const std::string& name, const std::vector<std::string>& args);
  void printError(const base::Error& error);
  void printOK();
  // The outcome of a command that succeeded: printOK, or its failure or hold.
  void printOutcome(const Outcome& outcome);
  // One answer to a question asked in place, read as lines are.
  std::optional<std::string> askLine(std::string_view prompt);
  void printFooterGuide();
  // Shows the help screen of a command typed without arguments; false when
  // name has none.
  bool printFamilyHelp(const std::string& name);
  // Entry lines of a help screen, then the command's forms they leave out.
  void printEntries(const std::vector<std::string>& entries, std::string_view command);
  // The forms completion and suggestions work on: the catalogue's and those
  // of the help screen.
  void rebuildForms();
  // Text repeated from input, as out_ may show it.
  std::string shown(std::string_view text) const;

  enum class Next { kLine, kSkip, kEnd, kLeave, kTerminated };
  // The next line to run: read from in_ or through the editor.
  base::Result<Next> nextLine(std::string& line);
  base::Result<Next> nextTypedLine(std::string& line);

  std::istream& in_;
  std::ostream& out_;
  Executor exec_;
  OutcomeSource outcome_;
  HeldDecider heldDecider_;
  bool color_;
  bool terminalOutput_ = false;
  bool interactive_ = false;
  Vocabulary vocabulary_;
  Catalogue catalogue_;
  std::vector<Form> forms_;
  std::unique_ptr<History> history_;
  std::function<bool(std::string_view)> holdsSecret_;
  bool historyFailed_ = false;
  std::unique_ptr<LineEditor> editor_;
};

// Whether the session colours its output: true unless NO_COLOR holds a value
// that is not blank.
bool DefaultStyle();

// A session over in and out with the colour setting of DefaultStyle().
TUI New(std::istream& in, std::ostream& out, Executor exec);

}  // namespace plr::tui
