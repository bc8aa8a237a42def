#include "app/commands.h"

#include <algorithm>

#include <iostream>

#include "base/quote.h"
#include "base/strings.h"
#include "approvals/ledger.h"
#include "mcpregistry/registry.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "tui/session.h"
#include "bridge/command.h"
#include "cli/approval_commands.h"
#include "cli/install_commands.h"
#include "cli/run_commands.h"
#include "cli/mcp_commands.h"
#include "cli/shortcut_commands.h"
#include "cli/subcli_commands.h"
#include "cli/telegram_commands.h"

namespace plr::app {

using ops::appContext;
using ops::Args;

// The terminal session's history, in the home.
constexpr std::string_view kHistoryFile = "tui_history";

namespace {

// Adapts a handler that takes the context and the rest of the arguments.
template <base::Status (*F)(const appContext&, const Args&, std::ostream&)>
base::Status withContext(const appContext& ctx, const std::string&, const Args& rest, std::ostream& out) {
  return F(ctx, rest, out);
}

base::Status printUsage(const appContext&, const std::string&, const Args&, std::ostream& out) {
  out << usageText() << '\n';
  return {};
}

}  // namespace

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"run", true, "create a run", withContext<cli::cmdRun>},
      {"runs", true, "list runs", withContext<cli::cmdRuns>},
      {"events", true, "print a run's events", withContext<cli::cmdEvents>},
      {"watch", true, "follow a run", withContext<cli::cmdWatch>},
      {"worker", true, "deterministic worker step", withContext<cli::cmdWorker>},
      {"approve", true, "grant an approval, optionally resume", withContext<cli::cmdApprove>},
      {"approvals", true, "pending approvals, one approval, standing rules", withContext<cli::cmdApprovals>},
      {"deny", true, "deny an approval", withContext<cli::cmdDeny>},
      {"sentinel", true, "sentinel tick", withContext<cli::cmdSentinel>},
      {"models", true, "print the model policy", withContext<cli::cmdModels>},
      {"version", true, "print the version", withContext<cli::cmdVersion>},
      {"update", true, "self-update", withContext<cli::cmdUpdate>},
      {"doctor", true, "environment report", withContext<cli::cmdDoctor>},
      {"bootstrap", true, "create directories, install platform tools", withContext<cli::cmdBootstrap>},
      {"shell", true, "interactive shell", withContext<cli::cmdShell>},
      {"mcp", true, "module commands", withContext<cli::cmdMCP>},
      {"apps", true, "application-module commands", withContext<cli::cmdApps>},
      {"keybox", true, "keybox module commands", withContext<cli::cmdKeybox>},
      {"ssh", true, "ssh module shortcut", cli::cmdMCPShortcut},
      {"pty", true, "pty module shortcut", cli::cmdMCPShortcut},
      {"wiki", true, "wiki module shortcut", cli::cmdMCPShortcut},
      {"trace", true, "trace module shortcut", cli::cmdMCPShortcut},
      {"device", true, "computeruse module shortcut", cli::cmdMCPShortcut},
      {"browser", true, "browseruse-headless module shortcut", cli::cmdMCPShortcut},
      {"harness", true, "harness module shortcut", cli::cmdMCPShortcut},
      {"project", true, "project module shortcut", cli::cmdMCPShortcut},
      {"library", true, "library module shortcut", cli::cmdMCPShortcut},
      {"miniapp", true, "miniapp-builder module shortcut", cli::cmdMCPShortcut},
      {"workflow", true, "workflow module shortcut", cli::cmdMCPShortcut},
      {"fs", true, "file-system module shortcuts", cli::cmdMCPShortcut},
      {"subcli", true, "SubCLI jobs", withContext<cli::cmdSubCLI>},
      {"telegram", true, "Telegram service", withContext<cli::cmdTelegram>},
      {"bridge", true, "bridge server and automation mode", withContext<bridge::cmdBridge>},
      {"tui", false, "interactive terminal session",
       [](const appContext& ctx, const std::string&, const Args&, std::ostream&) { return cmdTUI(ctx); }},
      {"help", false, "print the usage text", printUsage},
      {"-h", false, "print the usage text", printUsage},
      {"--help", false, "print the usage text", printUsage},
  };
  return table;
}

const Command* findCommand(std::string_view word) {
  const auto& table = commandTable();
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.word == word; });
  return it == table.end() ? nullptr : &*it;
}

