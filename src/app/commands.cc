/*
 * Maps command words to handlers through one constant table, and derives from the same rows the
 * usage text and everything the interactive session knows about its commands. A command line
 * enters through run, which loads a context, and a session line through runWithContext, which is
 * handed one; both meet in dispatch, where the session sees only the rows open to it. cmdTUI
 * builds the session around a context of its own, giving it an executor, the vocabulary, a history
 * filter and completion sources before running it. The executor and the session's outcome source
 * share one call report, which is emptied before each command.
 */
#include "app/commands.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "approvals/ledger.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode_case.h"
#include "bridge/command.h"
#include "cli/approval_commands.h"
#include "cli/call_view.h"
#include "cli/decide_in_place.h"
#include "cli/install_commands.h"
#include "cli/mcp_commands.h"
#include "cli/run_commands.h"
#include "cli/shortcut_commands.h"
#include "cli/subcli_commands.h"
#include "cli/telegram_commands.h"
#include "mcpregistry/registry.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "tui/session.h"

namespace plr::app {

using ops::appContext;
using ops::Args;

namespace {

// Adapts a handler that takes the context and the rest of the arguments.
template <base::Status (*F)(const appContext&, const Args&, std::ostream&)>
base::Status withContext(const appContext& ctx, const Command&, const Args& rest, std::ostream& out) {
  // The handler is a template argument, so every use is a plain function that fits the table's
  // handler field. The row is dropped here; a handler that needs to know which word called it
  // takes the row itself, as moduleShortcut does.
  return F(ctx, rest, out);
}

// Further arguments are ignored, so help followed by anything still prints the whole text.
base::Status printUsage(const appContext&, const Command&, const Args&, std::ostream& out) {
  out << usageText() << '\n';
  return {};
}

// One handler serves all shortcut rows: the row supplies both the word typed and the module it
// leads to. That module is empty for fs, whose own arguments choose between walk and actions.
base::Status moduleShortcut(const appContext& ctx, const Command& row, const Args& rest, std::ostream& out) {
  return cli::cmdMCPShortcut(ctx, std::string(row.word), row.module, rest, out);
}

// The session talks to standard input and output directly, which is why the stream passed in is
// not used.
base::Status openSession(const appContext& ctx, const Command&, const Args&, std::ostream&) { return cmdTUI(ctx); }

// A word the session runs as it stands.
constexpr InSession kInSession = InSession::kCommand;

// A module shortcut word: listed by its word on the help screen, with the
// shortcut screen of its own unless screen says otherwise.
Command shortcut(std::string_view word, std::string_view module, std::string_view usage, CommandScreen screen = {}) {
  // The help group is given without lines, which makes helpScreen list the bare word among others
  // on a shared line. An empty screen is filled in by commandScreen from the word.
  return {.word = word,
          .summary = module.empty() ? "file-system module shortcuts" : "module shortcut",
          .handler = moduleShortcut,
          .usage = {usage},
          .session = InSession::kShortcut,
          .module = module,
          .help = {"MCP Shortcuts"},
          .screen = std::move(screen)};
}

}  // namespace

// The rows are in the order of the usage text.
const std::vector<Command>& commandTable() {
  // Built on first use and never changed, so pointers to its rows stay good for the life of the
  // program. Words must be unique, as a lookup takes the first match. A row without usage, such as
  // deny, still runs but is missing from the usage text and the session's forms. Help lines are
  // written without the two-space indent, which helpScreen adds, and their descriptions are
  // aligned by hand.
  static const std::vector<Command> table = {
      {.word = "run",
       .summary = "create a run",
       .handler = withContext<cli::cmdRun>,
       .usage = {"run <task>"},
       .session = kInSession,
       .aliases = {{"r"}},
       .help = {"Core", {"/run <task>                 create a run"}}},
      {.word = "runs",
       .summary = "list runs",
       .handler = withContext<cli::cmdRuns>,
       .usage = {"runs"},
       .session = kInSession,
       .aliases = {{"ls"}},
       .help = {"Core", {"/runs                       list recent runs"}}},
      {.word = "events",
       .summary = "print a run's events",
       .handler = withContext<cli::cmdEvents>,
       .usage = {"events <run_id>"},
       .session = kInSession,
       .aliases = {{"e"}},
       .help = {"Core", {"/events <run_id>            show run events"}}},
      {.word = "watch",
       .summary = "follow a run",
       .handler = withContext<cli::cmdWatch>,
       .usage = {"watch <run_id>"},
       .session = kInSession,
       .aliases = {{"w"}},
       .help = {"Core", {"/watch <run_id>             follow a run"}}},
      {.word = "worker",
       .summary = "deterministic worker step",
       .handler = withContext<cli::cmdWorker>,
       .usage = {"worker once <run_id>"},
       .session = kInSession},
      {.word = "version",
       .summary = "print the version",
       .handler = withContext<cli::cmdVersion>,
       .usage = {"version"},
       .session = kInSession,
       .help = {"Core", {"/version                    show commercial build version"}}},
      {.word = "update",
       .summary = "self-update",
       .handler = withContext<cli::cmdUpdate>,
       .usage = {"update [--source <release_dir>] [--apply] [--allow-unverified]"},
       .session = kInSession,
       .help = {"Core", {"/update [--source dir]      update current platform binary"}}},
      {.word = "shell",
       .summary = "interactive shell",
       .handler = withContext<cli::cmdShell>,
       .usage = {"shell"},
       .session = kInSession,
       .help = {"Core", {"/shell                      open PowerShell UTF-8 shell"}}},
      {.word = "doctor",
       .summary = "environment report",
       .handler = withContext<cli::cmdDoctor>,
       .usage = {"doctor [--fix]"},
       .session = kInSession,
       .help = {"Core", {"/doctor                     check local CLI runtime"}}},
      {.word = "bootstrap",
       .summary = "create directories, install platform tools",
       .handler = withContext<cli::cmdBootstrap>,
       .usage = {"bootstrap [--yes]"},
       .session = kInSession,
       .help = {"Core", {"/bootstrap [--yes]          prepare platform dependencies"}}},
      {.word = "approve",
       .summary = "grant an approval, optionally resume",
       .handler = withContext<cli::cmdApprove>,
       .usage = {"approve <approval_id> [--resume]"},
       .session = kInSession,
       .aliases = {{"a"}},
       .help = {"Core", {"/approve <id> [--resume]    approve, optionally resume MCP call"}}},
      // Deciding approvals came after the usage text and the typo
      // suggestions, which stay as they were.
      {.word = "approvals",
       .summary = "pending approvals, one approval, standing rules",
       .handler = withContext<cli::cmdApprovals>,
       .session = kInSession,
       .typoTarget = false,
       .help = {"Core",
                {"/approvals                  approvals waiting for a decision",
                 "/approvals show <id>        the held call in full",
                 "/approvals rules            standing approval rules"}}},
      {.word = "deny",
       .summary = "deny an approval",
       .handler = withContext<cli::cmdDeny>,
       .session = kInSession,
       .typoTarget = false,
       .help = {"Core", {"/deny <id> [reason]         deny an approval"}}},
      // The session counts it among the local services, after telegram.
      {.word = "models",
       .summary = "print the model policy",
       .handler = withContext<cli::cmdModels>,
       .usage = {"models"},
       .session = kInSession,
       .help = {"Local Services", {"/models"}},
       .sessionAfter = "telegram"},
      {.word = "mcp",
       .summary = "module commands",
       .handler = withContext<cli::cmdMCP>,
       .usage = {"mcp list", "mcp manifest", "mcp audit", "mcp status [module]", "mcp start <module>",
                 "mcp stop <module>", "mcp open <module>", "mcp tools <module>", "mcp call <module> <tool> [json]",
                 "mcp resume <approval_id>"},
       .session = kInSession,
       .aliases = {{"resume", "resume"}},
       .help = {"MCP",
                {"/mcp manifest               capability contract", "/mcp status [module]        lifecycle status",
                 "/mcp tools <module>         list tools", "/mcp call <module> <tool> [json]",
                 "/mcp resume <approval_id>", "/mcp open <module>          only when UI is registered"}},
       .screen = {.heading = "MCP commands",
                  .entries = {"/mcp manifest", "/mcp status [module]", "/mcp tools <module>",
                              "/mcp call <module> <tool> [json]", "/mcp resume <approval_id>", "/mcp open <module>"},
                  .notes = {"Tip: not every MCP has UI; capability-only modules use tools/call."}}},
      {.word = "apps",
       .summary = "application-module commands",
       .handler = withContext<cli::cmdApps>,
       .usage = {"apps list", "apps manifest", "apps status [app]", "apps open <app>", "apps tools <app>",
                 "apps call <app> <tool> [json]"},
       .session = kInSession,
       .help = {"Apps",
                {"/apps list                  CLI-addressable apps",
                 "/apps manifest              app doctrine and contracts", "/apps tools <app>",
                 "/apps call <app> <tool> [json]"}},
       .screen = {.heading = "Apps commands",
                  .entries = {"/apps list", "/apps manifest", "/apps status [app]", "/apps open <app>",
                              "/apps tools <app>", "/apps call <app> <tool> [json]"},
                  .notes = {"Every app is a CLI-addressable MCP capability first; UI is optional projection."}}},
      {.word = "subcli",
       .summary = "SubCLI jobs",
       .handler = withContext<cli::cmdSubCLI>,
       .usage = {"subcli profiles", "subcli spawn <profile> <task>", "subcli result <job_id> [wait_sec]",
                 "subcli mcp open <module>"},
       .session = kInSession,
       .help = {"SubCLI",
                {"/subcli profiles", "/subcli spawn <profile> <task>", "/subcli result <job_id> [wait_sec]",
                 "/subcli mcp <list|status|open|tools|call> ..."}},
       .screen = {.heading = "SubCLI commands",
                  .intro = {"SubCLI is independent from Core CLI, but runs under the Core login/session."},
                  .entries = {"/subcli profiles", "/subcli spawn <profile> <task>",
                              "/subcli result <job_id> [wait_sec]", "/subcli mcp <list|status|open|tools|call> ..."},
                  .notes = {"Use SubCLI for manual MCP operation or agent-guided operation."}}},
      {.word = "keybox",
       .summary = "keybox module commands",
       .handler = withContext<cli::cmdKeybox>,
       .usage = {"keybox tools", "keybox call <tool> [json]"},
       .session = kInSession,
       .help = {"Secrets",
                {"/keybox tools                inspect secret/key tools",
                 "/keybox call <tool> [json]   write/export only after approval"}},
       .screen = {.heading = "Keybox commands",
                  .entries = {"/keybox tools", "/keybox call <tool> [json]"},
                  .notes = {"", "Secret writes and exports require human approval before execution."}}},
      shortcut("project", "project", "project tools | call <tool> [json] | open | status"),
      shortcut("workflow", "workflow", "workflow tools | call <tool> [json] | open | status"),
      shortcut("miniapp", "miniapp-builder", "miniapp tools | call <tool> [json] | open | status"),
      shortcut("fs", "", "fs walk <tools|call> ... | actions <tools|call> ...",
               {.entries = {"/fs walk tools", "/fs walk call <tool> [json]", "/fs actions tools",
                            "/fs actions call <tool> [json]"},
                .notes = {"fs-walk is read-oriented; fs-actions is mutating and approval-gated."}}),
      shortcut("pty", "pty", "pty tools | call <tool> [json] | open | status"),
      shortcut("browser", "browseruse-headless", "browser tools | call <tool> [json] | open | status"),
      shortcut("device", "computeruse", "device tools | call <tool> [json] | open | status"),
      shortcut("wiki", "wiki", "wiki tools | call <tool> [json] | open | status"),
      shortcut("library", "library", "library tools | call <tool> [json] | open | status"),
      shortcut("trace", "trace", "trace tools | call <tool> [json] | open | status"),
      shortcut("harness", "harness", "harness tools | call <tool> [json] | open | status"),
      shortcut("ssh", "ssh", "ssh tools | call <tool> [json] | open | status"),
      {.word = "telegram",
       .summary = "Telegram service",
       .handler = withContext<cli::cmdTelegram>,
       .usage = {"telegram start", "telegram status", "telegram stop"},
       .session = kInSession,
       .help = {"Local Services", {"/telegram start|status|stop"}},
       .screen = {.heading = "Telegram commands",
                  .entries = {"/telegram start", "/telegram status", "/telegram stop"}}},
      // Offered in the session but never suggested for a typo.
      {.word = "bridge",
       .summary = "bridge server and automation mode",
       .handler = withContext<bridge::cmdBridge>,
       .usage = {"bridge serve [--listen=127.0.0.1:7810] [--token-file <path>|--token=<token>|--open] | token"},
       .session = kInSession,
       .typoTarget = false},
      // A session cannot be started from inside a session.
      {.word = "tui", .summary = "interactive terminal session", .handler = openSession, .usage = {"tui"}},
      {.word = "sentinel",
       .summary = "sentinel tick",
       .handler = withContext<cli::cmdSentinel>,
       .usage = {"sentinel once"},
       .session = kInSession,
       .help = {"Local Services", {"/sentinel once"}}},
      {.word = "help", .summary = "print the usage text", .handler = printUsage},
      {.word = "-h", .summary = "print the usage text", .handler = printUsage},
      {.word = "--help", .summary = "print the usage text", .handler = printUsage},
  };
  return table;
}

// The match is exact, case included. Aliases are not looked up here: they reach the session
// through its vocabulary, so "r" on the command line is an unknown command.
const Command* findCommand(std::string_view word) {
  const auto& table = commandTable();
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.word == word; });
  return it == table.end() ? nullptr : &*it;
}

