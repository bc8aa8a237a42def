/*
 * Keeps the list of live scopes and passes each interruption to them, with one mutex guarding
 * both. The first scope to open starts the catching of signals and the last to close ends it;
 * openings and closings in between only renew it. Errors carry a tag from which the exit code is
 * later derived.
 */
#include "platform/interrupt.h"

#include <algorithm>

#include "platform/interrupt_registry.h"

namespace plr::platform {

namespace {

constexpr std::string_view kInterruptTag = "platform.interrupt";
constexpr std::string_view kTerminateTag = "platform.terminate";

}  // namespace

InterruptRegistry& InterruptRegistry::get() {
  // Never destroyed: the watcher may still be running while the program
  // ends.
  static auto* registry = new InterruptRegistry();
  return *registry;
}

bool InterruptRegistry::dispatch(int signal) {
  // Held through the callbacks, so a closing scope waits for them to finish; a callback that
  // opened or closed a scope would deadlock here.
  std::lock_guard lock(mu);
  if (scopes.empty()) return false;
  for (InterruptScope* scope : scopes) {
    int none = 0;
    // Succeeds only while the value is still 0: after SIGINT and then SIGTERM it stays 2, though
    // the callback runs for both.
    scope->signal_.compare_exchange_strong(none, signal);
    if (scope->onInterrupt_) scope->onInterrupt_(signal);
  }
  return true;
}

InterruptScope::InterruptScope(Callback onInterrupt) : onInterrupt_(std::move(onInterrupt)) {
  InterruptRegistry& r = InterruptRegistry::get();
  std::lock_guard lock(r.mu);
  if (r.scopes.empty()) {
    armInterrupts();
  } else {
    rearmInterrupts();
  }
  r.scopes.push_back(this);
}

InterruptScope::~InterruptScope() {
  InterruptRegistry& r = InterruptRegistry::get();
  {
    std::lock_guard lock(r.mu);
    r.scopes.erase(std::remove(r.scopes.begin(), r.scopes.end(), this), r.scopes.end());
    if (r.scopes.empty()) {
      disarmInterrupts();
    } else {
      rearmInterrupts();
    }
  }
  r.closed.notify_all();
}

base::Error interruptedError(int signal) {
  base::Error e(signal == kSignalTerminate ? "terminated" : "interrupted");
  e.withTag(signal == kSignalTerminate ? kTerminateTag : kInterruptTag);
  return e;
}

std::optional<int> interruptExitCode(const base::Error& err) {
  if (err.hasTag(kInterruptTag)) return 128 + kSignalInterrupt;
  if (err.hasTag(kTerminateTag)) return 128 + kSignalTerminate;
  return std::nullopt;
}

void deliverInterrupt(int signal) { InterruptRegistry::get().dispatch(signal); }

}  // namespace plr::platform
