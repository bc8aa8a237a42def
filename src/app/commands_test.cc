#include "app/commands.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/testing.h"
#include "tui/parser.h"

namespace plr::app {
namespace {

// The usage text is built from the table's rows; it is the command line's
// own text and must not change when rows are added or moved.
TEST(CommandTableTest, UsageText) {
  EXPECT_EQ(usageText(),
            "Pelloran Solvane OS V3\n"
            "\n"
            "Usage:\n"
            "  plr run <task>\n"
            "  plr runs\n"
            "  plr events <run_id>\n"
            "  plr watch <run_id>\n"
            "  plr worker once <run_id>\n"
            "  plr version\n"
            "  plr update [--source <release_dir>] [--apply] [--allow-unverified]\n"
            "  plr shell\n"
            "  plr doctor [--fix]\n"
            "  plr bootstrap [--yes]\n"
            "  plr approve <approval_id> [--resume]\n"
            "  plr models\n"
            "  plr mcp list\n"
            "  plr mcp manifest\n"
            "  plr mcp audit\n"
            "  plr mcp status [module]\n"
            "  plr mcp start <module>\n"
            "  plr mcp stop <module>\n"
            "  plr mcp open <module>\n"
            "  plr mcp tools <module>\n"
            "  plr mcp call <module> <tool> [json]\n"
            "  plr mcp resume <approval_id>\n"
            "  plr apps list\n"
            "  plr apps manifest\n"
            "  plr apps status [app]\n"
            "  plr apps open <app>\n"
            "  plr apps tools <app>\n"
            "  plr apps call <app> <tool> [json]\n"
            "  plr subcli profiles\n"
            "  plr subcli spawn <profile> <task>\n"
            "  plr subcli result <job_id> [wait_sec]\n"
            "  plr subcli mcp open <module>\n"
            "  plr keybox tools\n"
            "  plr keybox call <tool> [json]\n"
            "  plr project tools | call <tool> [json] | open | status\n"
            "  plr workflow tools | call <tool> [json] | open | status\n"
            "  plr miniapp tools | call <tool> [json] | open | status\n"
            "  plr fs walk <tools|call> ... | actions <tools|call> ...\n"
            "  plr pty tools | call <tool> [json] | open | status\n"
            "  plr browser tools | call <tool> [json] | open | status\n"
            "  plr device tools | call <tool> [json] | open | status\n"
            "  plr wiki tools | call <tool> [json] | open | status\n"
            "  plr library tools | call <tool> [json] | open | status\n"
            "  plr trace tools | call <tool> [json] | open | status\n"
            "  plr harness tools | call <tool> [json] | open | status\n"
            "  plr ssh tools | call <tool> [json] | open | status\n"
            "  plr telegram start\n"
            "  plr telegram status\n"
            "  plr telegram stop\n"
            "  plr bridge serve [--listen=127.0.0.1:7810] [--token-file <path>|--token=<token>|--open] | token\n"
            "  plr tui\n"
            "  plr sentinel once");
}

// Every word the session accepts, offers for a typo, completes or shows on
// its help screens must reach a row of the table through the session's
// dispatcher, unless it is one the session answers itself; and every row the
// dispatcher offers must be a word the session accepts.
TEST(CommandTableTest, EveryWordTheSessionKnowsDispatchesThroughTheTable) {
  const tui::Vocabulary vocabulary = sessionVocabulary();
  std::set<std::string> typed;  // as typed after the slash
  for (std::string_view word : tui::sessionWords(vocabulary)) typed.emplace(word);
  for (std::string_view word : tui::suggestionWords(vocabulary)) typed.emplace(word);
  for (const tui::Alias& alias : vocabulary.aliases) typed.insert(alias.word);
  for (const std::string& form : sessionForms()) typed.insert(form.substr(1, form.find(' ') - 1));
  std::vector<const std::vector<std::string>*> screens;
  for (const tui::HelpGroup& group : vocabulary.help) screens.push_back(&group.entries);
  for (const auto& [word, help] : vocabulary.commandHelp) {
    typed.insert(word);
    screens.push_back(&help.entries);
  }
  size_t shown = 0;
  for (const std::vector<std::string>* entries : screens) {
    for (const std::string& entry : *entries) {
      // The command part of an entry ends where its description begins.
      const std::string command = entry.substr(0, entry.find("  ", 2));
      for (size_t at = command.find('/'); at != std::string::npos; at = command.find('/', at + 1)) {
        if (at > 0 && command[at - 1] != ' ') continue;
        typed.insert(command.substr(at + 1, command.find(' ', at) - at - 1));
        ++shown;
      }
    }
  }
  EXPECT_GT(shown, 70u);

  const auto isOwn = [](std::string_view word) {
    return std::find(tui::ownWords().begin(), tui::ownWords().end(), word) != tui::ownWords().end();
  };
  for (const std::string& word : typed) {
    SCOPED_TRACE(word);
    auto parsed = tui::Parse("/" + word, vocabulary);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    if (isOwn(parsed->name)) continue;
    const Command* cmd = findSessionCommand(parsed->name);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->word, parsed->name);
  }
  for (const Command& cmd : commandTable()) {
    // "help" on the command line prints the usage; the session answers it.
    if (isOwn(cmd.word)) continue;
    SCOPED_TRACE(cmd.word);
    const bool accepted = tui::knownCommand(cmd.word, vocabulary) || tui::isMCPShortcut(cmd.word, vocabulary);
    EXPECT_EQ(accepted, cmd.session != InSession::kNo);
    EXPECT_EQ(findSessionCommand(cmd.word) != nullptr, cmd.session != InSession::kNo);
  }
}

// The session's history keeps no line that carries a secret: any form of
// a keybox call, a call to a module whose registry names secret arguments,
// a bridge token given with --token=.
TEST(SessionHistoryTest, LinesThatHoldSecretsAreKeptOut) {
  plr::testing::TempDir dir;
  const std::string registry = platform::joinPath({dir.path(), "registry.json"});
  ASSERT_TRUE(platform::writeFile(registry, R"({"installed": {"vault": {"binary_path": "/opt/vault",
      "secret_arguments": ["pin"]}, "notes": {"binary_path": "/opt/notes"}}})", 0600));
  plr::testing::ScopedEnv env("SOLVANE_OS_MODULE_REGISTRY", registry);
  ops::appContext ctx;
  ctx.home = dir.path();
  const std::pair<std::string, bool> cases[] = {
      {R"(/keybox call put {"name":"github","value":"ghp_x"})", true},
      {"/keybox call put @-", true},
      {"/KeyBox call put {}", true},
      {R"(/mcp call keybox put {"value":"x"})", true},
      {"/mcp call solvane-mcp-keybox put {}", true},
      {"/apps call keybox put {}", true},
      {"/subcli mcp call keybox put {}", true},
      {R"(/keybox call put '{"value":"unterminated)", true},
      {R"(/mcp call vault open {"pin":"1234"})", true},
      {R"(/mcp call "Vault" open {})", true},
      {"/bridge serve --token=abc", true},
      {"/bridge serve --token=", false},
      {"/bridge serve --token-file /home/ana/token", false},
      {R"(/mcp call notes echo {"k":"v"})", false},
      {"/mcp call vaults echo {}", false},
      {"/runs", false},
      // A task is text for a new run's log, which keeps it anyway.
      {"put my keybox in order", false},
  };
  for (const auto& [line, secret] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(lineHoldsSecret(ctx, line), secret);
  }
}

}  // namespace
}  // namespace plr::app
