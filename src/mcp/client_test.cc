/*
 * Drives the client end to end against a real child process, the fixture executable whose path is
 * compiled in. A test makes a FixtureRun, starts the fixture in a chosen mode through its
 * environment, makes calls on the Client and compares the results with the lines the fixture
 * logged. The wire log and the pid file are the state shared with the child, so tests that must
 * act at a certain moment poll them with eventually. A FixtureRun has to be declared before its
 * client, so that the client is destroyed first and the module is gone when the pid file is
 * checked. After the test body, ClientTest looks for child processes that remain.
 */
#include "mcp/client.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#endif
#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/testing.h"

namespace plr::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using plr::testing::eventually;

// A full path, so most starts need no lookup. The test of PATH searches takes its directory and
// its base name apart again.
const std::string kFixture = PLR_MCP_FIXTURE;

// A temporary directory with the fixture's wire log and pid file, and the
// environment entries that point the fixture at them.
class FixtureRun {
 public:
  // Each instance has its own directory, so two fixtures in one test share neither log nor pid
  // file.
  FixtureRun() {
    dir_ = platform::makeTempDir("plr-mcp-").value();
  }
  // Locals are destroyed in reverse order, so a client declared after this object has already
  // ended its module here. Without a pid file pid() is 0 and the check is skipped.
  ~FixtureRun() {
    // Also catches a module that is no longer our child.
    if (const int p = pid(); p > 0 && platform::processRunning(p)) {
      // ADD_FAILURE records the failure and carries on, so the process is still terminated and the
      // directory still removed.
      ADD_FAILURE() << "module left running: " << p;
      (void)platform::terminateProcess(p);
    }
    (void)platform::removeAll(dir_);
  }

  // The list holds additions, not a whole environment: the client lays it over this program's own.
  // The extra entries come last, and for a name given twice the later entry counts, as the test
  // with PLR_CLIENT_TEST_TWICE shows.
  std::vector<std::string> env(const std::string& mode, std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"PLR_FIXTURE_MODE=" + mode, "PLR_FIXTURE_LOG=" + logPath(),
                                  "PLR_FIXTURE_PIDFILE=" + pidPath()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::string logPath() const { return dir_ + "/wire.log"; }
  std::string pidPath() const { return dir_ + "/fixture.pid"; }
  const std::string& dir() const { return dir_; }

  // A missing log reads as empty text. Trimming removes the last line feed, so a log of three
  // messages gives three elements and not a fourth, empty one. Tests rely on that count to know
  // how far a conversation has come.
  std::vector<std::string> wireLines() const {
    return base::splitString(base::trimSpace(platform::readFile(logPath()).value_or("")), '\n');
  }
  // Gives 0 when the file is missing or doesn't begin with a number. Callers take 0 to mean that
  // no module has started; expectGone fails on it.
  int pid() const { return std::atoi(platform::readFile(pidPath()).value_or("0").c_str()); }

 private:
  std::string dir_;
};

// The children of this process, running or not yet reaped. The tests start
// no processes but modules.
std::vector<int> ourChildren() {
  std::vector<int> found;
#ifdef _WIN32
  // Running fixture modules whose parent is this process (Windows keeps no
  // zombies; Wine's hidden console hosts are children too and are skipped).
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize holds the size of the structure beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    const std::wstring exe(e.szExeFile);
    const int pid = static_cast<int>(e.th32ProcessID);
    // The snapshot shows one past moment, so processRunning is asked again before an entry counts
    // as a child.
    if (e.th32ParentProcessID == ::GetCurrentProcessId() && exe.find(L"solvane-mcp-") != std::wstring::npos &&
        platform::processRunning(pid)) {
      found.push_back(pid);
    }
  }
  ::CloseHandle(snap);
  return found;
#else
  // The process table is read as files: each directory with a numeric name is a process, and its
  // stat file names the parent. Where /proc can't be opened the list is empty.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    // Names such as "self" or "meminfo" turn into 0 here and are skipped by the next line.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process can end between the directory read and this one. Its stat then reads as empty
    // text, no parenthesis is found and the entry is passed over.
    const std::string stat = platform::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // "<pid> (<name>) <state> <ppid> ...", where the name may hold anything.
    const size_t close = stat.rfind(')');
    // In "42 (x) S 7 1" the last parenthesis is at index 5, the state at 7 and the parent's pid
    // starts at 9, which is close + 4. Searching from the end keeps a parenthesis inside the name
    // from shifting these positions. Text too short to hold a parent pid is skipped.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
#endif
}

// Every test must leave no module behind, running or as our zombie.
class ClientTest : public ::testing::Test {
 protected:
  // Runs after the locals of the test body are destroyed, so clients that a test didn't close
  // itself have had their destructors run. On POSIX systems a leftover is killed and reaped here,
  // which keeps one test's leak from failing the tests after it.
  void TearDown() override {
    for (const int pid : ourChildren()) {
      ADD_FAILURE() << "module left behind: " << pid;
#ifndef _WIN32
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
#endif
    }
  }
};

// The deadline counts from this call, and each call builds on a fresh root context, so limits
// don't add up or inherit from each other. A negative timeout gives a context that has already
// ended.
base::Context within(std::chrono::milliseconds timeout) { return base::Context::withTimeout(base::Context(), timeout); }

