#include "bridge/module_endpoints.h"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "bridge/server.h"
#include "cli/mcp_commands.h"
#include "cli/mcp_gate.h"
#include "cli/subcli_commands.h"
#include "cli/telegram_commands.h"
#include "mcp/client.h"
#include "mcp/context.h"
#include "mcpregistry/registry.h"
#include "mcpruntime/runtime.h"

namespace plr::bridge {

namespace json = boost::json;
using base::JsonWriter;

namespace {

constexpr std::string_view kRuntimeRun = "mcp-runtime";
constexpr std::string_view kSubCLIModule = "subcli";
constexpr int64_t kMaxResultWaitSec = 120;

// The method check, then the token check; an answer when the request may
// not go on.
std::optional<Response> refuse(const bridgeServer& s, const Request& r, std::string_view method) {
  if (r.method != method) return errorResponse(405, "method_not_allowed");
  Response w;
  if (!s.requireAuth(w, r)) return w;
  return std::nullopt;
}

// Reads the named string fields of a request body; false when the body is
// not an object or a field is not a string.
bool decodeStrings(const Request& r, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto body = decodeBodyObject(r.body);
  if (!body) return false;
  for (const auto& [name, out] : fields) {
    if (!base::readString(*body, name, *out)) return false;
  }
  return true;
}

// Trimmed, with one leading "solvane-mcp-" removed, as the lifecycle routes
// and the status filter take module names.
std::string normalizeModuleName(std::string_view name) {
  name = base::trimSpace(name);
  if (name.starts_with(mcpregistry::kModulePrefix)) name.remove_prefix(mcpregistry::kModulePrefix.size());
  return std::string(name);
}

Response outputAnswer(const base::Result<std::vector<std::string>>& lines) {
  if (!lines) return errorResponse(400, lines.error().message());
  json::array output;
  for (const std::string& line : *lines) output.emplace_back(line);
  Response w;
  writeJSON(w, 200, json::object{{"output", std::move(output)}});
  return w;
}

// Lifecycle events record what happened; a failed append changes nothing.
void recordLifecycle(const cli::appContext& ctx, std::string_view type, std::string_view module, json::object payload) {
  if (!ctx.eventStore) return;
  events::Event e;
  e.runId = std::string(kRuntimeRun);
  e.type = std::string(type);
  e.moduleId = std::string(module);
  e.payload = std::move(payload);
  (void)ctx.eventStore->Append(std::move(e));
}

// Start, stop and the stale-record clean-up of a status query each read a
// module's process record and then act on it. Two of them interleaved on the
// same record could start a second process whose record overwrites the
// first's, or delete the record of a process just started; either way a
// running module would be lost track of and never stopped. So, within this
// server, they take turns per record file. A fixed set of locks keeps
// arbitrary names sent by clients from growing a table; unrelated modules
// that share a lock merely wait for each other.
std::mutex& recordLock(const mcpruntime::Manager& manager, std::string_view module) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(manager.recordPath(module)) % locks.size()];
}

mcpruntime::Manager runtimeManager(const cli::appContext& ctx) { return mcpruntime::NewManager(ctx.hostHome); }

Response documentAnswer(int status, std::string doc) {
  Response w;
  writeJSONDocument(w, status, std::move(doc));
  return w;
}

}  // namespace

base::Result<std::vector<std::string>> callMCPToolCapture(const cli::appContext& ctx, std::string_view module,
                                                          std::string_view tool, const json::value& args) {
  if (base::trimSpace(module).empty() || base::trimSpace(tool).empty()) {
    return base::fail("module and tool are required");
  }
  return cli::callMCPToolCapture(ctx, module, tool, base::encodeCompact(args));
}

base::Result<std::string> mcpToolsJSON(const cli::appContext& ctx, std::string_view module) {
  return cli::mcpToolsDocument(ctx, module);
}

