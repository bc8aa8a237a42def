/*
 * Turns HTTP requests about modules, SubCLI jobs and the Telegram service into calls to ops,
 * mcpregistry and mcpruntime, and shapes the results as JSON. Request bodies are decoded, and bad
 * ones refused with 400, before any call is made. The handlers share no state of their own:
 * context and console come from bridgeServer. Start, stop and open run through handleMCPLifecycle,
 * the Telegram routes through handleTelegramAction, and the SubCLI routes are tool calls on one
 * module through callMCPToolCapture.
 */
#include "bridge/module_endpoints.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <initializer_list>
#include <optional>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "bridge/server.h"
#include "mcpregistry/registry.h"
#include "mcpruntime/runtime.h"
#include "ops/modules.h"
#include "ops/subcli.h"
#include "ops/telegram.h"
#include "ops/tool_calls.h"

namespace plr::bridge {

namespace json = boost::json;
using base::JsonWriter;

namespace {

// In seconds; the most that handleSubCLIResult passes on, whatever wait_sec the client asks for.
constexpr int64_t kMaxResultWaitSec = 120;

// Reads the named string fields of a request body; false when the body is
// not an object or a field is not a string.
bool decodeStrings(const Request& r, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  auto body = decodeBodyObject(r.body);
  if (!body) return false;
  // Stops at the first field that does not fit, so after false the callers must not use the
  // outputs.
  for (const auto& [name, out] : fields) {
    if (!base::readString(*body, name, *out)) return false;
  }
  return true;
}

// Trimmed, with one leading "solvane-mcp-" removed, as the lifecycle routes
// and the status filter take module names.
std::string normalizeModuleName(std::string_view name) {
  // Trimming comes first, since a leading space would hide the prefix: " solvane-mcp-web " becomes
  // "web".
  return std::string(mcpregistry::withoutModulePrefix(base::trimSpace(name)));
}

// The common ending of the calls that yield lines: an error becomes a 400 with its message, and
// success puts the lines under "output", where no lines give an empty array and not null.
Response outputAnswer(const base::Result<std::vector<std::string>>& lines) {
  if (!lines) return errorResponse(400, lines.error().message());
  json::array output;
  for (const std::string& line : *lines) output.emplace_back(line);
  Response w;
  writeJSON(w, 200, json::object{{"output", std::move(output)}});
  return w;
}

// doc must come without its final line feed, because writeJSONDocument adds one.
Response documentAnswer(int status, std::string doc) {
  Response w;
  writeJSONDocument(w, status, std::move(doc));
  return w;
}

}  // namespace

base::Result<std::vector<std::string>> callMCPToolCapture(const ops::appContext& ctx, std::string_view module,
                                                          std::string_view tool, const json::value& args) {
  // Trimming serves only this check; the names are passed on as given, spaces included.
  if (base::trimSpace(module).empty() || base::trimSpace(tool).empty()) {
    return base::fail("module and tool are required");
  }
  return ops::callMCPToolCapture(ctx, module, tool, base::encodeCompact(args));
}

// Returns the lines for the reply, while s.say gets the service's own start and stop lines.
// Actions are matched exactly, and any other text is an error.
base::Result<std::vector<std::string>> telegramAction(const bridgeServer& s, std::string_view action) {
  const ops::appContext& ctx = s.ctx;
  if (action == "start") {
    auto started = ops::startTelegram(ctx);
    if (!started) return base::fail(started.error());
    s.say(ops::telegramStartLine(*started));
    // Whoever runs the service now, this start or an earlier one, is named.
    return std::vector<std::string>{"telegram autopoll started pid=" + std::to_string(started->pid),
                                    "log=" + started->logPath};
  }
  if (action == "status") {
    const ops::TelegramState state = ops::telegramState(ctx);
    // Three outcomes: no record is "stopped", a record with a running process is "running", and a
    // record without one is "stale" with the recorded pid. The log path is given only for a
    // running service.
    if (!state.record.present) return std::vector<std::string>{"telegram autopoll stopped"};
    if (state.running) {
      return std::vector<std::string>{"telegram autopoll running pid=" + std::to_string(state.record.pid),
                                      "log=" + ops::telegramLogPath(ctx)};
    }
    return std::vector<std::string>{"telegram autopoll stale pid=" + std::to_string(state.record.pid)};
  }
  if (action == "stop") {
    // What stopTelegram reports goes into the console line only; the reply is the same line each
    // time, so a repeated stop reads alike to the client.
    s.say(ops::telegramStopLine(ops::stopTelegram(ctx)));
    return std::vector<std::string>{"telegram autopoll stopped"};
  }
  return base::failf("unknown telegram action {}", base::quote(action));
}

// ---- modules ----

Response handleMCPAudit(const bridgeServer& s, const Request&) {
  auto modules = mcpregistry::Discover(s.ctx.home);
  if (!modules) return errorResponse(500, modules.error().message());
  return documentAnswer(200, ops::auditDocument(*modules));
}

Response handleMCPManifest(const bridgeServer& s, const Request&) {
  // The same document `plr mcp manifest` prints, final line feed included.
  auto modules = mcpregistry::Discover(s.ctx.home);
  if (!modules) return errorResponse(500, modules.error().message());
  Response w;
  w.status = 200;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  // Set directly and not through documentAnswer, which would add a second line feed.
  w.body = ops::mcpManifestDocument(*modules);
  return w;
}

Response handleMCPStatus(const bridgeServer& s, const Request& r) {
  // A missing module parameter becomes an empty filter, the same as a blank one.
  auto found = ops::moduleStatuses(s.ctx, normalizeModuleName(r.query("module").value_or("")));
  if (!found) return errorResponse(500, found.error().message());
  JsonWriter w(JsonWriter::Style::kIndented);
  w.beginObject();
  w.key("modules");
  // An empty result is written as null, not as an empty array, so clients must accept both null
  // and an array for "modules".
  if (found->empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const mcpruntime::Status& st : *found) mcpruntime::writeStatus(w, st);
    w.endArray();
  }
  w.endObject();
  return documentAnswer(200, w.take());
}