// Neither running nor left behind as a zombie of ours.
void expectGone(int pid) {
  // A pid of 0 means the fixture never wrote its pid file. It must not reach waitpid either, where
  // 0 stands for any child in the process group. The assertion returns from this helper only, and
  // the calling test goes on.
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(platform::processRunning(pid));
#ifndef _WIN32
  // Cleared so that an ECHILD left by an earlier call can't satisfy the check below.
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and the pid itself a zombie reaped just now.
  // Only -1 with ECHILD shows that the client had already reaped the module.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

// Items without text, such as images, add an empty string, so the result has as many elements as
// the content.
std::vector<std::string> texts(const CallToolResult& r) {
  std::vector<std::string> out;
  for (const ToolContent& c : r.content) out.push_back(c.text);
  return out;
}

// Returns null on failure, because ASSERT macros can't be used in a function that returns a value;
// callers therefore check for null before they go on. The context passed on stays tied to the
// client after the handshake: ending it ends the module, as the test that cancels a client's
// context shows.
std::unique_ptr<Client> mustStart(const FixtureRun& fx, const std::string& mode,
                                  std::vector<std::string> args = {}, std::vector<std::string> extra = {}) {
  auto c = NewClientEnv(within(20s), fx.env(mode, std::move(extra)), kFixture, args);
  // The streamed part is evaluated only when the check fails, so error() isn't asked of a
  // successful result.
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

TEST_F(ClientTest, SpeaksTheExactWireMessagesAndClosesTheModule) {
  FixtureRun fx;
  auto c = mustStart(fx, "normal");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ServerInfo(), (ImplementationID{"fixture", "1.2.3"}));

  auto tools = c->ListTools(within(10s));
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_EQ(tools->size(), 5u);
  // The fourth field is the tool's whole description as JSON text, so this comparison also fixes
  // the order of its keys.
  EXPECT_EQ((*tools)[0],
            (ToolDescriptor{"echo", "Returns its arguments as text.", R"({"type":"object","properties":{}})",
                            R"({"name":"echo","description":"Returns its arguments as text.",)"
                            R"("inputSchema":{"type":"object","properties":{}}})"}));
  std::vector<std::string> names;
  for (const ToolDescriptor& t : *tools) names.push_back(t.name);
  EXPECT_THAT(names, ElementsAre("echo", "env", "args", "mixed", "fail"));

  auto echo = c->CallTool(within(10s), "echo", " {\"b\": 1,\n \"a\": \"<x>\"} ");
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_THAT(texts(*echo), ElementsAre(R"({"b":1,"a":"<x>"})"));
  // Empty arguments are left out of the message altogether rather than sent as an empty object, so
  // the fixture sees none and echoes null.
  auto bare = c->CallTool(within(10s), "echo", "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_THAT(texts(*bare), ElementsAre("null"));

  const int pid = fx.pid();
  // The module is this process's child until Close (what TearDown checks).
  EXPECT_EQ(ourChildren(), std::vector<int>{pid});
  auto closed = c->Close();
  // Close reports how the module ended. A module that has to be killed therefore makes the first
  // Close return an error, while a second one has nothing left to end and succeeds.
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "signal: killed");
  expectGone(pid);
  EXPECT_TRUE(ourChildren().empty());
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_EQ(c->ListTools(within(1s)).error().message(), "mcp: client closed");
  // The arguments are not valid JSON, yet the error is about the closed client: that state is
  // checked before the arguments are looked at.
  EXPECT_EQ(c->CallTool(within(1s), "echo", "{").error().message(), "mcp: client closed");

  // The client numbers its requests from 1, and notifications take no number. So initialize is 1,
  // tools/list is 2 and the two calls are 3 and 4. Each call's progress token repeats its request
  // number. The two calls made after Close left no line.
  EXPECT_THAT(
      fx.wireLines(),
      ElementsAre(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
          R"("capabilities":{"tools":{}},"clientInfo":{"name":"pelloran-solvane-os-v3","version":"v3-dev"}}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})",
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":"\u003cx\u003e"},)"
          R"("_meta":{"progressToken":3}}})",
          R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","_meta":{"progressToken":4}}})"));
}

TEST_F(ClientTest, GivesTheModuleItsArgumentsAndEnvironment) {
  FixtureRun fx;
  (void)platform::setEnv("PLR_CLIENT_TEST_KEPT", "kept");
  (void)platform::setEnv("PLR_CLIENT_TEST_REPLACED", "ours");
  // A space inside an argument, an empty argument and one with non-ASCII UTF-8 are the cases that
  // joining and splitting a command line would damage.
  auto c = mustStart(fx, "normal", {"a b", "", "--flag=\xC3\xBC"},
                     {"PLR_CLIENT_TEST_REPLACED=theirs", "PLR_CLIENT_TEST_TWICE=1", "PLR_CLIENT_TEST_TWICE=2"});
  ASSERT_NE(c, nullptr);
  auto args = c->CallTool(within(10s), "args", "");
  ASSERT_TRUE(args.has_value());
  EXPECT_THAT(texts(*args), ElementsAre("a b", "", "--flag=\xC3\xBC"));
  auto env = c->CallTool(within(10s), "env", R"({"prefix":"PLR_CLIENT_TEST_"})");
  ASSERT_TRUE(env.has_value());
  std::vector<std::string> got = texts(*env);
  // The order in which the fixture lists its variables is of no interest, so both sides are
  // compared sorted.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("PLR_CLIENT_TEST_KEPT=kept", "PLR_CLIENT_TEST_REPLACED=theirs",
                               "PLR_CLIENT_TEST_TWICE=2"));
  ASSERT_FALSE(c->Close().has_value());

  // Without extra entries the module inherits this program's environment.
  auto inherited = NewClientEnv(within(20s), {}, kFixture, {});
  // No FixtureRun entries are passed here, so this module is told no log or pid path and its
  // answers are the only thing to check.
  ASSERT_TRUE(inherited.has_value()) << inherited.error().message();
  auto env2 = (*inherited)->CallTool(within(10s), "env", R"({"prefix":"PLR_CLIENT_TEST_"})");
  ASSERT_TRUE(env2.has_value());
  got = texts(*env2);
  std::sort(got.begin(), got.end());
  // The earlier module's "theirs" and its TWICE entry are absent, which shows that extra entries
  // go to the one child and leave this program's own environment alone.
  EXPECT_THAT(got, ElementsAre("PLR_CLIENT_TEST_KEPT=kept", "PLR_CLIENT_TEST_REPLACED=ours"));
  (void)platform::unsetEnv("PLR_CLIENT_TEST_KEPT");
  (void)platform::unsetEnv("PLR_CLIENT_TEST_REPLACED");
}

