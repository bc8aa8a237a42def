// What a person sees of a module's answers and failures: whole descriptors
// and results on request, the module's own standard error when it fails,
// limits that name themselves, and settings that cannot be used.
#include <filesystem>

#include <gmock/gmock.h>

#include "base/json.h"
#include "base/strings.h"
#include "harness.h"

namespace plr::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the fixture module where plr finds it under the name wiki, and fails a test that leaves one
// of its processes running. Tests choose the module's behaviour through PLR_FIXTURE_MODE, which
// stays in env for later calls until it is set again.
class ModuleAnswersTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    std::filesystem::create_directories(home + "/bin");
    std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-wiki");
  }

  void TearDown() override {
    // Modules are started by a path below root, so the prefix picks out this test's processes and
    // not those of a test running beside it. The base TearDown comes last because it removes that
    // tree.
    for (const auto& [pid, argv] : processesWithArgument(root + "/")) ADD_FAILURE() << "left running: " << pid;
    PlrTest::TearDown();
  }
};

// Compares the short listing and the short results with their --json forms for the same tools,
// then checks that the flag does not count as an argument.
TEST_F(ModuleAnswersTest, WholeDescriptorsAndResultsOnlyWithTheFlag) {
  env["PLR_FIXTURE_MODE"] = "annotated";
  const ProcResult lines = plr({"mcp", "tools", "wiki"});
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_THAT(lines.out, EndsWith("- fail\tReturns a result marked as an error.\n"
                                  "- rich\tReturns every kind of content.\n"));

  const ProcResult doc = plr({"mcp", "tools", "--json", "wiki"});
  EXPECT_EQ(doc.status, 0) << doc.err;
  auto parsed = base::parseJson(doc.out);
  ASSERT_TRUE(parsed.has_value()) << doc.out;
  EXPECT_EQ(parsed->at("module").as_string(), "wiki");
  EXPECT_EQ(base::encodeCompact(parsed->at("server")), R"({"name":"fixture","version":"1.2.3"})");
  const auto& tools = parsed->at("tools").as_array();
  // Asserted, not expected, because tools[5] below would be out of range in a shorter list.
  ASSERT_EQ(tools.size(), 6u);
  // The module states only destructiveHint and readOnlyHint. The other two are therefore named
  // under "defaulted" and appear in annotations_in_effect with their default values, false for
  // idempotentHint and true for openWorldHint, while "annotations" keeps just what the module
  // sent.
  EXPECT_EQ(base::encodeCompact(tools[5]),
            R"({"annotations":{"destructiveHint":false,"readOnlyHint":true},"annotations_in_effect":{"defaulted":)"
            R"(["idempotentHint","openWorldHint"],"destructiveHint":false,"idempotentHint":false,"note":"the )"
            R"(module's claims, not checked by plr","openWorldHint":true,"readOnlyHint":true,"title":"Rich result"},)"
            R"("description":"Returns every kind of )"
            R"(content.","inputSchema":{"type":"object"},"name":"rich","outputSchema":{"properties":{"n":{"type":)"
            R"("number"},"ok":{"type":"boolean"}},"type":"object"},"title":"Rich result"})");
  // The document is the bridge's: indented, specified members first.
  EXPECT_THAT(doc.out, StartsWith("{\n  \"module\": \"wiki\",\n  \"server\": {\n"));
  // Matched against the raw text because the compact form above has its members in alphabetical
  // order and cannot show the order plr prints: name, description, inputSchema, title.
  EXPECT_THAT(doc.out, HasSubstr("\"name\": \"rich\",\n      \"description\": \"Returns every kind of content.\",\n"
                                 "      \"inputSchema\": {\n        \"type\": \"object\"\n      },\n"
                                 "      \"title\": \"Rich result\",\n"));

  // Without the flag only the text item of rich is printed; its image, link, embedded resource and
  // structured content appear only in the JSON form.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"mcp", "call", "wiki", "rich"}, "summary\n"},
      {{"mcp", "call", "--json", "wiki", "rich"},
       "{\n"
       "  \"content\": [\n"
       "    {\n      \"text\": \"summary\",\n      \"type\": \"text\"\n    },\n"
       "    {\n      \"data\": \"iVBORw0KGgo=\",\n      \"mimeType\": \"image/png\",\n      \"type\": \"image\"\n    },\n"
       "    {\n      \"mimeType\": \"text/plain\",\n      \"name\": \"report.txt\",\n      \"type\": \"resource_link\",\n"
       "      \"uri\": \"file:///tmp/report.txt\"\n    },\n"
       "    {\n      \"resource\": {\n        \"text\": \"inside\",\n        \"uri\": \"file:///tmp/a.txt\"\n      },\n"
       "      \"type\": \"resource\"\n    }\n"
       "  ],\n"
       "  \"structuredContent\": {\n    \"n\": 1.5,\n    \"ok\": true\n  }\n"
       "}\n"},
      {{"mcp", "call", "wiki", "fail"}, "tool failed\n"},
      {{"apps", "call", "--json", "wiki", "fail", "{}"},
       "{\n  \"content\": [\n    {\n      \"text\": \"tool failed\",\n      \"type\": \"text\"\n    }\n  ],\n"
       "  \"isError\": true\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::joinStrings(c.args, " "));
    const ProcResult r = plr(c.args);
    // This holds for the fail tool as well: a result marked isError is still an answer, so plr
    // exits with 0 and leaves standard error empty.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
  // The flag takes the place of nothing else.
  EXPECT_EQ(plr({"mcp", "tools", "--json"}).err, "plr: usage: plr mcp tools <module>\n");
  // If the flag were counted, "--json" and "wiki" would pass for module and tool; the usage line
  // shows that the tool is still missing.
  EXPECT_EQ(plr({"mcp", "call", "--json", "wiki"}).err, "plr: usage: plr mcp call <module> <tool> [json]\n");
}

TEST_F(ModuleAnswersTest, FailuresShowTheModulesLastErrorLinesAndAreLogged) {
  std::string noise;
  for (int i = 82; i <= 100; ++i) noise += "noise " + std::to_string(i) + "\n";
  const std::string complaint = "fixture: cannot start: no interpreter at /nonexistent/python3\n";
  env["PLR_FIXTURE_MODE"] = "complain";
  const ProcResult start = plr({"mcp", "call", "wiki", "echo"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out, "");
  // Either message may come, depending on whether plr is still writing its first request when the
  // module exits or already waiting for the reply.
  EXPECT_THAT(start.err, AnyOf(StartsWith("plr: mcp: initialize: mcp: module output closed\n"),
                               StartsWith("plr: mcp: initialize: write: Broken pipe\n")));
  EXPECT_THAT(start.err, EndsWith("\nmodule stderr (last lines):\n" + noise + complaint));

  env["PLR_FIXTURE_MODE"] = "normal";
  const ProcResult crash = plr({"wiki", "call", "crash"});
  EXPECT_EQ(crash.status, 1);
  // No "initialize:" here, since the module got through its handshake and ended during the call.
  EXPECT_EQ(crash.err, "plr: mcp: module output closed\nmodule stderr (last lines):\nfixture: crashing on purpose\n");

  // Both tails are in the module's log, each under its header.
  const std::string log = readText(host + "/logs/mcp-wiki-stderr.log");
  EXPECT_THAT(log, StartsWith("--- "));
  // The log goes back further than the message: "noise 1" follows the header directly, though the
  // error began its tail at "noise 82". The second run is appended, so its status 4 closes the
  // file.
  EXPECT_THAT(log, HasSubstr(" exit status 2\nnoise 1\n"));
  EXPECT_THAT(log, EndsWith(" exit status 4\nfixture: crashing on purpose\n"));
}

TEST_F(ModuleAnswersTest, LimitsNameThemselvesAndUnusableSettingsAreReportedOnce) {
  const std::string modulePath = root + "/mods/solvane-mcp-slowpoke";
  std::filesystem::create_directories(root + "/mods");
  std::filesystem::create_symlink(PLR_FIXTURE_MODULE, modulePath);
  // Three names for the same fixture binary. slowpoke has a request limit of 1 s, mute a handshake
  // limit of 1 s beside a request limit of 60 s, and wiki two unusable values: a string, and a
  // zero below the smallest allowed number.
  writeText(root + "/registry.json", R"({"installed":{"slowpoke":{"binary_path":")" + modulePath +
                                         R"(","request_timeout_sec":1},"mute":{"binary_path":")" + modulePath +
                                         R"(","request_timeout_sec":60,"init_timeout_sec":1},)"
                                         R"("wiki":{"binary_path":")" + home +
                                         R"(/bin/solvane-mcp-wiki","request_timeout_sec":"soon","init_timeout_sec":0}}})");
  env["SOLVANE_OS_MODULE_REGISTRY"] = root + "/registry.json";
  // A module that takes its time but keeps reading its input.
  env["PLR_FIXTURE_MODE"] = "stall";
  env["PLR_FIXTURE_LOG"] = root + "/wire.log";

  const ProcResult slow = plr({"mcp", "call", "slowpoke", "echo"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.err, "plr: context deadline exceeded after 1 s (request_timeout_sec of module slowpoke)\n");
  // The cancellation has to be the last message the module received, with the same reason the
  // person reads. The j delimiter is needed because the text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_THAT(readText(root + "/wire.log"),
              EndsWith(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,)"
                       R"j("reason":"context deadline exceeded after 1 s (request_timeout_sec of module slowpoke)"}})j"
                       "\n"));

  // A module that never finishes its handshake ends at its own, shorter
  // handshake limit.
  env["PLR_FIXTURE_MODE"] = "silent";
  const ProcResult mute = plr({"mcp", "call", "mute", "echo"});
  EXPECT_EQ(mute.status, 1);
  // mute allows 60 s for a request, so the 1 s named here can only be its handshake limit.
  EXPECT_EQ(mute.err, "plr: mcp: initialize: context deadline exceeded after 1 s (init_timeout_sec of module mute)\n");

  env["PLR_FIXTURE_MODE"] = "normal";
  // 5 would do as a registry value (1 to 3600) but is below the 10 this variable requires. Both
  // variables are set only now, so the calls above ran without them.
  env["SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC"] = "5";
  env["SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC"] = "soon";
  const ProcResult bad = plr({"mcp", "call", "wiki", "echo", "{}"});
  // Unusable settings only warn; the call itself still succeeds.
  EXPECT_EQ(bad.status, 0);
  EXPECT_EQ(bad.out, "{}\n");
  // Compared whole, so a repeated warning would fail the test. Each registry value falls back to
  // what its variable yields, and as that is unusable too, the built-in 120 s and 45 s apply.
  EXPECT_EQ(bad.err,
            "plr: ignoring SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC=5 (not a whole number of seconds from 10 to 900); "
            "using 120 s\n"
            "plr: ignoring request_timeout_sec=\"soon\" of module wiki (not a whole number of seconds from 1 to 3600); "
            "using 120 s (SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC)\n"
            "plr: ignoring SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC=soon (not a whole number of seconds from 5 to 300); "
            "using 45 s\n"
            "plr: ignoring init_timeout_sec=0 of module wiki (not a whole number of seconds from 1 to 600); "
            "using 45 s (SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC)\n");
}

}  // namespace
}  // namespace plr::e2e