// Runs in a fixed order: check the action, read and normalize the name, deal with stop, look the
// module up, answer an open that has nothing to show, then start. Both "start" and "open" end in
// ops::startModule and differ only in that earlier answer and in the recorded event.
Response handleMCPLifecycle(const bridgeServer& s, const Request& r, std::string_view action) {
  if (action != "start" && action != "stop" && action != "open") {
    return errorResponse(500, "unknown mcp lifecycle action " + base::quote(action));
  }
  std::string name;
  if (!decodeStrings(r, {{"module", &name}})) return errorResponse(400, "invalid_json");
  name = normalizeModuleName(name);
  // Tested after normalizing, so that a name made only of spaces counts as missing.
  if (name.empty()) return errorResponse(400, "module_required");
  const ops::appContext& ctx = s.ctx;

  if (action == "stop") {
    // Only the process record is needed, so a module whose executable has
    // gone can still be stopped.
    auto stopped = ops::stopModule(ctx, name, [&](const mcpruntime::Status& st) {
      ops::recordLifecycle(ctx, "mcp.stopped", name, "", {{"pid", st.pid}});
    });
    if (!stopped) return errorResponse(500, stopped.error().message());
    JsonWriter w(JsonWriter::Style::kIndented);
    mcpruntime::writeStatus(w, *stopped);
    return documentAnswer(200, w.take());
  }

  auto found = mcpregistry::Find(ctx.home, name);
  // A failed lookup is a 500; a lookup that worked but found no such module is a 404.
  if (!found) return errorResponse(500, found.error().message());
  if (!found->found) return errorResponse(404, "module_not_found");
  // A reference into found, which therefore has to stay alive until startModule and its callback
  // are done.
  const mcpregistry::Module& m = found->module;
  if (action == "open" && base::trimSpace(m.openURL).empty()) {
    // Nothing to show: say why instead of starting a module nobody can see.
    const char* message = nullptr;
    // Any other ui_kind leaves message null, and the module is started even though it has no URL
    // to open.
    if (m.uiKind == "none") message = "No HTML5 UI registered; use MCP tools/call for capability access.";
    if (m.uiKind == "user_supplied") {
      message = "User-supplied UI not configured; register open_url with user-owned tokens.";
    }
    if (message != nullptr) {
      Response w;
      // Answered with 200 although nothing was started, so a client has to look at "opened" to
      // tell this from a real open.
      writeJSON(w, 200,
                json::object{{"message", message}, {"module", m.name}, {"opened", false}, {"ui_kind", m.uiKind}});
      return w;
    }
  }
  auto started = ops::startModule(ctx, m, [&](const mcpruntime::StartResult& done) {
    const mcpruntime::Status& st = done.status;
    // A module that already runs is recorded as "mcp.already_running" even when the action was
    // "open"; the action only matters for a fresh start.
    const std::string_view type =
        done.alreadyRunning ? "mcp.already_running" : (action == "open" ? "mcp.opened" : "mcp.started");
    ops::recordLifecycle(ctx, type, m.name, "", {{"pid", st.pid}, {"open_url", st.openURL}, {"binary", st.binary}});
  });
  if (!started) return errorResponse(500, started.error().message());
  JsonWriter w(JsonWriter::Style::kIndented);
  mcpruntime::writeStartResult(w, *started);
  return documentAnswer(200, w.take());
}

Response handleMCPStart(const bridgeServer& s, const Request& r) { return handleMCPLifecycle(s, r, "start"); }
Response handleMCPStop(const bridgeServer& s, const Request& r) { return handleMCPLifecycle(s, r, "stop"); }
Response handleMCPOpen(const bridgeServer& s, const Request& r) { return handleMCPLifecycle(s, r, "open"); }