TEST_F(ClientTest, HandsBackContentItemsErrorsAndEmptyAnswers) {
  FixtureRun fx;
  auto c = mustStart(fx, "normal");
  ASSERT_NE(c, nullptr);
  auto mixed = c->CallTool(within(10s), "mixed", "{}");
  ASSERT_TRUE(mixed.has_value());
  // Items keep the module's order, and each fills only the fields of its own type, leaving the
  // others empty.
  EXPECT_THAT(mixed->content, ElementsAre(ToolContent{"text", "first", "", ""},
                                          ToolContent{"image", "", "iVBORw0KGgo=", "image/png"},
                                          ToolContent{"text", "second", "", ""}));
  EXPECT_FALSE(mixed->isError);
  // A tool can fail in two ways. One that ran and reports failure gives a successful Result with
  // isError set and its text in the content. A request the module refuses gives a failed Result
  // whose rpc() holds the JSON-RPC code, as the next call does.
  auto failed = c->CallTool(within(10s), "fail", "{}");
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->isError);
  EXPECT_THAT(texts(*failed), ElementsAre("tool failed"));
  auto unknown = c->CallTool(within(10s), "nope", "{}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown tool nope");
  EXPECT_EQ(unknown.error().rpc()->code, -32602);

  FixtureRun fx2;
  auto noMethod = mustStart(fx2, "no-method");
  ASSERT_NE(noMethod, nullptr);
  auto err = noMethod->CallTool(within(10s), "echo", "{}");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Method not found");
  // rpc() is a pointer, so it is checked before the code and the data are read through it.
  ASSERT_NE(err.error().rpc(), nullptr);
  EXPECT_EQ(err.error().rpc()->code, -32601);
  // The data member of the error is kept as JSON text and not unpacked.
  EXPECT_EQ(err.error().rpc()->data, R"({"method":"tools/call"})");

  FixtureRun fx3;
  auto noResult = mustStart(fx3, "no-result");
  ASSERT_NE(noResult, nullptr);
  auto tools = noResult->ListTools(within(10s));
  // An answer with neither result nor error counts as success with nothing in it, for the list
  // here and for the call below.
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_TRUE(tools->empty());
  auto call = noResult->CallTool(within(10s), "echo", "{}");
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(call->content.empty());
  EXPECT_FALSE(call->isError);
}

TEST_F(ClientTest, IgnoresNoiseOnStandardOutputAndAnswersForOtherIds) {
  FixtureRun fx;
  auto c = mustStart(fx, "chatty");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ServerInfo(), (ImplementationID{"fixture", "1.2.3"}));
  auto tools = c->ListTools(within(10s));
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_EQ(tools->size(), 5u);
  EXPECT_EQ((*tools)[0].name, "echo");
  auto echo = c->CallTool(within(10s), "echo", R"({"n":1})");
  ASSERT_TRUE(echo.has_value());
  EXPECT_THAT(texts(*echo), ElementsAre(R"({"n":1})"));

  // Answers that only ever come under another id leave the request waiting
  // until its deadline.
  FixtureRun fx2;
  auto wrong = mustStart(fx2, "wrong-id");
  ASSERT_NE(wrong, nullptr);
  // Nothing can answer this request, so the limit is spent in full and is kept short.
  auto lost = wrong->ListTools(within(300ms));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "context deadline exceeded");
  EXPECT_TRUE(base::isDeadlineExceeded(lost.error()));
}

TEST_F(ClientTest, AnswersTheModulesOwnRequestsAndNeverTakesThemForAnswers) {
  FixtureRun fx;
  auto c = mustStart(fx, "peer-requests");
  ASSERT_NE(c, nullptr);
  // Each request was preceded by requests from the module under its very id;
  // had one of them been taken as the answer, the results would be empty.
  EXPECT_EQ(c->ServerInfo(), (ImplementationID{"fixture", "1.2.3"}));
  auto tools = c->ListTools(within(10s));
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_EQ(tools->size(), 5u);
  auto echo = c->CallTool(within(10s), "echo", R"({"n":1})");
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_THAT(texts(*echo), ElementsAre(R"({"n":1})"));
  const int pid = fx.pid();
  [[maybe_unused]] auto st = c->Close();
  expectGone(pid);

  // What the client must write back after the module's three questions for request number id: an
  // empty result, a refusal of an unknown method, and an empty result under a string id. The id
  // goes back in the type it came in, so 1 stays a number and "fixture-1" keeps its quotes.
  auto answers = [](const std::string& id) {
    return std::vector<std::string>{
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})",
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32601,"message":"Method not found"}})",
        R"({"jsonrpc":"2.0","id":"fixture-)" + id + R"(","result":{}})"};
  };
  std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{"tools":{}},"clientInfo":{"name":"pelloran-solvane-os-v3","version":"v3-dev"}}})"};
  // The comparison at the end is strict about order: the answers to questions asked during a
  // request have to stand before the client's next message.
  for (const std::string& line : answers("1")) want.push_back(line);
  want.push_back(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  want.push_back(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  for (const std::string& line : answers("2")) want.push_back(line);
  want.push_back(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"n":1},)"
                 R"("_meta":{"progressToken":3}}})");
  for (const std::string& line : answers("3")) want.push_back(line);
  EXPECT_EQ(fx.wireLines(), want);
}

TEST_F(ClientTest, KeepsReadingWhileTheModuleAsksWithoutReadingItsInput) {
  // Twenty thousand pings are far more answers than the module's input
  // pipe holds; the reader must not wait for them to be written, or the
  // answer behind them would never be read.
  FixtureRun fx;
  auto c = mustStart(fx, "ping-flood", {}, {"PLR_FIXTURE_PINGS=20000"});
  ASSERT_NE(c, nullptr);
  // The call succeeds only if the reader gets past all the pings to the answer behind them while
  // its own replies are still unwritten.
  auto tools = c->ListTools(within(20s));
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_EQ(tools->size(), 5u);
  // The module reads again after answering, so the waiting answers drain and
  // the next request gets through.
  auto echo = c->CallTool(within(20s), "echo", R"({"n":2})");
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_THAT(texts(*echo), ElementsAre(R"({"n":2})"));
  const int pid = fx.pid();
  [[maybe_unused]] auto st = c->Close();
  expectGone(pid);
}

