// The module, SubCLI and Telegram routes against real fixture modules: exact
// answers for good and bad requests, the events they leave, and the server
// under concurrent starts, concurrent tool calls and a module that hangs.
// Every module process a test starts is gone when it ends.
#include "bridge/module_endpoints.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "approvals/service.h"
#include "base/json.h"
#include "bridge/server.h"
#include "bridge/test_support.h"
#include "bridge/transport.h"
#include "ops/tool_calls.h"
#include "ops/telegram.h"
#include "mcpruntime/runtime.h"
#include "platform/platform.h"

namespace plr::bridge {
namespace {

using namespace std::chrono_literals;
using testing::errorBody;
using testing::request;
using testing::ScopedEnv;
using testing::serve;
using testing::TempHome;

// One binary plays all the modules in these tests. SetUp links it under four names in the home's
// bin directory and names it three more times in the registry, so modules differ only by name, by
// registry entry and by the policy that applies to their name.
const std::string kFixture = PLR_FIXTURE_MODULE;

// Process ids, start times, nonces and stamps vary from run to run.
std::string mask(const std::string& s) {
  // Two digits at least are required, so "pid": 4711 becomes "pid": <pid> while the "pid":0 in the
  // event of a stop that found no process stays readable.
  static const std::regex pid(R"((pid"?[=:]\s*)\d{2,})");
  static const std::regex nonce(R"([0-9a-f]{32})");
  // The zero time 0001-01-01T00:00:00Z matches this pattern as well, so a test that wants to see
  // it has to compare the unmasked body.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  // The group is lazy and stops at the first number: apr_run_mcp_keybox_1234_69 becomes
  // apr_run_mcp_keybox_<n>_69, with the last number kept for comparison.
  static const std::regex run(R"(run_mcp_(\w+?)_\d+)");
  std::string out = std::regex_replace(s, pid, "$1<pid>");
  out = std::regex_replace(out, nonce, "<nonce>");
  out = std::regex_replace(out, stamp, "<time>");
  return std::regex_replace(out, run, "run_mcp_$1_<n>");
}

// A file that cannot be opened gives an empty string. The callers count on this: a process may
// vanish between the directory listing and the read, and the fixture log does not exist before a
// module writes to it.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every process that carries this marker in its environment, and every
// child of this process (zombies included): what a test must not leave.
std::vector<int> leftovers(const std::string& marker) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* d = readdir(proc)) {
    const int pid = std::atoi(d->d_name);
    // atoi gives 0 for entries such as "meminfo", which drops everything in /proc that is not a
    // process. The test process itself is no leftover.
    if (pid <= 0 || pid == getpid()) continue;
    const std::string dir = std::string("/proc/") + d->d_name;
    std::string stat = readText(dir + "/stat");
    // The command name in parentheses may itself hold blanks and parentheses, so fields are
    // counted from the last ")". In "42 (a b) S 7" the position close + 2 is the "S", which %*c
    // skips, and %d then reads the parent id 7. If the process is gone, ppid stays 0 and cannot
    // match.
    const size_t close = stat.rfind(')');
    int ppid = 0;
    if (close != std::string::npos) std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid);
    std::string env = readText(dir + "/environ");
    // The entries of environ are separated by NUL bytes. Turning these into line feeds lets the
    // search below ask for the marker plus its end, so a home of /tmp/a/host does not match a
    // process whose home is /tmp/a/host2.
    std::replace(env.begin(), env.end(), '\0', '\n');
    // The two tests cover different cases: a zombie has no readable environment and is found by
    // its parent id, while a module that was detached from this process is found by its marker.
    if (ppid == getpid() || env.find(marker + "\n") != std::string::npos) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Waits a little for processes that are being reaped.
