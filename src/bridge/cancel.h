// Cancellation for long-running bridge work (the heartbeat task and the
// gateway calls it makes): a source that cancels once, and tokens that wait
// on it or run a callback when it fires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace plr::bridge {

class CancelToken;

class CancelSource {
 public:
  CancelSource();
  // Idempotent; runs every registered callback once.
  void cancel() const;
  CancelToken token() const;

 private:
  friend class CancelToken;
  struct State;
  std::shared_ptr<State> state_;
};

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;

  bool cancelled() const;
  // Waits until the deadline or the cancellation; true when cancelled.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

  // Keeps a callback registered while it lives; its destructor waits for a
  // callback that is running at that moment, so the callback may refer to
  // objects that die with the registration's owner.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    std::shared_ptr<CancelSource::State> state_;
    uint64_t id_ = 0;
  };
  // Runs fn on cancellation, on the cancelling thread, or at once when the
  // token is already cancelled. fn must not touch this token.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<CancelSource::State> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelSource::State> state_;
};

}  // namespace plr::bridge