TEST_F(ClientTest, AcceptsLinesUpToTheLimitOnly) {
  // The limit itself belongs to the accepted side: a line of exactly kMaxLineBytes arrives, and
  // one byte more turns into an error.
  struct Case {
    size_t bytes;
    bool delivered;
  } cases[] = {{kMaxLineBytes, true}, {kMaxLineBytes + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    FixtureRun fx;
    auto client = mustStart(fx, "huge", {}, {"PLR_FIXTURE_LINE_BYTES=" + std::to_string(c.bytes)});
    ASSERT_NE(client, nullptr);
    auto tools = client->ListTools(within(1s));
    // Fatal on purpose, because the branches below read the value or the error according to
    // c.delivered.
    ASSERT_EQ(tools.has_value(), c.delivered);
    if (c.delivered) {
      ASSERT_EQ(tools->size(), 1u);
      EXPECT_EQ((*tools)[0].name, "big");
    } else {
      // The request fails with its own error and not at the one-second deadline. The text spells
      // the limit out as a number, so it is tied to kMaxLineBytes.
      EXPECT_EQ(tools.error().message(), "mcp: response line exceeds 65535 bytes");
    }
    const int pid = fx.pid();
    [[maybe_unused]] auto st = client->Close();
    expectGone(pid);
  }
}

TEST_F(ClientTest, DrainsAFloodOfErrorOutput) {
  FixtureRun fx;
  auto c = mustStart(fx, "stderr-flood");
  ASSERT_NE(c, nullptr);
  // If nobody read standard error, its pipe would fill up, the module would block in a write and
  // its answers would stop. Repeating the call shows that reading goes on between requests.
  for (int i = 0; i < 3; ++i) {
    auto echo = c->CallTool(within(20s), "echo", R"({"i":)" + std::to_string(i) + "}");
    ASSERT_TRUE(echo.has_value()) << echo.error().message();
    EXPECT_THAT(texts(*echo), ElementsAre(R"({"i":)" + std::to_string(i) + "}"));
  }
}

TEST_F(ClientTest, HandshakeThatNeverEndsFailsAtTheCallersDeadlineOrCancellation) {
  FixtureRun fx;
#ifdef _WIN32
  // Long enough for the module to start under Wine, which takes a while.
  constexpr auto kDeadline = 3s;
#else
  // The module has to write its pid file within this time, or expectGone below would be given 0.
  constexpr auto kDeadline = 300ms;
#endif
  auto c = NewClientEnv(within(kDeadline), fx.env("silent"), kFixture, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "mcp: initialize: context deadline exceeded");
  EXPECT_TRUE(base::isDeadlineExceeded(c.error()));
  // Checked at once and without polling: a failed start must have ended and reaped its module
  // before it returns.
  expectGone(fx.pid());

  FixtureRun fx2;
  const base::Context ctx = base::Context::withCancel(base::Context());
  std::thread canceller([&] {
    // Waiting for the logged initialize request places the cancellation inside the handshake. Both
    // conditions are needed, since splitting an empty log may yield one empty element.
    eventually([&] { return !fx2.wireLines().empty() && !fx2.wireLines()[0].empty(); });
    ctx.cancel();
  });
  auto c2 = NewClientEnv(ctx, fx2.env("silent"), kFixture, {});
  // Joined before the first assertion, because returning from the test with a joinable thread
  // would end the whole program.
  canceller.join();
  ASSERT_FALSE(c2.has_value());
  EXPECT_EQ(c2.error().message(), "mcp: initialize: context canceled");
  expectGone(fx2.pid());
}

TEST_F(ClientTest, HandshakeIsLimitedByTheInitTimeout) {
  (void)platform::setEnv("SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC", "5");
  FixtureRun fx;
  const auto start = std::chrono::steady_clock::now();
  // The context has no deadline of its own, so the limit from the environment variable is the only
  // one that can end this handshake.
  auto c = NewClientEnv(base::Context(), fx.env("silent"), kFixture, {});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC");
  // The variable has been removed by now; a failing assertion returns from the test and would
  // otherwise leave it set for the tests that follow.
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "mcp: initialize: context deadline exceeded after 5 s (SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC)");
  EXPECT_GE(elapsed, 5s);
  // 45 seconds is the default, so a run that ignored the variable would fail here.
  EXPECT_LT(elapsed, 45s);
  expectGone(fx.pid());
}