std::vector<int> leftoversAfterSettling(const std::string& marker) {
  std::vector<int> found;
  // Fifty rounds of 20 ms give about one second. If processes remain after that, the last list is
  // returned, so a failed comparison prints their ids.
  for (int i = 0; i < 50; ++i) {
    found = leftovers(marker);
    if (found.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  return found;
}

// Gives each test its own home, host directory, registry, fixture log and server, with no socket
// involved: tests call the handlers directly or go through the route table with serve. Because the
// setup works through environment variables of the whole process, two of these tests cannot run at
// the same time in one process.
class ModuleRoutesTest : public ::testing::Test {
 protected:
  // server_ is built from home_.ctx, so home_ has to be declared before it; members are
  // constructed in the order of their declaration.
  ModuleRoutesTest() : server_(home_.ctx) {}

  void SetUp() override {
    // Nothing outside the temporary directories may take part.
    for (const char* v : {"SOLVANE_OS_PORTABLE_ROOT", "SOLVANE_OS_V3_MCP_APPROVED", "SOLVANE_OS_HOME",
                          "SOLVANE_MCP_CHAT_BACKEND", "SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC", "PLR_FIXTURE_MODE",
                          "PLR_FIXTURE_DELAY_MS", "SOLVANE_MCP_TELEGRAM_BOT_DB"}) {
      unsetenv(v);
    }
    setenv("SOLVANE_OS_V3_NO_HOST_MCP", "1", 1);
    host_ = home_.root() + "/host";
    // The modules learn this path from PLR_FIXTURE_LOG, which they inherit, and calls() reads the
    // requests back from the file.
    logPath_ = home_.root() + "/fixture.log";
    setenv("PLR_FIXTURE_LOG", logPath_.c_str(), 1);
    home_.ctx.hostHome = host_;
    // The server was constructed before hostHome had its value, so the context is assigned again.
    // marker() is built from the same host_, and the search for leftover processes depends on both
    // naming one directory.
    server_.ctx = home_.ctx;
    ASSERT_TRUE(platform::mkdirAll(home_.home + "/bin", 0755).has_value());
    // The file names carry the "solvane-mcp-" prefix and the routes report the modules without it.
    // A call to keybox is held for approval, while calls to the other three names run at once.
    for (const char* name : {"fixture", "keybox", "subcli", "telegram-bot"}) {
      const std::string link = home_.home + "/bin/solvane-mcp-" + std::string(name);
      ASSERT_EQ(symlink(kFixture.c_str(), link.c_str()), 0);
    }
    // Modules with an interface of their own stay up when started in the
    // background.
    const std::string registry = home_.root() + "/registry.json";
    // Encoding the path as a JSON string supplies the quotes and escapes, so it can be spliced
    // into the registry text below as it is.
    const std::string bin = base::encodeCompact(boost::json::string(kFixture));
    // The entries differ on purpose. ui-app has its key with the prefix and an address with blanks
    // around it and a {nonce} to fill in; headless has no interface at all; diy says its interface
    // is supplied by the user but gives no address. The lifecycle test gets a different answer
    // from open for each of them.
    ASSERT_TRUE(platform::writeFile(registry,
                                    R"({"installed": {
        "solvane-mcp-ui-app": {"binary_path": )" +
                                        bin + R"(, "open_url": " http://127.0.0.1:7999/ui?n={nonce} ",
                               "env": {"PLR_FIXTURE_MODE": "background"}},
        "headless": {"binary_path": )" + bin +
                                        R"(, "env": {"PLR_FIXTURE_MODE": "background"}},
        "diy": {"binary_path": )" + bin +
                                        R"(, "ui_kind": "user_supplied"}}})",
                                    0644)
                    .has_value());
    setenv("SOLVANE_OS_MODULE_REGISTRY", registry.c_str(), 1);
  }

  // Cleans up even after a test that failed halfway, then checks that nothing is left. Results of
  // the stops are dropped, because a test need not have started any of these modules.
  void TearDown() override {
    // This manager did not start the modules. It is given the same host home as the server, which
    // is enough for it to find and stop what the server started.
    const mcpruntime::Manager manager(host_);
    for (const char* name : {"ui-app", "headless", "diy", "fixture"}) (void)manager.Stop(name);
    (void)ops::stopTelegram(home_.ctx);
    // The check comes after all the stops and allows time for reaping, since a process that has
    // just been stopped may be listed for a moment longer.
    EXPECT_EQ(leftoversAfterSettling(marker()), std::vector<int>{});
    unsetenv("SOLVANE_OS_MODULE_REGISTRY");
    unsetenv("PLR_FIXTURE_LOG");
  }

  // Every module this test starts gets SOLVANE_OS_HOME set to it.
  std::string marker() const { return "SOLVANE_OS_HOME=" + host_; }

  // Type, module and payload of each event of the run, one line each.
  std::string eventLines(const std::string& runId) {
    std::string out;
    // The event is taken by value so that erasing the pins changes a copy. With no agent and no
    // message a line reads "mcp.stopped headless ||{"pid":<pid>}": the blank before the bars
    // stands in front of the empty agent id. A run without events gives an empty string.
    for (events::Event e : home_.list(runId).events) {
      // What a held call is pinned to is checked where pins are made.
      e.payload.erase("pins");
      out +=
          e.type + " " + e.moduleId + " " + e.agentId + "|" + e.message + "|" + base::encodeCompact(e.payload) + "\n";
    }
    return mask(out);
  }

  // The arguments of every tool call the fixture modules received, with the
  // tool's name in front.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(readText(logPath_));
    for (std::string line; std::getline(in, line);) {
      // Lines that are not JSON objects are passed over, and so are requests with another method,
      // such as those that set up a session or list tools. The result therefore shows which tool
      // calls really reached a module, in the order they were logged.
      auto v = base::parseJson(line);
      if (!v || !v->is_object()) continue;
      const auto* method = v->get_object().if_contains("method");
      if (method == nullptr || *method != "tools/call") continue;
      const auto& params = v->get_object().at("params").get_object();
      const auto* args = params.if_contains("arguments");
      out.push_back(std::string(params.at("name").get_string()) + " " +
                    (args != nullptr ? base::encodeCompact(*args) : std::string("<none>")));
    }
    return out;
  }

  // The order of these members matters: server_ is constructed from home_ and is destroyed before
  // it.
  TempHome home_;
  std::string host_;
  std::string logPath_;
  bridgeServer server_;
};

// One row of a table test. "want" is compared with the masked answer, so it has to hold
// placeholders such as <pid> and <time> where the real values vary.
struct Case {
  std::string name;
  Response (*handler)(const bridgeServer&, const Request&);
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string want;
};

