#include "cli/mcp_commands.h"

#include <boost/json/object.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <map>

#include "base/context.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/call_view.h"
#include "cli/decide_in_place.h"
#include "cli/display.h"
#include "mcp/annotations.h"
#include "mcp/client.h"
#include "mcpruntime/runtime.h"
#include "ops/modules.h"
#include "ops/tool_calls.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/open_url.h"

namespace plr::cli {

using base::fail;

namespace {

constexpr std::string_view kAvailableMessage = "MCP local app runtime is available.";

constexpr const char* kMCPUsage =
    "usage: plr mcp list | manifest | audit | status [module] | start <module> | stop <module> | open <module> | "
    "tools <module> | call <module> <tool> [json] | resume <approval_id>";
constexpr const char* kAppsUsage =
    "usage: plr apps list | manifest | status [app] | open <app> | tools <app> | call <app> <tool> [json]";

// A module without a usable interface is explained, not started. True when
// the explanation was printed.
bool explainMissingUI(const mcpregistry::Module& m, std::ostream& out) {
  if (!base::trimSpace(m.openURL).empty()) return false;
  if (m.uiKind == "none") {
    out << m.name << "\t(no HTML5 UI registered; use mcp tools/call for capability access)\n";
    return true;
  }
  if (m.uiKind == "user_supplied") {
    out << m.name << "\t(user-supplied UI not configured; register open_url with user-owned tokens)\n";
    return true;
  }
  return false;
}

base::Status printManifest(const ops::appContext& ctx, std::ostream& out,
                           std::string (*document)(const std::vector<mcpregistry::Module>&)) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  out << document(*modules);
  return {};
}

base::Status listModules(const ops::appContext& ctx, std::ostream& out) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  std::string text;
  for (const mcpregistry::Module& m : *modules) text += m.name + '\t' + m.binaryPath + '\n';
  out << text;
  return {};
}

base::Status listApps(const ops::appContext& ctx, std::ostream& out) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  std::string text;
  for (const mcpregistry::Module& m : *modules) {
    text += m.name + '\t' + m.category + "\tui=" + m.uiKind + "\tmodes=" + base::joinStrings(m.modes, ",") + '\n';
  }
  out << text;
  return {};
}

base::Status resume(const ops::appContext& ctx, std::string_view approvalId, std::ostream& out) {
  auto outcome = ops::resumeMCPCall(ctx, approvalId);
  if (!outcome) return fail(outcome.error());
  printToolLines(ctx, outcome->lines, outcome->isError, out);
  return {};
}

// The "approval_required" line of a held call, reported to a caller that
// asked.
void printHeld(const ops::appContext& ctx, const ops::GatedCall& call, std::ostream& out) {
  out << call.lines().front() << '\n';
  if (ctx.callReport) ctx.callReport->heldApprovalId = call.approvalId;
}

// A call from a person at this terminal: a held call is shown and decided
// in place.
base::Status callAsking(const ops::appContext& ctx, const std::function<base::Status(const ops::appContext&)>& call,
                        std::ostream& out) {
  auto report = std::make_shared<ops::CallReport>();
  ops::appContext asking = ctx;
  asking.callReport = report;
  const base::Status st = interruptible(asking, call);
  if (report->toolError) markToolError(ctx, out);
  if (!st || report->heldApprovalId.empty()) return st;
  const AskLine fromTerminal = [&](std::string_view prompt) -> std::optional<std::string> {
    out << prompt;
    out.flush();
    std::string line;
    if (!std::getline(std::cin, line)) {
      out << '\n';
      return std::nullopt;
    }
    return line;
  };
  auto decided = decideInPlace(ctx, report->heldApprovalId, fromTerminal, out);
  if (!decided) return fail(decided.error());
  return {};
}

}  // namespace

base::Status cmdMCPManifest(const ops::appContext& ctx, std::ostream& out) {
  return printManifest(ctx, out, ops::mcpManifestDocument);
}

base::Status cmdAppsManifest(const ops::appContext& ctx, std::ostream& out) {
  return printManifest(ctx, out, ops::appsManifestDocument);
}

