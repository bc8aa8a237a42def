#include "ops/tool_calls.h"

#include <cstdlib>
#include <iterator>
#include <memory>

#include "approvals/ledger.h"
#include "approvals/rules.h"
#include "approvals/service.h"
#include "base/env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/time.h"
#include "base/strings.h"
#include "mcp/annotations.h"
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

namespace {

// One start of a module: the handshake, then the requests of one call
// (the tool's descriptor when the gate needs it, the call itself), then the
// end. One limit covers the whole start, the handshake's included; only the
// call itself is extended by the module's progress reports. The module's
// questions, if a person can answer them, are recorded in runId.
class ModuleSession {
 public:
  static base::Result<std::unique_ptr<ModuleSession>> open(const appContext& ctx, const mcpregistry::Module& module,
                                                           std::string_view runId, std::string_view tool) {
    ModuleCallSettings settings = moduleCallSettings(ctx, module);
    auto s = std::unique_ptr<ModuleSession>(new ModuleSession(
        ctx.work, base::Context::withTimeout(ctx.work, settings.request.value, settings.request.description),
        mcp::ProgressLimit{settings.request.value, settings.request.description, std::chrono::steady_clock::now()}));
    if (!settings.client.initLimit || settings.request.value < settings.client.initLimit->value) {
      settings.client.initLimit = settings.request;
    }
    settings.client.observer = ctx.callView;
    if (ctx.person) {
      settings.client.asker = std::make_shared<RecordingAsker>(ctx, std::string(runId), module.name, std::string(tool));
    }
    auto client = mcp::NewClient(ctx.work, module.binaryPath, {}, settings.client);
    if (!client) return fail(client.error());
    s->client_ = std::move(*client);
    return s;
  }
  ~ModuleSession() { close(); }
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // The protocol revision the handshake agreed on.
  std::string revision() const { return client_->ProtocolVersion(); }

  // The tool's descriptor as the module lists it; nothing when it lists no
  // tool of that name.
  base::Result<std::optional<mcp::ToolDescriptor>> describe(std::string_view tool) {
    auto tools = client_->ListTools(deadline_);
    if (!tools) return fail(explained(tools.error()));
    const std::string_view name = base::trimSpace(tool);
    for (mcp::ToolDescriptor& t : *tools) {
      if (t.name == name) return std::optional<mcp::ToolDescriptor>(std::move(t));
    }
    return std::optional<mcp::ToolDescriptor>();
  }

  base::Result<ToolCallOutcome> call(std::string_view tool, std::string_view raw) {
    std::optional<mcp::ProgressNotification> last;
    auto result = client_->CallTool(work_, tool, raw, limit_, &last);
    close();
    if (!result) return fail(client_->explain(result.error()));
    ToolCallOutcome outcome{.isError = result->isError,
                            .result = result->raw.empty() ? "{}" : result->raw,
                            .protocolVersion = client_->ProtocolVersion(),
                            .lastProgress = std::move(last)};
    for (const mcp::ToolContent& item : result->content) {
      if (!item.text.empty()) outcome.lines.push_back(item.text);
    }
    return outcome;
  }

  void close() {
    if (client_ && !closed_) (void)client_->Close();
    closed_ = true;
    deadline_.cancel();
  }

 private:
  ModuleSession(base::Context work, base::Context deadline, mcp::ProgressLimit limit)
      : work_(std::move(work)), deadline_(std::move(deadline)), limit_(std::move(limit)) {}
  base::Error explained(const base::Error& e) {
    close();
    return client_->explain(e);
  }

