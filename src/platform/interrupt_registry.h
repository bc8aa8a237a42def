// The live interrupt scopes, shared by the portable part of the interrupt
// mechanism and each platform's way of catching the interruptions.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/interrupt.h"

namespace plr::platform {

struct InterruptRegistry {
  std::mutex mu;  // guards scopes; held while callbacks run
  std::condition_variable closed;  // notified whenever a scope closes
  std::vector<InterruptScope*> scopes;

  static InterruptRegistry& get();
  // Records signal in every live scope and calls their callbacks; false when
  // no scope lives.
  bool dispatch(int signal);
};

// Start and stop catching the interruptions; called under the registry's
// lock when the first scope opens and when the last one closes.
void armInterrupts();
void disarmInterrupts();
// Called under the registry's lock when a scope opens or closes while
// others live: catches the interruptions again where other code has
// meanwhile put their handling back to the default (a library that stopped
// catching them itself).
void rearmInterrupts();

}  // namespace plr::platform