TEST_F(ClientTest, InitTimeoutReadsWholeSecondsWithinBounds) {
  // 5 and 300 are the inclusive bounds, and values outside fall back to 45 instead of being
  // clamped: 4 and 301 both give 45. Reading stops at the first character that is no digit, so
  // "12abc" gives 12, while "1e2" gives 1, which is below the bound and so becomes 45. A number
  // too large to hold also gives 45.
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  } cases[] = {
      {nullptr, 45}, {"", 45},   {"   ", 45}, {"4", 45},    {"5", 5},      {"300", 300}, {"301", 45},
      {"abc", 45},   {"12abc", 12}, {" 7 ", 7}, {"+10", 10}, {"-10", 45}, {"99999999999999999999", 45}, {"1e2", 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      (void)platform::setEnv("SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC", c.value);
    } else {
      (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC");
    }
    // The variable is read anew at each call, so a change takes effect without a restart.
    EXPECT_EQ(initTimeout(), std::chrono::seconds(c.want));
  }
  (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC");
}

TEST_F(ClientTest, ModuleThatExitsAtOnceFailsTheHandshake) {
  FixtureRun fx;
  auto c = NewClientEnv(within(30s), fx.env("exit"), kFixture, {});
  ASSERT_FALSE(c.has_value());
  // Whether the request was still written before the module had gone is a
  // race; either way the handshake fails at once, not at its deadline, and
  // nothing is left behind.
  EXPECT_THAT(c.error().message(), AnyOf(Eq("mcp: initialize: mcp: module output closed"),
                                         Eq("mcp: initialize: write: Broken pipe")));
  // Needs the fixture to have written its pid file even when it exits at once.
  expectGone(fx.pid());
}

TEST_F(ClientTest, ModuleThatComplainsAndExitsExplainsTheFailureWithItsLastErrorLines) {
  FixtureRun fx;
  // The logs directory doesn't exist yet, so the client has to create it before it can write the
  // log.
  ClientOptions options{.env = fx.env("complain"), .stderrLog = fx.dir() + "/logs/mcp-fixture-stderr.log"};
  auto c = NewClient(within(30s), kFixture, {}, options);
  ASSERT_FALSE(c.has_value());
  std::string want = "\nmodule stderr (last lines):\n";
  // 82 to 100 makes 19 lines, and the complaint after them is the twentieth. The error message
  // carries just these, while the log checked below goes back to noise 1.
  for (int i = 82; i <= 100; ++i) want += "noise " + std::to_string(i) + "\n";
  want += "fixture: cannot start: no interpreter at /nonexistent/python3";
  EXPECT_THAT(c.error().message(), AnyOf(Eq("mcp: initialize: mcp: module output closed" + want),
                                         Eq("mcp: initialize: write: Broken pipe" + want)));
  // The log keeps the whole tail under a line that says how the module
  // ended.
  const std::string log = platform::readFile(options.stderrLog).value_or("");
  EXPECT_THAT(log, ::testing::StartsWith("--- "));
  // The header names the exit status, so it can be written only once the module has ended.
  EXPECT_THAT(log, ::testing::HasSubstr(" pid " + std::to_string(fx.pid()) + " exit status 2\nnoise 1\nnoise 2\n"));
  EXPECT_THAT(log, ::testing::EndsWith("noise 100\nfixture: cannot start: no interpreter at /nonexistent/python3\n"));
  expectGone(fx.pid());
}

TEST_F(ClientTest, StandardErrorTailKeepsWholeLinesOfTheEndAndTheLogStaysBounded) {
  FixtureRun fx;
  const std::string logPath = fx.dir() + "/mcp-fixture-stderr.log";
  // Over 256 KiB already: moved aside before the next tail is appended.
  ASSERT_TRUE(platform::writeFile(logPath, std::string(300 * 1024, 'o'), 0644).has_value());
  auto c = NewClient(within(20s), kFixture, {}, ClientOptions{.env = fx.env("stderr-flood"), .stderrLog = logPath});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE((*c)->CallTool(within(20s), "echo", "{}").has_value());
  (void)(*c)->Close();
  // The flood ends with a 200 KiB line and its line feed: the kept end is
  // that line's last part, as one line.
  const std::string end(kStderrTailBytes - 1, 'E');
  // The last kStderrTailBytes bytes of the flood are kStderrTailBytes - 1 letters and a line feed,
  // which stderrTail() leaves off. That is why end is one byte shorter than the limit.
  EXPECT_EQ((*c)->stderrTail(), end);
  const base::Error explained = (*c)->explain(base::Error("boom"));
  // Excerpts in error messages are counted in lines, so a single very long line appears whole.
  EXPECT_EQ(explained.message(), "boom\nmodule stderr (last lines):\n" + end);
  // The old log is moved with its content intact, not cut down to size.
  EXPECT_EQ(platform::readFile(logPath + ".1").value_or("").size(), 300u * 1024);
  const std::string log = platform::readFile(logPath).value_or("");
  EXPECT_THAT(log, ::testing::EndsWith("\n" + end + "\n"));
  // The new file holds one tail and its header, so twice the tail size is ample. Had the old 300
  // KiB stayed in the file, they would show here.
  EXPECT_LT(log.size(), 2 * kStderrTailBytes);
}

TEST_F(ClientTest, ARequestGivenUpIsCancelledWithTheModuleBeforeItsEnd) {
  FixtureRun fx;
  auto c = mustStart(fx, "stall");
  ASSERT_NE(c, nullptr);
  const auto began = std::chrono::steady_clock::now();
  // The third argument describes the limit in words and comes back in the error text after
  // "after", as well as in the reason the module is sent.
  auto r = c->CallTool(base::Context::withTimeout(base::Context(), 300ms, "0.3 s (a test)"), "echo", "{}");
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded after 0.3 s (a test)");
  EXPECT_TRUE(base::isDeadlineExceeded(r.error()));
  // The grace is waited out in full by a module that stays.
  EXPECT_GE(waited, 300ms + kCancelGrace);
  const std::vector<std::string> wire = fx.wireLines();
  // The lines are initialize, the initialized notification, the call and its cancellation. The
  // call is request 2, which is the id that the cancellation names.
  ASSERT_EQ(wire.size(), 4u);
  // The raw string needs the delimiter j because its text contains a closing parenthesis followed
  // by a quote, which would end an undelimited one.
  EXPECT_EQ(wire[3], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,)"
                     R"j("reason":"context deadline exceeded after 0.3 s (a test)"}})j");
  (void)c->Close();
  expectGone(fx.pid());

  // When the client's own context ends, the waiting request is cancelled
  // the same way before the module is ended; the handshake never is.
  FixtureRun fx2;
  // The same context serves the client and the request, so a single cancel() ends both.
  const base::Context whole = base::Context::withCancel(base::Context());
  auto c2 = NewClientEnv(whole, fx2.env("stall"), kFixture, {});
  ASSERT_TRUE(c2.has_value()) << c2.error().message();
  std::thread interrupter([&] {
    // Three lines mean that the handshake is over and tools/list has been received, so the
    // cancellation meets a request that is really waiting.
    EXPECT_TRUE(eventually([&] { return fx2.wireLines().size() == 3; }));
    whole.cancel();
  });
  auto listed = (*c2)->ListTools(whole);
  interrupter.join();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().message(), "context canceled");
  // Polled, because no call made here ends the module: it goes in the background once the context
  // has ended. The log is read afterwards, when nothing more can be added to it.
  EXPECT_TRUE(eventually([&] { return !platform::processRunning(fx2.pid()); }));
  const std::vector<std::string> wire2 = fx2.wireLines();
  ASSERT_EQ(wire2.size(), 4u);
  EXPECT_EQ(wire2[3], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,)"
                      R"("reason":"context canceled"}})");
  (void)(*c2)->Close();
}

