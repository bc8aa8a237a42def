// Every Child alive in this process, so that a program that is stopping can
// end the modules it started for calls in one step instead of waiting for
// each call's deadline.
#include <mutex>
#include <unordered_set>

#include "platform/process.h"

namespace plr::platform {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_set<Child*> live;
  bool refusing = false;
};

Registry& registry() {
  // Never destroyed: children may still end while static objects go.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void Child::track(Child* child) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.insert(child);
  // Started while the program stops: it gets no time to run.
  if (r.refusing) child->kill();
}

void Child::untrack(Child* child) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.erase(child);
}

void terminateChildren(bool refuseNew) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (refuseNew) r.refusing = true;
  for (Child* child : r.live) child->kill();
}

}  // namespace plr::platform
