#include "mcpruntime/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "platform/process.h"

namespace plr::mcpruntime {
namespace {

using platform::joinPath;

// A background module: starts a grandchild in its own process group, prints
// its ids, its arguments and the environment a module relies on, and waits.
constexpr std::string_view kModuleScript = R"(#!/bin/sh
sleep 30 &
echo "pid=$$ child=$! args=$*"
env | grep -E '^(SOLVANE_MCP_|PLR_TEST_)' | sort
wait
)";

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The ids of live processes whose command line mentions text.
std::vector<int> processesMentioning(const std::string& text) {
  std::vector<int> pids;
  auto entries = platform::listDir("/proc");
  if (!entries) return pids;
  for (const auto& e : *entries) {
    const int pid = std::atoi(e.name.c_str());
    if (pid <= 0 || pid == getpid()) continue;
    auto args = platform::processCommandLine(pid);
    if (!args) continue;
    for (const std::string& a : *args) {
      if (a.find(text) != std::string::npos && platform::processRunning(pid)) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

Status named(std::string name) {
  Status s;
  s.name = std::move(name);
  return s;
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    root_ = platform::makeTempDir("plr-runtime-").value();
    script_ = joinPath({root_, "solvane-mcp-draw"});
    EXPECT_TRUE(platform::writeFile(script_, kModuleScript, 0755));
    module_.name = "draw";
    module_.binaryPath = script_;
    module_.openURL = "  http://127.0.0.1:7001/ui?n={nonce}&again={nonce} ";
    module_.startArgs = {"--port", "7001"};
  }
  ~RuntimeTest() override {
    // Whatever a failed assertion left behind: modules started from this
    // directory and the grandchildren they reported.
    for (int pid : processesMentioning(root_)) (void)platform::terminateProcess(pid);
    for (int pid : grandchildren_) (void)platform::terminateProcess(pid);
    (void)platform::removeAll(root_);
  }

  Manager manager() const { return NewManager(root_); }

  // The first line the module wrote at its latest start, once it is there.
  std::string waitForLog(const std::string& name, size_t starts = 1) {
    std::string text;
    waitFor([&] {
      auto got = platform::readFile(manager().logPath(name));
      if (!got) return false;
      text = *got;
      size_t lines = 0;
      for (size_t pos = text.find("pid="); pos != std::string::npos; pos = text.find("pid=", pos + 1)) ++lines;
      return lines >= starts && text.ends_with("\n") &&
             text.find("SOLVANE_MCP_LOCAL_UI", text.rfind("pid=")) != std::string::npos;
    });
    return text;
  }
  int grandchildOf(const std::string& log) {
    const size_t at = log.rfind("child=");
    if (at == std::string::npos) return 0;
    const int pid = std::atoi(log.c_str() + at + 6);
    grandchildren_.push_back(pid);
    return pid;
  }

  std::string root_, script_;
  mcpregistry::Module module_;
  std::vector<int> grandchildren_;
};

TEST(SafeNameTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"notes", "notes"},     {"  fs-actions_v2.1 \n", "fs-actions_v2.1"},
      {"a b/c\\d", "abcd"},   {"../../etc/passwd", "....etcpasswd"},
      {"caf\u00e9", "caf"},   {"\u00e9\u00e8", "unknown"},
      {" / ", "unknown"},     {"", "unknown"},
      {"Tab\tbed", "Tabbed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safeName(c.in), c.want);
  }
}

TEST(NonceTest, ThirtyTwoLowercaseHexDigitsAndFresh) {
  auto a = newNonce();
  auto b = newNonce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(EffectiveOpenURLTest, Table) {
  struct Case {
    std::string url, nonce, want;
  } cases[] = {
      {"", "abc", ""},
      {"   ", "abc", ""},
      {" http://h/?n={nonce}&m={nonce} ", "abc", "http://h/?n=abc&m=abc"},
      {"http://h/?n={nonce}", "", "http://h/?n={nonce}"},
      {"http://h/", "abc", "http://h/"},
      {"http://h/{NONCE}{nonce", "abc", "http://h/{NONCE}{nonce"},
      {"{nonce}{nonce}", "x{nonce}", "x{nonce}x{nonce}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    mcpregistry::Module m;
    m.openURL = c.url;
    EXPECT_EQ(effectiveOpenURL(c.nonce, m), c.want);
  }
}

TEST(ProcessAliveTest, NonPositiveIdsAreNeverAlive) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  EXPECT_FALSE(processAlive(int64_t{1} << 40));
  EXPECT_TRUE(processAlive(getpid()));
}

TEST(JsonTest, StatusAndStartResult) {
  Status none;
  none.name = "draw";
  base::JsonWriter w;
  writeStatus(w, none);
  EXPECT_EQ(w.str(), R"({"name":"draw","installed":false,"running":false,"started_at":"0001-01-01T00:00:00Z"})");

  StartResult r;
  r.status = {"draw",   true,
              true,     42,
              "/opt/d", "http://h/?a&b",
              "ab12",   base::Timestamp::fromUnixNanos(1'700'000'000'120'000'000)};
  base::JsonWriter sw(base::JsonWriter::Style::kIndented);
  writeStartResult(sw, r);
  EXPECT_EQ(sw.str(),
            "{\n  \"name\": \"draw\",\n  \"installed\": true,\n  \"running\": true,\n  \"pid\": 42,\n"
            "  \"binary\": \"/opt/d\",\n  \"open_url\": \"http://h/?a\\u0026b\",\n  \"nonce\": \"ab12\",\n"
            "  \"started_at\": \"2023-11-14T22:13:20.12Z\",\n  \"already_running\": false\n}");
}

TEST_F(RuntimeTest, RecordFilesThatDoNotCount) {
  const Manager m = manager();
  ASSERT_TRUE(platform::mkdirAll(m.runDir(), 0755));
  struct Case {
    std::string name, text;
  } cases[] = {
      {"not JSON", "{\"pid\": 12"},
      {"pid zero", R"({"name": "draw", "pid": 0, "binary": "/x", "started_at": "2024-01-01T00:00:00Z"})"},
      {"negative pid", R"({"pid": -5})"},
      {"pid as text", R"({"pid": "12"})"},
      {"fractional pid", R"({"pid": 1.5})"},
      {"bad time", R"({"pid": 12, "started_at": "yesterday"})"},
      {"a list", R"([{"pid": 12}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::writeFile(m.recordPath("draw"), c.text, 0644));
    EXPECT_FALSE(m.readRecord("draw").present);
    auto s = m.Status(module_);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->running);
    EXPECT_EQ(s->pid, 0);
    // Not a record, so not a stale one either: left alone.
    EXPECT_EQ(platform::statKind(m.recordPath("draw")), platform::FileKind::kFile);
    auto stopped = m.Stop("draw");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, named("draw"));
  }
}

TEST_F(RuntimeTest, RecordWithoutNameTakesTheRequestedOne) {
  const Manager m = manager();
  ASSERT_TRUE(platform::mkdirAll(m.runDir(), 0755));
  ASSERT_TRUE(
      platform::writeFile(m.recordPath("a b"), R"({"pid": 7, "started_at": "2024-01-01T00:00:00.5+02:00"})", 0644));
  auto r = m.readRecord("a b");
  EXPECT_TRUE(r.present);
  EXPECT_EQ(r.record.name, "a b");
  EXPECT_EQ(r.record.startedAt.unixNanos(), 1'704'060'000'500'000'000);
  // Names that filter to the same safe name share one record.
  EXPECT_EQ(m.recordPath("a b"), joinPath({root_, "run", "mcp-ab.json"}));
  EXPECT_TRUE(m.readRecord("ab").present);
}

TEST_F(RuntimeTest, StatusWithoutRecord) {
  module_.binaryPath = "";
  auto s = manager().Status(module_);
  ASSERT_TRUE(s);
  Status want = named("draw");
  want.openURL = "http://127.0.0.1:7001/ui?n={nonce}&again={nonce}";
  EXPECT_EQ(*s, want);
  EXPECT_TRUE(s->startedAt.isZero());
}

// The tests from here to StartFailures run the module script above, a
// POSIX shell script. On Windows the same starts, logs, liveness queries and
// tree terminations are tested against real processes in the platform
// package's process tests.
#ifndef _WIN32
TEST_F(RuntimeTest, StartStatusStopLifecycle) {
  const Manager m = manager();
  (void)platform::setEnv("PLR_TEST_OWN", "own");
  (void)platform::setEnv("PLR_TEST_EXTRA", "own");
  module_.env = {{"SOLVANE_MCP_LOCAL_UI", "from-module"}, {"PLR_TEST_BOTH", "from-module"}, {" ", "blank-name"}};
  const std::vector<std::string> extra = {"PLR_TEST_EXTRA=from-extra", "PLR_TEST_BOTH=from-extra",
                                          "SOLVANE_MCP_LOCAL_NONCE=from-extra"};

  const int64_t before = platform::nowUnixNanos();
  auto started = m.Start(extra, module_);
  const int64_t after = platform::nowUnixNanos();
  (void)platform::unsetEnv("PLR_TEST_OWN");
  (void)platform::unsetEnv("PLR_TEST_EXTRA");
  ASSERT_TRUE(started) << started.error().message();
  const Status& s = started->status;
  const std::string nonce = s.nonce;
  const std::string url = "http://127.0.0.1:7001/ui?n=" + nonce + "&again=" + nonce;
  EXPECT_FALSE(started->alreadyRunning);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(s, (Status{"draw", true, true, s.pid, script_, url, nonce, s.startedAt}));
  EXPECT_GT(s.pid, 0);
  EXPECT_GE(s.startedAt.unixNanos(), before);
  EXPECT_LE(s.startedAt.unixNanos(), after);

  auto record = platform::readFile(m.recordPath("draw"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, fmt::format("{{\n  \"name\": \"draw\",\n  \"pid\": {},\n  \"binary\": \"{}\",\n"
                                 "  \"open_url\": \"{}\",\n  \"nonce\": \"{}\",\n  \"started_at\": \"{}\"\n}}\n",
                                 s.pid, script_, "http://127.0.0.1:7001/ui?n=" + nonce + "\\u0026again=" + nonce, nonce,
                                 base::formatRFC3339Nano(s.startedAt)));

  const std::string log = waitForLog("draw");
  const int child = grandchildOf(log);
  EXPECT_EQ(log, fmt::format("pid={} child={} args=--port 7001\n"
                             "PLR_TEST_BOTH=from-module\n"
                             "PLR_TEST_EXTRA=from-extra\n"
                             "PLR_TEST_OWN=own\n"
                             "SOLVANE_MCP_LOCAL_NONCE={}\n"
                             "SOLVANE_MCP_LOCAL_UI=from-module\n"
                             "SOLVANE_MCP_OPEN_URL={}\n",
                             s.pid, child, nonce, url));

  // A second start finds it running and starts nothing.
  auto again = m.Start({}, module_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (StartResult{s, true}));
  auto status = m.Status(module_);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, s);

  auto stopped = m.Stop("draw");
  ASSERT_TRUE(stopped);
  // What was stopped: the record, neither installed nor running.
  Status want = named("draw");
  want.pid = s.pid;
  want.openURL = url;
  want.nonce = nonce;
  want.startedAt = s.startedAt;
  EXPECT_EQ(*stopped, want);
  EXPECT_TRUE(waitFor([&] { return !processAlive(s.pid) && !processAlive(child); }));
  EXPECT_EQ(platform::statKind(m.recordPath("draw")), platform::FileKind::kMissing);
  auto afterStop = m.Status(module_);
  ASSERT_TRUE(afterStop);
  EXPECT_FALSE(afterStop->running);
  EXPECT_EQ(afterStop->pid, 0);

  // A new start appends to the same log, with a new nonce.
  auto restarted = m.Start({}, module_);
  ASSERT_TRUE(restarted);
  EXPECT_NE(restarted->status.nonce, nonce);
  const std::string log2 = waitForLog("draw", 2);
  EXPECT_TRUE(log2.starts_with(log)) << log2;
  grandchildOf(log2);
  ASSERT_TRUE(m.Stop("draw"));
  EXPECT_TRUE(waitFor([&] { return !processAlive(restarted->status.pid); }));
}

TEST_F(RuntimeTest, NoAddressNoOpenURLEntry) {
  module_.openURL = " \t";
  auto started = manager().Start({}, module_);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status.openURL, "");
  const std::string log = waitForLog("draw");
  grandchildOf(log);
  EXPECT_EQ(log.find("SOLVANE_MCP_OPEN_URL"), std::string::npos) << log;
  auto record = platform::readFile(manager().recordPath("draw"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("open_url"), std::string::npos) << *record;
  ASSERT_TRUE(manager().Stop("draw"));
}

TEST_F(RuntimeTest, StaleRecordIsReplaced) {
  const Manager m = manager();
  // The id of a process that has ended and been reaped.
  platform::ProcessSpec proc;
  proc.path = "/bin/true";
  auto gone = platform::Child::start(proc);
  ASSERT_TRUE(gone);
  const int pid = (*gone)->pid();
  ASSERT_TRUE((*gone)->wait());
  processRecord stale{"draw",       pid,        script_,
                      "http://old", "oldnonce", base::Timestamp::fromUnixNanos(platform::nowUnixNanos())};
  ASSERT_TRUE(m.writeRecord(stale));

  auto s = m.Status(module_);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Status{"draw", true, false, pid, script_, "http://old", "oldnonce", stale.startedAt}));
  EXPECT_EQ(platform::statKind(m.recordPath("draw")), platform::FileKind::kMissing);