TEST_F(ClientTest, ExecutableThatCannotStartIsReportedWithItsPath) {
  FixtureRun fx;
  // Mode 0644 has no execute bit, which is what makes the start fail with a permission error on
  // POSIX systems.
  ASSERT_TRUE(platform::writeFile(fx.dir() + "/plain", "x", 0644).has_value());
  struct Case {
    std::string path, want;
  } cases[] = {
      {fx.dir() + "/missing", "mcp: spawn " + fx.dir() + "/missing: No such file or directory"},
#ifdef _WIN32
      // Windows starts any file it is given; one that is no program fails as such.
      {fx.dir() + "/plain", "mcp: spawn " + fx.dir() + "/plain: Exec format error"},
      // A path with a drive and backslashes alone is a path too, not a name
      // to look up.
      {fx.dir() + "\\missing", "mcp: spawn " + fx.dir() + "\\missing: No such file or directory"},
      {fx.dir() + "\\plain", "mcp: spawn " + fx.dir() + "\\plain: Exec format error"},
#else
      {fx.dir() + "/plain", "mcp: spawn " + fx.dir() + "/plain: Permission denied"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = NewClientEnv(within(5s), {}, c.path, {});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), c.want);
  }
  // A bare name is searched on PATH only, never in the working directory.
  auto bare = NewClientEnv(within(5s), {}, "plr-no-such-module-anywhere", {});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "mcp: spawn plr-no-such-module-anywhere: " + std::string(platform::kNotFoundInPath));
  // Copied into a string at once, because changing the environment may invalidate the pointer that
  // getenv returned.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  (void)platform::setEnv("PATH", platform::dirName(kFixture).c_str());
  auto found = NewClientEnv(within(20s), fx.env("normal"), platform::baseName(kFixture), {});
  (void)platform::setEnv("PATH", oldPath.c_str());
  // PATH has been restored before this assertion can leave the test. The lookup uses this
  // program's PATH, not one from the entries passed for the module.
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ((*found)->ServerInfo().name, "fixture");

  // A context that has already ended starts nothing.
  FixtureRun lateRun;
  auto late = NewClientEnv(within(-1ms), lateRun.env("normal"), kFixture, {});
  ASSERT_FALSE(late.has_value());
  // The message says "spawn" and not "initialize", so the context was looked at before there was a
  // process.
  EXPECT_EQ(late.error().message(), "mcp: spawn " + kFixture + ": context deadline exceeded");
  // A fixture that had run even briefly could have left its pid file; its absence supports the
  // claim that nothing was started.
  EXPECT_EQ(platform::statKind(lateRun.pidPath()), platform::FileKind::kMissing);
}

TEST_F(ClientTest, SlowAnswersEndAtTheRequestDeadlineAndLateOnesAreDropped) {
  FixtureRun fx;
  auto c = mustStart(fx, "slow", {}, {"PLR_FIXTURE_DELAY_MS=600"});
  ASSERT_NE(c, nullptr);
  // The 150 ms limit is well below the 600 ms delay, so the deadline comes before the answer.
  auto first = c->CallTool(within(150ms), "echo", R"({"n":1})");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "context deadline exceeded");
  // The answer to the first request arrives while the second waits; the
  // second gets its own.
  auto second = c->CallTool(within(10s), "echo", R"({"n":2})");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_THAT(texts(*second), ElementsAre(R"({"n":2})"));
}

TEST_F(ClientTest, ChildIsTerminatedWhenTheClientsContextEnds) {
  FixtureRun fx;
  const base::Context ctx = base::Context::withCancel(base::Context());
  auto c = NewClientEnv(ctx, fx.env("normal"), kFixture, {});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  const int pid = fx.pid();
  EXPECT_TRUE(platform::processRunning(pid));
  ctx.cancel();
  // The module is ended in the background after cancel() returns, so its end has to be waited for.
  EXPECT_TRUE(eventually([&] { return !platform::processRunning(pid); }));
  // The kill came from the context and not from this call, yet the first Close still reports how
  // the module ended.
  auto closed = (*c)->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "signal: killed");
  expectGone(pid);
}

TEST_F(ClientTest, CloseFailsRequestsThatAreStillWaiting) {
  FixtureRun fx;
  auto c = mustStart(fx, "slow", {}, {"PLR_FIXTURE_DELAY_MS=30000"});
  ASSERT_NE(c, nullptr);
  // Starts as a success, so the failure checked below can only have been stored by the thread.
  base::Result<CallToolResult> waiting = CallToolResult{};
  // The root context has no deadline, which leaves Close as the one thing that can end this call.
  std::thread requester([&] { waiting = c->CallTool(base::Context(), "echo", "{}"); });
  // The third line in the log is the call itself, so Close finds it waiting and not still to be
  // sent.
  ASSERT_TRUE(eventually([&] { return fx.wireLines().size() == 3; }));
  [[maybe_unused]] auto st = c->Close();
  // The thread writes waiting without a lock; the join makes reading it here well defined.
  requester.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().message(), "mcp: response channel closed");
  expectGone(fx.pid());
}

TEST_F(ClientTest, ConcurrentRequestsOnSeveralClientsEachGetTheirOwnAnswer) {
  FixtureRun fxA, fxB;
  auto a = mustStart(fxA, "normal");
  auto b = mustStart(fxB, "normal");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Even thread numbers use the first client and odd ones the second, so three threads compete
      // for each connection.
      Client& client = t % 2 == 0 ? *a : *b;
      for (int i = 0; i < 25; ++i) {
        // The thread and loop numbers make each text unique, so an answer handed to the wrong
        // caller shows up as a mismatch.
        const std::string args = R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
        auto r = client.CallTool(within(20s), "echo", args);
        if (!r) {
          ++failures;
        } else if (texts(*r) != std::vector<std::string>{args}) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Every line on both wires is one whole message.
  for (const FixtureRun* fx : {&fxA, &fxB}) {
    const std::vector<std::string> lines = fx->wireLines();
    // Two lines come from the handshake and 75 from three threads with 25 calls each.
    EXPECT_EQ(lines.size(), 2u + 75u);
    for (const std::string& line : lines) EXPECT_TRUE(base::parseJson(line).has_value()) << line;
  }
}

TEST_F(ClientTest, AModuleThatStopsReadingHoldsUpOnlyItsOwnCalls) {
  // The slow module takes one call and then reads nothing for ten seconds,
  // so a second call with more arguments than its input pipe holds blocks
  // in the middle of its write.
  FixtureRun stuckRun, healthyRun;
  auto stuck = mustStart(stuckRun, "slow", {}, {"PLR_FIXTURE_DELAY_MS=10000"});
  auto healthy = mustStart(healthyRun, "normal");
  ASSERT_NE(stuck, nullptr);
  ASSERT_NE(healthy, nullptr);
  std::thread first([&] { (void)stuck->CallTool(within(30s), "echo", "{}"); });
  // The third logged line shows that the module has taken the first call and stopped reading. Only
  // then can the large call get stuck.
  ASSERT_TRUE(plr::testing::eventually([&] { return stuckRun.wireLines().size() == 3; }));
  std::atomic<bool> bigWritten{false};
  std::thread big([&] {
    (void)stuck->CallTool(within(30s), "echo", R"({"text":")" + std::string(1 << 20, 'x') + "\"}");
    bigWritten = true;
  });
  // Gives the large call time to fill the pipe. Its text is 1 << 20, or 1,048,576, bytes long.
  std::this_thread::sleep_for(200ms);
  // Another module's call goes through at once, well before the stuck
  // module reads again.
  auto answer = healthy->CallTool(within(5s), "echo", R"({"n":1})");
  // The limit of 5 s is half of the stuck module's pause, so success can't come from waiting until
  // it reads again.
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_THAT(texts(*answer), ElementsAre(R"({"n":1})"));
  // The flag is set when the large call returns, so false shows that it was still held up while
  // the other client got its answer.
  EXPECT_FALSE(bigWritten.load());
  // Close has to release both the call waiting for an answer and the one blocked in its write; the
  // two joins depend on it.
  [[maybe_unused]] auto st = stuck->Close();
  first.join();
  big.join();
  (void)healthy->Close();
}

}  // namespace
}  // namespace plr::mcp

