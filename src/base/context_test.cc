/*
 * Checks the context's endings against the real clock: by deadline, by cancellation passed down
 * from a parent, and by neither. Waits, sleeps and callbacks are driven with short timeouts and
 * helper threads. The reasons are compared through errText, which gives "live" for a context that
 * has not ended. The margins between sleeps and timeouts matter, since a cancel meant to come
 * first has to happen before the deadline does.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace plr::base {
namespace {

using namespace std::chrono_literals;

std::string errText(const Context& ctx) {
  auto err = ctx.err();
  return err ? err->message() : "live";
}

TEST(ContextTest, EndsAtItsDeadlineOrItsParentsWhicheverIsEarlier) {
  const Context background;
  EXPECT_FALSE(background.deadline().has_value());
  background.cancel();  // the never-ending context cannot be cancelled
  EXPECT_EQ(errText(background), "live");

  // A negative timeout puts the deadline in the past, so the context has ended as soon as it
  // exists and no sleep is needed.
  const Context past = Context::withTimeout(background, -1s);
  ASSERT_TRUE(past.err().has_value());
  EXPECT_EQ(errText(past), "context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(*past.err()));
  EXPECT_FALSE(isCanceled(*past.err()));

  const Context outer = Context::withTimeout(background, 1h);
  // Ten hours under a one-hour parent keeps the parent's time point itself, which is why the
  // deadlines can be compared for equality.
  const Context inner = Context::withTimeout(outer, 10h);
  EXPECT_EQ(inner.deadline(), outer.deadline());
  const Context shorter = Context::withTimeout(outer, 1min);
  EXPECT_LT(*shorter.deadline(), *outer.deadline());
  EXPECT_EQ(errText(shorter), "live");

  // A derived context of one that has ended is born ended.
  EXPECT_EQ(errText(Context::withCancel(past)), "context deadline exceeded");
}

TEST(ContextTest, CancellationReachesDerivedContextsAndKeepsItsReason) {
  // The cancel below has to come within these 150 ms; the later 200 ms sleep then carries both
  // contexts past the deadline they share.
  const Context parent = Context::withTimeout(Context(), 150ms);
  const Context child = Context::withCancel(parent);
  const Context sibling = Context::withCancel(Context());
  parent.cancel();
  EXPECT_EQ(errText(parent), "context canceled");
  EXPECT_EQ(errText(child), "context canceled");
  EXPECT_TRUE(isCanceled(*child.err()));
  EXPECT_EQ(errText(sibling), "live");
  // Cancelling the child does not reach upwards.
  const Context up = Context::withCancel(Context());
  Context::withCancel(up).cancel();
  EXPECT_EQ(errText(up), "live");

  // Once cancelled, a deadline passing later does not change the reason.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(errText(parent), "context canceled");
  EXPECT_EQ(errText(child), "context canceled");
}

TEST(ContextTest, WaitEndsWithThePredicateTheDeadlineOrACancellation) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  {
    const Context ctx = Context::withTimeout(Context(), 50ms);
    std::unique_lock lock(mu);
    EXPECT_FALSE(ctx.wait(lock, cv, [&] { return ready; }));
    EXPECT_EQ(errText(ctx), "context deadline exceeded");
  }
  {
    const Context parent = Context::withCancel(Context());
    const Context ctx = Context::withCancel(parent);
    std::thread canceller([&] {
      std::this_thread::sleep_for(30ms);
      parent.cancel();
    });
    // The canceller does not touch mu, so it can cancel whether or not the wait has begun; a stop
    // requested earlier makes the wait return at once.
    std::unique_lock lock(mu);
    EXPECT_FALSE(ctx.wait(lock, cv, [&] { return ready; }));
    EXPECT_EQ(errText(ctx), "context canceled");
    lock.unlock();
    canceller.join();
  }
  {
    const Context ctx;  // no deadline: only the predicate ends the wait
    std::thread setter([&] {
      std::this_thread::sleep_for(30ms);
      std::lock_guard lock(mu);
      // Set under mu, so the waiter cannot miss the notification between testing ready and going
      // to sleep.
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(ctx.wait(lock, cv, [&] { return ready; }));
    lock.unlock();
    setter.join();
  }
}

TEST(ContextTest, CallbacksRunOnCancellationOnlyWhileRegistered) {
  // The 20 ms deadline is inherited from the parent and passes during the 40 ms sleep, yet
  // cancel() still runs the callbacks afterwards, as markCanceled does not look at the deadline.
  const Context ctx = Context::withCancel(Context::withTimeout(Context(), 20ms));
  // Each callback adds its own power of ten, so the sum shows which ones ran: 1001 is kept plus
  // late, without dropped (10) or never (100).
  std::atomic<int> ran{0};
  auto kept = ctx.onCancel([&] { ran += 1; });
  { auto dropped = ctx.onCancel([&] { ran += 10; }); }
  auto never = Context().onCancel([&] { ran += 100; });
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ran, 0) << "a passing deadline is not a cancellation";
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  auto late = ctx.onCancel([&] { ran += 1000; });
  EXPECT_EQ(ran, 1001) << "registering on a cancelled context runs at once";
}

TEST(ContextTest, SleepEndsAtTheTimeOrWhenTheContextEnds) {
  const auto now = [] { return Context::Clock::now(); };
  EXPECT_FALSE(Context().sleepUntil(now() + 10ms));
  // The wait is cut to the earlier of the two times, here the context's 10 ms rather than the
  // hour.
  EXPECT_TRUE(Context::withTimeout(Context(), 10ms).sleepUntil(now() + 1h));

  const Context ctx = Context::withCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.sleepUntil(now() + 1h));
  canceller.join();
}

}  // namespace
}  // namespace plr::base
