// Module commands as a person meets them, over temporary homes with real
// fixture modules: mcp and apps, the shortcut words, fs, keybox, subcli and
// the Telegram service. Every process a test starts is gone when it ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "base/json.h"
#include "events/store.h"
#include "harness.h"
#include "support/testing.h"

namespace plr::e2e {
namespace {

using Lines = std::vector<std::string>;
using plr::testing::eventually;

constexpr const char* kMCPUsage =
    "usage: plr mcp list | manifest | audit | status [module] | start <module> | stop <module> | open <module> | "
    "tools <module> | call <module> <tool> [json] | resume <approval_id>";

// The names mcp audit reports on, in the order it prints them. Installed modules that are not in
// this list count towards the audit's total but get no line of their own.
const Lines kExpected = {"subcli",
                         "workforce-pro",
                         "project",
                         "miniapp-builder",
                         "keybox",
                         "wiki",
                         "workflow",
                         "media-workflow-runner",
                         "pty",
                         "ssh",
                         "fs-walk",
                         "fs-actions",
                         "browseruse-headless",
                         "computeruse",
                         "vision",
                         "voice",
                         "telegram-bot"};

// Signal 0 also succeeds for a zombie, so the state letter in /proc decides. It is found after the
// last closing parenthesis because the program name before it may contain parentheses itself. Ids
// below 1 are refused first, as kill would take them for process groups. If the stat file cannot
// be read the answer is true, so callers that wait for an end ask repeatedly.
bool alive(int pid) {
  if (pid < 1 || ::kill(pid, 0) != 0) return false;
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

// A process id that named a process a moment ago and names none now.
int deadPID() {
  const pid_t pid = ::fork();
  // _exit leaves the child at once, without running the exit handlers or flushing the buffers it
  // copied from the test program.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The child has been reaped by now, so the id does not even name a zombie. The system may hand
  // it out again later, so use it soon.
  return pid;
}

class ModulesTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    std::filesystem::create_directories(home + "/bin");
    // Executables for registry entries live here, apart from home/bin, so that plr can find them
    // only through the registry file and not by their place in the home.
    std::filesystem::create_directories(root + "/mods");
  }

  // Kills what a test left running and fails it for every module process
  // that was still alive: a test must stop what it starts.
  void TearDown() override {
    // A module stopped as the test ended may still be on its way out.
    eventually([&] {
      // A module is recognised by its own path, argv[0], lying under root. A fake browser is a
      // script run by /bin/sh, so root shows up only in its later arguments and it is not waited
      // for here.
      for (const auto& [pid, argv] : processesWithArgument(root + "/")) {
        if (!argv.empty() && argv[0].starts_with(root + "/")) return false;
      }
      return true;
    });
    // Whatever is still there after the wait is killed, browsers included, but only modules count
    // as a failure of the test.
    for (const auto& [pid, argv] : processesWithArgument(root + "/")) {
      ::kill(pid, SIGKILL);
      // A fake browser may still be on its way out; modules must be gone.
      if (!argv.empty() && argv[0].starts_with(root + "/")) {
        ADD_FAILURE() << "left running: " << pid << " " << argv[0];
      }
    }
    // Waits for the killed processes to be gone before the base class takes down the test's
    // surroundings.
    for (const auto& [pid, argv] : processesWithArgument(root + "/")) {
      EXPECT_TRUE(eventually([pid = pid] { return !alive(pid); })) << pid;
    }
    PlrTest::TearDown();
  }

  // The fixture as the module name, found in home/bin.
  void install(const std::string& name) {
    // The link must not exist yet: create_symlink throws on a name that is taken, so install a
    // name once per test.
    std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-" + name);
  }

  // A registry file whose entries are given as JSON members; "@name" in an
  // entry stands for a fixture executable of that name.
  void registry(std::string members) {
    // Each pass replaces one quoted "@name" with a quoted path: "@wiki" becomes the path of
    // mods/solvane-mcp-wiki under root. The path starts with a slash, so it is not matched again
    // and the loop ends. Any string value that begins with @ is treated this way.
    for (size_t at; (at = members.find("\"@")) != std::string::npos;) {
      const size_t end = members.find('"', at + 2);
      const std::string name = members.substr(at + 2, end - at - 2);
      const std::string path = root + "/mods/solvane-mcp-" + name;
      // Two entries may name the same fixture, or a test may call this twice, so the link is made
      // only when it is missing.
      if (!exists(path)) std::filesystem::create_symlink(PLR_FIXTURE_MODULE, path);
      members.replace(at, end - at + 1, "\"" + path + "\"");
    }
    writeText(root + "/registry.json", "{\"installed\":{" + members + "}}");
    env["SOLVANE_OS_MODULE_REGISTRY"] = root + "/registry.json";
  }

  // A browser that records its arguments in root/browser.out.
  void fakeBrowser(const std::string& name = "xdg-open") {
    // The arguments are written to a temporary file that is then renamed. A test that waits for
    // browser.out to exist can therefore read it at once without meeting a half-written file. With
    // one argument per line, a single address comes out as the address and a newline.
    writeText(root + "/fakebin/" + name,
              "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + root + "/browser.tmp'\nmv '" + root + "/browser.tmp' '" + root +
                  "/browser.out'\n",
              0755);
    // fakebin comes first so that this script wins over a real opener; the system directories stay
    // because the script needs mv.
    env["PATH"] = root + "/fakebin:/usr/bin:/bin";
  }

  std::vector<events::Event> events(const std::string& run) {
    // The plr processes write the events, so the store is opened anew for each look. A store that
    // cannot be opened yields an empty list.
    auto store = events::Store::New(home);
    if (!store) return {};
    return store->List(run).events;
  }

  Lines eventTypes(const std::string& run) {
    Lines types;
    for (const auto& e : events(run)) types.push_back(e.type);
    return types;
  }

  // Waits for a background module's log to show it has started.
  std::string waitForLog(const std::string& path, const std::string& text) {
    // The outcome of the wait is ignored on purpose. On a timeout the caller gets the text that is
    // there, and its own comparison then fails with the log in the message.
    eventually([&] { return readText(path).find(text) != std::string::npos; });
    return readText(path);
  }

  // The pid of a "<name>\tpid=<n>\t..." line.
  static int pidOf(const std::string& line) {
    // atoi stops at the first character that is not a digit, so this also reads the Telegram
    // lines, where a space follows the id. Without pid= the result is 0, which alive reports as
    // not running.
    const size_t at = line.find("pid=");
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 4);
  }

  // Compares the whole of both streams: a failing command must leave stdout empty and write
  // exactly one line, with the prefix, to stderr.
  void expectFails(const Lines& args, const std::string& message) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = plr(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plr: " + message + "\n");
  }
};

// ---- grammar ----