  ASSERT_TRUE(m.writeRecord(stale));
  auto started = m.Start({}, module_);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->alreadyRunning);
  EXPECT_NE(started->status.pid, pid);
  EXPECT_NE(started->status.nonce, "oldnonce");
  EXPECT_EQ(m.readRecord("draw").record.pid, started->status.pid);
  grandchildOf(waitForLog("draw"));
  ASSERT_TRUE(m.Stop("draw"));
}

TEST_F(RuntimeTest, ReusedIdIsNeitherRunningNorKilled) {
  const Manager m = manager();
  platform::ProcessSpec proc;
  proc.path = "/bin/sleep";
  proc.args = {"30"};
  auto stranger = platform::Child::start(proc);
  ASSERT_TRUE(stranger);
  const int pid = (*stranger)->pid();
  // A record written well before that process started.
  processRecord old{"draw", pid, script_,
                    "",     "n", base::Timestamp::fromUnixNanos(platform::nowUnixNanos() - 60'000'000'000)};

  ASSERT_TRUE(m.writeRecord(old));
  auto s = m.Status(module_);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->running);
  EXPECT_EQ(platform::statKind(m.recordPath("draw")), platform::FileKind::kMissing);

  ASSERT_TRUE(m.writeRecord(old));
  auto stopped = m.Stop("draw");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->pid, pid);
  EXPECT_EQ(platform::statKind(m.recordPath("draw")), platform::FileKind::kMissing);
  EXPECT_TRUE(processAlive(pid));

  // The same process under a record written after it started is the module.
  processRecord current = old;
  current.startedAt = base::Timestamp::fromUnixNanos(platform::nowUnixNanos());
  ASSERT_TRUE(m.writeRecord(current));
  auto running = m.Status(module_);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
  ASSERT_TRUE(m.Stop("draw"));
  auto exit = (*stranger)->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, 9);
}

