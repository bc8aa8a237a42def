/*
 * Checks that wrapping composes messages while code, RPC detail and tag stay reachable, and that
 * Result carries either a value or an error through context().
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace plr::base {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndComposesMessage) {
  Error inner = Error::fromErrno("open configs/model_policy.json", ENOENT);
  // Only the inner error holds ENOENT, so isNotFound() on the outer one has to go through its
  // cause.
  Error outer = wrapf(inner, "load model policy {}", "configs/model_policy.json");
  EXPECT_EQ(outer.message(),
            "load model policy configs/model_policy.json: open configs/model_policy.json: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  EXPECT_TRUE(outer.isNotFound());
  EXPECT_EQ(Error("plain").sysErrno(), 0);
}

TEST(ErrorTest, DetailTravelsThroughWrapping) {
  Error rpc("mcp: method not found");
  // The detail and the tag are set before wrapping, because wrap copies the error as it stands at
  // that moment.
  rpc.withRpc({-32601, "Method not found", ""}).withTag("rpc");
  Error wrapped = rpc.wrap("call tool");
  ASSERT_NE(wrapped.rpc(), nullptr);
  EXPECT_EQ(wrapped.rpc()->code, -32601);
  EXPECT_TRUE(wrapped.hasTag("rpc"));
  EXPECT_FALSE(wrapped.hasTag("other"));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd value 3");
}

TEST(ErrorTest, ContextGoesInFrontOfAnErrorAndLeavesAValueAlone) {
  auto open = [](bool ok) -> Result<int> {
    if (!ok) return fail(Error::fromErrno("open /x/run", ENOENT));
    return 7;
  };
  EXPECT_EQ(*open(true).context("start service"), 7);
  // context() can be called only on an expiring Result, here the temporary that open returns.
  const Result<int> failed = open(false).context("start service");
  ASSERT_FALSE(failed.has_value());
  // The system's wording is taken from fromErrno again, so this comparison does not depend on the
  // platform's text.
  EXPECT_EQ(failed.error().message(), "start service: " + Error::fromErrno("open /x/run", ENOENT).message());
  // The cause stays reachable for callers that ask what went wrong.
  EXPECT_TRUE(failed.error().isNotFound());
  EXPECT_EQ(failed.error().sysErrno(), ENOENT);
  // A Status without an error has no value to pass on, and context() must still leave it a
  // success.
  const Status done = Status().context("never shown");
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace plr::base