base::Result<std::vector<std::string>> telegramActionCapture(const cli::appContext& ctx, std::string_view action,
                                                             std::ostream& console) {
  const std::string pidPath = cli::telegramPIDPath(ctx);
  if (action == "start") {
    if (auto st = cli::cmdTelegramStart(ctx, console); !st) return base::fail(st.error());
    // Whoever runs the service now, this start or an earlier one, is named.
    const cli::PIDLookup rec = cli::readPID(pidPath);
    if (!rec.present) return std::vector<std::string>{"telegram autopoll started"};
    return std::vector<std::string>{"telegram autopoll started pid=" + std::to_string(rec.pid),
                                    "log=" + cli::telegramLogPath(ctx)};
  }
  if (action == "status") {
    const cli::PIDLookup rec = cli::readPID(pidPath);
    if (!rec.present) return std::vector<std::string>{"telegram autopoll stopped"};
    if (cli::telegramServiceAlive(rec.pid, pidPath)) {
      return std::vector<std::string>{"telegram autopoll running pid=" + std::to_string(rec.pid),
                                      "log=" + cli::telegramLogPath(ctx)};
    }
    return std::vector<std::string>{"telegram autopoll stale pid=" + std::to_string(rec.pid)};
  }
  if (action == "stop") {
    if (auto st = cli::cmdTelegramStop(ctx, console); !st) return base::fail(st.error());
    return std::vector<std::string>{"telegram autopoll stopped"};
  }
  return base::failf("unknown telegram action {}", base::quote(action));
}

// ---- modules ----

Response handleMCPAudit(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "GET")) return *no;
  auto modules = mcpregistry::Discover(s.ctx.home);
  if (!modules) return errorResponse(500, modules.error().message());
  JsonWriter w(JsonWriter::Style::kIndented);
  w.beginObject();
  w.key("modules");
  w.beginArray();
  for (const mcpregistry::Module& m : *modules) mcpregistry::writeModule(w, m);
  w.endArray();
  w.endObject();
  return documentAnswer(200, w.take());
}

Response handleMCPManifest(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "GET")) return *no;
  // The same document `plr mcp manifest` prints, final line feed included.
  std::ostringstream doc;
  if (auto st = cli::cmdMCPManifest(s.ctx, doc); !st) return errorResponse(500, st.error().message());
  Response w;
  w.status = 200;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(doc).str();
  return w;
}

Response handleMCPStatus(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "GET")) return *no;
  const std::string filter = normalizeModuleName(r.query("module").value_or(""));
  auto modules = mcpregistry::Discover(s.ctx.home);
  if (!modules) return errorResponse(500, modules.error().message());
  const mcpruntime::Manager manager = runtimeManager(s.ctx);
  std::vector<mcpruntime::Status> found;
  for (const mcpregistry::Module& m : *modules) {
    if (!filter.empty() && m.name != filter) continue;
    base::Result<mcpruntime::Status> st;
    {
      std::lock_guard lock(recordLock(manager, m.name));
      st = manager.Status(m);
    }
    if (!st) return errorResponse(500, st.error().message());
    found.push_back(std::move(*st));
  }
  JsonWriter w(JsonWriter::Style::kIndented);
  w.beginObject();
  w.key("modules");
  if (found.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const mcpruntime::Status& st : found) mcpruntime::writeStatus(w, st);
    w.endArray();
  }
  w.endObject();
  return documentAnswer(200, w.take());
}

