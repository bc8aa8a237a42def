// The session's parser with the words the program gives it: aliases,
// accepted names and typo suggestions all come from the command table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "tui/parser.h"

namespace plr::tui {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Builds the vocabulary from the command table on the first call and returns that same object
// afterwards. Being static, it outlives the loops below, so the alias pointers taken from lookups
// in it do not dangle between statements.
const Vocabulary& words() {
  static const Vocabulary v = app::sessionVocabulary();
  return v;
}

// The UTF-8 byte order mark. The cases join it to their text with +, because a hex escape runs on
// through hex digits: written in one literal, the f of "fix" would be read as part of the last
// byte.
const std::string kBom = "\xEF\xBB\xBF";

// One input line and the command it must parse to.
struct ParseCase {
  std::string line;
  // The name after lowering and alias lookup: "/MCP" gives mcp and "/ls" gives runs. Text with no
  // slash gives run, unless the whole line is exactly help, exit or quit in lower case.
  std::string name;
  // Arguments keep their case. A slash command is split at blanks outside quotes, and an alias may
  // put its own word in front, so "/resume appr_1" gives resume, appr_1. Plain text stays one
  // argument, double blanks included.
  std::vector<std::string> args;
};

TEST(ParseTest, Commands) {
  const ParseCase cases[] = {
      {"/MCP list", "mcp", {"list"}},
      {"/mcp LIST", "mcp", {"LIST"}},
      {"/ mcp list", "mcp", {"list"}},
      {"  /runs  ", "runs", {}},
      {"/resume appr_1", "mcp", {"resume", "appr_1"}},
      {"/resume", "mcp", {"resume"}},
      {"/RESUME appr_1", "mcp", {"resume", "appr_1"}},
      {"/ls", "runs", {}},
      {"/?", "help", {}},
      {"/h", "help", {}},
      {"/q", "quit", {}},
      {"/a appr_1 --resume", "approve", {"appr_1", "--resume"}},
      {"/e run_1", "events", {"run_1"}},
      {"/r fix the build", "run", {"fix", "the", "build"}},
      {"/w run_1", "watch", {"run_1"}},
      {"/fs walk tools", "fs", {"walk", "tools"}},
      {"/Bridge serve", "bridge", {"serve"}},
      {"/exit now", "exit", {"now"}},
      {"/mcp call keybox get '{\"k\": \"v w\"}'", "mcp", {"call", "keybox", "get", "{\"k\": \"v w\"}"}},
      {"/run\t\"two words\"", "run", {"two words"}},
      {"help", "help", {}},
      {"exit", "exit", {}},
      {"quit", "quit", {}},
      {"  quit\t", "quit", {}},
      {"Help", "run", {"Help"}},
      {"HELP", "run", {"HELP"}},
      {"EXIT", "run", {"EXIT"}},
      {"help me please", "run", {"help me please"}},
      {"Deploy the site  to the VPS", "run", {"Deploy the site  to the VPS"}},
      {kBom + "fix the build", "run", {"fix the build"}},
      {kBom + "/runs", "runs", {}},
      // Only the mark is removed; blanks behind it stay part of the text.
      {kBom + "  help", "run", {"  help"}},
      {kBom + kBom + "x", "run", {kBom + "x"}},
      // A control character is text like any other.
      {"\x07", "run", {"\x07"}},
      {"/run a\x18z", "run", {"a\x18z"}},
      {"\xE2\x80\x83/runs\xE3\x80\x80", "runs", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = Parse(c.line, words());
    // Must stop the test on failure, since the checks after it read through got.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_THAT(got->args, ElementsAreArray(c.args));
  }
}

// Messages are compared whole, so they also pin that the name is shown lowered: "/TUI" is reported
// as /tui. A backslash keeps the quote behind it from closing, which leaves 'it\' unterminated,
// and a quoted empty name counts as no name.
TEST(ParseTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty command"},
      {" \t ", "empty command"},
      {kBom, "empty command"},
      {"  " + kBom + "  ", "empty command"},
      {"/", "empty slash command"},
      {"/   ", "empty slash command"},
      {"/''", "empty slash command"},
      {"/mcp call \"oops", "unterminated quote"},
      {"/mcp 'it\\'", "unterminated quote"},
      {"/hlep", "unknown slash command /hlep. Did you mean /help?"},
      {"/tui", "unknown slash command /tui. Did you mean /run?"},
      {"/TUI", "unknown slash command /tui. Did you mean /run?"},
      {"/x", "unknown slash command /x. Did you mean /fs?"},
      {"/ap", "unknown slash command /ap. Did you mean /mcp?"},
      {"/run2", "unknown slash command /run2. Did you mean /run?"},
      {"/quitt", "unknown slash command /quitt"},
      {"/stauts", "unknown slash command /stauts"},
      {"/brige", "unknown slash command /brige"},
      {"/ÄPPS list", "unknown slash command /äpps. Did you mean /apps?"},
      {"/ΣΎΝΔΕΣΗ", "unknown slash command /σύνδεση"},
      {"/runs\x07", "unknown slash command /runs\x07. Did you mean /runs?"},
      {"/--help", "unknown slash command /--help. Did you mean /help?"},
      {"/-h", "unknown slash command /-h. Did you mean /fs?"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    auto got = Parse(line, words());
    ASSERT_FALSE(got.has_value()) << got->name;
    // A name with nothing close enough ends the message after the name, with no "Did you mean"
    // part.
    EXPECT_EQ(got.error().message(), message);
  }
}

// Aliases and accepted words are separate sets: ls and resume resolve through findAlias, yet
// knownCommand and isMCPShortcut both refuse them.
TEST(NamesTest, AliasesAndAcceptedWords) {
  // The name each lowered word stands for; a word that is no alias stands
  // for itself.
  const std::pair<std::string, std::string> aliases[] = {
      {"r", "run"},    {"w", "watch"}, {"h", "help"},     {"?", "help"}, {"q", "quit"},  {"a", "approve"},
      {"e", "events"}, {"ls", "runs"}, {"resume", "mcp"}, {"R", "R"},    {"mcp", "mcp"}, {"x", "x"},
  };
  // Lookup is by exact case, so "R" finds nothing here; "/RESUME" works in Parse because the name
  // is lowered first.
  for (const auto& [word, name] : aliases) {
    SCOPED_TRACE(word);
    const Alias* alias = findAlias(word, words());
    EXPECT_EQ(alias != nullptr ? alias->name : word, name);
    EXPECT_EQ(alias != nullptr, word != name);
    // Of these aliases only resume carries a first argument, the one that turns "/resume x" into
    // mcp with resume, x.
    EXPECT_EQ(alias != nullptr ? alias->firstArg : "", word == "resume" ? "resume" : "");
  }

  // Bridge, quit, approvals and deny are accepted here but absent from the suggestion list below,
  // which is why "quitt" and "brige" get no suggestion.
  const std::vector<std::string_view> core = {"run",      "runs",     "events", "watch",  "worker",    "approve",
                                              "version",  "update",   "shell",  "doctor", "bootstrap", "models",
                                              "sentinel", "telegram", "mcp",    "apps",   "subcli",    "keybox",
                                              "bridge",   "help",     "exit",   "quit",   "approvals", "deny"};
  const std::vector<std::string_view> shortcuts = {"project", "workflow", "miniapp", "fs",    "pty",     "browser",
                                                   "device",  "wiki",     "library", "trace", "harness", "ssh"};
  for (std::string_view word : core) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(knownCommand(word, words()));
    // The two sets must not overlap: a word is either a command or an MCP shortcut.
    EXPECT_FALSE(isMCPShortcut(word, words()));
  }
  for (std::string_view word : shortcuts) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(isMCPShortcut(word, words()));
    EXPECT_FALSE(knownCommand(word, words()));
  }
  // And no other word.
  std::vector<std::string_view> all = core;
  all.insert(all.end(), shortcuts.begin(), shortcuts.end());
  // Matches one to one in any order, so a missing, extra or repeated word fails. A new command in
  // the table therefore needs an entry in one of the two lists above.
  EXPECT_THAT(sessionWords(words()), UnorderedElementsAreArray(all));
  for (const char* other : {"tui", "-h", "--help", "Run", "resume", "ls", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(knownCommand(other, words()));
    EXPECT_FALSE(isMCPShortcut(other, words()));
  }
}

// The nearest word wins if it is at most two edits away, and the earlier one wins a tie. A swap of
// neighbours costs two edits, as in "hlep". "ap" is two edits from both mcp and apps, and mcp
// comes first. The empty name reaches fs, the only word of two letters, by two insertions.
TEST(SuggestCommandTest, ClosestEarliestWithinTwo) {
  const std::pair<std::string, std::string> cases[] = {
      {"hlep", "help"},
      {"tui", "run"},
      {"x", "fs"},
      {"ap", "mcp"},
      {"run2", "run"},
      {"quitt", ""},
      {"stauts", ""},
      {"brige", ""},
      {"exitt", "exit"},
      {"sentinal", "sentinel"},
      {"telegarm", "telegram"},
      {"", "fs"},
      {"helpme", "help"},
      {"zzzzzzzz", ""},
      {"rnu", "run"},
  };
  for (const auto& [name, suggestion] : cases) {
    SCOPED_TRACE(name);
    // An empty result means that no word is within two edits.
    EXPECT_EQ(suggestCommand(name, words()), suggestion);
  }
  // The order decides ties: the help screen's, with worker after watch.
  EXPECT_THAT(suggestionWords(words()),
              ElementsAreArray<std::string_view>(
                  {"help",    "run",      "runs",      "events",  "watch",    "worker",  "version",  "update",
                   "shell",   "doctor",   "bootstrap", "approve", "mcp",      "apps",    "subcli",   "keybox",
                   "project", "workflow", "miniapp",   "fs",      "pty",      "browser", "device",   "wiki",
                   "library", "trace",    "harness",   "ssh",     "telegram", "models",  "sentinel", "exit"}));
}

}  // namespace
}  // namespace plr::tui
