#include "cli/mcp_commands.h"

#include <boost/json/object.hpp>
#include <map>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/mcp_gate.h"
#include "mcp/client.h"
#include "mcp/context.h"
#include "mcpruntime/runtime.h"
#include "platform/interrupt.h"
#include "platform/open_url.h"

namespace plr::cli {

using base::fail;

namespace {

constexpr std::string_view kRuntimeRun = "mcp-runtime";
constexpr std::string_view kAvailableMessage = "MCP local app runtime is available.";

constexpr const char* kMCPUsage =
    "usage: plr mcp list | manifest | audit | status [module] | start <module> | stop <module> | open <module> | "
    "tools <module> | call <module> <tool> [json] | resume <approval_id>";
constexpr const char* kAppsUsage =
    "usage: plr apps list | manifest | status [app] | open <app> | tools <app> | call <app> <tool> [json]";

std::string_view withoutModulePrefix(std::string_view name) {
  if (name.starts_with(mcpregistry::kModulePrefix)) name.remove_prefix(mcpregistry::kModulePrefix.size());
  return name;
}

// Lifecycle events are a record of what happened, not part of it: a failed
// append changes neither the output nor the result.
void recordLifecycle(const appContext& ctx, std::string_view type, std::string_view module, std::string_view message,
                     boost::json::object payload) {
  events::Event e{.runId = std::string(kRuntimeRun),
                  .type = std::string(type),
                  .moduleId = std::string(module),
                  .message = std::string(message),
                  .payload = std::move(payload)};
  (void)ctx.eventStore->Append(std::move(e));
}

base::Result<mcpregistry::Module> findModule(const appContext& ctx, std::string_view name) {
  auto found = mcpregistry::Find(ctx.home, name);
  if (!found) return fail(found.error());
  if (!found->found) return base::failf("MCP module {} not found", base::quote(name));
  return std::move(found->module);
}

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

mcpruntime::Manager runtimeManager(const appContext& ctx) { return mcpruntime::NewManager(ctx.hostHome); }

void writeModules(base::JsonWriter& w, const std::vector<mcpregistry::Module>& modules) {
  w.key("modules");
  w.beginArray();
  for (const mcpregistry::Module& m : modules) mcpregistry::writeModule(w, m);
  w.endArray();
}

base::Status printManifest(const appContext& ctx, std::ostream& out,
                           std::string (*document)(const std::vector<mcpregistry::Module>&)) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  out << document(*modules);
  return {};
}

base::Status listModules(const appContext& ctx, std::ostream& out) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  std::string text;
  for (const mcpregistry::Module& m : *modules) text += m.name + '\t' + m.binaryPath + '\n';
  out << text;
  return {};
}

base::Status listApps(const appContext& ctx, std::ostream& out) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  std::string text;
  for (const mcpregistry::Module& m : *modules) {
    text += m.name + '\t' + m.category + "\tui=" + m.uiKind + "\tmodes=" + base::joinStrings(m.modes, ",") + '\n';
  }
  out << text;
  return {};
}

base::Status resume(const appContext& ctx, std::string_view approvalId, std::ostream& out) {
  auto lines = resumeMCPApproval(ctx, approvalId);
  if (!lines) return fail(lines.error());
  for (const std::string& line : *lines) out << line << '\n';
  return {};
}

// The background start shared by start and open.
base::Result<mcpruntime::StartResult> startModule(const appContext& ctx, const mcpregistry::Module& m) {
  return runtimeManager(ctx).Start(moduleEnv(ctx), m);
}

}  // namespace

const std::vector<std::string>& expectedMCPModules() {
  static const std::vector<std::string> names = {"subcli",
                                                 "workforce-pro",
                                                 "project",
                                                 "miniapp-builder",
                                                 "keybox",
                                                 "wiki",
                                                 "workflow",
                                                 "media-workflow-runner",
                                                 "pty",
                                                 "ssh",
                                                 "fs-walk",
                                                 "fs-actions",
                                                 "browseruse-headless",
                                                 "computeruse",
                                                 "vision",
                                                 "voice",
                                                 "telegram-bot"};
  return names;
}

