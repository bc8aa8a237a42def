#include "ops/tool_calls.h"

#include <cstdlib>
#include <iterator>

#include "approvals/ledger.h"
#include "approvals/rules.h"
#include "approvals/service.h"
#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"
#include "mcp/client.h"
#include "mcp/protocol.h"
#include "mcppolicy/policy.h"
#include "mcpruntime/runtime.h"
#include "ops/modules.h"
#include "ops/pins.h"
#include "platform/platform.h"

namespace plr::ops {

using base::fail;
namespace json = boost::json;

namespace {

constexpr std::string_view kHeldReason = "MCP call requires human approval before execution.";

// Recording what follows a call is best effort: the call has run, and its
// outcome is returned either way.
void record(const appContext& ctx, events::Event e) { (void)ctx.eventStore->Append(std::move(e)); }

// Puts a module's questions to the person and records each, with what the
// person did, in the call's run: the fields asked for, and the values
// answered except those of secret fields, which are only named.
class RecordingAsker : public mcp::Asker {
 public:
  RecordingAsker(const appContext& ctx, std::string runId, std::string module, std::string tool)
      : ctx_(ctx), runId_(std::move(runId)), module_(std::move(module)), tool_(std::move(tool)) {}

  mcp::Answer ask(const mcp::Question& q, const base::Context& ctx) override {
    mcp::Answer answer = ctx_.person->ask(q, ctx);
    events::Event e{.runId = runId_, .type = "mcp.call.question", .moduleId = module_};
    e.payload["tool"] = tool_;
    e.payload["question"] = q.message;
    e.payload["mode"] = q.mode == mcp::Question::Mode::kURL ? "url" : "form";
    e.payload["action"] = mcp::actionName(answer.action);
    if (q.mode == mcp::Question::Mode::kURL) {
      e.payload["url"] = q.url;
    } else {
      json::array fields, withheld;
      json::object answered;
      for (const mcp::QuestionField& f : q.fields) {
        fields.emplace_back(f.name);
        const json::value* v = answer.content.if_contains(f.name);
        if (v == nullptr) continue;
        if (f.secret) {
          withheld.emplace_back(f.name);
        } else {
          answered[f.name] = *v;
        }
      }
      e.payload["fields"] = std::move(fields);
      if (answer.action == mcp::Answer::Action::kAccept) {
        e.payload["answers"] = std::move(answered);
        e.payload["withheld"] = std::move(withheld);
      }
    }
    record(ctx_, std::move(e));
    return answer;
  }

