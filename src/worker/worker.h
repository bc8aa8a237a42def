// The deterministic worker advances a run by one rule-based step: it picks
// the module that fits the task by keywords, records what it found, and then
// completes the run or, for a deployment-like task, asks for an approval.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "approvals/service.h"
#include "base/error.h"
#include "events/store.h"
#include "models/policy.h"

namespace plr::worker {

class Worker {
 public:
  Worker(std::shared_ptr<const events::Store> store, std::shared_ptr<const models::Policy> policy,
         approvals::Service approvals)
      : store_(std::move(store)), policy_(std::move(policy)), approvals_(std::move(approvals)) {}

  base::Status Once(std::string_view runId) const;

 private:
  std::string mainAgentID() const;

  std::shared_ptr<const events::Store> store_;
  std::shared_ptr<const models::Policy> policy_;
  approvals::Service approvals_;
};

inline Worker New(std::shared_ptr<const events::Store> store, std::shared_ptr<const models::Policy> policy,
                  approvals::Service approvals) {
  return Worker(std::move(store), std::move(policy), std::move(approvals));
}

// The module for a task by the keyword table; "project" when nothing matches.
std::string moduleForTask(std::string_view task);
bool isDeploymentTask(std::string_view task);

}  // namespace plr::worker