namespace plr::mcp {
namespace {

TEST_F(ClientTest, OffersTheNewestRevisionAndAcceptsOnlyTheKnownOnes) {
  // One unknown revision is later than the offered one and the other is earlier than the accepted
  // ones. The client must therefore look a revision up in its list; comparing dates would not be
  // enough.
  struct Case {
    std::string revision;
    std::string error;  // empty: accepted
  } cases[] = {
      {"2025-11-25", ""},
      {"2025-06-18", ""},
      {"2025-03-26", ""},
      {"2024-11-05", ""},
      {"2099-01-01",
       "mcp: initialize: the module answered with protocol revision \"2099-01-01\"; plr offered protocol revision "
       "2025-11-25 and accepts 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05"},
      {"2024-10-07",
       "mcp: initialize: the module answered with protocol revision \"2024-10-07\"; plr offered protocol revision "
       "2025-11-25 and accepts 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    FixtureRun fx;
    auto client = NewClientEnv(within(20s), fx.env("normal", {"PLR_FIXTURE_REVISION=" + c.revision}), kFixture, {});
    if (c.error.empty()) {
      ASSERT_TRUE(client.has_value()) << client.error().message();
      // The older revision the module chose is what holds from then on, not the one the client
      // offered.
      EXPECT_EQ((*client)->ProtocolVersion(), c.revision);
      [[maybe_unused]] auto st = (*client)->Close();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(), c.error);
      // Refused before anything else was said.
      EXPECT_EQ(fx.wireLines().size(), 1u);
    }
    // In the refused cases no client exists to be closed, so the failed start itself must have
    // ended the module.
    expectGone(fx.pid());
  }
}

// Remembers what the module said and answers its questions as told.
class Recorder : public Observer, public Asker {
 public:
  void progress(const ProgressNotification& n) override {
    std::lock_guard lock(mu);
    progressed.push_back(n.message);
  }
  void log(const LogNotification& n) override {
    std::lock_guard lock(mu);
    logged.push_back(n.level + " " + n.logger + " " + n.data);
  }
  Answer ask(const Question& q, const base::Context& ctx) override {
    {
      // The lock covers only the push and is released before the wait. A test polls asked under
      // the same mutex while a question is held open, and would otherwise be blocked for the whole
      // hold.
      std::lock_guard lock(mu);
      asked.push_back(q.message);
    }
    // The wait ends early when the context does, so even a hold of an hour doesn't delay a Close.
    if (hold > 0ms) ctx.sleepUntil(std::chrono::steady_clock::now() + hold);
    // A default Answer means cancel, so a question that was given up isn't answered with the
    // prepared reply.
    return ctx.done() ? Answer{} : reply;
  }