// Calls each handler directly, past the route table, so neither the method nor the token is
// checked here. Expectations do not stop the loop: a failing row is reported under its name and
// the next rows run all the same.
void runCases(const bridgeServer& server, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response w = c.handler(server, request(c.method, c.target, {}, c.body));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(mask(w.body), c.want);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(ModuleRoutesTest, RefusesWrongMethodsMissingTokensAndBadBodies) {
  // serve finds handlers through the route table, so the routes must be installed first. The rows
  // given to runCases do not need this.
  server_.installRoutes();
  // Wrong methods are refused by the route table before any handler runs.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/mcp/audit"},
           {"HEAD", "/api/mcp/manifest"},
           {"POST", "/api/mcp/status"},
           {"GET", "/api/mcp/start"},
           {"PUT", "/api/mcp/stop"},
           {"GET", "/api/mcp/open"},
           {"POST", "/api/mcp/tools/fixture"},
           {"GET", "/api/mcp/call"},
           {"GET", "/api/mcp/resume"},
           {"POST", "/api/subcli/profiles"},
           {"GET", "/api/subcli/spawn"},
           {"POST", "/api/subcli/result"},
           {"GET", "/api/telegram/start"},
           {"POST", "/api/telegram/status"},
           {"GET", "/api/telegram/stop"},
       }) {
    SCOPED_TRACE(method + " " + target);
    const Response w = serve(server_, request(method, target));
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, errorBody("method_not_allowed"));
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  }
  // This answer covers both text that is no JSON and JSON of the wrong shape, such as a list as
  // the body or a number as the module. A readable body with a blank or absent field gets a more
  // exact error instead.
  const std::string invalid = errorBody("invalid_json");
  // Names are trimmed and then lose their prefix, so " solvane-mcp-" ends up empty and counts as
  // absent. A body of null passes as an object without fields, and keys match in any case. An
  // unknown module is a 404 for start and open, but a 400 with a longer message for calls and tool
  // lists.
  runCases(
      server_,
      {
          {"start, empty body", handleMCPStart, "POST", "/api/mcp/start", "", 400, invalid},
          {"start, malformed", handleMCPStart, "POST", "/api/mcp/start", "{\"module\":", 400, invalid},
          {"start, a list", handleMCPStart, "POST", "/api/mcp/start", "[\"headless\"]", 400, invalid},
          {"start, module a number", handleMCPStart, "POST", "/api/mcp/start", R"({"module": 5})", 400, invalid},
          {"start, blank module", handleMCPStart, "POST", "/api/mcp/start", R"({"module": " \t"})", 400,
           errorBody("module_required")},
          {"start, only the prefix", handleMCPStart, "POST", "/api/mcp/start", R"({"module": " solvane-mcp-"})", 400,
           errorBody("module_required")},
          {"start, no module key", handleMCPStart, "POST", "/api/mcp/start", R"({"other": 1})", 400,
           errorBody("module_required")},
          {"start, unknown module", handleMCPStart, "POST", "/api/mcp/start", R"({"module": "nosuch"})", 404,
           errorBody("module_not_found")},
          {"open, unknown module", handleMCPOpen, "POST", "/api/mcp/open", R"({"MODULE": "solvane-mcp-nosuch"})", 404,
           errorBody("module_not_found")},
          {"stop, module a list", handleMCPStop, "POST", "/api/mcp/stop", R"({"module": []})", 400, invalid},
          {"stop, blank module", handleMCPStop, "POST", "/api/mcp/stop", "null", 400, errorBody("module_required")},

          {"call, empty body", handleMCPCall, "POST", "/api/mcp/call", "", 400, invalid},
          {"call, args a list", handleMCPCall, "POST", "/api/mcp/call",
           R"({"module": "fixture", "tool": "echo", "args": [1]})", 400, invalid},
          {"call, args a string", handleMCPCall, "POST", "/api/mcp/call",
           R"({"module": "fixture", "tool": "echo", "args": "{}"})", 400, invalid},
          {"call, tool a number", handleMCPCall, "POST", "/api/mcp/call", R"({"module": "fixture", "tool": 1})", 400,
           invalid},
          {"call, blank tool", handleMCPCall, "POST", "/api/mcp/call", R"({"module": "fixture", "tool": "  "})", 400,
           errorBody("module and tool are required")},
          {"call, no module", handleMCPCall, "POST", "/api/mcp/call", R"({"tool": "echo"})", 400,
           errorBody("module and tool are required")},
          {"call, unknown module", handleMCPCall, "POST", "/api/mcp/call", R"({"module": "nosuch", "tool": "echo"})",
           400, errorBody(R"(MCP module \"nosuch\" not found)")},
          {"resume, body a string", handleMCPResume, "POST", "/api/mcp/resume", "\"apr\"", 400, invalid},
          {"resume, malformed id", handleMCPResume, "POST", "/api/mcp/resume", R"({"approval_id": "nope"})", 400,
           errorBody("invalid approval id")},

          {"tools, blank name", handleMCPTools, "GET", "/api/mcp/tools/%20%09", "", 400, errorBody("module_required")},
          {"tools, nothing after the slash", handleMCPTools, "GET", "/api/mcp/tools/", "", 400,
           errorBody("module_required")},
          {"tools, unknown module", handleMCPTools, "GET", "/api/mcp/tools/nosuch", "", 400,
           errorBody(R"(MCP module \"nosuch\" not found)")},

          {"spawn, empty body", handleSubCLISpawn, "POST", "/api/subcli/spawn", "", 400, invalid},
          {"spawn, backend a bool", handleSubCLISpawn, "POST", "/api/subcli/spawn",
           R"({"profile": "p", "task": "t", "backend": true})", 400, invalid},
          {"spawn, blank task", handleSubCLISpawn, "POST", "/api/subcli/spawn",
           R"({"profile": "ops_verify", "task": " "})", 400, errorBody("profile_and_task_required")},
          {"spawn, no profile", handleSubCLISpawn, "POST", "/api/subcli/spawn", R"({"task": "t"})", 400,
           errorBody("profile_and_task_required")},
          {"result, no job", handleSubCLIResult, "GET", "/api/subcli/result?wait_sec=3", "", 400,
           errorBody("job_id_required")},
          {"result, blank job", handleSubCLIResult, "GET", "/api/subcli/result?job_id=+", "", 400,
           errorBody("job_id_required")},
      });
  // No module was started, no call made and nothing recorded.
  EXPECT_EQ(calls(), std::vector<std::string>{});
  // Starts, stops and calls that need no approval are recorded under this fixed run id; a held
  // call gets a run of its own.
  EXPECT_EQ(eventLines("mcp-runtime"), "");

  // Set only now, because the requests above carry no token. From here on a request that matches a
  // route needs one.
  server_.token = "s3cret";
  for (const char* target : {"/api/mcp/audit", "/api/mcp/manifest", "/api/mcp/status", "/api/subcli/profiles",
                             "/api/subcli/result", "/api/telegram/status"}) {
    SCOPED_TRACE(target);
    const Response w = serve(server_, request("GET", target));
    // /api/subcli/result has no job_id here and its handler would answer 400, so the 401 also
    // shows that the handler was not reached.
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, errorBody("unauthorized"));
  }
  // The method is checked before the token, the token before the body.
  EXPECT_EQ(serve(server_, request("GET", "/api/mcp/start")).status, 405);
  // "{oops" would be answered with 400 if the body were parsed first.
  EXPECT_EQ(serve(server_, request("POST", "/api/mcp/call", {}, "{oops")).status, 401);
  // With the token in its header the same route runs the tool. The request has no args, and echo
  // shows that the module received {}.
  EXPECT_EQ(serve(server_, request("POST", "/api/mcp/call", {{"x-bridge-token", "s3cret"}},
                                   R"({"module": "fixture", "tool": "echo"})"))
                .body,
            "{\n  \"output\": [\n    \"{}\"\n  ]\n}\n");
}