// A row closed to the session gives null just as an unknown word does, so callers need no second
// check.
const Command* findSessionCommand(std::string_view word) {
  const Command* cmd = findCommand(word);
  return cmd != nullptr && cmd->session != InSession::kNo ? cmd : nullptr;
}

// Every usage line of every row is put on a line of its own, so the mcp row alone adds ten,
// beginning with "  plr mcp list". Each line brings its line feed in front, so the text ends
// without one and whoever prints it adds it.
const std::string& usageText() {
  static const std::string text = [] {
    std::string s = "Pelloran Solvane OS V3\n\nUsage:";
    for (const Command& cmd : commandTable()) {
      for (std::string_view line : cmd.usage) {
        s += "\n  plr ";
        s += line;
      }
    }
    return s;
  }();
  return text;
}

namespace {

// The session's words in the order it lists them: table order, with each
// row that names sessionAfter moved behind that word.
std::vector<const Command*> sessionOrder() {
  // Rows are first split in two and the moved ones inserted afterwards, because the word a row
  // wants to follow may stand later in the table. That is the case for models: it stands before
  // mcp but names telegram, so it ends up between telegram and bridge.
  std::vector<const Command*> order;
  std::vector<const Command*> moved;
  for (const Command& cmd : commandTable()) {
    if (cmd.session == InSession::kNo) continue;
    (cmd.sessionAfter.empty() ? order : moved).push_back(&cmd);
  }
  for (const Command* cmd : moved) {
    // A word that is not in the list sends the row to the end. Two rows naming the same word would
    // come out in reverse table order, since each goes directly behind it.
    auto at = std::find_if(order.begin(), order.end(), [&](const Command* c) { return c->word == cmd->sessionAfter; });
    order.insert(at == order.end() ? at : at + 1, cmd);
  }
  return order;
}

// Lines a help group ends with, after its commands' entries.
struct GroupEnd {
  std::string_view group;
  std::vector<std::string_view> lines;
};

// The longest line of words of a help group ("  /project /workflow ...").
constexpr size_t kWordLineWidth = 60;

std::vector<tui::HelpGroup> helpScreen(const std::vector<const Command*>& order) {
  // Matched against the group's heading letter for letter, so renaming a group in the table means
  // renaming it here too.
  static const std::vector<GroupEnd> kGroupEnds = {
      {"MCP Shortcuts", {"each supports: tools | call <tool> [json] | open | status"}},
      // The session's own way out closes the screen.
      {"Local Services", {"/exit"}},
  };
  // Groups appear in the order their first command does. This is why the place of models matters:
  // left in its table position, it would open Local Services right after Core instead of near the
  // end.
  std::vector<tui::HelpGroup> groups;
  // Runs parallel to groups: the words at an index belong to the group at that index, so both must
  // grow together.
  std::vector<std::vector<std::string_view>> words;
  for (const Command* cmd : order) {
    // Some session commands, worker and bridge among them, name no group and stay off the help
    // screen.
    if (cmd->help.group.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const tui::HelpGroup& g) { return g.heading == cmd->help.group; });
    if (it == groups.end()) {
      groups.push_back({std::string(cmd->help.group), {}});
      words.emplace_back();
      // Adding a group may move the vector's storage, so the iterator is taken anew.
      it = groups.end() - 1;
    }
    if (cmd->help.lines.empty()) words[static_cast<size_t>(it - groups.begin())].push_back(cmd->word);
    for (std::string_view line : cmd->help.lines) it->entries.push_back("  " + std::string(line));
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string line;
    for (std::string_view word : words[i]) {
      // The 2 is the blank and slash before the word. The shortcuts from project to device fill 55
      // characters; wiki would make 61, so it starts the second line. The check for an empty line
      // keeps a very long word from pushing out a blank entry first.
      if (!line.empty() && line.size() + 2 + word.size() > kWordLineWidth) {
        // The exchange leaves the line empty, so the next word gets the wider indent of a line
        // start.
        groups[i].entries.push_back(std::exchange(line, {}));
      }
      line += line.empty() ? "  /" : " /";
      line += word;
    }
    // The last line is still unfinished when the words run out. It has to be added before the
    // closing lines below, which belong at the very end of the group.
    if (!line.empty()) groups[i].entries.push_back(std::move(line));
    for (const GroupEnd& end : kGroupEnds) {
      if (end.group != groups[i].heading) continue;
      for (std::string_view l : end.lines) groups[i].entries.push_back("  " + std::string(l));
    }
  }
  return groups;
}