base::Status cmdMCPAudit(const ops::appContext& ctx, std::ostream& out) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  std::map<std::string, const mcpregistry::Module*> byName;
  for (const mcpregistry::Module& m : *modules) byName.insert_or_assign(m.name, &m);
  std::string text = "installed_mcp\t" + std::to_string(modules->size()) + '\n';
  for (const std::string& name : ops::expectedMCPModules()) {
    if (auto it = byName.find(name); it != byName.end()) {
      text += "ok\t" + name + '\t' + it->second->binaryPath + '\n';
    } else {
      text += "missing\t" + name + '\n';
    }
  }
  out << text;
  return {};
}

base::Status cmdMCPStatus(const ops::appContext& ctx, std::string_view name, std::ostream& out) {
  auto found = ops::moduleStatuses(ctx, mcpregistry::withoutModulePrefix(name));
  if (!found) return fail(found.error());
  for (const mcpruntime::Status& st : *found) {
    out << st.name << '\t' << (st.running ? "running" : "stopped") << "\tpid=" << st.pid << '\t' << st.openURL << '\n';
  }
  return {};
}

base::Status cmdMCPStart(const ops::appContext& ctx, std::string_view name, std::ostream& out) {
  auto module = ops::findModule(ctx, name);
  if (!module) return fail(module.error());
  if (explainMissingUI(*module, out)) return {};
  auto started = ops::startModule(ctx, *module, [&](const mcpruntime::StartResult& r) {
    const mcpruntime::Status& s = r.status;
    ops::recordLifecycle(ctx, r.alreadyRunning ? "mcp.already_running" : "mcp.started", module->name,
                         kAvailableMessage, {{"pid", s.pid}, {"open_url", s.openURL}, {"binary", s.binary}});
  });
  if (!started) return fail(started.error());
  const mcpruntime::Status& s = started->status;
  out << module->name << "\tpid=" << s.pid << '\t' << s.openURL << '\n';
  return {};
}

base::Status cmdMCPStop(const ops::appContext& ctx, std::string_view name, std::ostream& out) {
  // Stopping needs only the process record, so a module whose executable
  // has been removed can still be stopped.
  const std::string module(mcpregistry::withoutModulePrefix(base::trimSpace(name)));
  auto stopped = ops::stopModule(ctx, module, [&](const mcpruntime::Status& s) {
    ops::recordLifecycle(ctx, "mcp.stopped", module, "MCP local app runtime stopped.", {{"pid", s.pid}});
  });
  if (!stopped) return fail(stopped.error());
  out << module << "\tstopped\tpid=" << stopped->pid << '\n';
  return {};
}

base::Status cmdMCPOpen(const ops::appContext& ctx, std::string_view name, std::ostream& out) {
  auto module = ops::findModule(ctx, name);
  if (!module) return fail(module.error());
  if (explainMissingUI(*module, out)) return {};
  auto started = ops::startModule(ctx, *module, [&](const mcpruntime::StartResult& r) {
    if (r.status.openURL.empty()) return;
    ops::recordLifecycle(ctx, "mcp.opened", module->name, "MCP HTML5 projection opened.",
                         {{"pid", r.status.pid}, {"open_url", r.status.openURL}});
  });
  if (!started) return fail(started.error());
  const mcpruntime::Status& s = started->status;
  if (s.openURL.empty()) {
    out << module->name << "\tpid=" << s.pid << "\t(no HTML5 open_url registered yet)\n";
    return {};
  }
  auto opened = openBrowser(s.openURL);
  // The address is printed even when no browser could be started, so that it
  // can be opened by hand.
  out << s.openURL << '\n';
  if (!opened) return fail(opened.error());
  return {};
}

void printToolLines(const ops::appContext& ctx, const std::vector<std::string>& lines, bool isError,
                    std::ostream& out) {
  const bool terminal = showsOnTerminal(out);
  std::string text;
  for (const std::string& line : lines) text += shownLines(line, terminal) + '\n';
  out << text;
  if (isError) markToolError(ctx, out);
}