Response handleMCPLifecycle(const bridgeServer& s, const Request& r, std::string_view action) {
  if (auto no = refuse(s, r, "POST")) return *no;
  if (action != "start" && action != "stop" && action != "open") {
    return errorResponse(500, "unknown mcp lifecycle action " + base::quote(action));
  }
  std::string name;
  if (!decodeStrings(r, {{"module", &name}})) return errorResponse(400, "invalid_json");
  name = normalizeModuleName(name);
  if (name.empty()) return errorResponse(400, "module_required");
  const cli::appContext& ctx = s.ctx;
  const mcpruntime::Manager manager = runtimeManager(ctx);

  if (action == "stop") {
    // Only the process record is needed, so a module whose executable has
    // gone can still be stopped.
    base::Result<mcpruntime::Status> stopped;
    {
      std::lock_guard lock(recordLock(manager, name));
      stopped = manager.Stop(name);
    }
    if (!stopped) return errorResponse(500, stopped.error().message());
    recordLifecycle(ctx, "mcp.stopped", name, {{"pid", stopped->pid}});
    JsonWriter w(JsonWriter::Style::kIndented);
    mcpruntime::writeStatus(w, *stopped);
    return documentAnswer(200, w.take());
  }

  auto found = mcpregistry::Find(ctx.home, name);
  if (!found) return errorResponse(500, found.error().message());
  if (!found->found) return errorResponse(404, "module_not_found");
  const mcpregistry::Module& m = found->module;
  if (action == "open" && base::trimSpace(m.openURL).empty()) {
    // Nothing to show: say why instead of starting a module nobody can see.
    const char* message = nullptr;
    if (m.uiKind == "none") message = "No HTML5 UI registered; use MCP tools/call for capability access.";
    if (m.uiKind == "user_supplied") {
      message = "User-supplied UI not configured; register open_url with user-owned tokens.";
    }
    if (message != nullptr) {
      Response w;
      writeJSON(w, 200,
                json::object{{"message", message}, {"module", m.name}, {"opened", false}, {"ui_kind", m.uiKind}});
      return w;
    }
  }
  base::Result<mcpruntime::StartResult> started;
  {
    std::lock_guard lock(recordLock(manager, m.name));
    started = manager.Start(cli::moduleEnv(ctx), m);
  }
  if (!started) return errorResponse(500, started.error().message());
  const mcpruntime::Status& st = started->status;
  const std::string_view type =
      started->alreadyRunning ? "mcp.already_running" : (action == "open" ? "mcp.opened" : "mcp.started");
  recordLifecycle(ctx, type, m.name, {{"pid", st.pid}, {"open_url", st.openURL}, {"binary", st.binary}});
  JsonWriter w(JsonWriter::Style::kIndented);
  mcpruntime::writeStartResult(w, *started);
  return documentAnswer(200, w.take());
}

Response handleMCPStart(const bridgeServer& s, const Request& r) { return handleMCPLifecycle(s, r, "start"); }
Response handleMCPStop(const bridgeServer& s, const Request& r) { return handleMCPLifecycle(s, r, "stop"); }
Response handleMCPOpen(const bridgeServer& s, const Request& r) { return handleMCPLifecycle(s, r, "open"); }

Response handleMCPTools(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "GET")) return *no;
  constexpr std::string_view kPrefix = "/api/mcp/tools/";
  std::string_view rest = r.path;
  rest = rest.starts_with(kPrefix) ? rest.substr(kPrefix.size()) : std::string_view();
  const std::string module = base::trimmed(rest);
  if (module.empty()) return errorResponse(400, "module_required");
  auto doc = mcpToolsJSON(s.ctx, module);
  if (!doc) return errorResponse(400, doc.error().message());
  return documentAnswer(200, std::move(*doc));
}

Response handleMCPCall(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "POST")) return *no;
  std::string module;
  std::string tool;
  auto body = decodeBodyObject(r.body);
  if (!body || !base::readString(*body, "module", module) || !base::readString(*body, "tool", tool)) {
    return errorResponse(400, "invalid_json");
  }
  // Arguments must be an object; absent and null are sent as {}, as the
  // command line does (modules that check their input refuse null).
  auto args = base::readObject(*body, "args");
  if (!args) return errorResponse(400, "invalid_json");
  const json::value argsValue = *args == nullptr ? json::value(json::object()) : json::value(**args);
  if (base::trimSpace(module).empty() || base::trimSpace(tool).empty()) {
    return errorResponse(400, "module and tool are required");
  }
  auto call = cli::callMCPToolGated(s.ctx, module, tool, base::encodeCompact(argsValue));
  if (!call) return errorResponse(400, call.error().message());
  json::array output;
  for (const std::string& line : call->lines()) output.emplace_back(line);
  json::object answer{{"output", std::move(output)}};
  // A tool that reported failure says so beside its output.
  if (call->outcome.isError) answer["is_error"] = true;
  Response w;
  writeJSON(w, 200, std::move(answer));
  return w;
}

Response handleMCPResume(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "POST")) return *no;
  std::string approvalId;
  if (!decodeStrings(r, {{"approval_id", &approvalId}})) return errorResponse(400, "invalid_json");
  return outputAnswer(cli::resumeMCPApproval(s.ctx, approvalId));
}

// ---- SubCLI ----

