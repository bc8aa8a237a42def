/*
 * Sends real signals to the test process and reads back the kernel's handling of SIGINT and
 * SIGTERM around nested InterruptScope objects. That handling belongs to the whole process, so
 * what one test leaves behind the next one meets. Arrival in a scope is awaited through
 * eventually, not expected as soon as kill returns. The exit code checks work on error values
 * alone and raise nothing.
 */
#include "platform/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing.h"

namespace plr::platform {
namespace {

using plr::testing::eventually;

void (*currentHandler(int sig))(int) {
  // With a null new action sigaction only reports the current one, so looking changes nothing.
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
}

TEST(InterruptTest, SignalsReachEveryLiveScopeAndTheHandlingIsRestoredAfter) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(currentHandler(sig), SIG_DFL);
    std::vector<int> calls;
    std::mutex mu;
    {
      // The added 100 tells the scopes apart: for SIGINT (2) outer records 102 and inner records
      // 2.
      InterruptScope outer([&](int s) {
        std::lock_guard lock(mu);
        calls.push_back(100 + s);
      });
      {
        InterruptScope inner([&](int s) {
          std::lock_guard lock(mu);
          calls.push_back(s);
        });
        EXPECT_EQ(inner.signal(), 0);
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        ASSERT_TRUE(eventually([&] { return inner.signal() != 0; }));
        EXPECT_EQ(inner.signal(), sig);
        // Read without a wait of its own, so outer must be marked no later than inner.
        EXPECT_EQ(outer.signal(), sig);
      }
      // The outer scope alone still keeps the program alive.
      EXPECT_NE(currentHandler(sig), SIG_DFL);
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      // Two calls came from the first signal and one from the second, which only outer is left to
      // receive. Waiting inside outer's lifetime lets that last call arrive.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return calls.size() == 3;
      }));
    }
    EXPECT_EQ(currentHandler(sig), SIG_DFL);
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, (std::vector<int>{100 + sig, sig, 100 + sig}));
  }
}

TEST(InterruptTest, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &ignore, &old), 0);
  {
    InterruptScope scope([](int) {});
    EXPECT_EQ(currentHandler(SIGINT), SIG_IGN);
    EXPECT_NE(currentHandler(SIGTERM), SIG_DFL);
  }
  EXPECT_EQ(currentHandler(SIGINT), SIG_IGN);
  EXPECT_EQ(currentHandler(SIGTERM), SIG_DFL);
  // Puts back what was found, or later tests in this process would start with SIGINT ignored.
  sigaction(SIGINT, &old, nullptr);
}

TEST(InterruptTest, OpeningOrClosingAScopeCatchesAgainWhatOtherCodeResetToTheDefault) {
  InterruptScope outer([](int) {});
  const auto ours = currentHandler(SIGINT);
  // A library that caught the signal itself puts the default back when it
  // stops (Boost.Asio's signal sets do).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &dfl, nullptr), 0);
  {
    InterruptScope inner([](int) {});
    EXPECT_EQ(currentHandler(SIGINT), ours);
    // Had inner not caught SIGINT again, the default action would end the test program here.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(eventually([&] { return inner.signal() != 0; }));
    EXPECT_EQ(outer.signal(), SIGINT);
    // Reset while inner is open, so that the check after the block tests closing.
    ASSERT_EQ(sigaction(SIGTERM, &dfl, nullptr), 0);
  }
  EXPECT_EQ(currentHandler(SIGTERM), ours);
  // Handling that other code installed is left alone.
  struct sigaction other {};
  other.sa_handler = [](int) {};
  sigemptyset(&other.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &other, nullptr), 0);
  {
    InterruptScope inner([](int) {});
    EXPECT_EQ(currentHandler(SIGTERM), other.sa_handler);
  }
  EXPECT_EQ(currentHandler(SIGTERM), other.sa_handler);
  ASSERT_EQ(sigaction(SIGTERM, &dfl, nullptr), 0);
}

TEST(InterruptTest, ExitCodesOfInterruptedErrors) {
  EXPECT_EQ(interruptedError(kSignalInterrupt).message(), "interrupted");
  EXPECT_EQ(interruptedError(kSignalTerminate).message(), "terminated");
  EXPECT_EQ(interruptExitCode(interruptedError(kSignalInterrupt)), 130);
  // Wrapping keeps the code: 128 + 15 for SIGTERM gives 143.
  EXPECT_EQ(interruptExitCode(interruptedError(kSignalTerminate).wrap("mcp call")), 143);
  // The same text without a signal behind it gives no code, so the message does not decide.
  EXPECT_EQ(interruptExitCode(base::Error("interrupted")), std::nullopt);
}

}  // namespace
}  // namespace plr::platform
