#include "approvals/ledger.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "approvals/service.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/file_lock.h"
#include "platform/platform.h"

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

// Reads one run's log into its approvals. A held call names its approval,
// and so do its resumptions; in logs written before they did, a run held
// one call, and its first "mcp." approval holds the run's first call and
// every resumption that names none.
class RunLedger {
 public:
  explicit RunLedger(std::string runId) : runId_(std::move(runId)) {}

  void visit(events::Event&& e, std::string_view line) {
    ++line_;
    if (e.type == "approval.required") {
      if (e.approvalId.empty() || RunIDFromApprovalID(e.approvalId) != runId_ || index_.contains(e.approvalId)) return;
      Approval a;
      a.approvalId = e.approvalId;
      a.runId = runId_;
      a.requestedAt = e.createdAt;
      a.action = stringAt(e.payload, "action");
      a.message = std::move(e.message);
      a.heldBy = auditOf(e.payload);
      if (const std::string at = stringAt(e.payload, "expires_at"); !at.empty()) {
        // An expiry that does not read stops the approval at once: a
        // damaged stamp must not make a hold wait for ever.
        auto parsed = base::parseRFC3339(at);
        a.expiresAt = parsed ? *parsed : base::Timestamp::fromUnixNanos(0);
      }
      index_.emplace(a.approvalId, approvals_.size());
      approvals_.push_back(std::move(a));
    } else if (e.type == "approval.granted" || e.type == "approval.denied") {
      Decision d{.kind = e.type == "approval.granted" ? "granted" : "denied",
                 .at = e.createdAt,
                 .decidedBy = stringAt(e.payload, "decided_by"),
                 .reason = stringAt(e.payload, "reason"),
                 .line = line_};
      if (d.decidedBy.empty()) d.decidedBy = "person";
      decisions_[e.approvalId].push_back(std::move(d));
    } else if (e.type == "mcp.call.requested") {
      std::optional<Call>& slot = e.approvalId.empty() ? unnamedCall_ : calls_[e.approvalId];
      if (slot) return;
      const std::string module = base::trimmed(e.moduleId);
      const std::string tool = stringAt(e.payload, "tool");
      // The same call a resume would replay: the first with a module and a
      // tool.
      if (module.empty() || base::trimSpace(tool).empty()) return;
      Call c{.module = module, .tool = tool, .heldBy = auditOf(e.payload)};
      if (const json::value* pins = e.payload.if_contains("pins"); pins != nullptr && pins->is_object()) {
        c.pins = pins->get_object();
      }
      if (const json::value* ann = e.payload.if_contains("annotations"); ann != nullptr && ann->is_object()) {
        c.annotations = ann->get_object();
      }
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
      slot = std::move(c);
    } else if (e.type == "mcp.call.resumed" || e.type == "mcp.call.completed" || e.type == "mcp.call.failed") {
      Runs& runs = e.approvalId.empty() ? unnamedRuns_ : runs_[e.approvalId];
      if (e.type == "mcp.call.resumed") {
        ++runs.count;
        runs.lastAt = e.createdAt;
        runs.lastLine = line_;
        runs.outcome.clear();
      } else {
        runs.outcome = e.type == "mcp.call.completed" ? "completed" : "failed";
      }
    }
  }

