// Interruptions of this program turned into calls, so that work in progress
// can be cancelled and its child processes ended before the program decides
// what to do next (exit, or go back to a prompt).
//
// The interruptions are SIGINT (Ctrl-C at a terminal) and SIGTERM on POSIX;
// on Windows the console's Ctrl-C and Ctrl-Break events count as SIGINT and
// its close, log-off and shut-down events as SIGTERM.
//
// Outside every InterruptScope the signals keep whatever handling they had
// (by default they end the program at once), so code that never opens a
// scope behaves as if this file did not exist. While at least one scope
// lives, an interruption ends nothing by itself: it is recorded in every
// live scope and each scope's callback is called once per interruption, in
// the order the scopes were opened, on a watcher thread (POSIX: a thread fed
// by the signal handler through a pipe; Windows: the thread the system
// creates for the console event). The owner of the scope then cancels its
// work and decides what follows:
//
//   base::Context work = base::Context::withCancel(parent);
//   platform::InterruptScope scope([work](int) { work.cancel(); });
//   auto st = doWork(work);                 // returns soon after a cancel
//   if (const int sig = scope.signal()) {   // the command line exits with
//     return base::fail(platform::interruptedError(sig));  // 130 or 143;
//   }                                       // a session goes back to its
//                                           // prompt instead
//
// Scopes nest: an inner scope around one command inside an outer one around
// a whole session both see the interruption, so the inner one can cancel
// the command while the outer one chooses to carry on.
//
// A signal that was ignored when the first scope opened (a background job
// started by a non-interactive shell) stays ignored. On Windows, after a
// close, log-off or shut-down event the system ends the program a few
// seconds later whatever happens; the handler waits (at most about three
// seconds) for the scopes to close so that the work can end its children
// first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace plr::platform {

inline constexpr int kSignalInterrupt = 2;   // SIGINT
inline constexpr int kSignalTerminate = 15;  // SIGTERM

class InterruptScope {
 public:
  // Called with kSignalInterrupt or kSignalTerminate, on a thread of its
  // own, never after the destructor has returned. It must be quick and must
  // neither open nor close a scope (a context's cancel() is the model).
  using Callback = std::function<void(int signal)>;

  explicit InterruptScope(Callback onInterrupt);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // The first interruption that arrived while this scope lived; 0 when
  // none did.
  int signal() const { return signal_.load(); }

 private:
  friend struct InterruptRegistry;
  Callback onInterrupt_;
  std::atomic<int> signal_{0};
};

// The error a command line returns when it gave up because of an
// interruption: "interrupted" (SIGINT) or "terminated" (SIGTERM), tagged so
// that interruptExitCode recognises it.
base::Error interruptedError(int signal);
// The exit status for an error that interruptedError made (or wraps): 130
// for SIGINT, 143 for SIGTERM, as shells report a program that a signal
// ended; empty for every other error.
std::optional<int> interruptExitCode(const base::Error& err);

// For tests: delivers an interruption to the live scopes as a signal would.
void deliverInterrupt(int signal);

}  // namespace plr::platform