// Copies the table's views into strings the session's structures can own.
std::vector<std::string> lines(const std::vector<std::string_view>& from, std::string_view indent = {}) {
  std::vector<std::string> out;
  for (std::string_view line : from) out.push_back(std::string(indent) + std::string(line));
  return out;
}

// The screen a command shows when typed alone; nullopt for none.
std::optional<tui::CommandHelp> commandScreen(const Command& cmd) {
  const CommandScreen& s = cmd.screen;
  // Only the entries are indented; intro and notes stand at the margin.
  tui::CommandHelp help{std::string(s.heading), lines(s.intro), lines(s.entries, "  "), lines(s.notes)};
  // An ordinary command has a screen only if its row lists entries, so run or doctor typed alone
  // gets none from here. A shortcut always has one, with each missing part filled in separately
  // below.
  if (cmd.session != InSession::kShortcut) {
    if (s.entries.empty()) return std::nullopt;
    return help;
  }
  const std::string w(cmd.word);
  if (help.heading.empty()) {
    // "Device commands", "Fs commands".
    help.heading = w + " commands";
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    help.heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help.heading[0])));
  }
  // The row for fs brings its own entries and notes, so of the defaults it takes only the heading.
  if (help.entries.empty()) {
    help.entries = {"  /" + w + " tools", "  /" + w + " call <tool> [json]", "  /" + w + " open", "  /" + w + " status"};
  }
  if (help.notes.empty()) {
    help.notes = {"Shortcut commands route to MCP tools; richer TUI panels can be added later."};
  }
  return help;
}

}  // namespace

