#include "mcp/annotations.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace plr::mcp {
namespace {

TEST(AnnotationsTest, ClaimsAreKeptAsSentAndTheRestTakesTheProtocolDefaults) {
  struct Case {
    std::string raw;
    std::string describe;
    std::string claims;
  } cases[] = {
      // Nothing claimed: the defaults assume the worst.
      {R"({"name":"w"})",
       "readOnlyHint false (default), destructiveHint true (default), idempotentHint false (default), openWorldHint "
       "true (default)",
       "{}"},
      {R"({"name":"r","title":"Read","annotations":{"readOnlyHint":true,"destructiveHint":false}})",
       "title \"Read\"; readOnlyHint true, destructiveHint false, idempotentHint false (default), openWorldHint true "
       "(default)",
       R"({"destructiveHint":false,"readOnlyHint":true,"title":"Read"})"},
      // A value that is not true or false is no claim; the annotations'
      // own title stands in for a missing descriptor title.
      {R"({"name":"x","annotations":{"readOnlyHint":"yes","openWorldHint":false,"idempotentHint":null,"title":"T"}})",
       "title \"T\"; readOnlyHint false (default), destructiveHint true (default), idempotentHint false (default), "
       "openWorldHint false",
       R"({"openWorldHint":false,"title":"T"})"},
      // Annotations that are not an object claim nothing.
      {R"({"name":"y","annotations":[true]})",
       "readOnlyHint false (default), destructiveHint true (default), idempotentHint false (default), openWorldHint "
       "true (default)",
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const ToolDescriptor t{.name = "t", .raw = c.raw};
    const ToolAnnotations a = annotationsOf(t);
    EXPECT_EQ(a.describe(), c.describe);
    EXPECT_EQ(base::encodeCompact(a.toClaims()), c.claims);
    // What a held call records reads back as the same annotations.
    EXPECT_EQ(annotationsFromClaims(a.toClaims()), a);
  }
}

TEST(AnnotationsTest, ShownFormNamesTheDefaultsAndSaysWhoseClaimsTheyAre) {
  const ToolAnnotations a = annotationsOf({.raw = R"({"annotations":{"readOnlyHint":true}})"});
  EXPECT_EQ(base::encodeCompact(a.toShown()),
            R"({"defaulted":["destructiveHint","idempotentHint","openWorldHint"],"destructiveHint":true,)"
            R"("idempotentHint":false,"note":"the module's claims, not checked by plr","openWorldHint":true,)"
            R"("readOnlyHint":true,"title":""})");
  EXPECT_NE(descriptorDigest({.raw = R"({"name":"a"})"}), descriptorDigest({.raw = R"({"name":"b"})"}));
}

}  // namespace
}  // namespace plr::mcp