TEST_F(ModulesTest, WrongFormsGiveTheirTextAndStartNothing) {
  // The modules are installed so that a wrong form is refused for its form. Without them some
  // commands could fail merely because the module is not found.
  for (const char* name : {"wiki", "keybox", "project", "trace", "fs-walk", "fs-actions", "subcli", "telegram-bot"}) {
    install(name);
  }
  // Any start of a fixture, stdio or background, would leave this file.
  env["PLR_FIXTURE_PIDFILE"] = root + "/started.pid";
  // An expected text that ends in a colon and a space is only the start of the message; the others
  // must match in full. Note that apps answers with the mcp usage lines for the commands the two
  // share, that command words are case-sensitive, and that fs repeats the area word as typed, so
  // mutate and scan appear in its messages.
  const std::pair<Lines, std::string> cases[] = {
      {{"mcp"}, kMCPUsage},
      {{"mcp", "LIST"}, "unknown mcp command \"LIST\""},
      {{"mcp", ""}, "unknown mcp command \"\""},
      {{"mcp", "status", "wiki", "keybox"}, "usage: plr mcp status [module]"},
      {{"mcp", "start"}, "usage: plr mcp start <module>"},
      {{"mcp", "start", "wiki", "now"}, "usage: plr mcp start <module>"},
      {{"mcp", "stop"}, "usage: plr mcp stop <module>"},
      {{"mcp", "stop", "wiki", "now"}, "usage: plr mcp stop <module>"},
      {{"mcp", "open"}, "usage: plr mcp open <module>"},
      {{"mcp", "open", "wiki", "x"}, "usage: plr mcp open <module>"},
      {{"mcp", "tools"}, "usage: plr mcp tools <module>"},
      {{"mcp", "tools", "wiki", "x"}, "usage: plr mcp tools <module>"},
      {{"mcp", "call"}, "usage: plr mcp call <module> <tool> [json]"},
      {{"mcp", "call", "wiki"}, "usage: plr mcp call <module> <tool> [json]"},
      {{"mcp", "resume"}, "usage: plr mcp resume <approval_id>"},
      {{"mcp", "resume", "a", "b"}, "usage: plr mcp resume <approval_id>"},
      {{"mcp", "resume", "apr_x_1"}, "invalid approval id"},
      {{"mcp", "call", "wiki", "echo", "{"}, "invalid JSON args: "},
      {{"apps"},
       "usage: plr apps list | manifest | status [app] | open <app> | tools <app> | call <app> <tool> [json]"},
      {{"apps", "start", "wiki"}, "unknown apps command \"start\""},
      {{"apps", "stop", "wiki"}, "unknown apps command \"stop\""},
      {{"apps", "audit"}, "unknown apps command \"audit\""},
      {{"apps", "resume", "x"}, "unknown apps command \"resume\""},
      {{"apps", "open"}, "usage: plr mcp open <module>"},
      {{"apps", "tools", "a", "b"}, "usage: plr mcp tools <module>"},
      {{"apps", "call", "wiki"}, "usage: plr mcp call <module> <tool> [json]"},
      {{"apps", "status", "a", "b"}, "usage: plr mcp status [module]"},
      {{"keybox"}, "usage: plr keybox tools | call <tool> [json]"},
      {{"keybox", "list"}, "unknown keybox command \"list\""},
      {{"keybox", "tools", "all"}, "usage: plr keybox tools"},
      {{"keybox", "call"}, "usage: plr keybox call <tool> [json]"},
      {{"keybox", "open"}, "unknown keybox command \"open\""},
      {{"trace"}, "usage: plr trace tools | call <tool> [json] | open | status"},
      {{"trace", "list"}, "unknown trace command \"list\""},
      {{"project", "tools", "verbose"}, "usage: plr project tools"},
      {{"project", "call"}, "usage: plr project call <tool> [json]"},
      {{"project", "open", "now"}, "usage: plr project open"},
      {{"project", "status", "all"}, "usage: plr project status"},
      {{"project", "Tools"}, "unknown project command \"Tools\""},
      {{"fs"}, "usage: plr fs walk <tools|call> ... | actions <tools|call> ..."},
      {{"fs", "action", "tools"}, "usage: plr fs walk <tools|call> ... | actions <tools|call> ..."},
      {{"fs", "walk"}, "usage: plr fs walk tools | call <tool> [json]"},
      {{"fs", "mutate"}, "usage: plr fs mutate tools | call <tool> [json]"},
      {{"fs", "walk", "open"}, "unknown fs walk command \"open\""},
      {{"fs", "scan", "status"}, "unknown fs scan command \"status\""},
      {{"fs", "walk", "call"}, "usage: plr fs walk call <tool> [json]"},
      {{"fs", "read", "tools", "x"}, "usage: plr fs read tools"},
      {{"subcli"},
       "usage: plr subcli profiles | spawn <profile> <task> | result <job_id> [wait_sec] | "
       "mcp <list|status|open|tools|call> ..."},
      {{"subcli", "Profiles"}, "unknown subcli command \"Profiles\""},
      {{"subcli", "spawn"}, "usage: plr subcli spawn <profile> <task>"},
      {{"subcli", "spawn", "ops_verify"}, "usage: plr subcli spawn <profile> <task>"},
      {{"subcli", "result"}, "usage: plr subcli result <job_id> [wait_sec]"},
      {{"subcli", "result", "job", "30", "x"}, "usage: plr subcli result <job_id> [wait_sec]"},
      {{"subcli", "result", "job", "soon"}, "invalid wait_sec \"soon\""},
      {{"subcli", "result", "job", "- 5"}, "invalid wait_sec \"- 5\""},
      {{"subcli", "mcp"}, "usage: plr subcli mcp <list|status|open|tools|call> ..."},
      {{"subcli", "mcp", "start"}, "usage: plr mcp start <module>"},
      {{"telegram"}, "usage: plr telegram start | status | stop"},
      {{"telegram", "restart"}, "unknown telegram command \"restart\""},
      {{"telegram", "START"}, "unknown telegram command \"START\""},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = plr(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // JSON errors carry the parser's own words after the fixed start.
    if (message.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with("plr: " + message)) << r.err;
    } else {
      EXPECT_EQ(r.err, "plr: " + message + "\n");
    }
  }
  // Four traces would betray a start or a recorded call: the fixture's pid file, the run and log
  // directories, and an entry in the list of runs.
  EXPECT_FALSE(exists(root + "/started.pid"));
  EXPECT_FALSE(exists(host + "/run"));
  EXPECT_FALSE(exists(host + "/logs"));
  EXPECT_EQ(plr({"runs"}).out, "");
}