const std::string& usageText() {
  static const std::string text = [] {
    static constexpr std::string_view kLines[] = {
        "plr run <task>",
        "plr runs",
        "plr events <run_id>",
        "plr watch <run_id>",
        "plr worker once <run_id>",
        "plr version",
        "plr update [--source <release_dir>] [--apply]",
        "plr shell",
        "plr doctor",
        "plr bootstrap [--yes]",
        "plr approve <approval_id> [--resume]",
        "plr models",
        "plr mcp list",
        "plr mcp manifest",
        "plr mcp audit",
        "plr mcp status [module]",
        "plr mcp start <module>",
        "plr mcp stop <module>",
        "plr mcp open <module>",
        "plr mcp tools <module>",
        "plr mcp call <module> <tool> [json]",
        "plr mcp resume <approval_id>",
        "plr apps list",
        "plr apps manifest",
        "plr apps status [app]",
        "plr apps open <app>",
        "plr apps tools <app>",
        "plr apps call <app> <tool> [json]",
        "plr subcli profiles",
        "plr subcli spawn <profile> <task>",
        "plr subcli result <job_id> [wait_sec]",
        "plr subcli mcp open <module>",
        "plr keybox tools",
        "plr keybox call <tool> [json]",
        "plr project tools | call <tool> [json] | open | status",
        "plr workflow tools | call <tool> [json] | open | status",
        "plr miniapp tools | call <tool> [json] | open | status",
        "plr fs walk <tools|call> ... | actions <tools|call> ...",
        "plr pty tools | call <tool> [json] | open | status",
        "plr browser tools | call <tool> [json] | open | status",
        "plr device tools | call <tool> [json] | open | status",
        "plr wiki tools | call <tool> [json] | open | status",
        "plr library tools | call <tool> [json] | open | status",
        "plr trace tools | call <tool> [json] | open | status",
        "plr harness tools | call <tool> [json] | open | status",
        "plr ssh tools | call <tool> [json] | open | status",
        "plr telegram start",
        "plr telegram status",
        "plr telegram stop",
        "plr bridge serve [--listen=127.0.0.1:7810] [--token=<token>]",
        "plr tui",
        "plr sentinel once",
    };
    std::string s = "Pelloran Solvane OS V3\n\nUsage:";
    for (std::string_view line : kLines) {
      s += "\n  ";
      s += line;
    }
    return s;
  }();
  return text;
}

namespace {

base::Status dispatch(const appContext& ctx, const Args& args, std::ostream& out, bool session) {
  const Command* cmd = findCommand(args[0]);
  if (cmd == nullptr || (session && !cmd->inSession)) {
    return base::failf("unknown command {}", base::quote(args[0]));
  }
  const Args rest(args.begin() + 1, args.end());
  return cmd->handler(ctx, args[0], rest, out);
}

}  // namespace

base::Status runWithContext(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.empty()) {
    out << usageText() << '\n';
    return {};
  }
  return dispatch(ctx, args, out, true);
}

namespace {

// The usage text's forms of the commands the session runs, in slash form:
// "plr mcp list" becomes "/mcp list".
std::vector<std::string> sessionForms() {
  std::vector<std::string> forms;
  for (const std::string& line : base::splitString(usageText(), '\n')) {
    std::string_view form = base::trimSpace(line);
    if (!form.starts_with("plr ")) continue;
    form.remove_prefix(4);
    const Command* cmd = findCommand(form.substr(0, form.find(' ')));
    if (cmd != nullptr && cmd->inSession) forms.push_back("/" + std::string(form));
  }
  return forms;
}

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

base::Status cmdTUI(const appContext& outer) {
  appContext ctx = outer;
  ctx.inSession = true;
  // Each command runs under work of its own that an interruption ends: its
  // modules are told and ended, /watch stops, and the session hears of it
  // through the interrupted error.
  tui::Executor exec = [&ctx](const std::string& name, const std::vector<std::string>& args, std::ostream& out) {
    Args all{name};
    all.insert(all.end(), args.begin(), args.end());
    return cli::interruptible(ctx, [&](const appContext& c) { return runWithContext(c, all, out); });
  };
  tui::TUI session = tui::New(std::cin, std::cout, std::move(exec));
  session.setCatalogue({
      .forms = sessionForms(),
      .runIds = [&ctx] { return runIDs(ctx); },
      .approvalIds = [&ctx] { return pendingApprovalIDs(ctx); },
      .moduleNames = [&ctx] { return moduleNames(ctx); },
  });
  const bool terminalOut = platform::stdoutIsTerminal();
  session.setTerminalOutput(terminalOut);
  const bool typed = terminalOut && platform::stdinIsTerminal();
  session.setInteractive(typed);
  // Piped input is read as it comes, line by line, exactly as before.
  if (typed) {
    session.useLineEditor(platform::joinPath({ctx.home, kHistoryFile}));
  }
  return session.Run();
}

base::Status run(const Args& args, std::ostream& out) {
  if (args.empty()) {
    out << usageText() << '\n';
    return {};
  }
  auto ctx = ops::loadContext();
  if (!ctx) return base::fail(ctx.error());
  return dispatch(*ctx, args, out, false);
}

}  // namespace plr::app