std::string mcpManifestDocument(const std::vector<mcpregistry::Module>& modules) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  writeModules(w, modules);
  w.field("runtime", "local_mcp_apps");
  w.field("source_of_truth", "core_cli");
  w.endObject();
  return w.take() + "\n";
}

std::string appsManifestDocument(const std::vector<mcpregistry::Module>& modules) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.key("contract");
  w.stringList(std::vector<std::string>{"manifest", "tools", "schema_or_data_contract", "events", "reports",
                                        "approval_policy", "optional_open_url"});
  w.field("doctrine", "Every app is a CLI-addressable MCP capability first; every UI is optional projection.");
  writeModules(w, modules);
  w.field("runtime", "local_mcp_apps");
  w.field("source_of_truth", "core_cli");
  w.endObject();
  return w.take() + "\n";
}

base::Status cmdMCPManifest(const appContext& ctx, std::ostream& out) {
  return printManifest(ctx, out, mcpManifestDocument);
}

base::Status cmdAppsManifest(const appContext& ctx, std::ostream& out) {
  return printManifest(ctx, out, appsManifestDocument);
}

base::Status cmdMCPAudit(const appContext& ctx, std::ostream& out) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  std::map<std::string, const mcpregistry::Module*> byName;
  for (const mcpregistry::Module& m : *modules) byName.insert_or_assign(m.name, &m);
  std::string text = "installed_mcp\t" + std::to_string(modules->size()) + '\n';
  for (const std::string& name : expectedMCPModules()) {
    if (auto it = byName.find(name); it != byName.end()) {
      text += "ok\t" + name + '\t' + it->second->binaryPath + '\n';
    } else {
      text += "missing\t" + name + '\n';
    }
  }
  out << text;
  return {};
}

base::Status cmdMCPStatus(const appContext& ctx, std::string_view name, std::ostream& out) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  const std::string_view filter = withoutModulePrefix(name);
  const mcpruntime::Manager manager = runtimeManager(ctx);
  for (const mcpregistry::Module& m : *modules) {
    if (!filter.empty() && m.name != filter) continue;
    auto st = manager.Status(m);
    if (!st) return fail(st.error());
    out << m.name << '\t' << (st->running ? "running" : "stopped") << "\tpid=" << st->pid << '\t' << st->openURL
        << '\n';
  }
  return {};
}

base::Status cmdMCPStart(const appContext& ctx, std::string_view name, std::ostream& out) {
  auto module = findModule(ctx, name);
  if (!module) return fail(module.error());
  if (explainMissingUI(*module, out)) return {};
  auto started = startModule(ctx, *module);
  if (!started) return fail(started.error());
  const mcpruntime::Status& s = started->status;
  recordLifecycle(ctx, started->alreadyRunning ? "mcp.already_running" : "mcp.started", module->name, kAvailableMessage,
                  {{"pid", s.pid}, {"open_url", s.openURL}, {"binary", s.binary}});
  out << module->name << "\tpid=" << s.pid << '\t' << s.openURL << '\n';
  return {};
}

base::Status cmdMCPStop(const appContext& ctx, std::string_view name, std::ostream& out) {
  // Stopping needs only the process record, so a module whose executable
  // has been removed can still be stopped.
  const std::string module(withoutModulePrefix(base::trimSpace(name)));
  auto stopped = runtimeManager(ctx).Stop(module);
  if (!stopped) return fail(stopped.error());
  recordLifecycle(ctx, "mcp.stopped", module, "MCP local app runtime stopped.", {{"pid", stopped->pid}});
  out << module << "\tstopped\tpid=" << stopped->pid << '\n';
  return {};
}

base::Status cmdMCPOpen(const appContext& ctx, std::string_view name, std::ostream& out) {
  auto module = findModule(ctx, name);
  if (!module) return fail(module.error());
  if (explainMissingUI(*module, out)) return {};
  auto started = startModule(ctx, *module);
  if (!started) return fail(started.error());
  const mcpruntime::Status& s = started->status;
  if (s.openURL.empty()) {
    out << module->name << "\tpid=" << s.pid << "\t(no HTML5 open_url registered yet)\n";
    return {};
  }
  recordLifecycle(ctx, "mcp.opened", module->name, "MCP HTML5 projection opened.",
                  {{"pid", s.pid}, {"open_url", s.openURL}});
  auto opened = openBrowser(s.openURL);
  // The address is printed even when no browser could be started, so that it
  // can be opened by hand.
  out << s.openURL << '\n';
  if (!opened) return fail(opened.error());
  return {};
}