  // Guards progressed, logged and asked. reply and hold are read without it, so they must be set
  // before the recorder is handed to a client.
  std::mutex mu;
  std::vector<std::string> progressed, logged, asked;
  Answer reply;
  std::chrono::milliseconds hold{0};
};

TEST_F(ClientTest, ProgressAndLogMessagesReachTheObserverAndTheStderrTail) {
  FixtureRun fx;
  auto recorder = std::make_shared<Recorder>();
  auto c = NewClient(within(20s), kFixture, {},
                     ClientOptions{.env = fx.env("progress", {"PLR_FIXTURE_DELAY_MS=10"}), .observer = recorder});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::optional<ProgressNotification> last;
  // The call reports its latest progress through the last argument, which stays empty if no report
  // arrives.
  auto echo = (*c)->CallTool(base::Context(), "echo", "{}", ProgressLimit{.value = 10s, .description = "10 s (test)"},
                             &last);
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_THAT(texts(*echo), ElementsAre("{}"));
  ASSERT_TRUE(last.has_value());
  // The handshake was request 1, so this call and its token are 2. The token is kept as text
  // although it was sent as a number.
  EXPECT_EQ(last->progressToken, "2");
  EXPECT_EQ(last->progress, 3);
  EXPECT_EQ(last->total, 3);
  EXPECT_EQ(last->message, "step 3 of 3");
  [[maybe_unused]] auto st = (*c)->Close();
  EXPECT_THAT(recorder->progressed, ElementsAre("step 1 of 3", "step 2 of 3", "step 3 of 3"));
  EXPECT_THAT(recorder->logged, ElementsAre("debug fixture fixture debug", "info fixture fixture info",
                                            "warning fixture fixture warning", "error fixture fixture error"));
  // Log notifications join the tail as "[level] logger: text", although they arrive as protocol
  // messages and not on standard error.
  EXPECT_EQ((*c)->stderrTail(),
            "[debug] fixture: fixture debug\n[info] fixture: fixture info\n[warning] fixture: fixture warning\n"
            "[error] fixture: fixture error");
}

TEST_F(ClientTest, ProgressExtendsTheLimitUpToTenTimesIt) {
  // With a limit of 300 ms the cap is 3 s. One report after 2,000 ms comes too late to extend
  // anything. After two quick reports, a pause of 2,000 ms outlasts the extended limit. A thousand
  // reports 100 ms apart would last 100 s and are cut off at the cap. The error texts tell these
  // three endings apart.
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string error;  // empty: the call succeeds
  } cases[] = {
      // Six reports 150 ms apart: three times the limit in all, never a
      // whole limit without one.
      {"extended", {"PLR_FIXTURE_PROGRESS=6", "PLR_FIXTURE_DELAY_MS=150"}, ""},
      {"no progress", {"PLR_FIXTURE_PROGRESS=1", "PLR_FIXTURE_DELAY_MS=2000"},
       "context deadline exceeded after 300 ms (test)"},
      {"silent after progress", {"PLR_FIXTURE_PROGRESS=2", "PLR_FIXTURE_DELAY_MS=100", "PLR_FIXTURE_PAUSE_MS=2000"},
       "context deadline exceeded after 300 ms (test) without progress (progress reports extend the limit up to "
       "3 s)"},
      {"capped", {"PLR_FIXTURE_PROGRESS=1000", "PLR_FIXTURE_DELAY_MS=100"},
       "context deadline exceeded after 3 s, ten times the limit of 300 ms (test) that progress reports extend"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRun fx;
    auto client = NewClientEnv(within(20s), fx.env("progress", c.env), kFixture, {});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    const auto start = std::chrono::steady_clock::now();
    // The start time is passed along, so the limit and the cap count from the same instant as
    // took.
    auto r = (*client)->CallTool(base::Context(), "echo", "{}", ProgressLimit{300ms, "300 ms (test)", start});
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Six reports 150 ms apart take about 900 ms. More than 600 ms, twice the limit, is possible
      // only if reports extend it.
      EXPECT_GT(took, 600ms);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(base::isDeadlineExceeded(r.error()));
      if (c.name == "capped") {
        EXPECT_GE(took, 3s);
      }
    }
    [[maybe_unused]] auto st = (*client)->Close();
    expectGone(fx.pid());
  }
}

TEST_F(ClientTest, AModuleAsksOnlyWhereAPersonCanAnswer) {
  // The default question: target (a choice, required), replicas (default
  // 2), password (secret, required), notify (default true).
  struct Case {
    std::string name;
    bool person;
    // The accepting reply gives only target and password. The content sent to the module also has
    // replicas 2 and notify true, because the client fills in the defaults for what was left out.
    Answer reply;
    std::string said;  // the fixture's only text: what it was answered
  } cases[] = {
      {"nobody", false, {}, "cannot ask: no elicitation capability"},
      {"accepted", true, Answer{Answer::Action::kAccept, {{"target", "staging"}, {"password", "pw"}}},
       R"({"action":"accept","content":{"notify":true,"password":"pw","replicas":2,"target":"staging"}})"},
      {"declined", true, Answer{Answer::Action::kDecline, {}}, R"({"action":"decline"})"},
      {"cancelled", true, Answer{}, R"({"action":"cancel"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRun fx;
    auto recorder = std::make_shared<Recorder>();
    recorder->reply = c.reply;
    ClientOptions options{.env = fx.env("ask")};
    // Without an asker the client doesn't announce the elicitation capability, and the fixture
    // then reports that it cannot ask.
    if (c.person) options.asker = recorder;
    auto client = NewClient(within(20s), kFixture, {}, options);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto r = (*client)->CallTool(within(10s), "echo", "{}");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(texts(*r), ElementsAre(c.said));
    [[maybe_unused]] auto st = (*client)->Close();
    // The first line on the wire is the initialize request, which lists the client's capabilities.
    const std::string init = fx.wireLines().at(0);
    EXPECT_EQ(init.find(R"("elicitation":{"form":{},"url":{}})") != std::string::npos, c.person) << init;
    EXPECT_EQ(recorder->asked, c.person ? std::vector<std::string>{"Deploy where?"} : std::vector<std::string>{});
  }

  // A question the person could not be shown faithfully is refused.
  FixtureRun fx;
  auto recorder = std::make_shared<Recorder>();
  auto client = NewClient(
      within(20s), kFixture, {},
      ClientOptions{.env = fx.env("ask", {R"(PLR_FIXTURE_QUESTION={"message":"m","requestedSchema":{"type":"object",)"
                                          R"("properties":{"tags":{"type":"array"}}}})"}),
                    .asker = recorder});
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->CallTool(within(10s), "echo", "{}");
  ASSERT_TRUE(r.has_value());
  // The refusal goes to the module as a JSON-RPC error, and the fixture returns it as its text.
  // The tool call itself succeeds, so one question that can't be shown doesn't break the session.
  EXPECT_THAT(texts(*r), ElementsAre(R"(error {"code":-32602,"message":"Invalid params: field tags: type array )"
                                     R"(cannot be asked"})"));
  // The schema is checked before the asker is called, so the person sees nothing of the refused
  // question.
  EXPECT_TRUE(recorder->asked.empty());
}

TEST_F(ClientTest, TheTimeAPersonTakesToAnswerDoesNotCount) {
  FixtureRun fx;
  auto recorder = std::make_shared<Recorder>();
  recorder->reply = Answer{Answer::Action::kDecline, {}};
  // Twice the 400 ms limit of the call below, which would fail if the time spent on the answer
  // counted.
  recorder->hold = 800ms;
  auto client = NewClient(within(20s), kFixture, {}, ClientOptions{.env = fx.env("ask"), .asker = recorder});
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->CallTool(base::Context(), "echo", "{}", ProgressLimit{.value = 400ms, .description = "400 ms (test)"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(texts(*r), ElementsAre(R"({"action":"decline"})"));

  // Closing the client gives an open question up.
  FixtureRun fx2;
  auto waiting = std::make_shared<Recorder>();
  waiting->reply = Answer{Answer::Action::kAccept, {}};
  // Far longer than a test may take, so the call can end in time only if closing the client ends
  // the asker's context.
  waiting->hold = 1h;
  auto c2 = NewClient(within(20s), kFixture, {}, ClientOptions{.env = fx2.env("ask"), .asker = waiting});
  ASSERT_TRUE(c2.has_value());
  std::thread closer([&] {
    // Waits until the question has reached the asker, so that Close happens while it is open and
    // not before it was asked.
    eventually([&] {
      std::lock_guard lock(waiting->mu);
      return !waiting->asked.empty();
    });
    [[maybe_unused]] auto st = (*c2)->Close();
  });
  auto r2 = (*c2)->CallTool(base::Context(), "echo", "{}");
  closer.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "mcp: response channel closed");
}

}  // namespace
}  // namespace plr::mcp