  base::Context work_;
  base::Context deadline_;  // the start's limit, for the requests before the call
  mcp::ProgressLimit limit_;
  std::unique_ptr<mcp::Client> client_;
  bool closed_ = false;
};

// What the gate learnt of the tool from the module: its claims and the
// digest of its descriptor ("" when the module lists no such tool).
struct LookedUp {
  mcp::ToolAnnotations annotations;
  std::string digest;
};

base::Result<LookedUp> lookUpTool(ModuleSession& session, std::string_view tool) {
  auto descriptor = session.describe(tool);
  if (!descriptor) return fail(descriptor.error());
  LookedUp seen;
  if (*descriptor) {
    seen.annotations = mcp::annotationsOf(**descriptor);
    seen.digest = mcp::descriptorDigest(**descriptor);
  }
  return seen;
}

base::Result<GuardResult> guardCall(const appContext& ctx, std::string_view tool, std::string_view raw,
                                    const mcpregistry::Module& module, std::unique_ptr<ModuleSession>& session) {
  const bool preApproved = base::envValue("SOLVANE_OS_V3_MCP_APPROVED") == "1";
  const mcppolicy::Decision d = mcppolicy::Decide(tool, raw, module);
  // Standing rules come first: a malformed rules file stops the call, and a
  // deny rule refuses it even when the environment pre-approves calls.
  auto rules = approvals::loadRules(approvals::rulesPath(ctx.hostHome));
  if (!rules) return fail(rules.error());
  auto parsed = base::parseJson(raw);
  approvals::CallFacts facts{.module = module.name, .tool = tool, .args = parsed ? &*parsed : nullptr};
  // Rules on what the tool claims need its descriptor: the module is asked
  // for it now (it is started for the call anyway), and a call held on it
  // is pinned to it.
  std::optional<LookedUp> seen;
  if (approvals::needsDescriptor(*rules, facts)) {
    auto opened = ModuleSession::open(ctx, module, events::kMCPRuntimeRun, tool);
    if (!opened) return fail(opened.error());
    session = std::move(*opened);
    auto found = lookUpTool(*session, tool);
    if (!found) return fail(base::wrapf(found.error(), "look up tool {} for the approval rules", base::quote(tool)));
    seen = std::move(*found);
    facts.annotations = &seen->annotations;
  }
  const approvals::Ruling ruling = approvals::ruleOn(*rules, facts, d.requiresApproval);
  if (ruling.refuse) {
    if (session) session->close();
    record(ctx, approvals::deniedCallEvent(module.name, tool, d.action, ruling));
    return fail(ruling.refusal);
  }
  if (preApproved) return GuardResult{};
  json::object audit;
  ruling.audit.addTo(audit);
  if (ruling.hold) {
    // A held call never reaches the module.
    if (session) session->close();
    // Arguments that are not JSON cannot be recorded, and so cannot be held.
    auto args = mcp::compactJson(raw);
    if (!args) return fail(base::wrapf(args.error(), "invalid JSON args"));
    // The executable the person will approve the call for.
    auto pins = modulePins(module);
    if (!pins) return fail(pins.error());
    if (seen) (*pins)["tool_sha256"] = seen->digest;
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
    // What the module claimed of the tool when the call was held, as it
    // sent it (only when the rules needed to look).
    if (seen) requested.payload["annotations"] = seen->annotations.toClaims();
    // The arguments are embedded as JSON in the very text the module would
    // get (compact, as it goes on the wire), so the approved call replays
    // exactly the call that was requested: re-encoding a parsed value would
    // change numbers such as 1e400 and the order of keys.
    requested.rawPayload.emplace_back("args", std::move(*args));
    ruling.audit.addTo(requested.payload);
    // The held call lives only in this record: without it there is nothing
    // a person could approve.
    if (auto r = ctx.eventStore->Append(std::move(requested)); !r) {
      return fail(base::wrapf(r.error(), "record the held call"));
    }
    if (rules->expireAfter) {
      const int64_t at = platform::nowUnixNanos() + rules->expireAfter->count() * 1'000'000'000;
      audit["expires_at"] = base::formatRFC3339Nano(base::Timestamp::fromUnixNanos(at));
    }
    auto id = approvals::NewService(ctx.eventStore).Request(runId, action, reason, audit);
    if (!id) return fail(id.error());
    return GuardResult{.approvalId = *id, .pending = true};
  }
  events::Event requested{.runId = std::string(events::kMCPRuntimeRun), .type = "mcp.call.requested", .moduleId = module.name};
  requested.payload["tool"] = tool;
  requested.payload["action"] = d.action;
  requested.payload["mode"] = "direct";
  ruling.audit.addTo(requested.payload);
  // No record, no call: a call the audit trail cannot show does not run.
  if (auto r = ctx.eventStore->Append(std::move(requested)); !r) {
    if (session) session->close();
    return fail(base::wrapf(r.error(), "record the call"));
  }
  return GuardResult{};
}

}  // namespace

