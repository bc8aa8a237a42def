#include "approvals/service.h"

#include <fmt/format.h>

#include "approvals/ledger.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/file_lock.h"

namespace plr::approvals {

std::string approvalID(std::string_view runId, std::string_view trimmedAction, std::string_view message) {
  return fmt::format("apr_{}_{}", runId, trimmedAction.size() + message.size());
}

std::string requestID(std::string_view runId, std::string_view action, std::string_view message) {
  return approvalID(base::trimSpace(runId), base::trimSpace(action), message);
}

std::string RunIDFromApprovalID(std::string_view approvalId) {
  // Only approvals of runs whose ids begin with "run_" can be granted.
  if (approvalId.size() < 8 || !approvalId.starts_with("apr_run_")) return {};
  std::string_view rest = approvalId.substr(4);
  const size_t last = rest.rfind('_');
  if (last == std::string_view::npos || last == 0) return {};
  return std::string(rest.substr(0, last));
}

base::Result<std::string> Service::Request(std::string_view runId, std::string_view action,
                                           std::string_view message, const boost::json::object& audit) const {
  const std::string_view run = base::trimSpace(runId);
  const std::string_view act = base::trimSpace(action);
  if (run.empty() || act.empty()) return base::fail("approvals: run id and action are required");
  std::string id = approvalID(run, act, message);
  events::Event e{.runId = std::string(run), .type = "approval.required", .agentId = "main-orchestrator",
                  .moduleId = "approval-gate", .approvalId = id, .message = std::string(message)};
  e.payload["action"] = act;
  e.payload["status"] = "pending";
  for (const auto& member : audit) e.payload[member.key()] = member.value();
  if (auto r = store_->Append(std::move(e)); !r) return base::fail(r.error());
  return id;
}

// A grant is asked for by the id a person types, so only an approval that
// was requested can be granted: an id made up for a run must never unlock
// the run's call.
base::Status Service::Approve(std::string_view approvalId) const {
  if (auto st = checkApprovalID(approvalId); !st) return st;
  return decide(approvalId, true, {});
}

base::Status Service::ApprovePending(std::string_view approvalId) const {
  if (auto st = checkApprovalID(approvalId); !st) return st;
  return decide(approvalId, true, {}, true);
}

base::Status Service::Deny(std::string_view approvalId, std::string_view reason) const {
  if (auto st = checkApprovalID(approvalId); !st) return st;
  return decide(approvalId, false, reason);
}

base::Status Service::decide(std::string_view approvalId, bool grant, std::string_view reason, bool firstOnly) const {
  const std::string runId = RunIDFromApprovalID(approvalId);
  events::Event e{.runId = runId, .agentId = "human", .moduleId = "approval-gate",
                  .approvalId = std::string(approvalId)};
  if (grant) {
    e.type = "approval.granted";
    e.message = "Approval granted.";
    e.payload["status"] = "approved";
  } else {
    e.type = "approval.denied";
    e.message = "Approval denied.";
    e.payload["status"] = "denied";
    e.payload["reason"] = base::trimSpace(reason);
  }
  e.payload["decided_by"] = "person";

  // Deciders in any number of processes take turns on the run's log: the
  // state is read and the decision appended under one lock, so the first
  // decision recorded is the one every later decider sees.
  auto lock = platform::FileLock::acquire(store_->logPath(runId));
  if (!lock) {
    // No log: nothing was requested.
    if (lock.error().isNotFound()) {
      return base::fail(
          base::Error("approvals: approval " + base::quote(approvalId) + " not found").withTag(kTagNotFound));
    }
    return base::fail(lock.error());
  }
  // The state as the ledger tells it to every view. A log that cannot be
  // read may hold a denial: nothing is decided on it.
  auto seen = ShowLocked(*store_, approvalId);
  if (!seen) return base::fail(seen.error());
  const std::string quoted = base::quote(approvalId);
  if (seen->state() == "denied" && seen->decisions.front().decidedBy == "timeout") {
    const std::string what =
        grant ? " has expired and can no longer be granted" : " has already been denied: it expired";
    return base::fail(base::Error("approvals: approval " + quoted + what).withTag(kTagConflict));
  }
  if (seen->denied()) {
    const std::string what = grant ? " has been denied" : " has already been denied";
    return base::fail(base::Error("approvals: approval " + quoted + what).withTag(kTagConflict));
  }
  if ((!grant || firstOnly) && seen->state() == "granted") {
    return base::fail(base::Error("approvals: approval " + quoted + " has already been granted").withTag(kTagConflict));
  }
  if (auto r = store_->Append(std::move(e)); !r) return base::fail(r.error());
  return {};
}

}  // namespace plr::approvals