void markToolError(const ops::appContext& ctx, std::ostream& out) {
  if (ctx.callReport) {
    ctx.callReport->toolError = true;
    return;
  }
  static const bool stderrIsTerminal = platform::stderrIsTerminal();
  if (!stderrIsTerminal) return;
  // After the tool's own text, which may share the terminal.
  out.flush();
  std::fputs("plr: tool reported an error\n", stderr);
}

base::Status callMCPToolRaw(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                            std::string_view raw, std::ostream& out) {
  auto call = ops::callMCPToolGated(ctx, module, tool, raw);
  if (!call) return fail(call.error());
  if (!call->approvalId.empty()) {
    printHeld(ctx, *call, out);
    return {};
  }
  printToolLines(ctx, call->outcome.lines, call->outcome.isError, out);
  return {};
}

base::Status callMCPToolJSON(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                             std::string_view argText, std::ostream& out, CallOutput form) {
  // A session reads its own input: "@-" is for a command of its own.
  auto args = ops::toolArgumentsFromText(argText, ctx.inSession ? nullptr : &std::cin);
  if (!args) return fail(args.error());
  const std::string& raw = *args;
  if (form == CallOutput::kResultJSON) return printMCPCallResult(ctx, module, tool, raw, out);
  return callMCPToolRaw(ctx, module, tool, raw, out);
}

base::Status printMCPCallResult(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                                std::string_view raw, std::ostream& out) {
  auto call = ops::callMCPToolGated(ctx, module, tool, raw);
  if (!call) return fail(call.error());
  if (!call->approvalId.empty()) {
    printHeld(ctx, *call, out);
    return {};
  }
  auto result = base::parseJson(call->outcome.result);
  if (!result) return fail(result.error());
  out << shownLines(base::encodeIndented(*result), showsOnTerminal(out));
  if (call->outcome.isError) markToolError(ctx, out);
  return {};
}

base::Status callMCPTool(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                         const boost::json::object& args, std::ostream& out) {
  return callMCPToolRaw(ctx, module, tool, base::encodeCompact(args), out);
}

base::Status interruptible(const ops::appContext& ctx, const std::function<base::Status(const ops::appContext&)>& body) {
  ops::appContext inner = ctx;
  inner.work = base::Context::withCancel(ctx.work);
  platform::InterruptScope scope([work = inner.work](int) { work.cancel(); });
  base::Status st = body(inner);
  if (const int sig = scope.signal()) return fail(platform::interruptedError(sig));
  return st;
}

base::Status openBrowser(std::string_view url) {
  const std::string_view trimmed = base::trimSpace(url);
  if (trimmed.empty()) return fail("empty URL");
  return platform::openURL(trimmed);
}

base::Status printMCPTools(const ops::appContext& ctx, std::string_view name, std::ostream& out) {
  auto module = ops::findModule(ctx, name);
  if (!module) return fail(module.error());
  auto listing = ops::listTools(ctx, *module);
  if (!listing) return fail(listing.error());
  // What the module says of itself shows as text on a terminal, never as
  // control sequences; a pipe gets it byte for byte.
  const bool terminal = showsOnTerminal(out);
  // The server's line shows even when the listing itself then fails. A
  // person also sees the protocol revision the module speaks; a pipe gets
  // the line as it always was.
  out << shownField(module->name, terminal) << '\t' << shownField(listing->server.name, terminal) << '\t'
      << shownField(listing->server.version, terminal);
  if (terminal) out << "\tprotocol " << shownField(listing->protocolVersion, terminal);
  out << '\n';
  if (!listing->tools) return fail(listing->tools.error());
  std::string text;
  for (const mcp::ToolDescriptor& t : *listing->tools) {
    text += "- " + shownField(t.name, terminal) + '\t' + shownField(t.description, terminal) + '\n';
    // A person at a terminal also sees what the module claims the tool does;
    // piped, the lines stay exactly what scripts read.
    if (terminal) {
      text += "    annotations (" + std::string(mcp::kClaimsNote) + "): " +
              shownField(mcp::annotationsOf(t).describe(), terminal) + '\n';
    }
  }
  out << text;
  return {};
}