TEST_F(ModuleRoutesTest, AuditManifestAndStatusDescribeTheInstalledModules) {
  const Response audit = handleMCPAudit(server_, request("GET", "/api/mcp/audit"));
  EXPECT_EQ(audit.status, 200);
  const std::string bin = home_.home + "/bin";
  const std::string registry = home_.root() + "/registry.json";
  // Registry entries first by name, with the defaults filled in.
  const std::string modules = R"([
    {
      "name": "diy",
      "binary_path": ")" + kFixture +
                              R"(",
      "source": ")" + registry +
                              R"(",
      "description": "Local MCP module: diy",
      "category": "utility",
      "modes": [
        "manual",
        "agent"
      ],
      "ui_kind": "user_supplied",
      "ui_token_policy": "user_tokens_only"
    },)";
  // The expected text ends in the comma after diy, so this fixes the whole first entry and the
  // fact that more follow, without spelling out the other modules.
  ASSERT_TRUE(audit.body.starts_with("{\n  \"modules\": " + modules)) << audit.body;
  auto parsed = base::parseJson(audit.body);
  ASSERT_TRUE(parsed.has_value());
  // Three names come from the registry and four from the links in bin. They are merged into one
  // list sorted by name, and ui-app has lost the prefix that its registry key carries.
  std::vector<std::string> names;
  for (const auto& m : parsed->at("modules").as_array()) names.emplace_back(m.at("name").as_string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"diy", "fixture", "headless", "keybox", "subcli", "telegram-bot", "ui-app"}));

  // The manifest is the document `plr mcp manifest` prints: the same
  // modules and two more keys.
  const Response manifest = handleMCPManifest(server_, request("GET", "/api/mcp/manifest"));
  EXPECT_EQ(manifest.status, 200);
  // The audit body ends in a line feed, "}" and a line feed. Cutting these three bytes leaves the
  // text open right after the "]" of the list, where the two further manifest keys can be
  // appended.
  const std::string tail = audit.body.substr(0, audit.body.size() - 3);
  EXPECT_EQ(manifest.body, tail + ",\n  \"runtime\": \"local_mcp_apps\",\n  \"source_of_truth\": \"core_cli\"\n}\n");

  // The first "module" parameter counts and later ones are ignored. "+" decodes to a blank and is
  // trimmed. Names are compared with their case, so "Headless" finds nothing, and no match is a
  // 200 with null, not an error.
  runCases(server_,
           {
               {"one module by its prefixed name", handleMCPStatus, "GET",
                "/api/mcp/status?module=+solvane-mcp-headless+&module=diy", "", 200, R"({
  "modules": [
    {
      "name": "headless",
      "installed": true,
      "running": false,
      "binary": ")" + kFixture + R"(",
      "started_at": "<time>"
    }
  ]
}
)"},
               {"a name that matches nothing", handleMCPStatus, "GET", "/api/mcp/status?module=Headless", "", 200,
                "{\n  \"modules\": null\n}\n"},
               {"the prefix is removed once only", handleMCPStatus, "GET",
                "/api/mcp/status?module=solvane-mcp-solvane-mcp-headless", "", 200, "{\n  \"modules\": null\n}\n"},
           });
  // A name that is blank after decoding means no filter, so all seven modules are reported.
  const Response all = handleMCPStatus(server_, request("GET", "/api/mcp/status?module=%20"));
  auto statuses = base::parseJson(all.body);
  ASSERT_TRUE(statuses.has_value());
  EXPECT_EQ(statuses->at("modules").as_array().size(), 7u);

  // With nowhere to look, the lists are empty, never null.
  unsetenv("SOLVANE_OS_MODULE_REGISTRY");
  // Both sources have to go: the registry supplies three modules and this directory the other
  // four.
  std::filesystem::remove_all(bin);
  EXPECT_EQ(handleMCPAudit(server_, request("GET", "/api/mcp/audit")).body, "{\n  \"modules\": []\n}\n");
  EXPECT_EQ(handleMCPManifest(server_, request("GET", "/api/mcp/manifest")).body,
            "{\n  \"modules\": [],\n  \"runtime\": \"local_mcp_apps\",\n  \"source_of_truth\": \"core_cli\"\n}\n");
  // Status differs from the two lists above: with no module to report it gives null, the same
  // answer as for a name that matches nothing.
  EXPECT_EQ(handleMCPStatus(server_, request("GET", "/api/mcp/status")).body, "{\n  \"modules\": null\n}\n");
}

TEST_F(ModuleRoutesTest, LifecycleStartsOpensAndStopsModulesAndRecordsEachStep) {
  // The module is spliced in as JSON text, so callers pass it with its quotes. The target is a
  // dummy, since the handler is called directly and takes the module from the body.
  auto post = [&](auto handler, const std::string& module) {
    return handler(server_, request("POST", "/api/mcp/x", {}, R"({"module": )" + module + "}"));
  };
  // A module without an interface is explained, not started, by open.
  Response w = post(handleMCPOpen, R"("headless")");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({
  "message": "No HTML5 UI registered; use MCP tools/call for capability access.",
  "module": "headless",
  "opened": false,
  "ui_kind": "none"
}
)");
  // diy has no address either, but its ui_kind selects the other message, which tells the user
  // what to register.
  w = post(handleMCPOpen, R"("solvane-mcp-diy")");
  EXPECT_EQ(w.body, R"({
  "message": "User-supplied UI not configured; register open_url with user-owned tokens.",
  "module": "diy",
  "opened": false,
  "ui_kind": "user_supplied"
}
)");
  // Neither refused open may have started a process. No settling is allowed for, so one that is
  // just ending would be noticed too.
  EXPECT_EQ(leftovers(marker()), std::vector<int>{});

  // start starts it all the same, under its name without the prefix.
  const std::string started = R"({
  "name": "headless",
  "installed": true,
  "running": true,
  "pid": <pid>,
  "binary": ")" + kFixture + R"(",
  "nonce": "<nonce>",
  "started_at": "<time>",
  "already_running": )";
  // The blanks and the prefix are both removed before the lookup, so this form and the plain
  // "headless" further down reach the same module.
  w = post(handleMCPStart, R"(" solvane-mcp-headless ")");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(mask(w.body), started + "false\n}\n");
  // The id is read from the unmasked answer, to be compared with the real process list and with
  // the second start.
  const int64_t pid = base::parseJson(w.body)->at("pid").as_int64();
  // Exactly one process carries the marker and its id is the reported one: the answer names the
  // module itself and not a helper that launched it.
  EXPECT_EQ(leftovers(marker()), std::vector<int>{static_cast<int>(pid)});
  w = post(handleMCPStart, R"("headless")");
  EXPECT_EQ(mask(w.body), started + "true\n}\n");
  // The masked bodies differ only in already_running, so the equal id is what proves that the
  // second start reused the process.
  EXPECT_EQ(base::parseJson(w.body)->at("pid").as_int64(), pid);

  // open makes sure a module with an address runs and returns it.
  w = post(handleMCPOpen, R"("ui-app")");
  EXPECT_EQ(w.status, 200);
  // The text is copied into a string because the parsed document is a temporary that ends with
  // this statement.
  const std::string nonce(base::parseJson(w.body)->at("nonce").as_string());
  // The registered address had blanks around it and {nonce} inside. It comes back trimmed, with
  // the nonce of this very answer filled in.
  EXPECT_EQ(std::string(base::parseJson(w.body)->at("open_url").as_string()), "http://127.0.0.1:7999/ui?n=" + nonce);

  w = post(handleMCPStop, R"("headless")");
  EXPECT_EQ(w.status, 200);
  // A stop describes the process it ended, with its pid and nonce. It gives no binary and reports
  // "installed" as false even for an installed module, so the text shared by the start answers
  // cannot be used here.
  EXPECT_EQ(mask(w.body), R"({
  "name": "headless",
  "installed": false,
  "running": false,
  "pid": <pid>,
  "nonce": "<nonce>",
  "started_at": "<time>"
}
)");
  // Never started: nothing to stop, and it is said so.
  w = post(handleMCPStop, R"("solvane-mcp-fixture")");
  // Compared without masking, so that the zero start time shows. There is no pid or nonce key,
  // because no process was found.
  EXPECT_EQ(w.body, R"({
  "name": "fixture",
  "installed": false,
  "running": false,
  "started_at": "0001-01-01T00:00:00Z"
}
)");
  w = post(handleMCPStop, R"("ui-app")");
  EXPECT_EQ(leftoversAfterSettling(marker()), std::vector<int>{});

  // The two refused opens leave no event. Opening ui-app started it but is recorded as mcp.opened
  // alone, without an mcp.started. The stop of fixture is recorded although nothing ran, with pid
  // 0.
  EXPECT_EQ(eventLines("mcp-runtime"),
            "mcp.started headless ||{\"binary\":\"" + kFixture + "\",\"open_url\":\"\",\"pid\":<pid>}\n" +
                "mcp.already_running headless ||{\"binary\":\"" + kFixture + "\",\"open_url\":\"\",\"pid\":<pid>}\n" +
                "mcp.opened ui-app ||{\"binary\":\"" + kFixture +
                "\",\"open_url\":\"http://127.0.0.1:7999/ui?n=<nonce>\",\"pid\":<pid>}\n" +
                "mcp.stopped headless ||{\"pid\":<pid>}\n"
                "mcp.stopped fixture ||{\"pid\":0}\n"
                "mcp.stopped ui-app ||{\"pid\":<pid>}\n");
}

