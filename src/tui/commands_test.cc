/*
 * Tests the form functions against one shared list of forms, the way a session would combine them:
 * splitForms prepares the list, then completion, suggestions and the help screen comparisons run
 * on it. The catalogue's functions return fixed names, so each expected candidate can be traced to
 * a form position and its source.
 */
#include "tui/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plr::tui {
namespace {

using ::testing::ElementsAreArray;

// The list covers the ways a position can be read: placeholders, optional words, choices, separate
// alternatives, "..." and options with a value, both as "--listen=" and as a word of its own.
const std::vector<std::string> kForms = {
    "/run <task>",
    "/events <run_id>",
    "/worker once <run_id>",
    "/update [--source <release_dir>] [--apply]",
    "/approve <approval_id> [--resume]",
    "/mcp list",
    "/mcp status [module]",
    "/mcp start <module>",
    "/mcp call <module> <tool> [json]",
    "/mcp resume <approval_id>",
    "/fs walk <tools|call> ... | actions <tools|call> ...",
    "/pty tools | call <tool> [json] | open | status",
    "/telegram start",
    "/telegram status",
    "/bridge serve [--listen=127.0.0.1:7810] [--token=<token>]",
};

// The aliases completion reads a command word through.
const Vocabulary kWords = {.aliases = {{"e", "events", ""}, {"a", "approve", ""}, {"resume", "mcp", "resume"}}};

// The names are deliberately out of order to show that completion sorts them, and "mcp-runtime"
// shows that "run_" filters run ids by prefix.
Catalogue catalogue() {
  return {
      .forms = kForms,
      .runIds = [] { return std::vector<std::string>{"run_2", "run_1", "mcp-runtime"}; },
      .approvalIds = [] { return std::vector<std::string>{"apr_run_1_12"}; },
      .moduleNames = [] { return std::vector<std::string>{"wiki", "fixture", "fs-walk"}; },
  };
}

// Some cases are empty for different reasons: "/mcp call wiki " stands at <tool>, which has no
// source of names; "/fs walk tools " is past the last position; "/update " has no positions at
// all; the last one holds a quote. In "/a apr_run_1_12 --" the alias leads to approve, the id
// fills the placeholder and "--resume" is next, starting at byte 16.
TEST(CompleteTest, OffersWhatTheFormExpectsAtTheCursor) {
  const Catalogue c = catalogue();
  const std::vector<Form> forms = splitForms(c.forms);
  struct Case {
    std::string before;
    size_t start;
    std::vector<std::string> want;
  } cases[] = {
      {"/ev", 1, {"events"}},
      {"/ t", 2, {"telegram"}},
      {"/mcp s", 5, {"start", "status"}},
      {"/MCP st", 5, {"start", "status"}},
      {"/mcp start ", 11, {"fixture", "fs-walk", "wiki"}},
      {"/mcp start f", 11, {"fixture", "fs-walk"}},
      {"/mcp status ", 12, {"fixture", "fs-walk", "wiki"}},
      {"/mcp call wiki ", 15, {}},
      {"/events run_", 8, {"run_1", "run_2"}},
      {"/e ", 3, {"mcp-runtime", "run_1", "run_2"}},
      {"/worker ", 8, {"once"}},
      {"/worker once r", 13, {"run_1", "run_2"}},
      {"/approve ", 9, {"apr_run_1_12"}},
      {"/a apr_run_1_12 --", 16, {"--resume"}},
      {"/resume ", 8, {"apr_run_1_12"}},
      {"/fs ", 4, {"actions", "walk"}},
      {"/fs walk ", 9, {"call", "tools"}},
      {"/fs walk tools ", 15, {}},
      {"/pty ", 5, {"call", "open", "status", "tools"}},
      {"/bridge serve --l", 14, {"--listen="}},
      {"/update ", 8, {}},
      {"/nope ", 6, {}},
      {"fix the ", 0, {}},
      {"/mcp call wiki search '{\"q", 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.before);
    const Completion got = complete(kWords, c, forms, tc.before);
    EXPECT_THAT(got.candidates, ElementsAreArray(tc.want));
    // Where nothing is offered, no text is replaced, so the offset is left unchecked.
    if (!tc.want.empty()) {
      EXPECT_EQ(got.start, tc.start);
    }
  }
  // A lone slash offers every command word. "exit", "help" and "quit" appear in no form and come
  // from the session's own words.
  const Completion words = complete(kWords, c, forms, "/");
  EXPECT_THAT(words.candidates, ElementsAreArray({"approve", "bridge", "events", "exit", "fs", "help", "mcp", "pty",
                                                  "quit", "run", "telegram", "update", "worker"}));
}

// "events" gives nothing for "run_x" because its first position is a placeholder, where an unknown
// word may be a real value. "xyzzy" is too far from each mcp word, and "nope" has no forms to
// compare with.
TEST(CompleteTest, SuggestsNearSubcommandWords) {
  const std::vector<Form> forms = splitForms(kForms);
  struct Case {
    std::string command, word, want;
  } cases[] = {
      {"mcp", "lsit", "list"},  {"mcp", "LIST", "list"},       {"mcp", "list", ""},
      {"mcp", "xyzzy", ""},     {"telegram", "strat", "start"}, {"events", "run_x", ""},
      {"fs", "wlak", "walk"},   {"pty", "tols", "tools"},       {"nope", "list", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.command + " " + tc.word);
    EXPECT_EQ(suggestSubcommand(forms, tc.command, tc.word), tc.want);
  }
}

TEST(CompleteTest, FormsNotShownOnAHelpScreen) {
  // "/run <task>" and "/update [--source dir]" name no literal sub-command, so they hide every
  // form of their command, as "/project /pty /fs" does for pty and fs. "/mcp status" and "/mcp
  // call" hide only themselves, which leaves list, start and resume to be reported.
  const std::vector<std::string> screen = {
      "  /run <task>                 create a run",
      "  /update [--source dir]      update current platform binary",
      "  /mcp status [module]        lifecycle status",
      "  /mcp call <module> <tool> [json]",
      "  /project /pty /fs",
      "  /telegram start|status|stop",
  };
  EXPECT_THAT(formsNotShown(kForms, screen),
              ElementsAreArray({"/events <run_id>", "/worker once <run_id>", "/approve <approval_id> [--resume]",
                                "/mcp list", "/mcp start <module>", "/mcp resume <approval_id>",
                                "/bridge serve [--listen=127.0.0.1:7810] [--token=<token>]"}));
  EXPECT_THAT(formsNotShown(kForms, screen, "mcp"),
              ElementsAreArray({"/mcp list", "/mcp start <module>", "/mcp resume <approval_id>"}));
}

// "/run" already has a form and "/project /pty /fs" only lists commands, so two of the four lines
// become forms.
TEST(CompleteTest, HelpLinesOfCommandsWithoutFormsComplete) {
  const std::vector<std::string> screen = {
      "  /run <task>                 create a run",
      "  /approvals show <id>        the held call in full",
      "  /deny <id> [reason]         deny an approval",
      "  /project /pty /fs",
  };
  const std::vector<std::string> extra = screenForms(screen, kForms);
  EXPECT_THAT(extra, ElementsAreArray({"/approvals show <id>", "/deny <id> [reason]"}));
  std::vector<std::string> all = kForms;
  all.insert(all.end(), extra.begin(), extra.end());
  // The catalogue still has only the original forms: complete takes its forms from the separate
  // argument and uses the catalogue for names alone. "<id>" is filled from the approval ids.
  const Catalogue c = catalogue();
  const std::vector<Form> forms = splitForms(all);
  EXPECT_THAT(complete(kWords, c, forms, "/deny ").candidates, ElementsAreArray({"apr_run_1_12"}));
  EXPECT_THAT(complete(kWords, c, forms, "/approvals sh").candidates, ElementsAreArray({"show"}));
  EXPECT_EQ(suggestSubcommand(forms, "approvals", "shwo"), "show");
}

}  // namespace
}  // namespace plr::tui