base::Status cmdMCP(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) return fail(kMCPUsage);
  const std::string& sub = args[0];
  // Every further word after the ones a form takes makes it a usage error.
  auto exactlyOne = [&](const char* usage, base::Status (*run)(const ops::appContext&, std::string_view, std::ostream&)) {
    if (args.size() != 2) return base::Status(fail(usage));
    return run(ctx, args[1], out);
  };
  if (sub == "list") return listModules(ctx, out);
  if (sub == "manifest") return cmdMCPManifest(ctx, out);
  if (sub == "audit") return cmdMCPAudit(ctx, out);
  if (sub == "status") {
    if (args.size() > 2) return fail("usage: plr mcp status [module]");
    return cmdMCPStatus(ctx, args.size() == 2 ? std::string_view(args[1]) : std::string_view(), out);
  }
  if (sub == "start") return exactlyOne("usage: plr mcp start <module>", cmdMCPStart);
  if (sub == "stop") return exactlyOne("usage: plr mcp stop <module>", cmdMCPStop);
  if (sub == "open") return exactlyOne("usage: plr mcp open <module>", cmdMCPOpen);
  // Flags right after the form, in any order: "--json" asks for the whole
  // document or result, "--verbose" shows every log message of the module,
  // "--ask" says that a person is at this terminal: to answer the module's
  // questions and to decide a call that is held, in place.
  bool json = false, verbose = false, ask = false;
  size_t first = 1;
  for (; first < args.size(); ++first) {
    if (args[first] == "--json") {
      json = true;
    } else if (args[first] == "--verbose") {
      verbose = true;
    } else if (args[first] == "--ask") {
      ask = true;
    } else {
      break;
    }
  }
  if (sub == "tools") {
    if (args.size() != first + 1) return fail("usage: plr mcp tools <module>");
    return interruptible(ctx, [&](const ops::appContext& c) -> base::Status {
      if (!json) return printMCPTools(c, args[first], out);
      auto doc = ops::toolsDocument(c, args[first]);
      if (!doc) return fail(doc.error());
      out << shownLines(*doc, showsOnTerminal(out)) << '\n';
      return {};
    });
  }
  if (sub == "call") {
    if (args.size() < first + 2) return fail("usage: plr mcp call <module> <tool> [json]");
    const std::string argText =
        args.size() == first + 2
            ? "{}"
            : base::joinStrings(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(first + 2), args.end()),
                                " ");
    auto call = [&](const ops::appContext& c) {
      ops::appContext viewed = c;
      auto view = std::make_shared<CallView>(args[first], verbose);
      viewed.callView = view;
      // A person can answer where the session says so, or where asked for
      // with "--ask" while both the input and the error stream are a
      // terminal.
      if (c.person || (ask && platform::stdinIsTerminal() && platform::stderrIsTerminal())) viewed.person = view;
      base::Status st = callMCPToolJSON(viewed, args[first], args[first + 1], argText, out,
                                        json ? CallOutput::kResultJSON : CallOutput::kLines);
      view->finish();
      return st;
    };
    // Piped input, scripts and the session (which asks by itself) get the
    // call as always.
    if (!ask || ctx.callReport || !platform::stdinIsTerminal() || !platform::stdoutIsTerminal()) {
      return interruptible(ctx, call);
    }
    return callAsking(ctx, call, out);
  }
  if (sub == "resume") {
    if (args.size() != 2) return fail("usage: plr mcp resume <approval_id>");
    return interruptible(ctx, [&](const ops::appContext& c) { return resume(c, args[1], out); });
  }
  return base::failf("unknown mcp command {}", base::quote(sub));
}

base::Status cmdApps(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) return fail(kAppsUsage);
  const std::string& sub = args[0];
  if (sub == "list") return listApps(ctx, out);
  if (sub == "manifest") return cmdAppsManifest(ctx, out);
  // The remaining forms are the mcp ones, so their argument errors carry the
  // mcp usage texts.
  if (sub == "status" || sub == "open" || sub == "tools" || sub == "call") return cmdMCP(ctx, args, out);
  return base::failf("unknown apps command {}", base::quote(sub));
}

}  // namespace plr::cli