TEST_F(ModuleRoutesTest, ToolsCallsAndResumeGoThroughTheGate) {
  // The fixture declares no hints, so each is filled in with its default and listed under
  // "defaulted". Tools keep the order in which the module gives them. In the calls, the image item
  // of "mixed" is left out, and a result that the tool marks as an error is still a 200, while a
  // tool unknown to the module is a 400.
  runCases(server_, {
                        {"tools of a module", handleMCPTools, "GET", "/api/mcp/tools/%20fixture", "", 200,
                         R"({
  "module": "fixture",
  "server": {
    "name": "fixture",
    "version": "1.2.3"
  },
  "protocol_version": "2024-11-05",
  "tools": [
    {
      "name": "echo",
      "description": "Returns its arguments as text.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "annotations_in_effect": {
        "defaulted": [
          "readOnlyHint",
          "destructiveHint",
          "idempotentHint",
          "openWorldHint"
        ],
        "destructiveHint": true,
        "idempotentHint": false,
        "note": "the module's claims, not checked by plr",
        "openWorldHint": true,
        "readOnlyHint": false,
        "title": ""
      }
    },
    {
      "name": "env",
      "description": "Returns its environment, one entry per item.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "annotations_in_effect": {
        "defaulted": [
          "readOnlyHint",
          "destructiveHint",
          "idempotentHint",
          "openWorldHint"
        ],
        "destructiveHint": true,
        "idempotentHint": false,
        "note": "the module's claims, not checked by plr",
        "openWorldHint": true,
        "readOnlyHint": false,
        "title": ""
      }
    },
    {
      "name": "args",
      "description": "Returns its command-line arguments.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "annotations_in_effect": {
        "defaulted": [
          "readOnlyHint",
          "destructiveHint",
          "idempotentHint",
          "openWorldHint"
        ],
        "destructiveHint": true,
        "idempotentHint": false,
        "note": "the module's claims, not checked by plr",
        "openWorldHint": true,
        "readOnlyHint": false,
        "title": ""
      }
    },
    {
      "name": "mixed",
      "description": "Returns text and image content.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "annotations_in_effect": {
        "defaulted": [
          "readOnlyHint",
          "destructiveHint",
          "idempotentHint",
          "openWorldHint"
        ],
        "destructiveHint": true,
        "idempotentHint": false,
        "note": "the module's claims, not checked by plr",
        "openWorldHint": true,
        "readOnlyHint": false,
        "title": ""
      }
    },
    {
      "name": "fail",
      "description": "Returns a result marked as an error.",
      "inputSchema": {
        "properties": {},
        "type": "object"
      },
      "annotations_in_effect": {
        "defaulted": [
          "readOnlyHint",
          "destructiveHint",
          "idempotentHint",
          "openWorldHint"
        ],
        "destructiveHint": true,
        "idempotentHint": false,
        "note": "the module's claims, not checked by plr",
        "openWorldHint": true,
        "readOnlyHint": false,
        "title": ""
      }
    }
  ]
}
)"},
                        {"args absent, sent as {}", handleMCPCall, "POST", "/api/mcp/call",
                         R"({"module": "fixture", "tool": "echo"})", 200, "{\n  \"output\": [\n    \"{}\"\n  ]\n}\n"},
                        {"args null, keys in any case", handleMCPCall, "POST", "/api/mcp/call",
                         R"({"Module": "fixture", "TOOL": "echo", "args": null})", 200,
                         "{\n  \"output\": [\n    \"{}\"\n  ]\n}\n"},
                        {"args an object, sent with sorted keys", handleMCPCall, "POST", "/api/mcp/call",
                         R"({"module": "fixture", "tool": "echo", "args": {"b": [1, "<x>"], "a": {}}})", 200,
                         R"({
  "output": [
    "{\"a\":{},\"b\":[1,\"\u003cx\u003e\"]}"
  ]
}
)"},
                        {"text items only", handleMCPCall, "POST", "/api/mcp/call",
                         R"({"module": "fixture", "tool": "mixed", "args": {}})", 200,
                         "{\n  \"output\": [\n    \"first\",\n    \"second\"\n  ]\n}\n"},
                        {"an error result is still output, marked as such", handleMCPCall, "POST", "/api/mcp/call",
                         R"({"module": "fixture", "tool": "fail", "args": {}})", 200,
                         "{\n  \"is_error\": true,\n  \"output\": [\n    \"tool failed\"\n  ]\n}\n"},
                        {"an unknown tool", handleMCPCall, "POST", "/api/mcp/call",
                         R"({"module": "fixture", "tool": "nope", "args": {}})", 400, errorBody("unknown tool nope")},
                    });

  // keybox needs a person's approval: the call is held and recorded.
  Response w = handleMCPCall(
      server_, request("POST", "/api/mcp/call", {}, R"({"module": "keybox", "tool": "echo", "args": {"k": "v"}})"));
  // A held call is not an error for the client: it gets 200, and only the first field of the
  // output line tells it apart from a tool's text.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(mask(w.body), "{\n  \"output\": [\n    \"approval_required\\tapr_run_mcp_keybox_<n>_69\"\n  ]\n}\n");
  auto held = base::parseJson(w.body);
  ASSERT_TRUE(held.has_value());
  const std::string line(held->at("output").as_array().at(0).as_string());
  // The id is everything after the tab in "approval_required\t<id>".
  const std::string approvalId = line.substr(line.find('\t') + 1);
  const std::string resumeBody = R"({"approval_id": ")" + approvalId + "\"}";
  // Tried before the approval is granted. The refusal does not use the approval up, since the same
  // body succeeds below.
  w = handleMCPResume(server_, request("POST", "/api/mcp/resume", {}, resumeBody));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorBody("approval has not been granted"));
  // Granted through a separate service on the same event store. The handler sees it because the
  // state of an approval is kept in the events and not in the server.
  ASSERT_TRUE(approvals::NewService(home_.ctx.eventStore).Approve(approvalId).has_value());
  w = handleMCPResume(server_, request("POST", "/api/mcp/resume", {}, resumeBody));
  EXPECT_EQ(w.status, 200);
  // The resume request carries nothing but the id, so the arguments that echo returns are those
  // kept with the held call.
  EXPECT_EQ(w.body, "{\n  \"output\": [\n    \"{\\\"k\\\":\\\"v\\\"}\"\n  ]\n}\n");

  const std::string runId = approvals::RunIDFromApprovalID(approvalId);
  // The run shows the whole path: requested, approval required, granted, resumed and completed.
  // The resume that came too early left no event. The arguments stand in the first event, and
  // decided_by changes from "policy" to "person" with the grant.
  EXPECT_EQ(eventLines(runId),
            "mcp.call.requested keybox human|MCP call is waiting for human approval.|"
            "{\"action\":\"mcp_call\",\"args\":{\"k\":\"v\"},\"decided_by\":\"policy\",\"tool\":\"echo\"}\n"
            "approval.required approval-gate main-orchestrator|MCP call requires human approval before execution.|"
            "{\"action\":\"mcp.keybox.mcp_call\",\"decided_by\":\"policy\",\"status\":\"pending\"}\n"
            "approval.granted approval-gate human|Approval granted.|{\"decided_by\":\"person\",\"status\":\"approved\"}\n"
            "mcp.call.resumed keybox human||{\"tool\":\"echo\"}\n"
            "mcp.call.completed keybox ||{\"output_lines\":1,\"protocol_version\":\"2024-11-05\",\"tool\":\"echo\"}\n");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"echo {}", "echo {}", "echo {\"a\":{},\"b\":[1,\"\\u003cx\\u003e\"]}",
                                      "mixed {}", "fail {}", "nope {}", "echo {\"k\":\"v\"}"}));
}