TEST_F(ModulesTest, MissingModulesAreNamedAsRequested) {
  install("wiki");
  expectFails({"mcp", "tools", "nosuch"}, "MCP module \"nosuch\" not found");
  // The name is echoed exactly as given, with its leading space and its prefix, although lookups
  // elsewhere accept the prefixed form.
  expectFails({"mcp", "start", " solvane-mcp-nosuch"}, "MCP module \" solvane-mcp-nosuch\" not found");
  // Module names are case-sensitive: wiki is installed, Wiki is not found.
  expectFails({"mcp", "open", "Wiki"}, "MCP module \"Wiki\" not found");
  expectFails({"mcp", "call", "nosuch", "echo"}, "MCP module \"nosuch\" not found");
  // Shortcuts name the module, not the word.
  expectFails({"device", "tools"}, "MCP module \"computeruse\" not found");
  expectFails({"browser", "open"}, "MCP module \"browseruse-headless\" not found");
  expectFails({"fs", "write", "call", "mv"}, "MCP module \"fs-actions\" not found");
  expectFails({"keybox", "call", "get"}, "MCP module \"keybox\" not found");
  expectFails({"subcli", "profiles"}, "MCP module \"subcli\" not found");
  expectFails({"subcli", "spawn", "general", "task"}, "MCP module \"subcli\" not found");
  // A status filter that matches nothing prints nothing and succeeds.
  for (const Lines& args : {Lines{"mcp", "status", "nosuch"}, Lines{"miniapp", "status"}}) {
    // Status treats its argument as a filter over what is installed, unlike the commands above,
    // which need the module to exist.
    auto r = plr(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
}

// ---- listing ----

TEST_F(ModulesTest, EmptyInstallation) {
  auto list = plr({"mcp", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "");
  auto audit = plr({"mcp", "audit"});
  EXPECT_EQ(audit.status, 0);
  // With nothing installed, the audit is the zero total followed by one missing line for each
  // expected name, in the order of the list.
  std::string want = "installed_mcp\t0\n";
  for (const std::string& name : kExpected) want += "missing\t" + name + "\n";
  EXPECT_EQ(audit.out, want);
  EXPECT_EQ(plr({"mcp", "manifest"}).out,
            "{\n  \"modules\": [],\n  \"runtime\": \"local_mcp_apps\",\n  \"source_of_truth\": \"core_cli\"\n}\n");
  // The additional word is ignored by manifest, whereas tools, start or stop refuse surplus words
  // with their usage text.
  EXPECT_EQ(plr({"apps", "manifest", "extra"}).out,
            "{\n"
            "  \"contract\": [\n"
            "    \"manifest\",\n    \"tools\",\n    \"schema_or_data_contract\",\n    \"events\",\n"
            "    \"reports\",\n    \"approval_policy\",\n    \"optional_open_url\"\n"
            "  ],\n"
            "  \"doctrine\": \"Every app is a CLI-addressable MCP capability first; every UI is optional "
            "projection.\",\n"
            "  \"modules\": [],\n"
            "  \"runtime\": \"local_mcp_apps\",\n"
            "  \"source_of_truth\": \"core_cli\"\n"
            "}\n");
  EXPECT_EQ(plr({"apps", "list"}).out, "");
  EXPECT_EQ(plr({"mcp", "status"}).out, "");
}

TEST_F(ModulesTest, ListAuditAndManifests) {
  // The names are installed out of order on purpose: the listing below must come out sorted, with
  // the registry's board merged in at its place.
  for (const char* name : {"wiki", "keybox", "zeta-extra", "fs-walk"}) install(name);
  // The entry is registered under its prefixed name but shows up as board in the listings. The
  // description holds characters that the manifest has to escape.
  registry(R"("solvane-mcp-board": {"binary_path": "@board", "category": "ops", "modes": ["manual"],
              "ui_kind": "bundled", "open_url": "http://127.0.0.1:9/?t={nonce}", "description": "<b>&"})");
  const std::string bin = home + "/bin/solvane-mcp-";
  const std::string list = "board\t" + root + "/mods/solvane-mcp-board\n" + "fs-walk\t" + bin + "fs-walk\n" +
                           "keybox\t" + bin + "keybox\n" + "wiki\t" + bin + "wiki\n" + "zeta-extra\t" + bin +
                           "zeta-extra\n";
  EXPECT_EQ(plr({"mcp", "list"}).out, list);
  EXPECT_EQ(plr({"mcp", "list", "extra", "words"}).out, list);
  EXPECT_EQ(plr({"subcli", "mcp", "list"}).out, list);

  Lines audit = splitLines(plr({"mcp", "audit", "x"}).out);
  // One line for the total and one for each of the 17 expected names.
  ASSERT_EQ(audit.size(), 18u);
  // The total counts every installed module, so board and zeta-extra are in it although neither
  // has a line below.
  EXPECT_EQ(audit[0], "installed_mcp\t5");
  for (size_t i = 0; i < kExpected.size(); ++i) {
    const std::string& name = kExpected[i];
    const bool ok = name == "wiki" || name == "keybox" || name == "fs-walk";
    EXPECT_EQ(audit[i + 1], ok ? "ok\t" + name + "\t" + bin + name : "missing\t" + name);
  }

  // Only board takes its values from the registry. The others were found as bare executables and
  // get a category by name, no interface and both modes; zeta-extra, a name of no known kind,
  // falls under utility.
  EXPECT_EQ(plr({"apps", "list"}).out,
            "board\tops\tui=bundled\tmodes=manual\n"
            "fs-walk\tdevice\tui=none\tmodes=manual,agent\n"
            "keybox\tsecurity\tui=none\tmodes=manual,agent\n"
            "wiki\tknowledge\tui=none\tmodes=manual,agent\n"
            "zeta-extra\tutility\tui=none\tmodes=manual,agent\n");

  const std::string manifest = plr({"mcp", "manifest"}).out;
  auto doc = base::parseJson(manifest);
  ASSERT_TRUE(doc.has_value()) << manifest;
  EXPECT_EQ(doc->at("modules").as_array().size(), 5u);
  // The manifest keeps the {nonce} placeholder as registered, because a value exists only once the
  // module is started.
  EXPECT_EQ(doc->at("modules").at(0).at("open_url").as_string(), "http://127.0.0.1:9/?t={nonce}");
  EXPECT_NE(manifest.find(R"("description": "\u003cb\u003e\u0026",)"), std::string::npos) << manifest;
  EXPECT_TRUE(manifest.ends_with("  \"runtime\": \"local_mcp_apps\",\n  \"source_of_truth\": \"core_cli\"\n}\n"));
  const std::string apps = plr({"apps", "manifest"}).out;
  // The apps manifest is the mcp manifest with two more keys, contract and doctrine, in front.
  // Dropping the opening brace from the mcp text leaves a piece that must occur in the apps text
  // unchanged, down to the final newline.
  EXPECT_NE(apps.find(manifest.substr(1, manifest.size() - 1)), std::string::npos);
}

TEST_F(ModulesTest, ToolsListing) {
  install("wiki");
  const std::string tools =
      "- echo\tReturns its arguments as text.\n"
      "- env\tReturns its environment, one entry per item.\n"
      "- args\tReturns its command-line arguments.\n"
      "- mixed\tReturns text and image content.\n"
      "- fail\tReturns a result marked as an error.\n";
  // Four spellings reach the same listing. The heading shows the short name, also when the
  // prefixed one was asked for.
  for (const Lines& args : {Lines{"mcp", "tools", "wiki"}, Lines{"mcp", "tools", "solvane-mcp-wiki"},
                            Lines{"apps", "tools", "wiki"}, Lines{"wiki", "tools"}}) {
    SCOPED_TRACE(args[1]);
    auto r = plr(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wiki\tfixture\t1.2.3\n" + tools);
  }
  // A module that answers the handshake but not the listing: the first line
  // stands, the listing's error follows.
  env["PLR_FIXTURE_MODE"] = "huge";
  auto broken = plr({"mcp", "tools", "wiki"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "wiki\tfixture\t1.2.3\n");
  // The handshake had already succeeded, so the heading is on stdout while the reply that is too
  // long ends the command with an error.
  EXPECT_EQ(broken.err, "plr: mcp: response line exceeds 65535 bytes\n");
  // One that never starts talking prints nothing.
  env["PLR_FIXTURE_MODE"] = "exit";
  auto dead = plr({"mcp", "tools", "wiki"});
  EXPECT_EQ(dead.status, 1);
  EXPECT_EQ(dead.out, "");
  // The prefix is repeated because the outer text names the step that failed, initialize, and the
  // inner one the reason.
  EXPECT_EQ(dead.err, "plr: mcp: initialize: mcp: module output closed\n");
}

// ---- calls ----

TEST_F(ModulesTest, CallsThroughTheGate) {
  install("wiki");
  install("keybox");
  // The file starts with a UTF-8 byte order mark and spaces, both of which must be skipped before
  // the JSON is parsed. In bom.json nothing else is left, and that counts as no arguments, giving
  // {}.
  writeText(root + "/args.json", "\xEF\xBB\xBF  {\"from\": \"file\"}\n");
  writeText(root + "/bom.json", "\xEF\xBB\xBF \n ");
  // Words after the tool are joined and parsed as one JSON text, so the three pieces of the second
  // case become {"b":[1,2]}. An array or a bare number is passed on as it is. A result the module
  // marks as an error is still printed as output with status 0, and from mixed only the text parts
  // are printed.
  const std::pair<Lines, std::string> direct[] = {
      {{"mcp", "call", "wiki", "echo"}, "{}\n"},
      {{"mcp", "call", "wiki", "echo", "{\"b\":", "[1,", "2]}"}, "{\"b\":[1,2]}\n"},
      {{"mcp", "call", "wiki", "echo", "  [1, \"x\"]  "}, "[1,\"x\"]\n"},
      {{"mcp", "call", "wiki", "echo", "@" + root + "/args.json"}, "{\"from\":\"file\"}\n"},
      {{"mcp", "call", "wiki", "echo", "@", root + "/bom.json"}, "{}\n"},
      {{"apps", "call", "wiki", "mixed"}, "first\nsecond\n"},
      {{"wiki", "call", "fail"}, "tool failed\n"},
      {{"wiki", "call", "echo", "7"}, "7\n"},
  };
  for (const auto& [args, out] : direct) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = plr(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
  // The arguments are read before the call is recorded, so this failure adds no event to the count
  // checked next.
  expectFails({"mcp", "call", "wiki", "echo", "@" + root + "/none.json"},
              "read JSON args " + root + "/none.json: open " + root + "/none.json: No such file or directory");
  std::vector<events::Event> runtime = events("mcp-runtime");
  // Eight direct calls leave one event each. Completions are recorded only for held calls, as the
  // second half of this test shows.
  ASSERT_EQ(runtime.size(), 8u);
  EXPECT_EQ(runtime[0].type, "mcp.call.requested");
  EXPECT_EQ(runtime[0].moduleId, "wiki");
  // The payload is compared whole, which also shows that the arguments of a direct call are not
  // recorded.
  EXPECT_EQ(base::encodeCompact(runtime[0].payload),
            R"({"action":"mcp_call","decided_by":"policy","mode":"direct","tool":"echo"})");

  // keybox is held for a person; nothing runs until the grant.
  auto held = plr({"keybox", "call", "echo", "{\"k\":", "\"v\"}"});
  // Being held is not an error: plr exits with 0 and prints the approval id that approve and
  // resume take.
  ASSERT_EQ(held.status, 0) << held.err;
  std::smatch m;
  // The outer group is the approval id, the inner one the run that collects the events of this
  // call.
  ASSERT_TRUE(std::regex_match(held.out, m, std::regex("approval_required\t(apr_(run_mcp_keybox_\\d+)_\\d+)\n")))
      << held.out;
  const std::string id = m[1], run = m[2];
  expectFails({"mcp", "resume", id}, "approval has not been granted");
  // The refused resume has left no event behind.
  EXPECT_EQ(eventTypes(run), (Lines{"mcp.call.requested", "approval.required"}));
  boost::json::object requested = events(run)[0].payload;
  // A SHA-256 digest in hex has 64 characters. Its value depends on the fixture's build, so the
  // length is checked and the pins are then removed before the rest is compared as text.
  EXPECT_EQ(requested.at("pins").at("binary_sha256").as_string().size(), 64u);
  requested.erase("pins");
  EXPECT_EQ(base::encodeCompact(requested), R"({"action":"mcp_call","args":{"k":"v"},"decided_by":"policy","tool":"echo"})");

  // Each grant runs the call once.
  for (int i = 0; i < 2; ++i) {
    // The second round shows that the same approval can be granted again after it was used up. In
    // each round the first resume runs the call with its stored arguments and the next is refused.
    ASSERT_EQ(plr({"approve", id}).status, 0);
    auto resumed = plr({"mcp", "resume", id});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "{\"k\":\"v\"}\n");
    auto again = plr({"mcp", "resume", id});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.ends_with("; approve it again to run it again\n")) << again.err;
  }
  // Each grant adds three events, granted, resumed and completed. The refused attempts add none,
  // so the list holds two plus twice three.
  EXPECT_EQ(eventTypes(run), (Lines{"mcp.call.requested", "approval.required", "approval.granted", "mcp.call.resumed",
                                    "mcp.call.completed", "approval.granted", "mcp.call.resumed",
                                    "mcp.call.completed"}));
  // Held calls leave nothing in the direct run.
  EXPECT_EQ(events("mcp-runtime").size(), 8u);
}

// ---- shortcuts ----

TEST_F(ModulesTest, ShortcutWordsReachTheirModules) {
  // The word and the module often differ, such as device and computeruse. Whether a call is held
  // depends on the module, so the flag has to match how plr classes it.
  struct Case {
    std::string word, module;
    bool held;  // the module's calls wait for a person
  } cases[] = {
      {"project", "project", false},
      {"workflow", "workflow", true},
      {"miniapp", "miniapp-builder", false},
      {"pty", "pty", true},
      {"browser", "browseruse-headless", true},
      {"device", "computeruse", true},
      {"wiki", "wiki", false},
      {"library", "library", false},
      {"trace", "trace", false},
      {"harness", "harness", false},
      {"ssh", "ssh", true},
  };
  // All modules are installed before the first word is tried, so a word that led to the wrong
  // module would get an answer under that module's name and fail the comparison.
  for (const Case& c : cases) install(c.module);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto tools = plr({c.word, "tools"});
    EXPECT_EQ(tools.status, 0) << tools.err;
    EXPECT_TRUE(tools.out.starts_with(c.module + "\tfixture\t1.2.3\n- echo\t")) << tools.out;
    auto call = plr({c.word, "call", "echo", "{\"w\":", "1}"});
    EXPECT_EQ(call.status, 0) << call.err;
    if (c.held) {
      // The id contains the module's name, not the shortcut word that was typed.
      EXPECT_TRUE(call.out.starts_with("approval_required\tapr_run_mcp_" + c.module + "_")) << call.out;
    } else {
      EXPECT_EQ(call.out, "{\"w\":1}\n");
    }
    auto status = plr({c.word, "status"});
    EXPECT_EQ(status.status, 0);
    // The line ends in a tab because the address column is empty for a module without a registered
    // one.
    EXPECT_EQ(status.out, c.module + "\tstopped\tpid=0\t\n");
    // None of the fixtures has an interface.
    auto open = plr({c.word, "open"});
    EXPECT_EQ(open.status, 0);
    EXPECT_EQ(open.out, c.module + "\t(no HTML5 UI registered; use mcp tools/call for capability access)\n");
  }
  // Neither a call nor a refused open may leave a background record, so the directory for them was
  // never made.
  EXPECT_FALSE(exists(host + "/run"));
}

TEST_F(ModulesTest, FileSystemAreasAndKeybox) {
  install("fs-walk");
  install("fs-actions");
  install("keybox");
  // Six area words lead to two modules: walk, read and scan to fs-walk, whose calls run directly,
  // and actions, write and mutate to fs-actions, whose calls are held.
  const std::pair<std::string, std::string> areas[] = {
      {"walk", "fs-walk"},       {"read", "fs-walk"},     {"scan", "fs-walk"},
      {"actions", "fs-actions"}, {"write", "fs-actions"}, {"mutate", "fs-actions"},
  };
  for (const auto& [area, module] : areas) {
    SCOPED_TRACE(area);
    auto tools = plr({"fs", area, "tools"});
    EXPECT_EQ(tools.status, 0) << tools.err;
    EXPECT_TRUE(tools.out.starts_with(module + "\tfixture\t1.2.3\n")) << tools.out;
    auto call = plr({"fs", area, "call", "echo"});
    EXPECT_EQ(call.status, 0) << call.err;
    if (module == "fs-walk") {
      EXPECT_EQ(call.out, "{}\n");
    } else {
      EXPECT_TRUE(call.out.starts_with("approval_required\tapr_run_mcp_fs-actions_")) << call.out;
    }
  }
  auto tools = plr({"keybox", "tools"});
  EXPECT_TRUE(tools.out.starts_with("keybox\tfixture\t1.2.3\n- echo\t")) << tools.out;
  auto call = plr({"keybox", "call", "echo"});
  EXPECT_TRUE(call.out.starts_with("approval_required\tapr_run_mcp_keybox_")) << call.out;
  // The approval names the module and the action the tool name suggests.
  env["SOLVANE_OS_V3_MCP_APPROVED"] = " 1 ";
  // With the variable set, the same keybox call that was held a moment ago runs at once; the
  // spaces around the 1 do not matter.
  auto open = plr({"keybox", "call", "echo", "[]"});
  EXPECT_EQ(open.out, "[]\n");
}

// ---- background modules ----

TEST_F(ModulesTest, StartStatusStopAndStale) {
  // The registered address has spaces around it, which must be trimmed, and holds the placeholder
  // twice, so that both places can be checked for the same value.
  registry(R"("wiki": {"binary_path": "@wiki", "open_url": " http://127.0.0.1:9/{nonce}/ui?n={nonce} ",
              "start_args": ["--port", "9"], "env": {"PLR_FIXTURE_MODE": "background", "SOLVANE_MCP_LOCAL_UI": "2"}})");
  const std::string placeholder = "http://127.0.0.1:9/{nonce}/ui?n={nonce}";
  // Before a start there is neither a process nor a nonce, so status shows pid 0 and the address
  // with its placeholders.
  EXPECT_EQ(plr({"mcp", "status"}).out, "wiki\tstopped\tpid=0\t" + placeholder + "\n");

  auto started = plr({"mcp", "start", "wiki"});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch m;
  // The back reference \2 demands that both placeholders were filled with the same 32 hex digits.
  ASSERT_TRUE(
      std::regex_match(started.out, m, std::regex("wiki\tpid=(\\d+)\thttp://127.0.0.1:9/([0-9a-f]{32})/ui\\?n=\\2\n")))
      << started.out;
  const int pid = std::stoi(m[1]);
  const std::string url = "http://127.0.0.1:9/" + m[2].str() + "/ui?n=" + m[2].str();
  EXPECT_TRUE(alive(pid));
  // The fixture lists its variables in sorted order and this name comes last, so once it is in the
  // log the lines checked below are there as well.
  const std::string log = waitForLog(host + "/run/mcp-wiki.log", "env SOLVANE_OS_WINDOWS_SHELL");
  EXPECT_NE(log.find("fixture background pid=" + std::to_string(pid) + "\narg --port\narg 9\n"), std::string::npos)
      << log;
  // SOLVANE_MCP_LOCAL_UI carries the value from the registry entry. The nonce and the open address
  // must agree with what start printed, so that the module and the browser use the same ones.
  for (const std::string& line :
       Lines{"env SOLVANE_MCP_LOCAL_UI=2", "env SOLVANE_MCP_LOCAL_NONCE=" + m[2].str(),
             "env SOLVANE_MCP_OPEN_URL=" + url, "env SOLVANE_OS_CLI_SHELL=powershell", "env SOLVANE_OS_HOME=" + host}) {
    // The newlines on both sides force a whole line to match, so a longer value that merely begins
    // the same way does not pass.
    EXPECT_NE(log.find("\n" + line + "\n"), std::string::npos) << line << "\n" << log;
  }

  // Already running: the recorded process, found through the prefixed name.
  const std::string line = "wiki\tpid=" + std::to_string(pid) + "\t" + url + "\n";
  // A second start does not launch anything: it prints the line of the recorded process, with the
  // same pid and the same nonce.
  EXPECT_EQ(plr({"mcp", "start", "solvane-mcp-wiki"}).out, line);
  EXPECT_EQ(plr({"mcp", "status", "solvane-mcp-wiki"}).out,
            "wiki\trunning\tpid=" + std::to_string(pid) + "\t" + url + "\n");
  EXPECT_EQ(plr({"apps", "status"}).out, "wiki\trunning\tpid=" + std::to_string(pid) + "\t" + url + "\n");

  // The name is trimmed and its prefix removed before the record is looked up.
  auto stopped = plr({"mcp", "stop", " solvane-mcp-wiki "});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "wiki\tstopped\tpid=" + std::to_string(pid) + "\n");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // The nonce belonged to the stopped process, so the address is back to its registered form.
  EXPECT_EQ(plr({"mcp", "status", "wiki"}).out, "wiki\tstopped\tpid=0\t" + placeholder + "\n");
  // Stopping what is not running succeeds and reports pid 0, which makes stop usable without
  // asking for the status first.
  EXPECT_EQ(plr({"mcp", "stop", "wiki"}).out, "wiki\tstopped\tpid=0\n");
  // Stopping needs no registry entry.
  EXPECT_EQ(plr({"mcp", "stop", "gone"}).out, "gone\tstopped\tpid=0\n");

  std::vector<events::Event> ev = events("mcp-runtime");
  // One start, one repeated start and three stops. The status commands in between record nothing,
  // and the stops that found no process are recorded too.
  ASSERT_EQ(ev.size(), 5u);
  const std::string p = std::to_string(pid);
  const std::tuple<std::string, std::string, std::string, std::string> want[] = {
      {"mcp.started", "wiki", "MCP local app runtime is available.",
       R"({"binary":")" + root + R"(/mods/solvane-mcp-wiki","open_url":")" + url + R"(","pid":)" + p + "}"},
      {"mcp.already_running", "wiki", "MCP local app runtime is available.",
       R"({"binary":")" + root + R"(/mods/solvane-mcp-wiki","open_url":")" + url + R"(","pid":)" + p + "}"},
      {"mcp.stopped", "wiki", "MCP local app runtime stopped.", R"({"pid":)" + p + "}"},
      {"mcp.stopped", "wiki", "MCP local app runtime stopped.", R"({"pid":0})"},
      {"mcp.stopped", "gone", "MCP local app runtime stopped.", R"({"pid":0})"},
  };
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].type, std::get<0>(want[i]));
    EXPECT_EQ(ev[i].moduleId, std::get<1>(want[i]));
    EXPECT_EQ(ev[i].message, std::get<2>(want[i]));
    EXPECT_EQ(base::encodeCompact(ev[i].payload), std::get<3>(want[i]));
    EXPECT_EQ(ev[i].agentId, "");
  }

  // A module that died on its own is noticed by the next status, which
  // drops its record; the next start makes a new process and nonce.
  auto again = plr({"mcp", "start", "wiki"});
  const int second = pidOf(again.out);
  ASSERT_TRUE(alive(second)) << again.out;
  ::kill(second, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !alive(second); }));
  // The status that finds the record stale still shows what it recorded.
  const std::string recorded = again.out.substr(again.out.find('\t', 5) + 1);
  // The start line is name, pid and address, separated by tabs. The first tab is at index 4, after
  // wiki, so the search from 5 finds the second one, and recorded is the address with its newline.
  EXPECT_EQ(plr({"mcp", "status", "wiki"}).out, "wiki\tstopped\tpid=" + std::to_string(second) + "\t" + recorded);
  // The status just run has removed the stale record, which is why the same command prints
  // something different next.
  EXPECT_FALSE(exists(host + "/run/mcp-wiki.json"));
  EXPECT_EQ(plr({"mcp", "status", "wiki"}).out, "wiki\tstopped\tpid=0\t" + placeholder + "\n");
  auto third = plr({"mcp", "start", "wiki"});
  EXPECT_NE(third.out, again.out);
  EXPECT_TRUE(alive(pidOf(third.out)));
  EXPECT_EQ(plr({"mcp", "stop", "wiki"}).status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(pidOf(third.out)); }));
}

