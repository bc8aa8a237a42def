/*
 * Runs Parse and Encode on literal documents, with no policy file involved. The first test pins
 * the exact message for each kind of refusal and the order of the checks; the other two parse a
 * document and compare Encode's whole output, so a change in member order, indentation, escaping
 * or null handling shows up as a failure.
 */
#include "models/policy.h"

#include <gtest/gtest.h>

namespace plr::models {
namespace {

// mainAgent is pasted in as raw JSON and must be a complete value, while surface is placed between
// quotes. The result starts with a plain opening brace, which PrintsModuleAgentsSorted relies on.
std::string policyWith(const std::string& mainAgent, const std::string& surface = "ai_workforce_only") {
  return R"({"schema_version":1,"provider_surface":")" + surface + R"(","main_agent":)" + mainAgent + "}";
}

TEST(PolicyTest, ValidationRulesInOrder) {
  // Where a document breaks two rules, the wanted message shows which is checked first: an empty
  // id with locked false must give the lock message. The "null" document reaches Validate with
  // defaults and fails on the surface, while [1] and a locked of "yes" already fail in decoding.
  struct Case {
    std::string doc, want;  // want empty: loads
  } cases[] = {
      {policyWith(R"({"id":"main","model":"minimax-2.5","locked":true})"), ""},
      {policyWith(R"({"id":"main","model":"minimax-2.5","locked":true})", "ai_workforce_only "),
       "models: provider_surface must be ai_workforce_only"},
      {policyWith(R"({"id":"main","model":"gpt","locked":true})"), "models: main agent must be minimax-2.5"},
      {policyWith(R"({"id":"","model":"minimax-2.5","locked":false})"), "models: main agent must be locked"},
      {policyWith(R"({"model":"minimax-2.5","locked":true})"), "models: main agent id is required"},
      {policyWith(R"({"id":"m","model":"minimax-2.5","locked":true,"profile":"other"})"),
       "models: unsupported main agent profile"},
      {policyWith(R"({"id":"m","model":"minimax-2.5","locked":true,"profile":"private_assistant_default",)"
                  R"("default_language":"en"})"),
       ""},
      {policyWith(R"({"id":"m","model":"minimax-2.5","locked":true,"default_language":"EN"})"),
       "models: default main agent language must be en"},
      {"null", "models: provider_surface must be ai_workforce_only"},
      {policyWith(R"({"id":"m","model":"minimax-2.5","locked":"yes"})"),
       "json: cannot decode string into field locked of type bool"},
      {"[1]", "json: cannot decode array into field model policy of type object"},
  };
  for (const Case& c : cases) {
    // Adds the document to any failure reported in this pass, since all cases share the same
    // assertion lines.
    SCOPED_TRACE(c.doc);
    auto p = Parse(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(p.has_value()) << p.error().message();
    } else {
      // ASSERT leaves the test here, because the next line may read error() only when there is no
      // value.
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), c.want);
    }
  }
  auto malformed = Parse("{");
  ASSERT_FALSE(malformed.has_value());
  // Only the start of the message is pinned; what follows it is left open.
  EXPECT_TRUE(malformed.error().message().starts_with("invalid JSON"));
}

// The input has its keys in another order, an unknown key and "ID" in capitals. Parsing ignores
// the unknown key and matches "ID" to id, and the output follows Encode's order. Roles and module
// agents, both absent, print as null.
TEST(PolicyTest, PrintsDeclaredOrderWithNullForMissingLists) {
  auto p = Parse(R"({"extra":1,"main_agent":{"locked":true,"model":"minimax-2.5","ID":"main"},)"
                 R"("provider_surface":"ai_workforce_only","schema_version":2})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(Encode(*p),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"provider_surface\": \"ai_workforce_only\",\n"
            "  \"main_agent\": {\n"
            "    \"id\": \"main\",\n"
            "    \"model\": \"minimax-2.5\",\n"
            "    \"locked\": true,\n"
            "    \"roles\": null\n"
            "  },\n"
            "  \"module_agents\": null\n"
            "}\n");
}

TEST(PolicyTest, PrintsModuleAgentsSorted) {
  // Replacing the single opening brace with a longer text that opens the object again puts
  // module_agents ahead of the members policyWith wrote. It lists "z" before "health_score", so
  // the sorted output must come from the map and not from input order.
  auto p = Parse(policyWith(R"({"id":"m","model":"minimax-2.5","locked":true,"roles":[],"profile_path":"p<x>"})")
                     .replace(0, 1, R"({"module_agents":{"z":{"agent_id":"za"},"health_score":{"agent_id":"h",)"
                                    R"("model_tier":"health_score_fast","mcp":"","allowed_actions":["a"]}},)"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(Encode(*p),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"provider_surface\": \"ai_workforce_only\",\n"
            "  \"main_agent\": {\n"
            "    \"id\": \"m\",\n"
            "    \"model\": \"minimax-2.5\",\n"
            "    \"locked\": true,\n"
            "    \"profile_path\": \"p\\u003cx\\u003e\",\n"
            "    \"roles\": []\n"
            "  },\n"
            "  \"module_agents\": {\n"
            "    \"health_score\": {\n"
            "      \"agent_id\": \"h\",\n"
            "      \"model_tier\": \"health_score_fast\",\n"
            "      \"mcp\": \"\",\n"
            "      \"allowed_actions\": [\n"
            "        \"a\"\n"
            "      ]\n"
            "    },\n"
            "    \"z\": {\n"
            "      \"agent_id\": \"za\",\n"
            "      \"model_tier\": \"\",\n"
            "      \"mcp\": \"\",\n"
            "      \"allowed_actions\": null\n"
            "    }\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace plr::models