// A held call whose record would be past the log's line limit is refused,
// not held where no reader could find it: nothing is written.
TEST_F(ModuleRoutesTest, AnOutsizedHeldCallIsRefusedAndNothingIsWritten) {
  // Reads the list of runs anew at each use, so that the state before and after the call can be
  // compared.
  const auto runs = [&] { return *home_.ctx.eventStore->RunIDs(); };
  const std::vector<std::string> before = runs();
  // 70000 bytes are over the limit of 65535 on their own, whatever the rest of the event adds.
  const std::string chain(70000, 'c');
  const Response w =
      handleMCPCall(server_, request("POST", "/api/mcp/call", {},
                                     R"({"module": "keybox", "tool": "echo", "args": {"chain": ")" + chain + R"("}})"));
  EXPECT_EQ(w.status, 400);
  auto doc = base::parseJson(w.body);
  ASSERT_TRUE(doc.has_value());
  const std::string error(doc->at("error").as_string());
  // Only the text before and after the size is checked, as the size depends on the other fields of
  // the event.
  EXPECT_TRUE(error.starts_with("record the held call: events: event of ")) << error;
  EXPECT_TRUE(error.ends_with(
      " bytes is over the log's line limit of 64 KiB (65535 bytes before the line feed); nothing was written"))
      << error;
  // A held call normally opens a new run, so an unchanged list shows that not even an empty one
  // was left behind.
  EXPECT_EQ(runs(), before);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ModuleRoutesTest, SubCLIRoutesSendTheProfileAndClampTheWait) {
  // The fixture does not know the SubCLI tools; what it was asked is what
  // counts here.
  const std::string unknown = [](const char* tool) {
    return errorBody(std::string("unknown tool ") + tool);
  }("SubCLIProfiles");
  // The profile is turned into limits and is not sent by name. ops_verify gives four modules, 10
  // steps and 300 seconds; an unknown profile falls back to "project" alone, 8 steps and 180
  // seconds. The backend is trimmed and left out when blank, while the task keeps its blanks.
  runCases(server_,
           {
               {"profiles", handleSubCLIProfiles, "GET", "/api/subcli/profiles", "", 400, unknown},
               {"spawn with a backend", handleSubCLISpawn, "POST", "/api/subcli/spawn",
                R"({"profile": "ops_verify", "task": " check it ", "backend": " local "})", 400,
                errorBody("unknown tool SubCLISpawn")},
               {"spawn, unknown profile, blank backend", handleSubCLISpawn, "POST", "/api/subcli/spawn",
                R"({"profile": "nosuch", "task": "t", "backend": "  "})", 400, errorBody("unknown tool SubCLISpawn")},
           });
  // The wait is held between 0 and 120: 500 becomes 120 and -5 becomes 0. Text that is no number,
  // and an empty value, give 0. In "+7 " the plus sign is a blank in a query, so 7 is left after
  // trimming. Of the two job ids the first is used, trimmed.
  for (const char* wait : {"500", "-5", "abc", "+7 ", "120", ""}) {
    SCOPED_TRACE(wait);
    const Response w = handleSubCLIResult(
        server_, request("GET", std::string("/api/subcli/result?job_id=%20job_1%20&job_id=job_2&wait_sec=") + wait));
    EXPECT_EQ(w.body, errorBody("unknown tool SubCLIResult"));
  }
  // One line for each request, in order: the profile list, two spawns and the six waits of the
  // loop.
  EXPECT_EQ(
      calls(),
      (std::vector<std::string>{
          "SubCLIProfiles {}",
          R"(SubCLISpawn {"allowed_modules":["project","harness","pty","trace"],"chat_backend":"local","max_steps":10,"task":" check it ","timeout_sec":300})",
          R"(SubCLISpawn {"allowed_modules":["project"],"max_steps":8,"task":"t","timeout_sec":180})",
          R"(SubCLIResult {"job_id":"job_1","wait_sec":120})",
          R"(SubCLIResult {"job_id":"job_1","wait_sec":0})",
          R"(SubCLIResult {"job_id":"job_1","wait_sec":0})",
          R"(SubCLIResult {"job_id":"job_1","wait_sec":7})",
          R"(SubCLIResult {"job_id":"job_1","wait_sec":120})",
          R"(SubCLIResult {"job_id":"job_1","wait_sec":0})",
      }));
}