TEST_F(ModulesTest, StartsFromSeveralProcessesAtOnceMakeOneModule) {
  registry(R"("wiki": {"binary_path": "@wiki", "open_url": "http://127.0.0.1:9/", "env": {"PLR_FIXTURE_MODE": "background"}})");
  // Each start reads the module's process record and then writes it. Unless
  // the processes take turns, two of them can both find no record, both
  // start a module, and the record of one overwrites the other's: a module
  // nobody can stop.
  constexpr int kStarts = 6;
  // One slot per thread, sized beforehand. Each thread writes only its own element and the vector
  // never grows, so no lock is needed.
  std::vector<std::string> outs(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    // The index is captured by value because the loop changes it while the threads are running.
    starts.emplace_back([&, i] { outs[i] = plr({"mcp", "start", "wiki"}).out; });
  }
  // The outputs may be read only after every thread has been joined.
  for (std::thread& t : starts) t.join();
  const int pid = pidOf(outs[0]);
  ASSERT_TRUE(alive(pid)) << outs[0];
  // All six must print the same pid, whichever of them did the starting.
  for (const std::string& out : outs) EXPECT_EQ(out, "wiki\tpid=" + std::to_string(pid) + "\thttp://127.0.0.1:9/\n");
  std::vector<std::string> types;
  for (const events::Event& e : events("mcp-runtime")) types.push_back(e.type);
  // One event for the start and five for the processes that found it running. The order is checked
  // as well, so the start must be recorded before another process reports the module as running.
  std::vector<std::string> want(kStarts, "mcp.already_running");
  want[0] = "mcp.started";
  EXPECT_EQ(types, want);
  EXPECT_EQ(plr({"mcp", "stop", "wiki"}).out, "wiki\tstopped\tpid=" + std::to_string(pid) + "\n");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(ModulesTest, BareBinaryPathsAreLookedUpForEveryStart) {
  // Registered by name only: found on PATH by tool calls, starts and the
  // Telegram service alike.
  std::filesystem::create_directories(root + "/onpath");
  std::filesystem::create_symlink(PLR_FIXTURE_MODULE, root + "/onpath/solvane-mcp-bare");
  env["PATH"] = root + "/onpath:/usr/bin:/bin";
  // bare and telegram-bot name the same file, which lies on PATH, and nowhere names one that does
  // not exist. None of the values has a slash, so each has to be searched for.
  writeText(root + "/registry.json", R"({"installed":{
      "bare": {"binary_path": "solvane-mcp-bare", "ui_kind": "bundled", "open_url": "http://127.0.0.1:9/"},
      "telegram-bot": {"binary_path": "solvane-mcp-bare"},
      "nowhere": {"binary_path": "solvane-mcp-nowhere", "ui_kind": "bundled", "open_url": "http://127.0.0.1:9/"}}})");
  env["SOLVANE_OS_MODULE_REGISTRY"] = root + "/registry.json";
  auto call = plr({"mcp", "call", "bare", "echo", "{\"a\":1}"});
  EXPECT_EQ(call.out, "{\"a\":1}\n") << call.err;

  // This goes into plr's own environment and is inherited, so it applies to the module start and
  // to the Telegram service alike.
  env["PLR_FIXTURE_MODE"] = "background";
  auto started = plr({"mcp", "start", "bare"});
  ASSERT_EQ(started.status, 0) << started.err;
  const int pid = pidOf(started.out);
  EXPECT_EQ(started.out, "bare\tpid=" + std::to_string(pid) + "\thttp://127.0.0.1:9/\n");
  EXPECT_TRUE(alive(pid));
  auto telegram = plr({"telegram", "start"});
  ASSERT_EQ(telegram.status, 0) << telegram.err;
  const int service = pidOf(telegram.out);
  EXPECT_TRUE(alive(service));
  EXPECT_EQ(plr({"mcp", "stop", "bare"}).status, 0);
  EXPECT_EQ(plr({"telegram", "stop"}).status, 0);
  // Both processes are checked because they run the same executable: each stop must have ended its
  // own.
  EXPECT_TRUE(eventually([&] { return !alive(pid) && !alive(service); }));

  expectFails({"mcp", "start", "nowhere"},
              "start MCP nowhere: solvane-mcp-nowhere: executable file not found in $PATH");
  // A start that fails must not leave a record, or later commands would find a process that never
  // existed.
  EXPECT_FALSE(exists(host + "/run/mcp-nowhere.json"));
  // A call reports the same missing file in different words from a start, so both texts are fixed
  // here.
  expectFails({"mcp", "call", "nowhere", "echo"}, "mcp: spawn solvane-mcp-nowhere: executable file not found in $PATH");
}

