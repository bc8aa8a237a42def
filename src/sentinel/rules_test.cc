/*
 * Runs Parse over a table of small documents and compares either the number of rules or the exact
 * error text, then checks a failing Load. The error column picks the branch: empty means the
 * document must load.
 */
#include "sentinel/rules.h"

#include <gtest/gtest.h>

namespace plr::sentinel {
namespace {

TEST(SentinelRulesTest, LoadsAndChecksTheInterval) {
  // The second loading document has a rule with only an id, which shows that its other fields may
  // be absent. Leaving out interval_seconds gives the same message as 0 or -3, because the field
  // starts at 0.
  struct Case {
    std::string doc, error;  // error empty: loads
    size_t rules;
  } cases[] = {
      {R"({"schema_version":1,"interval_seconds":60,"rules":[]})", "", 0},
      {R"({"interval_seconds":5,"rules":[{"id":"cpu","enabled":true,"metric":"cpu","operator":">",)"
       R"("threshold":0.9,"severity":"high","wake_react_loop":true,"task":"check"},{"id":"x"}]})",
       "", 2},
      {R"({"rules":[]})", "sentinel: interval_seconds must be positive", 0},
      {R"({"interval_seconds":0})", "sentinel: interval_seconds must be positive", 0},
      {R"({"interval_seconds":-3})", "sentinel: interval_seconds must be positive", 0},
      {R"({"interval_seconds":"60"})", "json: cannot decode string into field interval_seconds of type integer", 0},
      {R"({"interval_seconds":60,"rules":{}})", "json: cannot decode object into field rules of type list of rules",
       0},
      {R"({"interval_seconds":60,"rules":[{"threshold":"high"}]})",
       "json: cannot decode string into field threshold of type number", 0},
      {R"([])", "json: cannot decode array into field sentinel rules of type object", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto cfg = Parse(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->Rules.size(), c.rules);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
  // The error must keep its not-found kind on the way through Load, so callers can tell a missing
  // file from a bad one.
  auto missing = Load("/nonexistent/sentinel_rules.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound());
}

}  // namespace
}  // namespace plr::sentinel
