// Settings that decide which tool calls wait for a person, broken or written
// with a trick: every one of them closes the gate, none opens it. Fixture
// modules in the home's bin directory log every line they read, so a test
// sees that nothing was started.
#include <filesystem>

#include "events/store.h"
#include "harness.h"

namespace plr::e2e {
namespace {

using Lines = std::vector<std::string>;

class GateSettingsTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    std::filesystem::create_directories(home + "/bin");
    std::filesystem::create_directories(host);
    for (const char* name : {"notes", "KeyBox"}) {
      std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-" + name);
    }
    env["PLR_FIXTURE_LOG"] = wireLog();
  }
  std::string wireLog() const { return root + "/wire.log"; }
  Lines eventTypes(const std::string& run) {
    Lines types;
    auto store = events::Store::New(home);
    if (!store) return types;
    for (const auto& e : store->List(run).events) types.push_back(e.type);
    return types;
  }
  void expectFails(const Lines& args, const std::string& message) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = plr(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plr: " + message + "\n");
  }
  // The doctor's registry line.
  std::string doctorRegistryLine() {
    auto r = plr({"doctor"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : splitLines(r.out)) {
      if (line.starts_with("mcp_registry\t")) return line;
    }
    return "";
  }
  void expectHeld(const Lines& args, const std::string& module) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = plr(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("approval_required\tapr_run_mcp_" + module + "_")) << r.out;
  }
};

TEST_F(GateSettingsTest, ABrokenRegistryEntryStopsEveryCallAndDoctorSaysSo) {
  // The entry holds every call of the notes module found in the home's bin
  // directory, but one of its values has the wrong type.
  const std::string path = root + "/registry.json";
  writeText(path, R"({"installed": {"notes": {"requires_approval": true, "modes": "manual"}}})");
  env["SOLVANE_OS_MODULE_REGISTRY"] = path;
  const std::string problem = "module registry " + path + R"(: entry "notes": "modes" must be a list of strings)";
  expectFails({"mcp", "call", "notes", "write_note", R"({"body":"x"})"}, problem);
  expectFails({"keybox", "call", "put"}, problem);
  expectFails({"mcp", "tools", "notes"}, problem);
  expectFails({"mcp", "start", "notes"}, problem);
  expectFails({"mcp", "list"}, problem);
  EXPECT_EQ(doctorRegistryLine(), "mcp_registry\tfail\t" + problem);
  EXPECT_FALSE(exists(wireLog()));
  EXPECT_EQ(eventTypes("mcp-runtime"), Lines{});

  // Mended, the entry holds the call, though it names no executable.
  writeText(path, R"({"installed": {"notes": {"requires_approval": true, "modes": ["manual"]}}})");
  expectHeld({"mcp", "call", "notes", "write_note", R"({"body":"x"})"}, "notes");
  EXPECT_EQ(doctorRegistryLine(), "mcp_registry\tok\t2 modules");
  EXPECT_FALSE(exists(wireLog()));

  // A registry file the setting names must be there.
  env["SOLVANE_OS_MODULE_REGISTRY"] = root + "/nosuch.json";
  const std::string missing =
      "module registry " + root + "/nosuch.json: SOLVANE_OS_MODULE_REGISTRY names a file that does not exist";
  expectFails({"mcp", "call", "notes", "write_note"}, missing);
  EXPECT_EQ(doctorRegistryLine(), "mcp_registry\tfail\t" + missing);
  EXPECT_FALSE(exists(wireLog()));

  // Without the setting there is no registry file, and notes runs at once.
  env.erase("SOLVANE_OS_MODULE_REGISTRY");
  auto direct = plr({"mcp", "call", "notes", "echo", "{}"});
  EXPECT_EQ(direct.out, "{}\n") << direct.err;
  EXPECT_EQ(doctorRegistryLine(), "mcp_registry\tok\t2 modules");
}