TEST_F(ModulesTest, InterfaceGate) {
  // The four entries cover the combinations of interface kind and address. plain has neither, byo
  // is to be supplied by the user and its blank address counts as missing, headless is bundled
  // without an address, and linked has an address although its kind is none.
  registry(R"("plain": {"binary_path": "@plain"},
              "byo": {"binary_path": "@byo", "ui_kind": "user_supplied", "open_url": "  "},
              "headless": {"binary_path": "@headless", "ui_kind": "bundled",
                           "env": {"PLR_FIXTURE_MODE": "background"}},
              "linked": {"binary_path": "@linked", "ui_kind": "none", "open_url": "http://127.0.0.1:9/",
                         "env": {"PLR_FIXTURE_MODE": "background"}})");
  for (const char* verb : {"start", "open"}) {
    SCOPED_TRACE(verb);
    auto plain = plr({"mcp", verb, "plain"});
    // Having no interface is an answer and not an error: status 0, a hint on stdout and, as
    // checked after the loop, no process and no event.
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "plain\t(no HTML5 UI registered; use mcp tools/call for capability access)\n");
    auto byo = plr({"mcp", verb, "byo"});
    EXPECT_EQ(byo.status, 0);
    EXPECT_EQ(byo.out, "byo\t(user-supplied UI not configured; register open_url with user-owned tokens)\n");
  }
  EXPECT_FALSE(exists(host + "/run"));
  EXPECT_EQ(eventTypes("mcp-runtime"), Lines{});

  // A bundled interface without an address is started, but there is nothing
  // to open and nothing is recorded as opened.
  auto opened = plr({"mcp", "open", "headless"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  const int pid = pidOf(opened.out);
  EXPECT_EQ(opened.out, "headless\tpid=" + std::to_string(pid) + "\t(no HTML5 open_url registered yet)\n");
  EXPECT_TRUE(alive(pid));
  // For the module that is already running, start leaves the address column empty where open
  // printed a notice.
  EXPECT_EQ(plr({"mcp", "start", "headless"}).out, "headless\tpid=" + std::to_string(pid) + "\t\n");
  // An address makes even a "none" module startable.
  auto linked = plr({"mcp", "start", "linked"});
  EXPECT_EQ(linked.out, "linked\tpid=" + std::to_string(pidOf(linked.out)) + "\thttp://127.0.0.1:9/\n");
  // The open that launched headless left no event of its own. The first event comes from the start
  // that found it running, the second from linked.
  EXPECT_EQ(eventTypes("mcp-runtime"), (Lines{"mcp.already_running", "mcp.started"}));
  for (const char* name : {"headless", "linked"}) EXPECT_EQ(plr({"mcp", "stop", name}).status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(pid) && !alive(pidOf(linked.out)); }));
}