TEST_F(ModuleRoutesTest, TelegramServiceStartsReportsAndStops) {
  std::ostringstream console;
  // The handlers write the service's own lines here, which lets the test check them apart from the
  // answers.
  server_.console = &console;
  auto status = [&] { return handleTelegramStatus(server_, request("GET", "/api/telegram/status")).body; };
  EXPECT_EQ(status(), "{\n  \"output\": [\n    \"telegram autopoll stopped\"\n  ]\n}\n");
  const std::string pidPath = ops::telegramPIDPath(home_.ctx);
  const std::string logLine = "    \"log=" + host_ + "/logs/telegram-autopoll.log\"\n";

  // A recorded process that has ended is stale.
  const pid_t gone = fork();
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copied buffers a second time.
  if (gone == 0) _exit(0);
  // Until it is waited for, the ended child is a zombie and its id still names a process. Only
  // after this is the id free, which is what makes the record stale.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  ASSERT_TRUE(platform::mkdirAll(platform::dirName(pidPath), 0755).has_value());
  // The blank before the number and the extra line after it must not disturb the reading: the
  // status below finds the id all the same.
  ASSERT_TRUE(platform::writeFile(pidPath, " " + std::to_string(gone) + "\nmore\n", 0644).has_value());
  EXPECT_EQ(status(), "{\n  \"output\": [\n    \"telegram autopoll stale pid=" + std::to_string(gone) + "\"\n  ]\n}\n");

  // The telegram-bot module is found through its link in bin and has no registry entry to set its
  // mode, so the mode has to come from the environment it inherits.
  ScopedEnv background("PLR_FIXTURE_MODE", "background");
  Response w = handleTelegramStart(server_, request("POST", "/api/telegram/start"));
  EXPECT_EQ(w.status, 200);
  // Read back from the file that the start wrote. The new id shows that the stale record was
  // replaced and did not prevent the start.
  const ops::PIDLookup rec = ops::readPID(pidPath);
  ASSERT_TRUE(rec.present);
  ASSERT_NE(rec.pid, gone);
  // The part that the start and status answers share, from the process id to the end of the body;
  // they differ only in the word before "pid=".
  const std::string running = std::to_string(rec.pid) + "\",\n" + logLine + "  ]\n}\n";
  EXPECT_EQ(w.body, "{\n  \"output\": [\n    \"telegram autopoll started pid=" + running);
  EXPECT_EQ(status(), "{\n  \"output\": [\n    \"telegram autopoll running pid=" + running);
  EXPECT_EQ(leftovers(marker()), std::vector<int>{static_cast<int>(rec.pid)});
  // A second start names the service that runs and starts nothing.
  w = handleTelegramStart(server_, request("POST", "/api/telegram/start"));
  // The answer to the second start says "started" as well. That nothing new was launched shows in
  // the unchanged id, in the single process and in the "already running" line on the console.
  EXPECT_EQ(w.body, "{\n  \"output\": [\n    \"telegram autopoll started pid=" + running);
  EXPECT_EQ(leftovers(marker()), std::vector<int>{static_cast<int>(rec.pid)});

  w = handleTelegramStop(server_, request("POST", "/api/telegram/stop"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\n  \"output\": [\n    \"telegram autopoll stopped\"\n  ]\n}\n");
  EXPECT_EQ(leftoversAfterSettling(marker()), std::vector<int>{});
  // "stopped" and not "stale": after a stop the ended process is no longer on record.
  EXPECT_EQ(status(), "{\n  \"output\": [\n    \"telegram autopoll stopped\"\n  ]\n}\n");
  // The service's own lines went to the bridge's console.
  EXPECT_EQ(console.str(), "telegram autopoll started pid=" + std::to_string(rec.pid) + " log=" + host_ +
                               "/logs/telegram-autopoll.log\ntelegram autopoll already running pid=" +
                               std::to_string(rec.pid) + "\ntelegram autopoll stopped pid=" + std::to_string(rec.pid) +
                               "\n");

  // Without the module there is nothing to start.
  ASSERT_EQ(unlink((home_.home + "/bin/solvane-mcp-telegram-bot").c_str()), 0);
  w = handleTelegramStart(server_, request("POST", "/api/telegram/start"));
  EXPECT_EQ(w.status, 400);
  // A failed action keeps the "output" key, with null, beside the error, so the plain error body
  // does not fit here.
  EXPECT_EQ(w.body, "{\n  \"error\": \"telegram-bot MCP not installed\",\n  \"output\": null\n}\n");
  // The routes fix their action, so an unknown one is tried on the function itself.
  auto unknown = telegramAction(server_, "restart");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown telegram action \"restart\"");
}

// ---- over the wire ----

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Status 0 means that no HTTP answer was received. The body then holds the text of the transport
// error, which a failed comparison will print.
struct Answer {
  int status = 0;
  std::string body;
};

// One request on a fresh connection; gives up after a minute.
Answer send(uint16_t port, http::verb method, const std::string& target, const std::string& body = "") {
  // Each call has its own context and connection and shares nothing, so tests may call it from
  // several threads at once.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(60s);
  beast::error_code ec;
  stream.socket().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {0, ec.message()};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  // The body is sent with POST alone, and prepare_payload adds the matching Content-Length. For
  // other methods the body argument is ignored.
  if (method == http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req, ec);
  if (ec) return {0, ec.message()};
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return {0, ec.message()};
  return {static_cast<int>(res.result_int()), res.body()};
}

// The same fixture with the server behind a real socket on the loopback address. A test calls
// start() itself, after it has set the environment it needs and before it uses port(), which reads
// http_.
class ModuleRoutesWireTest : public ModuleRoutesTest {
 protected:
  void start() {
    server_.installRoutes();
    TransportOptions options;
    // Port 0 lets the system choose a free port, and port() returns the one it chose.
    options.listen = "127.0.0.1:0";
    // Kept below the number of requests that the later tests leave waiting: those tests can pass
    // only if a waiting module call does not occupy one of these two threads.
    options.ioThreads = 2;
    // The callback uses server_ through this, so the server has to outlive the HTTP side. It does:
    // TearDown stops http_ first, and http_ is destroyed before the members of the base class.
    http_ = std::make_unique<HttpServer>([this](const Request& r) { return server_.dispatch(r); }, options);
    ASSERT_TRUE(http_->listen().has_value());
    http_->start();
  }
  void TearDown() override {
    // The HTTP server stops first, so that no late request can start a module after the base class
    // has stopped them and looked for leftovers. http_ is null if the test ended before start().
    if (http_) http_->stop();
    ModuleRoutesTest::TearDown();
  }
  uint16_t port() const { return http_->port(); }

  std::unique_ptr<HttpServer> http_;
};