#endif

TEST_F(RuntimeTest, StartFailures) {
  const Manager m = manager();
  {
    SCOPED_TRACE("no binary");
    mcpregistry::Module none;
    none.name = "draw";
    auto r = m.Start({}, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mcp runtime: empty binary path");
    EXPECT_EQ(platform::statKind(m.runDir()), platform::FileKind::kMissing);
  }
  {
    SCOPED_TRACE("missing executable");
    mcpregistry::Module ghost;
    ghost.name = "ghost";
    ghost.binaryPath = joinPath({root_, "solvane-mcp-ghost"});
    auto r = m.Start({}, ghost);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "start MCP ghost: No such file or directory");
    EXPECT_FALSE(m.readRecord("ghost").present);
  }
  {
    SCOPED_TRACE("run directory is a file");
    const std::string fileRoot = joinPath({root_, "plainfile"});
    ASSERT_TRUE(platform::writeFile(fileRoot, "", 0644));
    auto r = NewManager(fileRoot).Start({}, module_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mkdir " + fileRoot + ": File exists");
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("record cannot be written");
    ASSERT_TRUE(platform::mkdirAll(m.recordPath("draw"), 0755));
    auto r = m.Start({}, module_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + m.recordPath("draw") + ": Is a directory");
    // The started module was terminated with its process group.
    EXPECT_TRUE(waitFor([&] { return processesMentioning(script_).empty(); }));
  }
#endif
}

}  // namespace
}  // namespace plr::mcpruntime