TEST_F(ModulesTest, OpenHandsTheAddressToTheBrowser) {
  registry(R"("board": {"binary_path": "@board", "open_url": "http://127.0.0.1:9/b?x=1&n={nonce}",
              "env": {"PLR_FIXTURE_MODE": "background"}},
              "solvane-mcp-browseruse-headless": {"binary_path": "@browseruse-headless",
              "open_url": "http://127.0.0.1:9/h", "env": {"PLR_FIXTURE_MODE": "background"}})");
  fakeBrowser();
  auto opened = plr({"apps", "open", "board"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  std::smatch m;
  // open prints the bare address without name or pid, so its output can be compared directly with
  // what the browser received.
  ASSERT_TRUE(std::regex_match(opened.out, m, std::regex("http://127.0.0.1:9/b\\?x=1&n=[0-9a-f]{32}\n"))) << opened.out;
  // The browser runs on its own and may finish after plr has returned, so its file is waited for.
  ASSERT_TRUE(eventually([&] { return exists(root + "/browser.out"); }));
  EXPECT_EQ(readText(root + "/browser.out"), opened.out);
  const std::string url = opened.out.substr(0, opened.out.size() - 1);

  // Opening a running module opens its recorded address again.
  std::filesystem::remove(root + "/browser.out");
  auto again = plr({"mcp", "open", "board"});
  EXPECT_EQ(again.out, opened.out);
  ASSERT_TRUE(eventually([&] { return exists(root + "/browser.out"); }));
  EXPECT_EQ(readText(root + "/browser.out"), opened.out);

  // $BROWSER comes first; the first usable entry of its list is taken.
  std::filesystem::remove(root + "/browser.out");
  // The old opener is removed once the new one exists, so the address can now reach a browser only
  // through $BROWSER. In the list, nosuch-browser is skipped because it is not on PATH.
  fakeBrowser("my-browser");
  std::filesystem::remove(root + "/fakebin/xdg-open");
  env["BROWSER"] = "nosuch-browser:my-browser";
  auto shortcut = plr({"browser", "open"});
  EXPECT_EQ(shortcut.status, 0) << shortcut.err;
  EXPECT_EQ(shortcut.out, "http://127.0.0.1:9/h\n");
  ASSERT_TRUE(eventually([&] { return exists(root + "/browser.out"); }));
  EXPECT_EQ(readText(root + "/browser.out"), "http://127.0.0.1:9/h\n");

  // A browser that cannot start: the address is still shown, the module
  // stays running and the opening stays recorded.
  for (const auto& [browser, err] :
       {std::pair<std::string, std::string>{root + "/nosuch", "start " + root + "/nosuch: No such file or directory"},
        {"nosuch-browser", "start nosuch-browser: executable file not found in $PATH"}}) {
    env["BROWSER"] = browser;
    auto failed = plr({"mcp", "open", "board"});
    EXPECT_EQ(failed.status, 1);
    // The address goes to stdout although the status is 1, so a person can still open it by hand.
    EXPECT_EQ(failed.out, opened.out);
    EXPECT_EQ(failed.err, "plr: " + err + "\n");
  }
  env.erase("BROWSER");
  // fakebin now holds only my-browser. With $BROWSER unset plr falls back to xdg-open, and this
  // PATH has none.
  env["PATH"] = root + "/fakebin";
  auto noOpener = plr({"mcp", "open", "board"});
  EXPECT_EQ(noOpener.out, opened.out);
  EXPECT_EQ(noOpener.err, "plr: start xdg-open: executable file not found in $PATH\n");

  std::vector<events::Event> ev = events("mcp-runtime");
  Lines types;
  for (const auto& e : ev) types.push_back(e.type);
  // Six openings: board twice, the headless browser module once, the two failing $BROWSER values,
  // and the one without an opener. The launches that open caused are not recorded as separate
  // starts.
  EXPECT_EQ(types, (Lines{"mcp.opened", "mcp.opened", "mcp.opened", "mcp.opened", "mcp.opened", "mcp.opened"}));
  EXPECT_EQ(ev[0].message, "MCP HTML5 projection opened.");
  const int pid = pidOf(plr({"mcp", "status", "board"}).out);
  EXPECT_EQ(base::encodeCompact(ev[0].payload), R"({"open_url":")" +
                                                    std::string(std::regex_replace(url, std::regex("&"), "\\u0026")) +
                                                    R"(","pid":)" + std::to_string(pid) + "}");
  // Three openings in a row failed, and the module they were for must still be running.
  EXPECT_TRUE(alive(pid));
  for (const char* name : {"board", "browseruse-headless"}) EXPECT_EQ(plr({"mcp", "stop", name}).status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// ---- what children inherit ----

// The variables that open the gate reach no child of plr: not a module
// started for a call, not a background module, not the address opener, not
// the shell; everything else plr holds does. A registry entry that names one
// in its own env passes it to that module's background starts.
TEST_F(ModulesTest, ChildrenGetNoKeysToTheGate) {
  // nested sets the approval variable in its own entry and wiki does not. Both run with the same
  // variables in plr's environment, so a difference between them can come only from the entry.
  registry(R"("wiki": {"binary_path": "@wiki", "open_url": "http://127.0.0.1:9/",
              "env": {"PLR_FIXTURE_MODE": "background"}},
              "nested": {"binary_path": "@nested", "open_url": "http://127.0.0.1:9/n",
              "env": {"PLR_FIXTURE_MODE": "background", "SOLVANE_OS_V3_MCP_APPROVED": "1"}})");
  env["SOLVANE_OS_V3_BRIDGE_TOKEN"] = "bridge-token";
  env["SOLVANE_OS_V3_NEWAPI_KEY"] = "gateway-key";
  env["SOLVANE_OS_V3_MCP_APPROVED"] = " 1 ";
  // SOLVANE_OS_V3_HOME is the one variable of the family that is passed on.
  const std::string passed = "SOLVANE_OS_V3_HOME=" + home + "\n";
  const std::string script = "#!/bin/sh\nenv | grep '^SOLVANE_OS_V3_' | LC_ALL=C sort";

  auto called = plr({"mcp", "call", "wiki", "env", R"({"prefix": "SOLVANE_OS_V3_"})"});
  EXPECT_EQ(called.status, 0) << called.err;
  // An exact match shows both halves of the rule: the home variable arrived, and none of the three
  // set above did.
  EXPECT_EQ(called.out, passed);

  writeText(root + "/shell.sh", script + "\n", 0755);
  env["SHELL"] = root + "/shell.sh";
  auto shell = plr({"shell"});
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_EQ(shell.out, passed);

  // The opener starts the module in the background, then the browser.
  writeText(root + "/fakebin/xdg-open",
            script + " > '" + root + "/browser.tmp'\nmv '" + root + "/browser.tmp' '" + root + "/browser.out'\n",
            0755);
  env["PATH"] = root + "/fakebin:/usr/bin:/bin";
  // One command covers two kinds of child, the background module, whose log is read below, and the
  // opener, whose output is read next.
  auto opened = plr({"mcp", "open", "wiki"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  ASSERT_TRUE(eventually([&] { return exists(root + "/browser.out"); }));
  EXPECT_EQ(readText(root + "/browser.out"), passed);
  auto started = plr({"mcp", "start", "nested"});
  EXPECT_EQ(started.status, 0) << started.err;

  const std::string wiki = waitForLog(host + "/run/mcp-wiki.log", "env SOLVANE_OS_WINDOWS_SHELL");
  const std::string nested = waitForLog(host + "/run/mcp-nested.log", "env SOLVANE_OS_WINDOWS_SHELL");
  // passed ends in a newline, so this matches the complete line and not just the beginning of a
  // longer path.
  EXPECT_NE(wiki.find("\nenv " + passed), std::string::npos) << wiki;
  EXPECT_NE(nested.find("\nenv " + passed), std::string::npos) << nested;
  for (const char* name : {"SOLVANE_OS_V3_BRIDGE_TOKEN", "SOLVANE_OS_V3_NEWAPI_KEY", "SOLVANE_OS_V3_MCP_APPROVED"}) {
    // The bare name is searched for, so the variable may not appear with an empty or altered value
    // either.
    EXPECT_EQ(wiki.find(name), std::string::npos) << name << "\n" << wiki;
  }
  EXPECT_EQ(nested.find("SOLVANE_OS_V3_BRIDGE_TOKEN"), std::string::npos) << nested;
  EXPECT_EQ(nested.find("SOLVANE_OS_V3_NEWAPI_KEY"), std::string::npos) << nested;
  // The value is the entry's 1 and not the padded one from plr's environment, which shows where it
  // came from. The other two stay withheld from this module as well.
  EXPECT_NE(nested.find("\nenv SOLVANE_OS_V3_MCP_APPROVED=1\n"), std::string::npos) << nested;
  for (const char* name : {"wiki", "nested"}) EXPECT_EQ(plr({"mcp", "stop", name}).status, 0);
}

// ---- SubCLI ----

TEST_F(ModulesTest, SubCLIArgumentsAsTheModuleReceivesThem) {
  install("subcli");
  env["PLR_FIXTURE_LOG"] = root + "/subcli.log";
  // A known profile sets modules, steps and time limit; an unknown one, including Ops_Verify with
  // capitals and the empty name, gets project, 8 steps and 180 s. --backend counts as an option
  // only when a task follows it, and a blank value is dropped. Task words are joined by single
  // spaces with their own spaces kept, so " a " and "b" give " a  b". The wait is the leading
  // number: 30 for " 30s" and 0 for 0x10.
  const std::pair<Lines, std::string> cases[] = {
      {{"profiles", "ignored"}, R"({"name":"SubCLIProfiles","arguments":{}})"},
      {{"spawn", "ops_verify", "check", "the", "disks"},
       R"({"name":"SubCLISpawn","arguments":{"allowed_modules":["project","harness","pty","trace"],)"
       R"("max_steps":10,"task":"check the disks","timeout_sec":300}})"},
      {{"spawn", "research_brief", "--backend=local", "summarise"},
       R"({"name":"SubCLISpawn","arguments":{"allowed_modules":["knowledge","wikipedia","websearch","rss",)"
       R"("library","docparse"],"backend":"local","max_steps":8,"task":"summarise","timeout_sec":180}})"},
      {{"spawn", "code_review_readonly", "--backend=  ", " a ", "b"},
       R"({"name":"SubCLISpawn","arguments":{"allowed_modules":["project","gh","fs-walk","docparse","harness"],)"
       R"("max_steps":12,"task":" a  b","timeout_sec":300}})"},
      {{"spawn", "Ops_Verify", "--backend=x"},
       R"({"name":"SubCLISpawn","arguments":{"allowed_modules":["project"],"max_steps":8,)"
       R"("task":"--backend=x","timeout_sec":180}})"},
      {{"spawn", "project_triage", "t"},
       R"({"name":"SubCLISpawn","arguments":{"allowed_modules":["project","dashboards","trace","journal",)"
       R"("briefing"],"max_steps":10,"task":"t","timeout_sec":240}})"},
      {{"spawn", "document_extract", "t"},
       R"({"name":"SubCLISpawn","arguments":{"allowed_modules":["library","docparse","vision","ui2json"],)"
       R"("max_steps":8,"task":"t","timeout_sec":180}})"},
      {{"spawn", "", "t"},
       R"({"name":"SubCLISpawn","arguments":{"allowed_modules":["project"],"max_steps":8,"task":"t",)"
       R"("timeout_sec":180}})"},
      {{"result", "job-1"}, R"({"name":"SubCLIResult","arguments":{"job_id":"job-1","wait_sec":0}})"},
      {{"result", "job-1", "30"}, R"({"name":"SubCLIResult","arguments":{"job_id":"job-1","wait_sec":30}})"},
      {{"result", "job-1", " 30s"}, R"({"name":"SubCLIResult","arguments":{"job_id":"job-1","wait_sec":30}})"},
      {{"result", "job-1", "-5"}, R"({"name":"SubCLIResult","arguments":{"job_id":"job-1","wait_sec":-5}})"},
      {{"result", "job-1", "+999"}, R"({"name":"SubCLIResult","arguments":{"job_id":"job-1","wait_sec":999}})"},
      {{"result", "job-1", "0x10"}, R"({"name":"SubCLIResult","arguments":{"job_id":"job-1","wait_sec":0}})"},
  };
  for (const auto& [words, params] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // Without this the log would still hold the previous case's messages, and the count of three
    // below would be wrong.
    std::filesystem::remove(root + "/subcli.log");
    Lines args = {"subcli"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = plr(args);
    // The fixture knows none of the three tools, so each call ends in its
    // error; what matters is what it was sent.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const base::json::value want = *base::parseJson(params);
    EXPECT_EQ(r.err, "plr: unknown tool " + std::string(want.at("name").as_string()) + "\n");
    Lines received = splitLines(readText(root + "/subcli.log"));
    // The fixture logs what it receives: the two messages of the handshake, then the call, which
    // is therefore at index 2.
    ASSERT_EQ(received.size(), 3u);
    auto call = base::parseJson(received[2]);
    ASSERT_TRUE(call.has_value()) << received[2];
    EXPECT_EQ(call->at("method").as_string(), "tools/call");
    base::json::object sent = call->at("params").as_object();
    // Every call carries its progress token, the request's id.
    EXPECT_EQ(base::encodeCompact(sent["_meta"]), R"({"progressToken":2})");
    // sent is a copy, so the token can be taken out after its own check, leaving just the name and
    // arguments for the comparison.
    sent.erase("_meta");
    EXPECT_EQ(base::encodeCompact(sent), base::encodeCompact(want));
  }
  // Words the shell split are sent as the original text.
  std::filesystem::remove(root + "/subcli.log");
  (void)plr({"subcli", "spawn", "general", "a", "\tb"});
  // The joining space and the tab inside the second word both survive, and the tab appears as \t
  // in the JSON.
  EXPECT_NE(readText(root + "/subcli.log").find(R"("task":"a \tb")"), std::string::npos);
}

// ---- Telegram ----

class TelegramTest : public ModulesTest {
 protected:
  std::string pidFile() const { return host + "/run/telegram-autopoll.pid"; }
  std::string logFile() const { return host + "/logs/telegram-autopoll.log"; }
};

TEST_F(TelegramTest, PIDFileForms) {
  const int dead = deadPID();
  const std::string d = std::to_string(dead);
  // The file is read as a leading whole number with blanks around it allowed. Zero, a negative
  // number, one too large to represent, text before the number and an empty file all count as no
  // id. What follows the digits is ignored, so a second line or a trailing abc does no harm.
  const std::pair<std::string, std::string> cases[] = {
      {"0\n", "telegram autopoll stopped"},
      {"-7\n", "telegram autopoll stopped"},
      {"abc\n", "telegram autopoll stopped"},
      {"", "telegram autopoll stopped"},
      {" \n\t", "telegram autopoll stopped"},
      {"99999999999999999999999\n", "telegram autopoll stopped"},
      {"pid " + d + "\n", "telegram autopoll stopped"},
      {d + "\n", "telegram autopoll stale pid=" + d},
      {"  " + d + "  \n", "telegram autopoll stale pid=" + d},
      {d + "\nsecond line\n", "telegram autopoll stale pid=" + d},
      {"+" + d + "abc", "telegram autopoll stale pid=" + d},
  };
  EXPECT_EQ(plr({"telegram", "status"}).out, "telegram autopoll stopped\n");
  for (const auto& [content, line] : cases) {
    SCOPED_TRACE(content);
    writeText(pidFile(), content);
    auto r = plr({"telegram", "status", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line + "\n");
    // Status never touches the file.
    EXPECT_EQ(readText(pidFile()), content);
  }
  // Stop acts on any id the file holds and removes the file.
  writeText(pidFile(), d + "\n");
  // The process is long gone, yet stop still names the id it found and clears the file. The next
  // stop then finds nothing to name.
  EXPECT_EQ(plr({"telegram", "stop"}).out, "telegram autopoll stopped pid=" + d + "\n");
  EXPECT_FALSE(exists(pidFile()));
  EXPECT_EQ(plr({"telegram", "stop"}).out, "telegram autopoll stopped\n");
  // A file without a usable id is answered like a missing file, with no pid in the line.
  writeText(pidFile(), "0\n");
  EXPECT_EQ(plr({"telegram", "stop"}).out, "telegram autopoll stopped\n");
}

TEST_F(TelegramTest, MissingModuleCreatesNothing) {
  expectFails({"telegram", "start"}, "telegram-bot MCP not installed");
  // Not even the host directory may appear: the module is looked up before anything is written.
  EXPECT_FALSE(exists(host));
}

TEST_F(TelegramTest, StartStatusStop) {
  install("telegram-bot");
  env["PLR_FIXTURE_MODE"] = "background";
  env["SOLVANE_MCP_TELEGRAM_AUTOPOLL_SEC"] = "30";
  // Withheld from every child: the listing below has none of them.
  env["SOLVANE_OS_V3_BRIDGE_TOKEN"] = "bridge-token";
  env["SOLVANE_OS_V3_NEWAPI_KEY"] = "gateway-key";
  env["SOLVANE_OS_V3_MCP_APPROVED"] = "1";
  // A stale file does not stop a start.
  writeText(pidFile(), std::to_string(deadPID()) + "\n");

  auto started = plr({"telegram", "start"});
  ASSERT_EQ(started.status, 0) << started.err;
  const int pid = pidOf(started.out);
  const std::string p = std::to_string(pid);
  EXPECT_EQ(started.out, "telegram autopoll started pid=" + p + " log=" + logFile() + "\n");
  // The file holds the id and a newline, one of the forms PIDFileForms shows status can read.
  EXPECT_EQ(readText(pidFile()), p + "\n");
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(plr({"telegram", "status"}).out, "telegram autopoll running pid=" + p + " log=" + logFile() + "\n");
  EXPECT_EQ(plr({"telegram", "start"}).out, "telegram autopoll already running pid=" + p + "\n");

  // The complete set the service is expected to list. AUTOPOLL_SEC is 10 although 30 was set
  // above, so plr's value replaces the inherited one here.
  Lines want = {"env SOLVANE_MCP_CHAT_BACKEND=workforce",
                "env SOLVANE_MCP_TELEGRAM_AGENT_LOOP=1",
                "env SOLVANE_MCP_TELEGRAM_AGENT_MODULES=project,briefing,journal",
                "env SOLVANE_MCP_TELEGRAM_AGENT_WAIT_SEC=120",
                "env SOLVANE_MCP_TELEGRAM_AUTOPOLL=1",
                "env SOLVANE_MCP_TELEGRAM_AUTOPOLL_ONLY=1",
                "env SOLVANE_MCP_TELEGRAM_AUTOPOLL_SEC=10",
                "env SOLVANE_MCP_TELEGRAM_BOT_DB=" + host + "/telegram-bot.db",
                "env SOLVANE_MCP_TELEGRAM_CONTEXT_TURNS=12",
                "env SOLVANE_MCP_TELEGRAM_SMART_REPLY=1",
                "env SOLVANE_OS_CLI_ENCODING=utf-8",
                "env SOLVANE_OS_CLI_SHELL=powershell",
                "env SOLVANE_OS_HOME=" + host,
                "env SOLVANE_OS_HOST_HOME=" + host,
                "env SOLVANE_OS_V3_HOME=" + home,
                "env SOLVANE_OS_WINDOWS_SHELL=powershell"};
  // Sorted by code so that the order matches the fixture's listing exactly. By bytes, = comes
  // before _, which puts AUTOPOLL=1 ahead of AUTOPOLL_ONLY=1.
  std::sort(want.begin(), want.end());
  std::string expected = "fixture background pid=" + p + "\n";
  for (const std::string& line : want) expected += line + "\n";
  // The whole log is compared, so one more listed variable, such as one of the three withheld
  // ones, would fail the test. Waiting for the last line with its newline avoids comparing a log
  // that is still being written.
  EXPECT_EQ(waitForLog(logFile(), "SOLVANE_OS_WINDOWS_SHELL=powershell\n"), expected);

  EXPECT_EQ(plr({"telegram", "stop"}).out, "telegram autopoll stopped pid=" + p + "\n");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(exists(pidFile()));
  EXPECT_EQ(plr({"telegram", "status"}).out, "telegram autopoll stopped\n");

  // A database the user chose is inherited, not replaced; the log grows.
  env["SOLVANE_MCP_TELEGRAM_BOT_DB"] = root + "/my.db";
  auto second = plr({"telegram", "start"});
  ASSERT_EQ(second.status, 0) << second.err;
  const int pid2 = pidOf(second.out);
  // waitForLog would not do here, because the first start already left the closing line in this
  // file. The new pid must be present and the text must also end with that line.
  eventually([&] {
    const std::string text = readText(logFile());
    return text.find("pid=" + std::to_string(pid2) + "\n") != std::string::npos &&
           text.ends_with("SOLVANE_OS_WINDOWS_SHELL=powershell\n");
  });
  const std::string log = readText(logFile());
  // The first start's text must still be in front, unchanged: the log is appended to. Cutting it
  // off leaves only what the second start wrote.
  ASSERT_TRUE(log.starts_with(expected)) << log;
  const std::string tail = log.substr(expected.size());
  EXPECT_NE(tail.find("\nenv SOLVANE_MCP_TELEGRAM_BOT_DB=" + root + "/my.db\n"), std::string::npos) << tail;
  // The default file name must be absent from the second listing, so the user's path stands alone
  // and is not followed by plr's own value.
  EXPECT_EQ(tail.find("telegram-bot.db"), std::string::npos) << tail;
  EXPECT_EQ(plr({"telegram", "stop"}).status, 0);
  EXPECT_TRUE(eventually([&] { return !alive(pid2); }));
}

TEST_F(TelegramTest, ReusedIdIsNotTheService) {
  // A program that took over the recorded id after the file was written is
  // neither reported as the service nor killed.
  const pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork returns -1, and a later kill with that id would signal every process the test
  // may reach, so the test stops here.
  ASSERT_GT(other, 0);
  const std::string o = std::to_string(other);
  writeText(pidFile(), o + "\n");
  // Dating the file one hour back makes it older than the process, the sign that the id was given
  // out again after the file was written.
  std::filesystem::last_write_time(pidFile(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(plr({"telegram", "status"}).out, "telegram autopoll stale pid=" + o + "\n");
  // The printed line is the same as for a real stop; that no signal was sent shows only in the
  // check that the process is still alive.
  EXPECT_EQ(plr({"telegram", "stop"}).out, "telegram autopoll stopped pid=" + o + "\n");
  EXPECT_FALSE(exists(pidFile()));
  EXPECT_TRUE(alive(other));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace plr::e2e
