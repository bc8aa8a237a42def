/*
 * Implements cancellation and deadlines over a shared State. Deriving a context builds a new
 * State, copies the parent's deadline and limit, and registers a Relay on the parent's stop token,
 * so a cancel runs down to derived states on the cancelling thread. A passing deadline triggers
 * nothing by itself: waits bound themselves by it, and err() compares it with the clock when
 * asked. Deadline and limit are plain fields because they are set before the new context is
 * returned; canceledAt is atomic because a cancellation may come from another thread.
 */
#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace plr::base {

namespace {

constexpr std::string_view kDeadlineTag = "context.deadline";
constexpr std::string_view kCanceledTag = "context.canceled";

constexpr Context::Clock::rep kNever = std::numeric_limits<Context::Clock::rep>::max();

}  // namespace

struct Context::State {
  // Passes a parent's cancellation on to a derived context.
  struct Relay {
    State* state;
    void operator()() const { state->markCanceled(); }
  };

  // Starts without a stop state, so markCanceled returns early and a default context cannot end;
  // withCancel puts a real source in its place.
  std::stop_source source{std::nostopstate};
  std::optional<Clock::time_point> deadline;
  // What the deadline is, for its error; empty when nobody said.
  std::string limit;
  // When the cancellation came, so that a later passing of the deadline does
  // not change the reason the context ended for.
  std::atomic<Clock::rep> canceledAt{kNever};
  // Last member: deregistered before the rest goes away.
  std::optional<std::stop_callback<Relay>> link;

  void markCanceled() {
    if (!source.stop_possible()) return;
    Clock::rep expected = kNever;
    // Succeeds only while the field still holds kNever, so a repeated cancel keeps the first time.
    // It precedes request_stop so that a waiter woken by the stop already finds the reason in
    // err().
    canceledAt.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
    source.request_stop();
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  // Must come before the link: the relay may run inside emplace, and without a stop state
  // markCanceled would drop that cancellation.
  state->source = std::stop_source();
  state->deadline = parent.state_->deadline;
  state->limit = parent.state_->limit;
  // Runs at once when the parent has already been cancelled.
  state->link.emplace(parent.stopToken(), State::Relay{state.get()});
  return Context(std::move(state));
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context ctx = withCancel(parent);
  auto& state = *ctx.state_;
  if (!state.deadline || deadline < *state.deadline) {
    state.deadline = deadline;
    state.limit.clear();
  }
  return ctx;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout, std::string limit) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Context ctx = withDeadline(parent, deadline);
  // The deadline is computed once above, so equality tells whether this timeout won or the
  // parent's earlier deadline stayed, whose own limit is then kept.
  if (*ctx.state_->deadline == deadline) ctx.state_->limit = std::move(limit);
  return ctx;
}

void Context::cancel() const { state_->markCanceled(); }

Context::Registration::~Registration() = default;

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  reg.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(stopToken(), std::move(fn));
  return reg;
}

bool Context::sleepUntil(Clock::time_point until) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const std::stop_token token = stopToken();
  const Clock::time_point end = deadline() ? std::min(until, *deadline()) : until;
  // Nobody notifies this local cv and the predicate stays false, so the wait ends only at end or
  // on a stop request.
  cv.wait_until(lock, token, end, [] { return false; });
  return done();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::stop_token Context::stopToken() const { return state_->source.get_token(); }

std::optional<Error> Context::err() const {
  const Clock::rep canceledAt = state_->canceledAt.load();
  const auto& deadline = state_->deadline;
  // With a deadline at 100, a cancel at 90 reads as canceled even when asked at 120; a cancel at
  // 100 or later reads as deadline exceeded.
  const bool canceledFirst =
      canceledAt != kNever && (!deadline || canceledAt < deadline->time_since_epoch().count());
  if (canceledFirst) {
    Error e{std::string(kCanceled)};
    e.withTag(kCanceledTag);
    return e;
  }
  if (deadline && Clock::now() >= *deadline) {
    Error e{state_->limit.empty() ? std::string(kDeadlineExceeded)
                                        : std::string(kDeadlineExceeded) + " after " + state_->limit};
    e.withTag(kDeadlineTag);
    return e;
  }
  return std::nullopt;
}

bool isDeadlineExceeded(const Error& err) { return err.hasTag(kDeadlineTag); }
bool isCanceled(const Error& err) { return err.hasTag(kCanceledTag); }

}  // namespace plr::base