tui::Vocabulary sessionVocabulary() {
  tui::Vocabulary v;
  // One order feeds both the word lists and the help screen, which keeps them in step.
  const std::vector<const Command*> order = sessionOrder();
  for (const Command* cmd : order) {
    (cmd->session == InSession::kShortcut ? v.shortcuts : v.commands).emplace_back(cmd->word);
    for (const SessionAlias& alias : cmd->aliases) {
      // The third part is an argument the alias brings along: resume stands for mcp with resume as
      // its first argument, while r is run with none.
      v.aliases.push_back({std::string(alias.word), std::string(cmd->word), std::string(alias.firstArg)});
    }
    // Words left out of the suggestions remain full commands; they are just not proposed for a
    // typo.
    if (cmd->typoTarget) v.suggestions.emplace_back(cmd->word);
    if (auto screen = commandScreen(*cmd)) v.commandHelp.emplace(cmd->word, std::move(*screen));
  }
  v.help = helpScreen(order);
  return v;
}

// Follows plain table order, not sessionOrder, so models keeps its place before mcp here. Each
// usage line becomes one form, such as "/watch <run_id>".
std::vector<std::string> sessionForms() {
  std::vector<std::string> forms;
  for (const Command& cmd : commandTable()) {
    if (cmd.session == InSession::kNo) continue;
    for (std::string_view line : cmd.usage) forms.push_back("/" + std::string(line));
  }
  return forms;
}