Response handleMCPTools(const bridgeServer& s, const Request& r) {
  constexpr std::string_view kPrefix = "/api/mcp/tools/";
  std::string_view rest = r.path;
  // A path without the prefix leaves rest empty and ends in the 400 below, so it is never taken
  // for a module name. "/api/mcp/tools/web" gives "web".
  rest = rest.starts_with(kPrefix) ? rest.substr(kPrefix.size()) : std::string_view();
  const std::string module = base::trimmed(rest);
  if (module.empty()) return errorResponse(400, "module_required");
  auto doc = ops::toolsDocument(s.ctx, module);
  if (!doc) return errorResponse(400, doc.error().message());
  return documentAnswer(200, std::move(*doc));
}

// Uses callMCPToolGated and not callMCPToolCapture, because the answer needs the call's outcome
// besides its lines; that is why the check for blank names is repeated here.
Response handleMCPCall(const bridgeServer& s, const Request& r) {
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
  // args holds a pointer, null when there is no object to use; otherwise the object is copied out
  // of body.
  const json::value argsValue = *args == nullptr ? json::value(json::object()) : json::value(**args);
  if (base::trimSpace(module).empty() || base::trimSpace(tool).empty()) {
    return errorResponse(400, "module and tool are required");
  }
  auto call = ops::callMCPToolGated(s.ctx, module, tool, base::encodeCompact(argsValue));
  // A call that could not be made or finished is a 400; a tool that ran and reported failure is
  // still a 200, marked with is_error below.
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
  std::string approvalId;
  // Only the type of approval_id is checked here; its value goes to resumeMCPApproval untrimmed,
  // and an error from there becomes a 400.
  if (!decodeStrings(r, {{"approval_id", &approvalId}})) return errorResponse(400, "invalid_json");
  return outputAnswer(ops::resumeMCPApproval(s.ctx, approvalId));
}

// ---- SubCLI ----

Response handleSubCLIProfiles(const bridgeServer& s, const Request&) {
  // The tool takes no arguments, so an empty object is sent and not null.
  return outputAnswer(callMCPToolCapture(s.ctx, ops::kSubCLIModule, "SubCLIProfiles", json::object()));
}

Response handleSubCLISpawn(const bridgeServer& s, const Request& r) {
  std::string profile;
  std::string task;
  std::string backend;
  if (!decodeStrings(r, {{"profile", &profile}, {"task", &task}, {"backend", &backend}})) {
    return errorResponse(400, "invalid_json");
  }
  // Both are required, while backend may be blank. The trimmed text is used for the test only:
  // profile and task go on as the client wrote them.
  if (base::trimSpace(profile).empty() || base::trimSpace(task).empty()) {
    return errorResponse(400, "profile_and_task_required");
  }
  json::object params = ops::subCLIProfileParams(profile, task);
  // The command line names this "backend"; over the bridge the SubCLI
  // module is told which chat backend its agent uses.
  if (const std::string chosen = base::trimmed(backend); !chosen.empty()) params["chat_backend"] = chosen;
  return outputAnswer(callMCPToolCapture(s.ctx, ops::kSubCLIModule, "SubCLISpawn", params));
}

// Asks the SubCLI module for a job's result and lets the module do the waiting.
// "job_id=7&wait_sec=500" is sent on as job_id "7" with wait_sec 120.
Response handleSubCLIResult(const bridgeServer& s, const Request& r) {
  const std::string jobId = base::trimmed(r.query("job_id").value_or(""));
  if (jobId.empty()) return errorResponse(400, "job_id_required");
  // A missing wait_sec, or text that parseDecimal refuses, counts as 0 and is not an error.
  int64_t wait = parseDecimal(base::trimSpace(r.query("wait_sec").value_or(""))).value_or(0);
  // The limit bounds how long one request asks the module to wait, since the calling thread is
  // held meanwhile.
  wait = std::clamp<int64_t>(wait, 0, kMaxResultWaitSec);
  return outputAnswer(
      callMCPToolCapture(s.ctx, ops::kSubCLIModule, "SubCLIResult", json::object{{"job_id", jobId}, {"wait_sec", wait}}));
}

// ---- Telegram ----

Response handleTelegramAction(const bridgeServer& s, const Request&, std::string_view action) {
  // The service's own start and stop lines go to the bridge's console.
  auto lines = telegramAction(s, action);
  // Built here because outputAnswer would send the error alone; Telegram clients get "output" as
  // null beside "error", so both keys are there on failure.
  if (!lines) {
    Response w;
    writeJSON(w, 400, json::object{{"error", lines.error().message()}, {"output", nullptr}});
    return w;
  }
  // Only success gets this far, so outputAnswer takes its 200 branch.
  return outputAnswer(lines);
}

Response handleTelegramStart(const bridgeServer& s, const Request& r) { return handleTelegramAction(s, r, "start"); }
Response handleTelegramStatus(const bridgeServer& s, const Request& r) { return handleTelegramAction(s, r, "status"); }
Response handleTelegramStop(const bridgeServer& s, const Request& r) { return handleTelegramAction(s, r, "stop"); }

}  // namespace plr::bridge
