// The caller's deadline context: a point in time after which everything done
// under it gives up, and a cancellation that ends it early. Contexts derived
// from one end no later than it and are cancelled with it. Copies share one
// state, so a copy handed to a background task ends with the original.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plr::base {

inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
inline constexpr std::string_view kCanceled = "context canceled";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  Context();

  static Context withCancel(const Context& parent);
  // Ends at the earlier of deadline and the parent's deadline.
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);
  // As above; when this deadline is the one that ends the context, its error
  // names the limit: "context deadline exceeded after <limit>", for example
  // "after 120 s (SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC)".
  static Context withTimeout(const Context& parent, Clock::duration timeout, std::string limit);

  // Ends this context and every context derived from it; nothing happens when
  // it has ended already or cannot be cancelled (the never-ending one).
  void cancel() const;

  // Keeps a callback registered while it lives. Its destructor waits for
  // the callback when it is running on another thread at that moment, so the
  // callback may refer to objects that die with the registration's owner.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
  };
  // Runs fn when this context is cancelled (not when its deadline passes), on
  // the cancelling thread, or at once when it has been cancelled already.
  // fn must not destroy its own registration.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  // Sleeps until the time or until the context ends, whichever comes first;
  // true when the context has ended.
  bool sleepUntil(Clock::time_point until) const;

  std::optional<Clock::time_point> deadline() const;
  // Empty while the context lives; once it has ended, "context deadline
  // exceeded" (the deadline passed first) or "context canceled". The errors
  // are tagged so callers can tell them apart from others.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // Waits on cv until pred() holds or the context ends, whichever comes
  // first; lock is held on entry and on return. Returns pred(). Whoever
  // makes pred() true must do so under lock's mutex and notify cv.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
    const std::stop_token token = stopToken();
    if (const auto d = deadline()) return cv.wait_until(lock, token, *d, std::move(pred));
    return cv.wait(lock, token, std::move(pred));
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::stop_token stopToken() const;

  std::shared_ptr<State> state_;
};

// Whether err, or an error it wraps, is a context's deadline error.
bool isDeadlineExceeded(const Error& err);
// Whether err, or an error it wraps, is a context's cancellation error.
bool isCanceled(const Error& err);

}  // namespace plr::base