TEST_F(GateSettingsTest, LetterCaseNeitherSkipsAHoldNorADenial) {
  // A module file named for KeyBox gets keybox's approval actions.
  expectHeld({"mcp", "call", "KeyBox", "write_note", "{}"}, "KeyBox");

  // A deny rule stops a tool name written in another case.
  writeText(host + "/approval_rules.json",
            R"({"rules": [{"module": "*", "tool": "*delete*", "decision": "deny", "note": "never delete"},
                          {"module": "NOTES", "tool": "save_*", "decision": "ask"}]})");
  expectFails({"mcp", "call", "notes", "Delete_x"},
              R"(MCP call "Delete_x" on module "notes" denied by approval rule 1: never delete)");
  expectHeld({"mcp", "call", "notes", "Save_All", "{}"}, "notes");
  EXPECT_FALSE(exists(wireLog()));

  // A rules file that the setting names and that is missing stops calls; it
  // used to read as "no rules".
  const std::string named = root + "/rules.json";
  env["SOLVANE_OS_V3_APPROVAL_RULES"] = named;
  const std::string missing =
      "approval rules " + named + ": SOLVANE_OS_V3_APPROVAL_RULES names a file that does not exist";
  expectFails({"mcp", "call", "notes", "Delete_x"}, missing);
  expectFails({"approvals", "rules"}, missing);
  EXPECT_FALSE(exists(wireLog()));
  EXPECT_EQ(eventTypes("mcp-runtime"), Lines{"mcp.call.denied"});
}

// Files that steer the gate are the user's own, as ssh wants its key
// files: one that others could have changed (a deny rule taken out, a
// module executable swapped) is refused, naming the file and the fix, and
// nothing runs.
TEST_F(GateSettingsTest, FilesOthersCanChangeAreRefused) {
  const std::string registry = root + "/registry.json";
  writeText(registry, R"({"installed": {"notes": {"requires_approval": false}}})", 0664);
  env["SOLVANE_OS_MODULE_REGISTRY"] = registry;
  const std::string refusedRegistry =
      "refusing module registry " + registry + ": writable by group (chmod go-w " + registry + ")";
  expectFails({"mcp", "call", "notes", "echo", "{}"}, refusedRegistry);
  expectFails({"mcp", "start", "notes"}, refusedRegistry);
  EXPECT_EQ(doctorRegistryLine(), "mcp_registry\tfail\t" + refusedRegistry);
  ::chmod(registry.c_str(), 0644);
  EXPECT_EQ(plr({"mcp", "call", "notes", "echo", "{}"}).out, "{}\n");

  const std::string rules = host + "/approval_rules.json";
  writeText(rules, R"({"rules": [{"module": "*", "tool": "*delete*", "decision": "deny"}]})", 0646);
  const std::string refusedRules =
      "refusing approval rules " + rules + ": writable by others (chmod go-w " + rules + ")";
  expectFails({"mcp", "call", "notes", "echo", "{}"}, refusedRules);
  expectFails({"approvals", "rules"}, refusedRules);
  ::chmod(rules.c_str(), 0600);

  // The executable is judged through its link: a copy others may write to.
  const std::string exe = root + "/mods/solvane-mcp-copied";
  const std::string link = home + "/bin/solvane-mcp-copied";
  std::filesystem::create_directories(root + "/mods");
  std::filesystem::copy_file(PLR_FIXTURE_MODULE, exe);
  ::chmod(exe.c_str(), 0775);
  std::filesystem::create_symlink(exe, link);
  writeText(registry, R"({"installed": {"copied": {"binary_path": ")" + link +
                          R"(", "ui_kind": "bundled", "open_url": "http://127.0.0.1:9/"}}})");
  std::filesystem::remove(wireLog());
  const std::string refusedExe = "refusing module executable " + link + ": writable by group (chmod go-w " + link + ")";
  expectFails({"mcp", "call", "copied", "echo", "{}"}, refusedExe);
  expectFails({"mcp", "tools", "copied"}, refusedExe);
  env["PLR_FIXTURE_MODE"] = "background";
  expectFails({"mcp", "start", "copied"}, refusedExe);
  EXPECT_FALSE(exists(host + "/run/mcp-copied.json"));
  env.erase("PLR_FIXTURE_MODE");
  EXPECT_FALSE(exists(wireLog()));
  ::chmod(exe.c_str(), 0755);
  EXPECT_EQ(plr({"mcp", "call", "copied", "echo", "{}"}).out, "{}\n");

  // The model policy: every command that loads it stops.
  const std::string policy = work + "/configs/model_policy.json";
  ::chmod(policy.c_str(), 0666);
  expectFails({"runs"},
              "refusing model policy configs/model_policy.json: writable by others "
              "(chmod go-w configs/model_policy.json)");
  ::chmod(policy.c_str(), 0644);
  EXPECT_EQ(plr({"runs"}).status, 0);
}

}  // namespace
}  // namespace plr::e2e
