/*
 * Exercises module discovery end to end against a throwaway directory tree, and its pure steps
 * (file-name parsing, inference, defaults, JSON output) through tables of inputs and wanted
 * results. The fixture lays out paths below one temporary root and points the process environment
 * at them. A test then creates executables or a registry file, sets the variables it needs in a
 * local scope, and compares what discovery returns. Because discovery reads disk and environment
 * afresh, a test may change either between two calls. The environment is shared by the whole
 * process, so these tests must not run side by side in threads of one process.
 */
#include "mcpregistry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/platform.h"
#include "support/testing.h"

namespace plr::mcpregistry {
namespace {

using plr::testing::ScopedEnv;

using platform::joinPath;

// A temporary tree with a home, a profile and a portable root, and the
// environment pointed at them. The registry variable starts unset.
class RegistryTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the tree is removed while the environment
  // members still exist. The result is dropped on purpose: a failed cleanup does not fail a test.
  ~RegistryTest() override { (void)platform::removeAll(root_); }

  // Creates the directory along with the file, so a test only makes the directories it fills.
  // ASSERT_TRUE leaves this helper only, not the calling test: after a failure the test is marked
  // failed but goes on.
  void touch(const std::string& dir, const std::string& name) {
    ASSERT_TRUE(platform::mkdirAll(dir, 0755));
    ASSERT_TRUE(platform::writeFile(joinPath({dir, name}), "#!/bin/sh\n", 0755));
  }
  // Writes to one fixed path, so a second call in a test replaces the first text. Discovery does
  // not see the file until SOLVANE_OS_MODULE_REGISTRY is set to the returned path. The mode
  // matters: readRegistry refuses a file that others could have changed, and 0644 lets only the
  // owner write. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  std::string writeRegistry(std::string_view text) {
    std::string path = joinPath({root_, "registry.json"});
    EXPECT_TRUE(platform::writeFile(path, text, 0644));
    return path;
  }
  // For tests that expect success. A failed discovery marks the test failed and yields an empty
  // list, so check names() with an ASSERT before indexing the result. Tests that want an error
  // call Discover directly.
  std::vector<Module> discover() {
    auto modules = Discover(home_);
    EXPECT_TRUE(modules.has_value());
    return modules ? *modules : std::vector<Module>{};
  }
  // Keeps the order of the input, so comparing the result checks the sorting as well as which
  // modules were found.
  static std::vector<std::string> names(const std::vector<Module>& modules) {
    std::vector<std::string> out;
    for (const Module& m : modules) out.push_back(m.name);
    return out;
  }
  // The pointer refers into the caller's vector: keep the vector in a variable, unchanged, while
  // the pointer is in use, and do not pass a temporary. It is null when the name is absent;
  // callers that skip the null check have asserted the full list of names first.
  const Module* byName(const std::vector<Module>& modules, std::string_view name) {
    for (const Module& m : modules) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  // Static because it runs as an initialiser of root_, before the other members exist. value()
  // throws or aborts when no directory can be made, so a test does not go on with an empty root.
  static std::string makeTempDir() {
    return platform::makeTempDir("plr-registry-").value();
  }

  // Members are initialised in the order they are declared, and each path here is built from an
  // earlier one. root_ has to stay first, and profile_ has to stay above homeEnv_, which copies it
  // into the environment.
  std::string root_ = makeTempDir();
  std::string home_ = joinPath({root_, "home"});
  std::string profile_ = joinPath({root_, "profile"});
  std::string portable_ = joinPath({root_, "portable"});
  std::string homeBin_ = joinPath({home_, "bin"});
  std::string profileBin_ = joinPath({profile_, ".solvane-os", "bin"});
  // Stands outside the platform #ifdef below: the same directory name is expected whichever system
  // the tests run on.
  std::string portableBin_ = joinPath({portable_, "bin", "windows-amd64"});
#ifdef _WIN32
  // The profile directory is taken from a different variable on Windows than elsewhere. Pointing
  // it into the tree keeps modules installed for the real user out of the results.
  ScopedEnv homeEnv_{"USERPROFILE", profile_};
#else
  ScopedEnv homeEnv_{"HOME", profile_};
#endif
  // These three start without a value, so settings of the shell that runs the tests cannot add a
  // registry, add a portable directory or drop the profile directory. A test overrides them with a
  // ScopedEnv of its own.
  ScopedEnv registryEnv_{"SOLVANE_OS_MODULE_REGISTRY", std::nullopt};
  ScopedEnv portableEnv_{"SOLVANE_OS_PORTABLE_ROOT", std::nullopt};
  ScopedEnv noHostEnv_{"SOLVANE_OS_V3_NO_HOST_MCP", std::nullopt};
};

// The prefix must match exactly, in lower case and at the start. At most one lower-case ".exe" is
// removed, so "solvane-mcp-notes.exe.exe" gives "notes.exe" while "solvane-mcp-notes.EXE" keeps
// its ending. Names ending in ".bak", ".tmp" or "~" are rejected, yet an ending such as ".cmd"
// stays as part of the name.
TEST(ModuleFileTest, NameRules) {
  struct Case {
    std::string file;
    bool module;
    std::string name;
  } cases[] = {
      {"solvane-mcp-notes", true, "notes"},
      {"solvane-mcp-notes.exe", true, "notes"},
      {"solvane-mcp-notes.cmd", true, "notes.cmd"},
      {"solvane-mcp-notes.exe.exe", true, "notes.exe"},
      {"solvane-mcp-fs-actions.exe", true, "fs-actions"},
      {"solvane-mcp-notes.exe.bak", false, ""},
      {"solvane-mcp-draw.tmp", false, ""},
      {"solvane-mcp-old~", false, ""},
      {"Solvane-MCP-notes.EXE", false, ""},
      {"solvane-mcp-notes.EXE", true, "notes.EXE"},
      {"notes.exe", false, ""},
      {"xsolvane-mcp-notes", false, ""},
      {"solvane-mcp", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string name;
    EXPECT_EQ(moduleNameFromFile(c.file, name), c.module);
    // The output name is compared only for accepted files; after a rejection its content is not
    // part of what is tested.
    if (c.module) {
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST_F(RegistryTest, DirectoryEntriesFollowTheFileNameRules) {
  for (const char* f : {"solvane-mcp-notes.exe", "solvane-mcp-notes.exe.bak", "solvane-mcp-draw.tmp",
                        "solvane-mcp-old~", "Solvane-MCP-paint.EXE", "readme.txt"}) {
    touch(homeBin_, f);
  }
  // The name of this directory would pass moduleNameFromFile, so only the caller's check for
  // directories can keep it out of the result.
  ASSERT_TRUE(platform::mkdirAll(joinPath({homeBin_, "solvane-mcp-folder"}), 0755));
  auto modules = discover();
  ASSERT_EQ(names(modules), std::vector<std::string>{"notes"});
  EXPECT_EQ(modules[0].binaryPath, joinPath({homeBin_, "solvane-mcp-notes.exe"}));
  EXPECT_EQ(modules[0].source, homeBin_);
}

// Both files yield the name "notes", and the first one in name order is kept. "solvane-mcp-notes"
// is a prefix of "solvane-mcp-notes.exe" and so sorts before it. The .exe is created first so that
// order of creation alone would give the wrong winner.
TEST_F(RegistryTest, ExtensionlessFileSortsFirstAndWins) {
  touch(homeBin_, "solvane-mcp-notes.exe");
  touch(homeBin_, "solvane-mcp-notes");
  auto modules = discover();
  ASSERT_EQ(names(modules), std::vector<std::string>{"notes"});
  EXPECT_EQ(modules[0].binaryPath, joinPath({homeBin_, "solvane-mcp-notes"}));
}

// None of these directories is created, which shows that the list is built from settings alone.
// The order is the precedence: portable, home, profile. Only the value "1", after trimming, drops
// the profile directory; "true" and "0" leave it in. A blank portable root counts as unset.
TEST_F(RegistryTest, CandidateDirs) {
  struct Case {
    std::string name;
    // No value means the variable is unset, which is a separate case from one set to blanks.
    std::optional<std::string> portable, noHost;
    std::string home;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, home_, {homeBin_, profileBin_}},
      {"no home", std::nullopt, std::nullopt, "", {profileBin_}},
      {"portable trimmed", "  " + portable_ + "\t", std::nullopt, home_, {portableBin_, homeBin_, profileBin_}},
      {"blank portable", "   ", std::nullopt, home_, {homeBin_, profileBin_}},
      {"no host with blanks", std::nullopt, " 1 ", home_, {homeBin_}},
      {"no host as word", std::nullopt, "true", home_, {homeBin_, profileBin_}},
      {"no host 0", std::nullopt, "0", home_, {homeBin_, profileBin_}},
      {"everything off", std::nullopt, "1", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the settings of one case end with its iteration.
    ScopedEnv portable("SOLVANE_OS_PORTABLE_ROOT", c.portable);
    ScopedEnv noHost("SOLVANE_OS_V3_NO_HOST_MCP", c.noHost);
    EXPECT_EQ(candidateDirs(c.home), c.want);
  }
}

// When several directories hold a module of the same name, the first in candidateDirs order
// supplies it. The source and path show which copy was taken, since the name alone would look the
// same.
TEST_F(RegistryTest, EarlierSourcesWin) {
  touch(homeBin_, "solvane-mcp-shared");
  touch(profileBin_, "solvane-mcp-shared");
  touch(profileBin_, "solvane-mcp-profileonly");
  {
    auto modules = discover();
    ASSERT_EQ(names(modules), (std::vector<std::string>{"profileonly", "shared"}));
    // Index 1 is "shared" because the result is sorted by name, not by the directory it came from.
    EXPECT_EQ(modules[1].source, homeBin_);
    EXPECT_EQ(modules[0].source, profileBin_);
  }
  // Carries ".exe" while the other two copies do not: the clash is decided on the module name, not
  // on the file name.
  touch(portableBin_, "solvane-mcp-shared.exe");
  {
    ScopedEnv portable("SOLVANE_OS_PORTABLE_ROOT", portable_);
    auto modules = discover();
    ASSERT_EQ(names(modules), (std::vector<std::string>{"profileonly", "shared"}));
    EXPECT_EQ(modules[1].binaryPath, joinPath({portableBin_, "solvane-mcp-shared.exe"}));
  }
  {
    // Without the profile directory "profileonly" disappears, while "shared" is still found in the
    // home directory.
    ScopedEnv noHost("SOLVANE_OS_V3_NO_HOST_MCP", "\t1 ");
    EXPECT_EQ(names(discover()), std::vector<std::string>{"shared"});
  }
}

TEST_F(RegistryTest, RegistryEntryBeatsExecutable) {
  touch(homeBin_, "solvane-mcp-keybox.exe");
  // In the raw string the doubled backslashes are JSON escapes, so the decoded path is
  // C:\tools\kb.exe. It is expected back unchanged on each platform, and no such file is created:
  // a registry path is neither rewritten nor checked for existence.
  std::string path = writeRegistry(R"({"installed": {"solvane-mcp-keybox": {"binary_path": "C:\\tools\\kb.exe"}}})");
  // The blanks around the path have to be trimmed, and the source compared below is the trimmed
  // path.
  ScopedEnv registry("SOLVANE_OS_MODULE_REGISTRY", " " + path + " ");
  auto modules = discover();
  ASSERT_EQ(names(modules), std::vector<std::string>{"keybox"});
  EXPECT_EQ(modules[0].source, path);
  EXPECT_EQ(modules[0].binaryPath, "C:\\tools\\kb.exe");
}

TEST_F(RegistryTest, ExecutableGetsInferredDefaults) {
  touch(homeBin_, "solvane-mcp-keybox.exe");
  auto modules = discover();
  ASSERT_EQ(modules.size(), 1u);
  // Comparing the whole Module also checks that the fields not set here, such as startArgs,
  // openURL and env, stay empty. A new field with an inferred default has to be added to this
  // expectation.
  Module want;
  want.name = "keybox";
  want.binaryPath = joinPath({homeBin_, "solvane-mcp-keybox.exe"});
  want.source = homeBin_;
  want.description = "Local MCP module: keybox";
  want.category = "security";
  want.modes = {"manual", "agent"};
  want.requiresApproval = true;
  want.approvalActions = {"write_secret", "export_secret"};
  want.uiKind = "none";
  want.uiTokenPolicy = "not_required";
  EXPECT_EQ(modules[0], want);
}

// Covers which entries become modules and how they are completed. A prefix on the key is removed,
// keys such as BINARY_PATH match in another case, and unknown keys are ignored. Entries with no
// binary_path, an empty one, or null in place of an object produce no module and no error; a
// string in that place is an error, as UnusableRegistryFileStopsDiscovery checks.
TEST_F(RegistryTest, RegistryEntriesAreCopiedAndCompleted) {
  std::string path = writeRegistry(R"({
    "version": 3,
    "installed": {
      "draw": {"binary_path": "/opt/draw", "open_url": "http://127.0.0.1:7001/?n={nonce}", "unknown": [1]},
      "solvane-mcp-tokens": {"binary_path": "/opt/tokens", "ui_kind": "user_supplied"},
      "ssh": {"binary_path": "/opt/ssh", "requires_approval": false},
      "notes": {"binary_path": "/opt/notes", "requires_approval": true, "secret_arguments": "*"},
      "full": {"BINARY_PATH": "/opt/full", "description": "Full", "category": "custom", "modes": ["agent"],
               "approval_actions": ["*"], "ui_kind": "web", "ui_token_policy": "mine",
               "start_args": ["--port", "7002"], "open_url": "http://x", "env": {"B": "2", "A": "1"},
               "secret_arguments": ["pin", "phrase"]},
      "nobinary": {"description": "dropped"},
      "emptybinary": {"binary_path": ""},
      "nullentry": null
    }})");
  ScopedEnv registry("SOLVANE_OS_MODULE_REGISTRY", path);
  auto modules = discover();
  ASSERT_EQ(names(modules), (std::vector<std::string>{"draw", "full", "notes", "ssh", "tokens"}));

  const Module* draw = byName(modules, "draw");
  // Nothing in the entry names a UI kind: "bundled" follows from its non-empty open_url.
  EXPECT_EQ(draw->uiKind, "bundled");
  EXPECT_EQ(draw->uiTokenPolicy, "not_required");
  EXPECT_EQ(draw->openURL, "http://127.0.0.1:7001/?n={nonce}");
  EXPECT_FALSE(draw->requiresApproval);
  EXPECT_TRUE(draw->approvalActions.empty());
  EXPECT_EQ(draw->category, "utility");

  const Module* tokens = byName(modules, "tokens");
  // The given kind is kept, and the token policy is derived from it: "user_supplied" leads to
  // "user_tokens_only", where the other kinds inferred here lead to "not_required".
  EXPECT_EQ(tokens->uiKind, "user_supplied");
  EXPECT_EQ(tokens->uiTokenPolicy, "user_tokens_only");
  EXPECT_EQ(tokens->source, path);

  const Module* ssh = byName(modules, "ssh");
  // The entry says false, but the name "ssh" brings inferred approval actions, and a module with
  // approval actions needs approval. The registry cannot switch that off.
  EXPECT_TRUE(ssh->requiresApproval);
  EXPECT_EQ(ssh->approvalActions, (std::vector<std::string>{"remote_shell", "remote_deploy"}));

  const Module* notes = byName(modules, "notes");
  // Approval can be required without any listed action: the flag from the entry stands and no
  // actions are made up for a name that is not in the table.
  EXPECT_TRUE(notes->requiresApproval);
  EXPECT_TRUE(notes->approvalActions.empty());
  EXPECT_EQ(notes->secretArguments, std::vector<std::string>{"*"});

  // This entry fills each field that could be inferred, so no default may show through. The one
  // derived value is requiresApproval, which the entry omits and which follows from its
  // approval_actions.
  Module want;
  want.name = "full";
  want.binaryPath = "/opt/full";
  want.source = path;
  want.description = "Full";
  want.category = "custom";
  want.modes = {"agent"};
  want.requiresApproval = true;
  want.approvalActions = {"*"};
  want.uiKind = "web";
  want.uiTokenPolicy = "mine";
  want.startArgs = {"--port", "7002"};
  want.openURL = "http://x";
  want.env = {{"A", "1"}, {"B", "2"}};
  want.secretArguments = {"pin", "phrase"};
  EXPECT_EQ(*byName(modules, "full"), want);
}

// A registry file that is named but cannot be used stops discovery, and so
// every tool call, with an error that names the file, the entry and the
// key. Each case here used to contribute nothing, without a word, while the
// directory modules went on without the approval keys the file gave them.
TEST_F(RegistryTest, UnusableRegistryFileStopsDiscovery) {
  // A module that works on its own. Without it, an empty result could not be told from a stopped
  // discovery, and the Find call below would have nothing to miss.
  touch(homeBin_, "solvane-mcp-notes");
  struct Case {
    // An empty problem means that only the prefix, and that some text follows it, is checked;
    // otherwise the whole message must match.
    std::string name, text, problem;
  } cases[] = {
      {"not JSON", "{\"installed\": {", ""},
      {"empty file", "", ""},
      {"top level array", "[{\"installed\": {}}]", R"(want an object with "installed", got array)"},
      {"no installed", R"({"modules": {"x": {"binary_path": "/x"}}})", R"(missing "installed")"},
      {"installed is a list", R"({"installed": [{"binary_path": "/x"}]})",
       R"("installed" must be an object, got array)"},
      {"installed is null", R"({"installed": null})", R"("installed" must be an object, got null)"},
      {"entry is a string", R"({"installed": {"y": {"binary_path": "/y"}, "x": "/x"}})",
       R"(entry "x" must be an object, got string)"},
      {"binary_path is a number", R"({"installed": {"x": {"binary_path": 7}, "y": {"binary_path": "/y"}}})",
       R"(entry "x": "binary_path" must be a string)"},
      {"modes is a string, no binary_path",
       R"({"installed": {"notes": {"requires_approval": true, "modes": "manual"}}})",
       R"(entry "notes": "modes" must be a list of strings)"},
      {"start_args holds a number", R"({"installed": {"x": {"binary_path": "/x", "start_args": ["-v", 1]}}})",
       R"(entry "x": "start_args" must be a list of strings)"},
      {"approval_actions holds null", R"({"installed": {"notes": {"approval_actions": ["write_files", null]}}})",
       R"(entry "notes": "approval_actions" must be a list of strings)"},
      {"requires_approval is a string", R"({"installed": {"x": {"binary_path": "/x", "requires_approval": "true"}}})",
       R"(entry "x": "requires_approval" must be true or false)"},
      {"key in another case", R"({"installed": {"x": {"binary_path": "/x", "Requires_Approval": 1}}})",
       R"(entry "x": "requires_approval" must be true or false)"},
      {"env value is a number", R"({"installed": {"x": {"binary_path": "/x", "env": {"A": 1}}}})",
       R"(entry "x": "env": "A" must be a string)"},
      {"env is a list", R"({"installed": {"x": {"binary_path": "/x", "env": ["A=1"]}}})",
       R"(entry "x": "env" must be an object of strings)"},
      // Which arguments views mask: a value that cannot be used must not
      // show them.
      {"secret_arguments is true", R"({"installed": {"x": {"binary_path": "/x", "secret_arguments": true}}})",
       R"(entry "x": "secret_arguments" must be "*" or a list of strings)"},
      {"secret_arguments is a name, not *", R"({"installed": {"x": {"binary_path": "/x", "secret_arguments": "pin"}}})",
       R"(entry "x": "secret_arguments" must be "*" or a list of strings)"},
      {"secret_arguments holds a number, no binary_path",
       R"({"installed": {"vault": {"secret_arguments": ["pin", 4]}}})",
       R"(entry "vault": "secret_arguments" must be "*" or a list of strings)"},
      {"secret_arguments is an object", R"({"installed": {"x": {"binary_path": "/x", "Secret_Arguments": {}}}})",
       R"(entry "x": "secret_arguments" must be "*" or a list of strings)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so the path in the message stays the same and only the
    // problem differs.
    const std::string path = writeRegistry(c.text);
    ScopedEnv registry("SOLVANE_OS_MODULE_REGISTRY", path);
    auto modules = Discover(home_);
    ASSERT_FALSE(modules.has_value());
    const std::string prefix = "module registry " + path + ": ";
    if (c.problem.empty()) {
      // The parser's own words follow.
      EXPECT_TRUE(modules.error().message().starts_with(prefix)) << modules.error().message();
      EXPECT_GT(modules.error().message().size(), prefix.size());
    } else {
      EXPECT_EQ(modules.error().message(), prefix + c.problem);
    }
    // "notes" exists in the home directory, yet Find must fail too, with the same message, instead
    // of reporting the module without what the registry might say about it.
    auto found = Find(home_, "notes");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), modules.error().message());
  }

  // A file the setting names must be there; without the setting no file is
  // read at all.
  const std::string missing = joinPath({root_, "missing.json"});
  {
    ScopedEnv registry("SOLVANE_OS_MODULE_REGISTRY", " " + missing + " ");
    auto modules = Discover(home_);
    ASSERT_FALSE(modules.has_value());
    // The message holds the path without the blanks that surround it in the variable.
    EXPECT_EQ(modules.error().message(),
              "module registry " + missing + ": SOLVANE_OS_MODULE_REGISTRY names a file that does not exist");
  }
  // Unset and blank both mean that no registry is configured, so the directory module is found as
  // usual.
  for (std::optional<std::string> unset : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    ScopedEnv registry("SOLVANE_OS_MODULE_REGISTRY", unset);
    EXPECT_EQ(names(discover()), std::vector<std::string>{"notes"});
  }
  // A byte-order mark in front is not a problem.
  ScopedEnv registry("SOLVANE_OS_MODULE_REGISTRY", writeRegistry("\xEF\xBB\xBF{\"installed\": {}}"));
  EXPECT_EQ(names(discover()), std::vector<std::string>{"notes"});
}

// An entry without a binary_path starts nothing, but its approval keys hold
// for the module of that name found in a directory: they can add a need for
// approval, never take one away. Such an entry used to be dropped, and the
// module's calls ran at once.
TEST_F(RegistryTest, EntryWithoutBinaryPathAddsApprovalKeys) {
  for (const char* f :
       {"solvane-mcp-notes", "solvane-mcp-keybox", "solvane-mcp-wiki", "solvane-mcp-fs-walk", "solvane-mcp-draw"}) {
    touch(homeBin_, f);
  }
  // Only the first "draw" key has a binary_path; the other entries are overlays, and
  // "solvane-mcp-draw" shortens to the same name as that one. "ghost" matches no module: it causes
  // no error and does not appear in the names expected below.
  const std::string path = writeRegistry(R"({"installed": {
      "notes": {"requires_approval": true},
      "solvane-mcp-keybox": {"requires_approval": false, "approval_actions": ["read_secret", "write_secret"]},
      "WIKI": {"approval_actions": ["write_files"], "description": "not used", "secret_arguments": ["pin"]},
      "fs-walk": {"requires_approval": false, "description": "not used"},
      "draw": {"binary_path": "/opt/draw"},
      "solvane-mcp-draw": {"requires_approval": true},
      "ghost": {"requires_approval": true}}})");
  ScopedEnv registry("SOLVANE_OS_MODULE_REGISTRY", path);
  auto modules = discover();
  ASSERT_EQ(names(modules), (std::vector<std::string>{"draw", "fs-walk", "keybox", "notes", "wiki"}));

  // The order of the actions is part of the check: a module's own come first, then those it lacks.
  // For keybox the defaults are write_secret and export_secret; the overlay's read_secret is
  // appended and its write_secret is skipped as already present. For wiki the listed action alone
  // turns the approval flag on.
  struct Want {
    std::string name;
    bool requiresApproval;
    std::vector<std::string> actions;
  } wants[] = {
      {"notes", true, {}},
      // false does not clear keybox's default, and the lists are merged.
      {"keybox", true, {"write_secret", "export_secret", "read_secret"}},
      // Names match without regard to case.
      {"wiki", true, {"write_files"}},
      {"fs-walk", false, {}},
      // Also over an entry that has a binary_path under another key.
      {"draw", true, {}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const Module* m = byName(modules, w.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->requiresApproval, w.requiresApproval);
    EXPECT_EQ(m->approvalActions, w.actions);
  }
  // Only the approval keys apply; the rest of the module is the directory's.
  const Module* wiki = byName(modules, "wiki");
  EXPECT_EQ(wiki->description, "Local MCP module: wiki");
  EXPECT_EQ(wiki->source, homeBin_);
  // Its secret arguments hold for the directory's module as well.
  EXPECT_EQ(wiki->secretArguments, std::vector<std::string>{"pin"});
  EXPECT_EQ(byName(modules, "draw")->binaryPath, "/opt/draw");
}

TEST_F(RegistryTest, UnreadableDirectoriesContributeNothing) {
  // The home has no bin directory at all and the profile's is a file.
  ASSERT_TRUE(platform::mkdirAll(joinPath({profile_, ".solvane-os"}), 0755));
  // A plain file where the directory should be makes the listing fail, which is a different case
  // from the home's missing directory.
  ASSERT_TRUE(platform::writeFile(profileBin_, "", 0644));
  // A failed discovery would also come back empty here, but the check inside discover() would then
  // fail the test.
  EXPECT_TRUE(discover().empty());
}

// Trimming comes first, then one prefix is removed, then the comparison is exact. The second file
// is the module "solvane-mcp-twice", so it is found only by a request with the prefix written
// twice; "twice" finds nothing. "solvane-mcp-keybox.exe" becomes "keybox.exe", since a request
// does not lose its ending as a file name does.
TEST_F(RegistryTest, FindNormalisesTheRequestedName) {
  touch(homeBin_, "solvane-mcp-keybox.exe");
  touch(homeBin_, "solvane-mcp-solvane-mcp-twice");
  struct Case {
    std::string request;
    bool found;
    std::string name;
  } cases[] = {
      {"keybox", true, "keybox"},
      {"  solvane-mcp-keybox \n", true, "keybox"},
      {"Keybox", false, ""},
      {"solvane-mcp-keybox.exe", false, ""},
      {"solvane-mcp-solvane-mcp-twice", true, "solvane-mcp-twice"},
      {"twice", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = Find(home_, c.request);
    // An unknown name is a successful result with found false; an error is left for a discovery
    // that failed.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->found, c.found);
    EXPECT_EQ(r->module.name, c.name);
    if (!c.found) {
      // The whole module must be empty, so that a caller who overlooks found does not get data of
      // some other module.
      EXPECT_EQ(r->module, Module{});
    }
  }
}

// In byte order capitals precede small letters, and the UTF-8 bytes from 0xC3 on follow all of
// ASCII.
TEST_F(RegistryTest, ResultIsSortedByByteOrder) {
  for (const char* f : {"solvane-mcp-keybox", "solvane-mcp-browseruse-headless", "solvane-mcp-Zeta",
                        "solvane-mcp-alpha", "solvane-mcp-\xc3\xa9t\xc3\xa9"}) {
    touch(homeBin_, f);
  }
  // Comes from a later directory yet has to sort first: the sorting covers the merged result, not
  // each directory.
  touch(profileBin_, "solvane-mcp-Beta");
  EXPECT_EQ(names(discover()),
            (std::vector<std::string>{"Beta", "Zeta", "alpha", "browseruse-headless", "keybox", "\xc3\xa9t\xc3\xa9"}));
}

// The whole name has to match, apart from letter case. "keybox.exe", " ssh" and "wiki-pro"
// therefore fall to "utility", as does any name the table does not hold. Note that "devices" is a
// module name in "security", while "device" is a category.
TEST(InferenceTest, Category) {
  const std::pair<std::string, std::vector<std::string>> table[] = {
      {"device", {"ssh", "pty", "xpra", "fs-walk", "fs-actions", "computeruse", "browseruse-headless"}},
      {"communication", {"tts", "voice", "calendar", "ingest-email", "telegram-bot"}},
      {"knowledge", {"rss", "wiki", "library", "docparse", "knowledge", "websearch", "wikipedia"}},
      {"media", {"image", "vision", "ui2json", "media-workflow-runner"}},
      {"execution", {"trace", "subcli", "harness", "project", "workflow", "brainstorm", "miniapp-builder"}},
      {"security", {"keybox", "devices"}},
      // Letter case does not count.
      {"security", {"Keybox", "KEYBOX"}},
      {"device", {"FS-Actions"}},
      {"utility", {"", "notes", "keybox.exe", " ssh", "fs", "wiki-pro", "workforce-pro"}},
  };
  for (const auto& [category, names] : table) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(inferCategory(name), category);
    }
  }
}

// An empty list means the name alone does not call for approval. The category does not decide
// this: "devices" is in "security" and "fs-walk" in "device", and neither has actions. The order
// within a list is compared too.
TEST(InferenceTest, ApprovalActions) {
  const std::pair<std::string, std::vector<std::string>> table[] = {
      {"pty", {"run_shell"}},
      {"ssh", {"remote_shell", "remote_deploy"}},
      {"keybox", {"write_secret", "export_secret"}},
      {"workflow", {"run_workflow"}},
      {"fs-actions", {"write_files", "delete_files", "move_files"}},
      {"computeruse", {"control_desktop"}},
      {"telegram-bot", {"send_message", "start_autopoll"}},
      {"browseruse-headless", {"browser_automation"}},
      {"fs-walk", {}},
      {"devices", {}},
      {"keybox2", {}},
      // Letter case does not count: a module file named for KeyBox is held
      // like keybox.
      {"PTY", {"run_shell"}},
      {"KeyBox", {"write_secret", "export_secret"}},
      {"Fs-Actions", {"write_files", "delete_files", "move_files"}},
      {"Browseruse-Headless", {"browser_automation"}},
      {" keybox", {}},
  };
  for (const auto& [name, actions] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(inferApprovalActions(name), actions);
  }
}

TEST(WithDefaultsTest, FillsOnlyEmptyFieldsAndIsStable) {
  Module given;
  given.name = "pty";
  given.description = "Mine";
  given.modes = {"manual"};
  given.uiKind = "user_supplied";
  Module once = withDefaults(given);
  EXPECT_EQ(once.description, "Mine");
  EXPECT_EQ(once.category, "device");
  EXPECT_EQ(once.modes, std::vector<std::string>{"manual"});
  EXPECT_EQ(once.approvalActions, std::vector<std::string>{"run_shell"});
  // The flag was false in the input; the inferred run_shell action turned it on.
  EXPECT_TRUE(once.requiresApproval);
  EXPECT_EQ(once.uiTokenPolicy, "user_tokens_only");
  // A second pass must change nothing, so completing a module that is already complete does no
  // harm.
  EXPECT_EQ(withDefaults(once), once);

  Module blankURL;
  blankURL.name = "x";
  blankURL.openURL = " ";
  // Any non-empty address counts, even blanks: the field is not trimmed here.
  EXPECT_EQ(withDefaults(blankURL).uiKind, "bundled");
}

TEST(WriteModuleTest, DeclaredOrderAndEmptyFieldsLeftOut) {
  Module full;
  full.name = "draw";
  full.binaryPath = "/opt/draw";
  full.source = "/etc/registry.json";
  full.description = "A <b> & c";
  full.category = "media";
  full.modes = {"manual", "agent"};
  full.requiresApproval = true;
  full.approvalActions = {"write_files"};
  full.uiKind = "bundled";
  full.uiTokenPolicy = "not_required";
  full.startArgs = {"--ui"};
  full.openURL = "http://127.0.0.1/?n={nonce}";
  full.env = {{"Z", "1"}, {"A", "2"}, {"a", "3"}};
  base::JsonWriter w;
  writeModule(w, full);
  EXPECT_EQ(w.str(),
            R"({"name":"draw","binary_path":"/opt/draw","source":"/etc/registry.json",)"
            R"("description":"A \u003cb\u003e \u0026 c","category":"media","modes":["manual","agent"],)"
            R"("requires_approval":true,"approval_actions":["write_files"],"ui_kind":"bundled",)"
            R"("ui_token_policy":"not_required","start_args":["--ui"],"open_url":"http://127.0.0.1/?n={nonce}",)"
            R"("env":{"A":"2","Z":"1","a":"3"}})");

  // A module with nothing set still writes its three fixed keys, with empty strings, and a false
  // requires_approval is left out.
  base::JsonWriter empty;
  writeModule(empty, Module{});
  EXPECT_EQ(empty.str(), R"({"name":"","binary_path":"","source":""})");

  // The style belongs to the writer, not to writeModule: the same call yields the same fields over
  // several lines. "modes" follows "source" directly because the fields declared between them are
  // empty.
  base::JsonWriter indented(base::JsonWriter::Style::kIndented);
  Module small;
  small.name = "n";
  small.modes = {"agent"};
  writeModule(indented, small);
  EXPECT_EQ(
      indented.str(),
      "{\n  \"name\": \"n\",\n  \"binary_path\": \"\",\n  \"source\": \"\",\n  \"modes\": [\n    \"agent\"\n  ]\n}");
}

}  // namespace
}  // namespace plr::mcpregistry
