#include "approvals/service.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace plr::approvals {

std::string approvalID(std::string_view runId, std::string_view trimmedAction, std::string_view message) {
  return fmt::format("apr_{}_{}", runId, trimmedAction.size() + message.size());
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
                                           std::string_view message) const {
  const std::string_view run = base::trimSpace(runId);
  const std::string_view act = base::trimSpace(action);
  if (run.empty() || act.empty()) return base::fail("approvals: run id and action are required");
  std::string id = approvalID(run, act, message);
  events::Event e{.runId = std::string(run), .type = "approval.required", .agentId = "main-orchestrator",
                  .moduleId = "approval-gate", .approvalId = id, .message = std::string(message)};
  e.payload["action"] = act;
  e.payload["status"] = "pending";
  if (auto r = store_->Append(std::move(e)); !r) return base::fail(r.error());
  return id;
}

base::Status Service::Approve(std::string_view approvalId) const {
  const std::string runId = RunIDFromApprovalID(approvalId);
  if (runId.empty()) return base::fail("approvals: invalid approval id");
  events::Event e{.runId = runId, .type = "approval.granted", .agentId = "human", .moduleId = "approval-gate",
                  .approvalId = std::string(approvalId), .message = "Approval granted."};
  e.payload["status"] = "approved";
  if (auto r = store_->Append(std::move(e)); !r) return base::fail(r.error());
  return {};
}

}  // namespace plr::approvals