  std::vector<Approval> finish() {
    // The approval that holds the call of an older log.
    Approval* unnamedHolder = nullptr;
    if (unnamedCall_ || unnamedRuns_.count > 0) {
      for (Approval& a : approvals_) {
        if (a.action.starts_with("mcp.") && !calls_.contains(a.approvalId)) {
          unnamedHolder = &a;
          break;
        }
      }
    }
    for (Approval& a : approvals_) {
      if (auto d = decisions_.find(a.approvalId); d != decisions_.end()) a.decisions = std::move(d->second);
      const Call* call = nullptr;
      if (auto c = calls_.find(a.approvalId); c != calls_.end() && c->second) call = &*c->second;
      if (call == nullptr && &a == unnamedHolder && unnamedCall_) call = &*unnamedCall_;
      if (call != nullptr) {
        a.module = call->module;
        a.tool = call->tool;
        a.args = call->args;
        a.argsText = call->argsText;
        a.pins = call->pins;
        a.annotations = call->annotations;
        a.toolLookedUp = a.pins.contains("tool_sha256");
        if (a.heldBy.empty()) a.heldBy = call->heldBy;
      }
      Runs runs;
      if (auto r = runs_.find(a.approvalId); r != runs_.end()) runs = r->second;
      if (&a == unnamedHolder) runs.merge(unnamedRuns_);
      a.resumed = runs.count;
      a.lastResumedAt = runs.lastAt;
      a.lastResumedLine = runs.lastLine;
      a.outcome = runs.outcome;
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
    json::object pins;
    json::object annotations;
  };
  // The resumptions of one call and how the last one ended.
  struct Runs {
    int64_t count = 0;
    base::Timestamp lastAt;
    size_t lastLine = 0;
    std::string outcome;

    void merge(const Runs& other) {
      count += other.count;
      if (other.lastLine > lastLine) {
        lastAt = other.lastAt;
        lastLine = other.lastLine;
        outcome = other.outcome;
      }
    }
  };

  std::string runId_;
  size_t line_ = 0;
  std::vector<Approval> approvals_;
  std::map<std::string, size_t, std::less<>> index_;
  std::map<std::string, std::vector<Decision>, std::less<>> decisions_;
  std::map<std::string, std::optional<Call>, std::less<>> calls_;
  std::optional<Call> unnamedCall_;
  std::map<std::string, Runs, std::less<>> runs_;
  Runs unnamedRuns_;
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

bool expired(const Approval& a, int64_t now) {
  return a.decisions.empty() && !a.expiresAt.isZero() && a.expiresAt.unixNanos() <= now;
}

// Denies every approval of the run that waits past its expiry, in the log
// and in approvals; the caller holds the run's lock. An append that fails
// still denies it here, so that it is never granted.
void expireLocked(const events::Store& store, std::vector<Approval>& approvals, int64_t now) {
  for (Approval& a : approvals) {
    if (!expired(a, now)) continue;
    events::Event e{.runId = a.runId, .type = "approval.denied", .agentId = "approval-gate",
                    .moduleId = "approval-gate", .approvalId = a.approvalId, .message = "Approval expired."};
    e.payload["status"] = "denied";
    e.payload["decided_by"] = "timeout";
    e.payload["reason"] = "expired";
    base::Timestamp at = a.expiresAt;
    at.offsetSeconds = 0;
    e.payload["expires_at"] = base::formatRFC3339Nano(at);
    (void)store.Append(std::move(e));
    a.decisions.push_back(Decision{.kind = "denied",
                                   .at = base::Timestamp::fromUnixNanos(now),
                                   .decidedBy = "timeout",
                                   .reason = "expired",
                                   .line = std::numeric_limits<size_t>::max()});
  }
}

// The run's approvals with those past their expiry denied: under the run's
// lock, which the caller holds when locked, and read again under it, so
// that of many readers one records the denial.
base::Result<std::vector<Approval>> readSettled(const events::Store& store, const std::string& runId, bool locked) {
  auto approvals = readRun(store, runId);
  if (!approvals) return approvals;
  const int64_t now = platform::nowUnixNanos();
  if (std::none_of(approvals->begin(), approvals->end(), [&](const Approval& a) { return expired(a, now); })) {
    return approvals;
  }
  if (locked) {
    expireLocked(store, *approvals, now);
    return approvals;
  }
  auto lock = platform::FileLock::acquire(store.logPath(runId));
  if (!lock) return fail(lock.error());
  auto again = readRun(store, runId);
  if (!again) return again;
  expireLocked(store, *again, now);
  return again;
}

base::Error notFound(std::string_view approvalId) {
  return base::Error("approvals: approval " + base::quote(approvalId) + " not found").withTag(kTagNotFound);
}

// Whether the approval's call may run now (see resumable).
base::Status checkResumable(const Approval& a) {
  const std::string quoted = base::quote(a.approvalId);
  if (a.denied()) return fail(base::Error("approval " + quoted + " has been denied").withTag(kTagConflict));
  if (a.state() != "granted") return fail(base::Error("approval has not been granted").withTag(kTagConflict));
  if (!a.grantUnused()) {
    base::Timestamp at = a.lastResumedAt;
    at.offsetSeconds = 0;
    return fail(base::Error("approval " + quoted + " was already used at " + base::formatRFC3339(at) +
                            "; approve it again to run it again")
                    .withTag(kTagConflict));
  }
  if (!a.hasCall()) return fail(base::Error("no pending MCP call found for approval").withTag(kTagNotFound));
  return {};
}

// The approval of a resume, read from its run: an id unknown to the run
// unlocks nothing, and the error names the approval that holds the call.
base::Result<Approval> findResumable(const events::Store& store, std::string_view approvalId, bool locked) {
  if (!checkApprovalID(approvalId)) return fail(base::Error("invalid approval id").withTag(kTagInvalid));
  auto approvals = readSettled(store, RunIDFromApprovalID(approvalId), locked);
  if (!approvals) return fail(approvals.error());
  for (Approval& a : *approvals) {
    if (a.approvalId != approvalId) continue;
    if (auto st = checkResumable(a); !st) return fail(st.error());
    return std::move(a);
  }
  for (const Approval& a : *approvals) {
    if (a.hasCall()) {
      return fail(base::Error("approvals: approval " + base::quote(approvalId) + " not found; the call of run " +
                              a.runId + " is held by approval " + base::quote(a.approvalId))
                      .withTag(kTagNotFound));
    }
  }
  return fail(notFound(approvalId));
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

bool Approval::denied() const {
  return std::any_of(decisions.begin(), decisions.end(), [](const Decision& d) { return d.kind == "denied"; });
}

bool Approval::grantUnused() const {
  if (denied()) return false;
  return std::any_of(decisions.begin(), decisions.end(),
                     [&](const Decision& d) { return d.kind == "granted" && d.line > lastResumedLine; });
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

namespace {

base::Result<Approval> show(const events::Store& store, std::string_view approvalId, bool locked) {
  if (auto st = checkApprovalID(approvalId); !st) return fail(st.error());
  const std::string runId = RunIDFromApprovalID(approvalId);
  auto approvals = readSettled(store, runId, locked);
  if (!approvals) return fail(approvals.error());
  for (Approval& a : *approvals) {
    if (a.approvalId == approvalId) return std::move(a);
  }
  return fail(notFound(approvalId));
}

}  // namespace

base::Result<Approval> Show(const events::Store& store, std::string_view approvalId) {
  return show(store, approvalId, false);
}

base::Result<Approval> ShowLocked(const events::Store& store, std::string_view approvalId) {
  return show(store, approvalId, true);
}

base::Result<Approval> resumable(const events::Store& store, std::string_view approvalId) {
  return findResumable(store, approvalId, false);
}

base::Result<Approval> claimResume(const events::Store& store, std::string_view approvalId,
                                   const std::function<events::Event(const Approval&)>& resumed) {
  if (!checkApprovalID(approvalId)) return fail(base::Error("invalid approval id").withTag(kTagInvalid));
  // The lock deciders take: a grant, a denial and a resume of one run's
  // approvals are recorded one at a time, each after reading the state the
  // one before left.
  auto lock = platform::FileLock::acquire(store.logPath(RunIDFromApprovalID(approvalId)));
  if (!lock) {
    if (lock.error().isNotFound()) return fail(notFound(approvalId));
    return fail(lock.error());
  }
  auto a = findResumable(store, approvalId, true);
  if (!a) return fail(a.error());
  if (auto r = store.Append(resumed(*a)); !r) {
    return fail(base::wrapf(r.error(), "record the resume of approval {}", base::quote(approvalId)));
  }
  return a;
}

base::Result<PendingList> Pending(const events::Store& store) {
  auto ids = store.RunIDs();
  if (!ids) return fail(ids.error());
  PendingList list;
  std::vector<Approval>& pending = list.approvals;
  for (const std::string& runId : *ids) {
    if (!runId.starts_with("run_")) continue;
    auto approvals = readSettled(store, runId, false);
    if (!approvals) {
      list.unreadable.push_back({.runId = runId, .error = approvals.error()});
      continue;
    }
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
  return list;
}

base::Result<std::vector<std::string>> pendingApprovalIDs(const events::Store& store) {
  auto pending = Pending(store);
  if (!pending) return fail(pending.error());
  std::vector<std::string> ids;
  ids.reserve(pending->approvals.size());
  for (const Approval& a : pending->approvals) ids.push_back(a.approvalId);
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
