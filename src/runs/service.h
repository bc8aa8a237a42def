// Run creation: a run is born with its three opening events.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "events/store.h"
#include "models/policy.h"

namespace plr::runs {

class Service {
 public:
  // policy may be null: the main agent then defaults to
  // "main-orchestrator" on "minimax-2.5".
  Service(std::shared_ptr<const events::Store> store, std::shared_ptr<const models::Policy> policy)
      : store_(std::move(store)), policy_(std::move(policy)) {}

  // Creates a run for the task and returns its id.
  base::Result<std::string> Create(std::string_view task, std::string_view source) const;

 private:
  std::shared_ptr<const events::Store> store_;
  std::shared_ptr<const models::Policy> policy_;
};

inline Service NewService(std::shared_ptr<const events::Store> store, std::shared_ptr<const models::Policy> policy) {
  return Service(std::move(store), std::move(policy));
}

// "run_YYYYMMDD_HHMMSS_nnnnnnnnn" for the time given in Unix nanoseconds.
std::string runIDAt(int64_t unixNanos);

}  // namespace plr::runs