TEST_F(ModuleRoutesWireTest, RoutesAreServedOverHTTP) {
  start();
  EXPECT_EQ(send(port(), http::verb::get, "/api/mcp/status?module=nosuch").body, "{\n  \"modules\": null\n}\n");
  EXPECT_EQ(send(port(), http::verb::post, "/api/health/check", "ignored").status, 200);
  // The bare prefix is redirected; a refused POST never has its body read.
  EXPECT_EQ(send(port(), http::verb::get, "/api/mcp/tools").status, 301);
  // Changed while the server runs. The sends above have returned with their answers, so no request
  // is being handled at this moment.
  server_.token = "s3cret";
  const Answer refused = send(port(), http::verb::post, "/api/mcp/call", std::string(1 << 20, 'x'));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, errorBody("unauthorized"));
}

TEST_F(ModuleRoutesWireTest, TwoStartsAtOnceStartOneProcess) {
  start();
  // A race need not show at the first try, so the pair of starts is repeated, each time from a
  // state where nothing runs.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The async policy gives each request its own thread. Without it the calls could be deferred
    // until get() and run one after the other.
    auto first = std::async(std::launch::async, [&] {
      return send(port(), http::verb::post, "/api/mcp/start", R"({"module": "headless"})");
    });
    auto second = std::async(std::launch::async, [&] {
      return send(port(), http::verb::post, "/api/mcp/start", R"({"module": "solvane-mcp-headless"})");
    });
    const Answer a = first.get();
    const Answer b = second.get();
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    auto ja = base::parseJson(a.body);
    auto jb = base::parseJson(b.body);
    EXPECT_EQ(ja->at("pid"), jb->at("pid"));
    // Exactly one of the two may say that it found the module running, and either may be the one.
    // With the equal ids above, this means one start and one reuse.
    EXPECT_NE(ja->at("already_running").as_bool(), jb->at("already_running").as_bool());
    EXPECT_EQ(leftovers(marker()), std::vector<int>{static_cast<int>(ja->at("pid").as_int64())});
    const Answer stopped = send(port(), http::verb::post, "/api/mcp/stop", R"({"module": "headless"})");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(leftoversAfterSettling(marker()), std::vector<int>{});
  }
  // Each round: one start, one that found it running (recorded in either
  // order), one stop.
  std::vector<std::string> types;
  for (const events::Event& e : home_.list("mcp-runtime").events) types.push_back(e.type);
  // Three rounds with three events each.
  ASSERT_EQ(types.size(), 9u);
  for (size_t round = 0; round < 3; ++round) {
    // Sorts the first two events of each round and leaves the third alone. For round 1 that is
    // positions 3 and 4, while position 5 has to be the stop as it stands.
    std::sort(types.begin() + round * 3, types.begin() + round * 3 + 2);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"mcp.already_running", "mcp.started", "mcp.stopped", "mcp.already_running",
                                             "mcp.started", "mcp.stopped", "mcp.already_running", "mcp.started",
                                             "mcp.stopped"}));
}

TEST_F(ModuleRoutesWireTest, TenConcurrentCallsEachGetTheirOwnModule) {
  // Each call waits a while inside its module, so all ten are under way at
  // the same time.
  ScopedEnv slow("PLR_FIXTURE_MODE", "slow");
  ScopedEnv delay("PLR_FIXTURE_DELAY_MS", "400");
  start();
  // How many module processes run at the same time while the calls last.
  std::atomic<bool> sampling = true;
  // Only the sampler writes this, and it is read after the join, so the separate load and store
  // inside max cannot lose a value.
  std::atomic<size_t> most = 0;
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), leftovers(marker()).size());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      // Each call carries its own number and must get it back, so two answers that were swapped
      // would be noticed.
      return send(port(), http::verb::post, "/api/mcp/call",
                  R"({"module": "fixture", "tool": "echo", "args": {"i": )" + std::to_string(i) + "}}");
    }));
  }
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const Answer a = answers[i].get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\n  \"output\": [\n    \"{\\\"i\\\":" + std::to_string(i) + "}\"\n  ]\n}\n");
  }
  sampling = false;
  sampler.join();
  // Ten calls are under way, but processes start and end at slightly different moments and samples
  // are 20 ms apart, so half is asked for. Five is still more than the two I/O threads could hold
  // one each.
  EXPECT_GE(most.load(), 5u);
  EXPECT_EQ(leftoversAfterSettling(marker()), std::vector<int>{});
  // One event for each call, all under the common run, as calls to fixture need no approval.
  EXPECT_EQ(home_.list("mcp-runtime").events.size(), 10u);
  std::vector<std::string> seen = calls();
  // The modules log in whatever order they get their turn. Sorting restores the order of the
  // numbers, because each has a single digit.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("echo {\"i\":" + std::to_string(i) + "}");
  EXPECT_EQ(seen, want);
}

TEST_F(ModuleRoutesWireTest, AHangingModuleEndsAtTheRequestLimitAndTheServerKeepsServing) {
  ScopedEnv slow("PLR_FIXTURE_MODE", "slow");
  // The module would wait 600 seconds and the limit is 10, so an answer within the test's time can
  // only come from the limit.
  ScopedEnv delay("PLR_FIXTURE_DELAY_MS", "600000");
  ScopedEnv limit("SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC", "10");
  start();
  const auto began = std::chrono::steady_clock::now();
  auto hanging = std::async(std::launch::async, [&] {
    return send(port(), http::verb::post, "/api/mcp/call", R"({"module": "fixture", "tool": "echo"})");
  });
  // With the call above, two requests now hang, as many as there are I/O threads. If waiting held
  // a thread, the pings below would get no answer.
  auto listing =
      std::async(std::launch::async, [&] { return send(port(), http::verb::get, "/api/mcp/tools/fixture"); });
  // Meanwhile other requests are answered at once.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 3; ++i) {
    const Answer ping = send(port(), http::verb::get, "/api/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(send(port(), http::verb::get, "/api/telegram/status").body,
              "{\n  \"output\": [\n    \"telegram autopoll stopped\"\n  ]\n}\n");
  }
  // The call is still waiting after the other requests were answered, so these were served beside
  // it and not after it had ended.
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout);
  const Answer call = hanging.get();
  const Answer tools = listing.get();
  // The clock was read before the two requests were sent, so less than 10 seconds would mean that
  // the module was given up before its limit.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(call.status, 400);
  // The message names the limit and the variable that sets it. A call and a tool listing end in
  // the same way.
  EXPECT_EQ(call.body, errorBody("context deadline exceeded after 10 s (SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC)"));
  EXPECT_EQ(tools.status, 400);
  EXPECT_EQ(tools.body, errorBody("context deadline exceeded after 10 s (SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC)"));
  // The module that ran out of time has to be ended and reaped, not left to sleep for the rest of
  // its 600 seconds.
  EXPECT_EQ(leftoversAfterSettling(marker()), std::vector<int>{});
  EXPECT_EQ(send(port(), http::verb::get, "/api/ping").status, 200);
}

}  // namespace
}  // namespace plr::bridge