base::Status interruptible(const appContext& ctx, const std::function<base::Status(const appContext&)>& body) {
  appContext inner = ctx;
  inner.work = mcp::Context::withCancel(ctx.work);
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

base::Status printMCPTools(const appContext& ctx, std::string_view name, std::ostream& out) {
  auto module = findModule(ctx, name);
  if (!module) return fail(module.error());
  const ModuleCallSettings settings = moduleCallSettings(ctx, *module);
  const mcp::Context deadline = mcp::Context::withTimeout(ctx.work, settings.request.value, settings.request.description);
  auto client = mcp::NewClient(deadline, module->binaryPath, {}, settings.client);
  if (!client) {
    deadline.cancel();
    return fail(client.error());
  }
  const mcp::ImplementationID server = (*client)->ServerInfo();
  out << module->name << '\t' << server.name << '\t' << server.version << '\n';
  auto tools = (*client)->ListTools(deadline);
  (void)(*client)->Close();
  deadline.cancel();
  if (!tools) return fail((*client)->explain(tools.error()));
  std::string text;
  for (const mcp::ToolDescriptor& t : *tools) text += "- " + t.name + '\t' + t.description + '\n';
  out << text;
  return {};
}

base::Result<std::string> mcpToolsDocument(const appContext& ctx, std::string_view name) {
  auto module = findModule(ctx, name);
  if (!module) return fail(module.error());
  const ModuleCallSettings settings = moduleCallSettings(ctx, *module);
  const mcp::Context deadline = mcp::Context::withTimeout(ctx.work, settings.request.value, settings.request.description);
  auto client = mcp::NewClient(deadline, module->binaryPath, {}, settings.client);
  if (!client) {
    deadline.cancel();
    return fail(client.error());
  }
  const mcp::ImplementationID server = (*client)->ServerInfo();
  auto tools = (*client)->ListTools(deadline);
  (void)(*client)->Close();
  deadline.cancel();
  if (!tools) return fail((*client)->explain(tools.error()));

  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.field("module", name);
  w.key("server");
  w.beginObject();
  w.field("name", server.name);
  w.field("version", server.version);
  w.endObject();
  w.key("tools");
  w.beginArray();
  for (const mcp::ToolDescriptor& t : *tools) mcp::writeToolDescriptor(w, t);
  w.endArray();
  w.endObject();
  return w.take();
}

base::Status cmdMCP(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.empty()) return fail(kMCPUsage);
  const std::string& sub = args[0];
  // Every further word after the ones a form takes makes it a usage error.
  auto exactlyOne = [&](const char* usage, base::Status (*run)(const appContext&, std::string_view, std::ostream&)) {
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
  // "--json" right after the form asks for the whole document or result.
  const bool json = args.size() >= 2 && args[1] == "--json";
  const size_t first = json ? 2 : 1;
  if (sub == "tools") {
    if (args.size() != first + 1) return fail("usage: plr mcp tools <module>");
    return interruptible(ctx, [&](const appContext& c) -> base::Status {
      if (!json) return printMCPTools(c, args[1], out);
      auto doc = mcpToolsDocument(c, args[2]);
      if (!doc) return fail(doc.error());
      out << *doc << '\n';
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
    return interruptible(ctx, [&](const appContext& c) {
      return callMCPToolJSON(c, args[first], args[first + 1], argText, out,
                             json ? CallOutput::kResultJSON : CallOutput::kLines);
    });
  }
  if (sub == "resume") {
    if (args.size() != 2) return fail("usage: plr mcp resume <approval_id>");
    return interruptible(ctx, [&](const appContext& c) { return resume(c, args[1], out); });
  }
  return base::failf("unknown mcp command {}", base::quote(sub));
}

base::Status cmdApps(const appContext& ctx, const Args& args, std::ostream& out) {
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
