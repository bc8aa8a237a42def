/*
 * Lets one CancelSource stop work that holds its tokens, by polling, a timed wait or a callback.
 * Source, tokens and registrations share one State, whose mutex guards the flag and the callback
 * map. Cancelling happens once and is not undone; a token without a State is never cancelled.
 */
#include "bridge/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace plr::bridge {

struct CancelSource::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

CancelSource::CancelSource() : state_(std::make_shared<State>()) {}

void CancelSource::cancel() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Callbacks run under the lock so that a Registration being destroyed
  // waits for its callback to finish.
  for (auto& [id, fn] : state_->callbacks) fn();
  state_->callbacks.clear();
  state_->cv.notify_all();
}

CancelToken CancelSource::token() const { return CancelToken(state_); }

bool CancelToken::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CancelToken::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->cancelled; });
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) {
    // Runs at once in the caller's thread, and the returned registration stays empty.
    fn();
    return reg;
  }
  reg.state_ = state_;
  reg.id_ = state_->nextId++;
  state_->callbacks.emplace(reg.id_, std::move(fn));
  return reg;
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelToken::Registration::~Registration() {
  // Empty after a move, so only the last owner removes the callback.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id_);
}

}  // namespace plr::bridge