namespace {

// The arguments must not be empty, as the first is read unchecked; both callers print the usage
// text in that case instead. In a session, a word that exists only outside it, such as tui, gets
// the same error as a misspelt one.
base::Status dispatch(const appContext& ctx, const Args& args, std::ostream& out, bool session) {
  const Command* cmd = session ? findSessionCommand(args[0]) : findCommand(args[0]);
  if (cmd == nullptr) return base::failf("unknown command {}", base::quote(args[0]));
  const Args rest(args.begin() + 1, args.end());
  // The handler gets its own row along with the arguments after the word, so rows can share a
  // handler and still differ.
  return cmd->handler(ctx, *cmd, rest, out);
}

}  // namespace

// The context is the caller's, which lets the session give every command its own report and
// interruption.
base::Status runWithContext(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.empty()) {
    out << usageText() << '\n';
    return {};
  }
  return dispatch(ctx, args, out, true);
}

namespace {

// Serves the session's completion, where a failed read simply means nothing to offer; the error is
// dropped. The two functions below treat failure the same way.
std::vector<std::string> runIDs(const appContext& ctx) {
  auto ids = ctx.eventStore->RunIDs();
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

std::vector<std::string> pendingApprovalIDs(const appContext& ctx) {
  auto ids = approvals::pendingApprovalIDs(*ctx.eventStore);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

std::vector<std::string> moduleNames(const appContext& ctx) {
  std::vector<std::string> names;
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return names;
  for (const mcpregistry::Module& m : *modules) names.push_back(m.name);
  return names;
}

}  // namespace

// True keeps the line out of the session's history. The tests go from a plain text search to
// module discovery, so the modules are looked up only when the text has not settled the matter.
bool lineHoldsSecret(const appContext& ctx, std::string_view line) {
  line = base::trimSpace(line);
  // Only lines that start with a slash, after leading blanks, are judged to be commands.
  if (!line.starts_with('/')) return false;
  // Folding lets "/KeyBox" match as well. It is used for the two text searches only; the words
  // further down are cut from the line as typed.
  const std::string folded = base::toLowerUnicode(line);
  // Any mention at all, so that a line that does not even parse (an open
  // quote) is kept out too.
  if (folded.find("keybox") != std::string::npos) return true;
  if (const size_t at = folded.find("--token="); at != std::string::npos) {
    // The 8 is the length of "--token=". A blank or the end of the line right after it means no
    // value was given, so "--token= x" passes this test while "--token=x" does not. "--token-file"
    // never matches, because the equals sign must follow directly.
    const std::string_view value = std::string_view(folded).substr(at + 8);
    if (!value.empty() && value.front() != ' ' && value.front() != '\t') return true;
  }
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return false;
  // The words as the parser would take them, near enough: quotes only
  // group, and the slash is no part of the first.
  std::vector<std::string_view> words;
  // Starting at 1 skips the slash.
  size_t start = 1;
  // Runs one step past the last character so that the final word is closed too; the length test
  // comes first, which keeps that step from reading beyond the line. Separators in a row yield no
  // empty words. The line /mcp call "vault" put gives mcp, call, vault and put.
  for (size_t i = 1; i <= line.size(); ++i) {
    if (i == line.size() || std::string_view(" \t\"'").find(line[i]) != std::string_view::npos) {
      if (i > start) words.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  // The module may be named anywhere in the line, so it is found behind mcp call as well as in
  // other forms. The tool is not considered: one mention of a module that declares secret
  // arguments is enough, even if the line only lists its tools.
  return std::any_of(modules->begin(), modules->end(), [&](const mcpregistry::Module& m) {
    return !m.secretArguments.empty() && std::any_of(words.begin(), words.end(), [&](std::string_view word) {
      return mcpregistry::sameNameFolded(mcpregistry::withoutModulePrefix(word), m.name);
    });
  });
}

base::Status cmdTUI(const appContext& outer) {
  // A copy, so the session's settings do not reach the caller's context. The callbacks below hold
  // it by reference, which works because it outlives the session, and which lets the executor see
  // the person set further down.
  appContext ctx = outer;
  ctx.inSession = true;
  // Each command runs under work of its own that an interruption ends: its
  // modules are told and ended, /watch stops, and the session hears of it
  // through the interrupted error.
  // Each command's tool calls report to a fresh record, from which the
  // session tells a tool's error or a held call from plain success.
  auto report = std::make_shared<ops::CallReport>();
  tui::Executor exec = [&ctx, report](const std::string& name, const std::vector<std::string>& args,
                                      std::ostream& out) {
    // The word goes back in front of its arguments, because dispatch expects it first.
    Args all{name};
    all.insert(all.end(), args.begin(), args.end());
    *report = {};
    // The report goes into a copy made for this one command, so the session's own context is not
    // altered by running it.
    appContext reporting = ctx;
    reporting.callReport = report;
    // The command must run on the context handed to the lambda, not on the outer one, or an
    // interruption would not reach it.
    return cli::interruptible(reporting, [&](const appContext& c) { return runWithContext(c, all, out); });
  };
  tui::TUI session = tui::New(std::cin, std::cout, std::move(exec));
  // A held call wins over a tool error when a command produced both, since it is the one still
  // waiting for a decision. The record is emptied in place before each command, so this reads the
  // latest command's result through the same pointer.
  session.setOutcomeSource([report] {
    if (!report->heldApprovalId.empty()) return tui::Outcome{tui::Outcome::Kind::kHeld, report->heldApprovalId};
    if (report->toolError) return tui::Outcome{tui::Outcome::Kind::kToolError, {}};
    return tui::Outcome{};
  });
  // The session needs only success or failure here, so the decision itself is dropped.
  session.setHeldDecider([&ctx](const std::string& id, const tui::AskLine& ask, std::ostream& out) -> base::Status {
    auto decided = cli::decideInPlace(ctx, id, ask, out);
    if (!decided) return base::fail(decided.error());
    return {};
  });
  session.setVocabulary(sessionVocabulary());
  session.setHistoryFilter([&ctx](std::string_view line) { return lineHoldsSecret(ctx, line); });
  // The forms are fixed, as the table never changes. The other three are functions, so runs,
  // approvals and modules that appear while the session is open can be offered.
  session.setCatalogue({
      .forms = sessionForms(),
      .runIds = [&ctx] { return runIDs(ctx); },
      .approvalIds = [&ctx] { return pendingApprovalIDs(ctx); },
      .moduleNames = [&ctx] { return moduleNames(ctx); },
  });
  const bool terminalOut = platform::stdoutIsTerminal();
  session.setTerminalOutput(terminalOut);
  // Interactive means a terminal on both sides. With piped input and a terminal for output, the
  // session still writes for a terminal but takes its lines without the editor.
  const bool typed = terminalOut && platform::stdinIsTerminal();
  session.setInteractive(typed);
  // A person types the commands, so modules may ask them questions.
  if (typed && platform::stderrIsTerminal()) ctx.person = std::make_shared<cli::CallView>("", false);
  // Piped input is read as it comes, line by line, exactly as before.
  if (typed) {
    // Only the line editor is given the history file, which lies in the home directory, so a
    // session fed from a pipe is not handed one.
    session.useLineEditor(platform::joinPath({ctx.home, ops::kHistoryFileName}));
  }
  // Comes last, as everything set above has to be in place before the first line is read.
  return session.Run();
}

base::Status run(const Args& args, std::ostream& out) {
  // Tested before the context is loaded, so a bare call prints the usage text even where loading
  // would fail. The word help takes the longer way and does need a context.
  if (args.empty()) {
    out << usageText() << '\n';
    return {};
  }
  auto ctx = ops::loadContext();
  if (!ctx) return base::fail(ctx.error());
  // Not a session, so every row can be reached, including tui and the help words.
  return dispatch(*ctx, args, out, false);
}

}  // namespace plr::app
