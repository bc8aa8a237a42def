// The one command table of plr: every command word, what it runs, and what
// the usage text and the terminal session show of it. main and the session
// both dispatch here; every list of words is derived from the table.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/context.h"
#include "tui/vocabulary.h"

namespace plr::app {

struct Command;

// Receives the context, the command's own row (its word, its module) and the
// rest of the arguments; commands that need no context ignore it.
using Handler =
    std::function<base::Status(const ops::appContext&, const Command& row, const ops::Args& rest, std::ostream& out)>;

// How the terminal session offers a word.
enum class InSession {
  kNo,        // the command line only
  kCommand,   // the session runs it
  kShortcut,  // a module shortcut: the session runs it, and typed alone it shows the shortcut help screen
};

// A short word the session takes for the command ("ls" for "runs"), with an
// argument it puts in front of the rest ("/resume" is "/mcp resume").
struct SessionAlias {
  std::string_view word;
  std::string_view firstArg = {};
};

// Where the session's help screen shows the command: the heading of its
// group, and its entry lines without their two leading blanks. A row of a
// group that has no lines of its own is listed by its word ("/project
// /workflow ..."). No group: not on the help screen.
struct HelpPlace {
  std::string_view group;
  std::vector<std::string_view> lines = {};
};

// The session's help screen of the command, shown when its word is typed
// alone; lines without their two leading blanks. A module shortcut gets the
// shortcut screen for whatever is left empty here.
struct CommandScreen {
  std::string_view heading = {};
  std::vector<std::string_view> intro = {};    // dimmed, before the entries
  std::vector<std::string_view> entries = {};  // the command's forms they leave out follow them
  std::vector<std::string_view> notes = {};    // dimmed, after them; an empty one is a blank line
};

// One command word and everything every surface needs of it: the command
// line's dispatcher and usage text, and the terminal session's words,
// aliases, typo suggestions, help screen and completion forms.
struct Command {
  std::string_view word;
  std::string_view summary;
  Handler handler;
  // The command's lines of the usage text, without "plr " in front; the
  // session completes the same forms with "/" in front.
  std::vector<std::string_view> usage = {};
  InSession session = InSession::kNo;
  // A shortcut's module ("browser" stands for "browseruse-headless"); empty
  // for "fs", which picks one of two modules by its area word.
  std::string_view module = {};
  std::vector<SessionAlias> aliases = {};
  // Whether a mistyped session word is corrected to this one.
  bool typoTarget = true;
  HelpPlace help = {};
  CommandScreen screen = {};
  // The session lists its words (help screen, typo suggestions) in table
  // order; a word named here is followed directly by this one instead.
  std::string_view sessionAfter = {};
};

const std::vector<Command>& commandTable();
const Command* findCommand(std::string_view word);
// The row the terminal session's dispatcher runs for a word; nullptr for a
// word it does not offer.
const Command* findSessionCommand(std::string_view word);

// The usage text without its final line feed.
const std::string& usageText();

// The dispatcher: no arguments prints the usage and touches nothing;
// otherwise builds the context and runs the command the first word names.
base::Status run(const ops::Args& args, std::ostream& out);
// The terminal session's dispatcher: the same table on an existing context,
// without the words that only make sense on the command line ("help", "-h",
// "--help", "tui"); an empty list prints the usage text.
base::Status runWithContext(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
// The session's command words, aliases, typo suggestions and help screen,
// all derived from the table.
tui::Vocabulary sessionVocabulary();
// The usage text's forms of the commands the session runs, in slash form:
// "plr mcp list" becomes "/mcp list".
std::vector<std::string> sessionForms();
// Whether a line typed in the session holds a secret, so that its history
// keeps it out: a slash command that names the keybox module anywhere (any
// form that reaches it: /keybox, /mcp call keybox, solvane-mcp-KeyBox, ...)
// or a module whose registry entry lists secret arguments, or that gives a
// bridge token with --token=. Plain text (a task) is never held back: the
// run's log keeps it anyway.
bool lineHoldsSecret(const ops::appContext& ctx, std::string_view line);
// Opens the interactive session on the process's standard streams.
base::Status cmdTUI(const ops::appContext& ctx);

}  // namespace plr::app