 private:
  appContext ctx_;
  std::string runId_, module_, tool_;
};

// executeMCPTool for the call recorded in runId. The module's protocol
// revision, once the handshake has told it, goes to revision, also when the
// call then fails.
base::Result<ToolCallOutcome> callModule(const appContext& ctx, std::string_view tool, std::string_view raw,
                                         const mcpregistry::Module& module, std::string_view runId,
                                         std::string* revision) {
  ModuleCallSettings settings = moduleCallSettings(ctx, module);
  // One limit for the whole call, the handshake's included; only the
  // request itself is extended by progress.
  const mcp::ProgressLimit limit{settings.request.value, settings.request.description,
                                 std::chrono::steady_clock::now()};
  if (!settings.client.initLimit || settings.request.value < settings.client.initLimit->value) {
    settings.client.initLimit = settings.request;
  }
  settings.client.observer = ctx.callView;
  if (ctx.person) settings.client.asker = std::make_shared<RecordingAsker>(ctx, std::string(runId), module.name, std::string(tool));
  auto client = mcp::NewClient(ctx.work, module.binaryPath, {}, settings.client);
  if (!client) return fail(client.error());
  if (revision != nullptr) *revision = (*client)->ProtocolVersion();
  std::optional<mcp::ProgressNotification> last;
  auto result = (*client)->CallTool(ctx.work, tool, raw, limit, &last);
  (void)(*client)->Close();
  if (!result) return fail((*client)->explain(result.error()));
  ToolCallOutcome outcome{.isError = result->isError,
                          .result = result->raw.empty() ? "{}" : result->raw,
                          .protocolVersion = (*client)->ProtocolVersion(),
                          .lastProgress = std::move(last)};
  for (const mcp::ToolContent& item : result->content) {
    if (!item.text.empty()) outcome.lines.push_back(item.text);
  }
  return outcome;
}

json::object progressRecord(const mcp::ProgressNotification& n) {
  json::object p{{"progress", n.progress}};
  if (n.total) p["total"] = *n.total;
  if (!n.message.empty()) p["message"] = n.message;
  return p;
}

}  // namespace

std::vector<std::string> moduleEnv(const appContext& ctx) {
  // The shell entries always win; the rest only fill gaps.
  std::vector<std::string> env = cliShellEnv();
  if (base::envValue("SOLVANE_OS_HOME").empty()) env.push_back("SOLVANE_OS_HOME=" + ctx.hostHome);
  if (base::envValue("SOLVANE_OS_MODULE_REGISTRY").empty() && !ctx.hostHome.empty()) {
    const std::string registry = platform::joinPath({ctx.hostHome, "modules", "registry.json"});
    if (fileExists(registry)) env.push_back("SOLVANE_OS_MODULE_REGISTRY=" + registry);
  }
  if (base::envValue("SOLVANE_MCP_CHAT_BACKEND").empty()) env.push_back("SOLVANE_MCP_CHAT_BACKEND=workforce");
  return env;
}

std::chrono::seconds mcpRequestTimeout() { return mcp::limitFromEnv(mcp::kRequestLimit).value; }

ModuleCallSettings moduleCallSettings(const appContext& ctx, const mcpregistry::Module& module) {
  ModuleCallSettings s;
  s.request = mcp::moduleLimit(mcp::kRequestLimit, module.requestTimeoutSec, module.name);
  s.client.env = moduleEnv(ctx);
  s.client.initLimit = mcp::moduleLimit(mcp::kInitLimit, module.initTimeoutSec, module.name);
  if (!ctx.hostHome.empty()) {
    s.client.stderrLog =
        platform::joinPath({ctx.hostHome, "logs", "mcp-" + mcpruntime::safeName(module.name) + "-stderr.log"});
  }
  return s;
}

base::Result<GuardResult> guardMCPCall(const appContext& ctx, std::string_view tool, std::string_view raw,
                                       const mcpregistry::Module& module) {
  const bool preApproved = base::envValue("SOLVANE_OS_V3_MCP_APPROVED") == "1";
  const mcppolicy::Decision d = mcppolicy::Decide(tool, raw, module);
  // Standing rules come first: a malformed rules file stops the call, and a
  // deny rule refuses it even when the environment pre-approves calls.
  auto ruling = approvals::ruleOnCall(approvals::rulesPath(ctx.hostHome), module.name, tool, d.requiresApproval);
  if (!ruling) return fail(ruling.error());
  if (ruling->refuse) {
    record(ctx, approvals::deniedCallEvent(module.name, tool, d.action, *ruling));
    return fail(ruling->refusal);
  }
  if (preApproved) return GuardResult{};
  json::object audit;
  ruling->audit.addTo(audit);
  if (ruling->hold) {
    // Arguments that are not JSON cannot be recorded, and so cannot be held.
    auto args = mcp::compactJson(raw);
    if (!args) return fail(base::wrapf(args.error(), "invalid JSON args"));
    // The executable the person will approve the call for.
    auto pins = modulePins(module);
    if (!pins) return fail(pins.error());
    const std::string runId = "run_mcp_" + module.name + "_" + std::to_string(platform::nowUnixNanos());
    const std::string action = "mcp." + module.name + "." + d.action;
    // A standing "ask" holds a call the policy would let through; it is
    // asked for with the policy's own words.
    const std::string reason = d.requiresApproval ? d.reason : std::string(kHeldReason);
    events::Event requested{.runId = runId, .type = "mcp.call.requested", .agentId = "human",
                            .moduleId = module.name, .approvalId = approvals::requestID(runId, action, reason),
                            .message = "MCP call is waiting for human approval."};
    requested.payload["tool"] = tool;
    requested.payload["action"] = d.action;
    requested.payload["pins"] = std::move(*pins);
    // The arguments are embedded as JSON in the very text the module would
    // get (compact, as it goes on the wire), so the approved call replays
    // exactly the call that was requested: re-encoding a parsed value would
    // change numbers such as 1e400 and the order of keys.
    requested.rawPayload.emplace_back("args", std::move(*args));
    ruling->audit.addTo(requested.payload);
    // The held call lives only in this record: without it there is nothing
    // a person could approve.
    if (auto r = ctx.eventStore->Append(std::move(requested)); !r) {
      return fail(base::wrapf(r.error(), "record the held call"));
    }
    auto id = approvals::NewService(ctx.eventStore).Request(runId, action, reason, audit);
    if (!id) return fail(id.error());
    return GuardResult{.approvalId = *id, .pending = true};
  }
  events::Event requested{.runId = std::string(events::kMCPRuntimeRun), .type = "mcp.call.requested", .moduleId = module.name};
  requested.payload["tool"] = tool;
  requested.payload["action"] = d.action;
  requested.payload["mode"] = "direct";
  ruling->audit.addTo(requested.payload);
  // No record, no call: a call the audit trail cannot show does not run.
  if (auto r = ctx.eventStore->Append(std::move(requested)); !r) return fail(base::wrapf(r.error(), "record the call"));
  return GuardResult{};
}

base::Result<ToolCallOutcome> executeMCPTool(const appContext& ctx, std::string_view tool, std::string_view raw,
                                             const mcpregistry::Module& module) {
  return callModule(ctx, tool, raw, module, events::kMCPRuntimeRun, nullptr);
}

base::Result<std::vector<std::string>> executeMCPToolRaw(const appContext& ctx, std::string_view tool,
                                                         std::string_view raw, const mcpregistry::Module& module) {
  auto outcome = executeMCPTool(ctx, tool, raw, module);
  if (!outcome) return fail(outcome.error());
  return std::move(outcome->lines);
}

std::vector<std::string> GatedCall::lines() const {
  if (!approvalId.empty()) return {"approval_required\t" + approvalId};
  return outcome.lines;
}

base::Result<GatedCall> callMCPToolGated(const appContext& ctx, std::string_view moduleName, std::string_view tool,
                                         std::string_view raw) {
  auto module = findModule(ctx, moduleName);
  if (!module) return fail(module.error());
  auto guard = guardMCPCall(ctx, tool, raw, *module);
  if (!guard) return fail(guard.error());
  if (guard->pending) return GatedCall{.approvalId = guard->approvalId};
  auto outcome = executeMCPTool(ctx, tool, raw, *module);
  if (!outcome) return fail(outcome.error());
  return GatedCall{.outcome = std::move(*outcome)};
}

base::Result<std::vector<std::string>> callMCPToolCapture(const appContext& ctx, std::string_view moduleName,
                                                          std::string_view tool, std::string_view raw) {
  auto call = callMCPToolGated(ctx, moduleName, tool, raw);
  if (!call) return fail(call.error());
  return call->lines();
}

base::Result<std::string> toolArgumentsFromText(std::string_view argText, std::istream* in) {
  std::string raw = base::trimmed(argText);
  if (raw == "@-") {
    if (in == nullptr) return fail("JSON args from standard input (@-) cannot be read here");
    std::string text{std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()};
    if (in->bad()) return fail("read JSON args from standard input: the input stream failed");
    raw = base::trimmed(base::withoutBOM(text));
  } else if (raw.starts_with('@')) {
    const std::string path = base::trimmed(std::string_view(raw).substr(1));
    auto text = platform::readFile(path);
    if (!text) return fail(base::wrapf(text.error(), "read JSON args {}", path));
    raw = base::trimmed(base::withoutBOM(*text));
  }
  if (raw.empty()) raw = "{}";
  if (auto parsed = base::parseJson(raw); !parsed) return fail(base::wrapf(parsed.error(), "invalid JSON args"));
  return raw;
}

base::Result<ToolCallOutcome> resumeMCPCall(const appContext& ctx, std::string_view approvalId) {
  // What may run is what the approval holds, once per grant, on the
  // executable it was approved for.
  auto held = approvals::resumable(*ctx.eventStore, approvalId);
  if (!held) return fail(held.error());
  auto module = findModule(ctx, held->module);
  if (!module) return fail(module.error());
  if (auto st = checkPins(approvalId, held->pins, *module); !st) return fail(st.error());
  auto claimed = approvals::claimResume(*ctx.eventStore, approvalId, [&](const approvals::Approval& a) {
    events::Event resumed{.runId = a.runId, .type = "mcp.call.resumed", .agentId = "human", .moduleId = a.module,
                          .approvalId = a.approvalId};
    resumed.payload["tool"] = a.tool;
    return resumed;
  });
  if (!claimed) return fail(claimed.error());
  const approvals::Approval& a = *claimed;
  std::string revision;
  auto outcome = callModule(ctx, a.tool, a.argsText, *module, a.runId, &revision);
  if (!outcome) {
    events::Event failed{.runId = a.runId, .type = "mcp.call.failed", .moduleId = a.module,
                         .approvalId = a.approvalId, .message = outcome.error().message()};
    failed.payload["tool"] = a.tool;
    if (!revision.empty()) failed.payload["protocol_version"] = revision;
    record(ctx, std::move(failed));
    return fail(outcome.error());
  }
  events::Event completed{.runId = a.runId, .type = "mcp.call.completed", .moduleId = a.module,
                          .approvalId = a.approvalId};
  completed.payload["tool"] = a.tool;
  completed.payload["output_lines"] = static_cast<int64_t>(outcome->lines.size());
  completed.payload["protocol_version"] = outcome->protocolVersion;
  if (outcome->lastProgress) completed.payload["progress"] = progressRecord(*outcome->lastProgress);
  record(ctx, std::move(completed));
  return outcome;
}

base::Result<std::vector<std::string>> resumeMCPApproval(const appContext& ctx, std::string_view approvalId) {
  auto outcome = resumeMCPCall(ctx, approvalId);
  if (!outcome) return fail(outcome.error());
  return std::move(outcome->lines);
}

base::Result<Approved> approveMCPCall(const appContext& ctx, std::string_view approvalId, bool resume) {
  if (auto st = approvals::NewService(ctx.eventStore).Approve(approvalId); !st) return fail(st.error());
  Approved approved;
  if (!resume) return approved;
  auto outcome = resumeMCPCall(ctx, approvalId);
  if (outcome) {
    approved.lines = std::move(outcome->lines);
    approved.isError = outcome->isError;
  } else {
    approved.resumeError = outcome.error();
  }
  return approved;
}

}  // namespace plr::ops
