#include "approvals/ledger.h"

#include <algorithm>
#include <map>
#include <optional>

#include "approvals/service.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace plr::approvals {

namespace json = boost::json;
using base::fail;

namespace {

std::string stringAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The audit keys of a payload that has them.
json::object auditOf(const json::object& payload) {
  json::object held;
  const std::string by = stringAt(payload, "decided_by");
  if (by.empty()) return held;
  held["decided_by"] = by;
  if (by == "rule") {
    if (const json::value* i = payload.if_contains("rule_index"); i != nullptr && i->is_int64()) {
      held["rule_index"] = i->get_int64();
    }
    held["rule_note"] = stringAt(payload, "rule_note");
  }
  return held;
}

bool before(const base::Timestamp& a, const base::Timestamp& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

// Reads one run's log into its approvals. The run's held call, its
// resumptions and every decision count wherever they stand in the log, as
// they do for a resume.
class RunLedger {
 public:
  explicit RunLedger(std::string runId) : runId_(std::move(runId)) {}

  void visit(events::Event&& e, std::string_view line) {
    if (e.type == "approval.required") {
      if (e.approvalId.empty() || RunIDFromApprovalID(e.approvalId) != runId_ || index_.contains(e.approvalId)) return;
      Approval a;
      a.approvalId = e.approvalId;
      a.runId = runId_;
      a.requestedAt = e.createdAt;
      a.action = stringAt(e.payload, "action");
      a.message = std::move(e.message);
      a.heldBy = auditOf(e.payload);
      index_.emplace(a.approvalId, approvals_.size());
      approvals_.push_back(std::move(a));
    } else if (e.type == "approval.granted" || e.type == "approval.denied") {
      Decision d{.kind = e.type == "approval.granted" ? "granted" : "denied",
                 .at = e.createdAt,
                 .decidedBy = stringAt(e.payload, "decided_by"),
                 .reason = stringAt(e.payload, "reason")};
      if (d.decidedBy.empty()) d.decidedBy = "person";
      decisions_[e.approvalId].push_back(std::move(d));
    } else if (e.type == "mcp.call.requested") {
      if (call_) return;
      const std::string module = base::trimmed(e.moduleId);
      const std::string tool = stringAt(e.payload, "tool");
      // The same call a resume would replay: the first with a module and a
      // tool.
      if (module.empty() || base::trimSpace(tool).empty()) return;
      Call c{.module = module, .tool = tool, .heldBy = auditOf(e.payload)};
      if (const json::value* args = e.payload.if_contains("args"); args != nullptr && !args->is_null()) {
        // The text as logged, which is what a resume sends: re-encoding the
        // value would reorder keys and change numbers such as 1e400.
        const auto payload = base::jsonMemberText(line, "payload");
        const auto text = payload ? base::jsonMemberText(*payload, "args") : std::nullopt;
        c.args = *args;
        c.argsText = text ? std::string(*text) : base::encodeCompact(*args);
      } else {
        c.argsText = "{}";
      }
      call_ = std::move(c);
    } else if (e.type == "mcp.call.resumed") {
      ++resumed_;
      outcome_.clear();
    } else if (e.type == "mcp.call.completed") {
      outcome_ = "completed";
    } else if (e.type == "mcp.call.failed") {
      outcome_ = "failed";
    }
  }

  std::vector<Approval> finish() {
    for (Approval& a : approvals_) {
      if (auto d = decisions_.find(a.approvalId); d != decisions_.end()) a.decisions = std::move(d->second);
      if (call_) {
        a.module = call_->module;
        a.tool = call_->tool;
        a.args = call_->args;
        a.argsText = call_->argsText;
        a.resumed = resumed_;
        a.outcome = outcome_;
        if (a.heldBy.empty()) a.heldBy = call_->heldBy;
      }
      // Logs written before decisions were recorded: a held tool call was
      // held by the policy, anything else by the worker.
      if (a.heldBy.empty()) a.heldBy["decided_by"] = a.action.starts_with("mcp.") ? "policy" : "worker";
    }
    return std::move(approvals_);
  }

 private:
  struct Call {
    std::string module;
    std::string tool;
    json::value args;
    std::string argsText;
    json::object heldBy;
  };

  std::string runId_;
  std::vector<Approval> approvals_;
  std::map<std::string, size_t, std::less<>> index_;
  std::map<std::string, std::vector<Decision>, std::less<>> decisions_;
  std::optional<Call> call_;
  int64_t resumed_ = 0;
  std::string outcome_;
};

base::Result<std::vector<Approval>> readRun(const events::Store& store, const std::string& runId) {
  RunLedger ledger(runId);
  if (auto st = store.ScanLines(runId, true,
                                [&](events::Event&& e, std::string_view line) { ledger.visit(std::move(e), line); });
      !st) {
    return fail(st.error());
  }
  return ledger.finish();
}

// Removes JSON white space outside strings: one line from a text that may
// have been indented.
std::string compactJSONText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      if (c == '"') inString = true;
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view Approval::state() const {
  if (decisions.empty()) return "pending";
  return decisions.front().kind;
}

base::Status checkApprovalID(std::string_view approvalId) {
  const std::string runId = RunIDFromApprovalID(approvalId);
  const size_t last = approvalId.rfind('_');
  const std::string_view number = approvalId.substr(last + 1);
  const bool digits =
      !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (runId.empty() || !digits || !events::checkRunID(runId)) {
    return fail(base::Error("approvals: invalid approval id").withTag(kTagInvalid));
  }
  return {};
}

base::Result<Approval> Show(const events::Store& store, std::string_view approvalId) {
  if (auto st = checkApprovalID(approvalId); !st) return fail(st.error());
  auto approvals = readRun(store, RunIDFromApprovalID(approvalId));
  if (!approvals) return fail(approvals.error());
  for (Approval& a : *approvals) {
    if (a.approvalId == approvalId) return std::move(a);
  }
  return fail(base::Error("approvals: approval " + base::quote(approvalId) + " not found").withTag(kTagNotFound));
}

base::Result<std::vector<Approval>> Pending(const events::Store& store) {
  auto ids = store.RunIDs();
  if (!ids) return fail(ids.error());
  std::vector<Approval> pending;
  for (const std::string& runId : *ids) {
    if (!runId.starts_with("run_")) continue;
    auto approvals = readRun(store, runId);
    if (!approvals) return fail(approvals.error());
    for (Approval& a : *approvals) {
      if (a.decisions.empty()) pending.push_back(std::move(a));
    }
  }
  std::stable_sort(pending.begin(), pending.end(), [](const Approval& a, const Approval& b) {
    if (a.requestedAt.seconds != b.requestedAt.seconds || a.requestedAt.nanos != b.requestedAt.nanos) {
      return before(b.requestedAt, a.requestedAt);
    }
    return a.approvalId > b.approvalId;
  });
  return pending;
}

base::Result<std::vector<std::string>> pendingApprovalIDs(const events::Store& store) {
  auto pending = Pending(store);
  if (!pending) return fail(pending.error());
  std::vector<std::string> ids;
  ids.reserve(pending->size());
  for (const Approval& a : *pending) ids.push_back(a.approvalId);
  return ids;
}

std::string preview(const Approval& a, size_t limit) {
  std::string text;
  if (a.hasCall()) {
    text = compactJSONText(a.argsText);
  } else {
    // A message is free text: one line of it.
    for (const char c : a.message) {
      const auto u = static_cast<unsigned char>(c);
      text.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
    }
  }
  size_t at = 0;
  for (size_t n = 0; n < limit; ++n) {
    if (at >= text.size()) return text;
    at += static_cast<size_t>(base::decodeRune(std::string_view(text).substr(at)).size);
  }
  if (at >= text.size()) return text;
  text.resize(at);
  return text + "…";
}

}  // namespace plr::approvals
