#include <windows.h>

#include <chrono>

#include "platform/interrupt_registry.h"

namespace plr::platform {

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
  const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  InterruptRegistry& r = InterruptRegistry::get();
  if (!r.dispatch(ending ? kSignalTerminate : kSignalInterrupt)) return FALSE;
  if (ending) {
    // The system ends the program once this returns (or after about five
    // seconds); the work gets the time to end its children first.
    std::unique_lock lock(r.mu);
    r.closed.wait_for(lock, std::chrono::seconds(3), [&] { return r.scopes.empty(); });
  }
  return TRUE;
}

}  // namespace

void armInterrupts() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void disarmInterrupts() { ::SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

// The console's handler list is not reset by other code.
void rearmInterrupts() {}

}  // namespace plr::platform