Response handleSubCLIProfiles(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "GET")) return *no;
  return outputAnswer(callMCPToolCapture(s.ctx, kSubCLIModule, "SubCLIProfiles", json::object()));
}

Response handleSubCLISpawn(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "POST")) return *no;
  std::string profile;
  std::string task;
  std::string backend;
  if (!decodeStrings(r, {{"profile", &profile}, {"task", &task}, {"backend", &backend}})) {
    return errorResponse(400, "invalid_json");
  }
  if (base::trimSpace(profile).empty() || base::trimSpace(task).empty()) {
    return errorResponse(400, "profile_and_task_required");
  }
  json::object params = cli::subCLIProfileParams(profile, task);
  // The command line names this "backend"; over the bridge the SubCLI
  // module is told which chat backend its agent uses.
  if (const std::string chosen = base::trimmed(backend); !chosen.empty()) params["chat_backend"] = chosen;
  return outputAnswer(callMCPToolCapture(s.ctx, kSubCLIModule, "SubCLISpawn", params));
}

Response handleSubCLIResult(const bridgeServer& s, const Request& r) {
  if (auto no = refuse(s, r, "GET")) return *no;
  const std::string jobId = base::trimmed(r.query("job_id").value_or(""));
  if (jobId.empty()) return errorResponse(400, "job_id_required");
  int64_t wait = parseDecimal(base::trimSpace(r.query("wait_sec").value_or(""))).value_or(0);
  wait = std::clamp<int64_t>(wait, 0, kMaxResultWaitSec);
  return outputAnswer(
      callMCPToolCapture(s.ctx, kSubCLIModule, "SubCLIResult", json::object{{"job_id", jobId}, {"wait_sec", wait}}));
}

// ---- Telegram ----

Response handleTelegramAction(const bridgeServer& s, const Request& r, std::string_view action) {
  if (auto no = refuse(s, r, action == "status" ? "GET" : "POST")) return *no;
  // The service's own start and stop lines belong on the bridge's console.
  auto lines = telegramActionCapture(s.ctx, action, std::cout);
  if (!lines) {
    Response w;
    writeJSON(w, 400, json::object{{"error", lines.error().message()}, {"output", nullptr}});
    return w;
  }
  return outputAnswer(lines);
}

Response handleTelegramStart(const bridgeServer& s, const Request& r) { return handleTelegramAction(s, r, "start"); }
Response handleTelegramStatus(const bridgeServer& s, const Request& r) { return handleTelegramAction(s, r, "status"); }
Response handleTelegramStop(const bridgeServer& s, const Request& r) { return handleTelegramAction(s, r, "stop"); }

// ---- routes ----

void installModuleRoutes(const bridgeServer& s, ServeMux& mux) {
  using Fn = Response (*)(const bridgeServer&, const Request&);
  // A route whose body is read gets its method and token checked before the
  // body is, so that a client who may not use it cannot make the server
  // buffer the body.
  auto route = [&](std::string pattern, Fn fn, bool readsBody) {
    Endpoint e;
    e.handler = [&s, fn](const Request& r) -> Reply { return fn(s, r); };
    e.readsBody = readsBody;
    if (readsBody) e.precheck = [&s](const Request& r) { return refuse(s, r, "POST"); };
    mux.handle(std::move(pattern), std::move(e));
  };
  route("/api/mcp/audit", handleMCPAudit, false);
  route("/api/mcp/manifest", handleMCPManifest, false);
  route("/api/mcp/status", handleMCPStatus, false);
  route("/api/mcp/start", handleMCPStart, true);
  route("/api/mcp/stop", handleMCPStop, true);
  route("/api/mcp/open", handleMCPOpen, true);
  route("/api/mcp/tools/", handleMCPTools, false);
  route("/api/mcp/call", handleMCPCall, true);
  route("/api/mcp/resume", handleMCPResume, true);
  route("/api/subcli/profiles", handleSubCLIProfiles, false);
  route("/api/subcli/spawn", handleSubCLISpawn, true);
  route("/api/subcli/result", handleSubCLIResult, false);
  route("/api/telegram/start", handleTelegramStart, false);
  route("/api/telegram/status", handleTelegramStatus, false);
  route("/api/telegram/stop", handleTelegramStop, false);
}

}  // namespace plr::bridge