base::Result<std::optional<mcp::ToolAnnotations>> lookUpAnnotations(const appContext& ctx,
                                                                     const mcpregistry::Module& module,
                                                                     std::string_view tool) {
  auto session = ModuleSession::open(ctx, module, events::kMCPRuntimeRun, tool);
  if (!session) return fail(session.error());
  auto descriptor = (*session)->describe(tool);
  if (!descriptor) return fail(descriptor.error());
  if (!*descriptor) return std::optional<mcp::ToolAnnotations>();
  return std::optional<mcp::ToolAnnotations>(mcp::annotationsOf(**descriptor));
}

base::Result<GuardResult> guardMCPCall(const appContext& ctx, std::string_view tool, std::string_view raw,
                                       const mcpregistry::Module& module) {
  std::unique_ptr<ModuleSession> session;
  return guardCall(ctx, tool, raw, module, session);
}

base::Result<ToolCallOutcome> executeMCPTool(const appContext& ctx, std::string_view tool, std::string_view raw,
                                             const mcpregistry::Module& module) {
  auto session = ModuleSession::open(ctx, module, events::kMCPRuntimeRun, tool);
  if (!session) return fail(session.error());
  return (*session)->call(tool, raw);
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
  // The module started to look the tool up for the rules, if it was,
  // makes the call too.
  std::unique_ptr<ModuleSession> session;
  auto guard = guardCall(ctx, tool, raw, *module, session);
  if (!guard) return fail(guard.error());
  if (guard->pending) return GatedCall{.approvalId = guard->approvalId};
  auto outcome = session ? session->call(tool, raw) : executeMCPTool(ctx, tool, raw, *module);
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
  // A call held on what the tool claimed runs only while the module still
  // describes the tool as it did: a module that now claims otherwise gets
  // no call a person approved on the old claims.
  std::unique_ptr<ModuleSession> session;
  if (const json::value* pinned = held->pins.if_contains("tool_sha256"); pinned != nullptr && pinned->is_string()) {
    auto opened = ModuleSession::open(ctx, *module, held->runId, held->tool);
    if (!opened) return fail(opened.error());
    session = std::move(*opened);
    auto seen = lookUpTool(*session, held->tool);
    if (!seen) return fail(seen.error());
    if (seen->digest != pinned->get_string()) {
      const std::string now =
          seen->digest.empty() ? "the module no longer lists the tool" : "it now has SHA-256 " + seen->digest;
      return base::failf("approval {} was given for tool {} of module {} as the module described it then (SHA-256 "
                         "{}); {}: the tool's descriptor changed; hold the call again to run it",
                         base::quote(approvalId), base::quote(held->tool), base::quote(module->name),
                         pinned->get_string().empty() ? std::string("-") : std::string(pinned->get_string()), now);
    }
  }
  auto claimed = approvals::claimResume(*ctx.eventStore, approvalId, [&](const approvals::Approval& a) {
    events::Event resumed{.runId = a.runId, .type = "mcp.call.resumed", .agentId = "human", .moduleId = a.module,
                          .approvalId = a.approvalId};
    resumed.payload["tool"] = a.tool;
    return resumed;
  });
  if (!claimed) return fail(claimed.error());
  const approvals::Approval& a = *claimed;
  std::string revision;
  base::Result<ToolCallOutcome> outcome = base::fail("the module was not started");
  if (!session) {
    auto opened = ModuleSession::open(ctx, *module, a.runId, a.tool);
    if (opened) session = std::move(*opened);
    if (!opened) outcome = base::fail(opened.error());
  }
  if (session) {
    revision = session->revision();
    outcome = session->call(a.tool, a.argsText);
  }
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
