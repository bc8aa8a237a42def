// Windows processes, for real: the tests start the helper program
// platform_test_child (test_child.cc) and watch what the system does.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/strings.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/testing.h"

namespace plr::platform {
namespace {

using plr::testing::eventually;
using plr::testing::TempDir;

using namespace std::chrono_literals;

const std::string kChild = PLR_TEST_CHILD;

// No environment and no directory are set here, so launch() falls back to childEnviron() and
// passes a null directory, which leaves the child in ours. Tests that need either one fill it in
// afterwards.
ProcessSpec child(std::vector<std::string> args) { return ProcessSpec{kChild, std::move(args), std::nullopt, ""}; }

// Reads until the pipe reports its end. A failed read ends the loop too and returns what came so
// far, so an error shows up as a text that differs from the expected one. It blocks for as long as
// some process still holds the writing end.
std::string readAll(ReadPipe& pipe) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The first line the child writes, read without waiting for the end.
std::string firstLine(ReadPipe& pipe) {
  std::string out;
  char c;
  while (true) {
    // One byte per read, so nothing behind the line feed is taken out of the pipe and a later read
    // carries on from there.
    auto n = pipe.read(&c, 1);
    if (!n || *n == 0 || c == '\n') return out;
    out += c;
  }
}

TEST(WindowsProcessTest, ChildTalksOverThreePipesWithItsEnvironmentAndDirectory) {
  TempDir dir;
  ProcessSpec proc = child({"echo", "3"});
  // This list replaces our environment instead of adding to it. environmentBlock() still appends
  // SYSTEMROOT when the list has none.
  proc.env = std::vector<std::string>{"PLR_CHILD_VAR=bar"};
  proc.dir = dir.path();
  auto c = Child::start(proc);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Line feeds pass as they are, in both directions: the pipes carry bytes.
  ASSERT_TRUE((*c)->in().write("hello\nsecond line\n").has_value());
  (*c)->in().close();
  // Draining one pipe to its end before touching the other works because the error text is far
  // smaller than the 65536-byte pipe buffer. A child that filled that buffer would block, and so
  // would we.
  EXPECT_EQ(readAll((*c)->out()), "out:hello\nsecond line\n");
  EXPECT_EQ(readAll((*c)->err()), "err:bar:" + dir.path() + "\n");
  auto st = (*c)->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->describe(), "exit status 3");
  // The first wait() stored the status and set reaped_, so a second one returns the stored value
  // without asking the system.
  EXPECT_EQ((*c)->wait()->code, 3);
}

TEST(WindowsProcessTest, ChildInheritsOurEnvironmentWhenNoneIsGiven) {
  // The letters outside ASCII make the round trip count: currentEnviron() narrows the UTF-16 block
  // to UTF-8 and environmentBlock() widens it again.
  ASSERT_TRUE(setEnv("PLR_CHILD_VAR", "inherited ünïcode").has_value());
  auto c = Child::start(child({"echo", "0"}));
  ASSERT_TRUE(c.has_value());
  (*c)->in().close();
  EXPECT_EQ(readAll((*c)->out()), "out:");
  // Just the start is compared, since the rest is the directory the test program happens to run
  // in.
  EXPECT_TRUE(readAll((*c)->err()).starts_with("err:inherited ünïcode:"));
  ASSERT_TRUE(unsetEnv("PLR_CHILD_VAR").has_value());
  EXPECT_EQ(base::envValue("PLR_CHILD_VAR"), "");
}

// The variables that open the gate never reach a child through our own
// environment, whatever the letter case of their names, on every way a child
// is started; an entry its starter names itself does, and so does everything
// else we hold.
TEST(WindowsProcessTest, ChildrenNeverInheritTheWithheldVariables) {
  // Windows keeps a name as it was first written and compares without case.
  ASSERT_TRUE(setEnv("Solvane_Os_V3_Bridge_Token", "ours").has_value());
  ASSERT_TRUE(setEnv("SOLVANE_OS_V3_NEWAPI_KEY", "ours").has_value());
  ASSERT_TRUE(setEnv("solvane_os_v3_mcp_approved", "ours").has_value());
  ASSERT_TRUE(setEnv("SOLVANE_OS_V3_PLR_TEST", "kept").has_value());
  // The environment belongs to the whole test process, so a destructor clears it even when an
  // ASSERT returns early. The capital names in the list also remove the mixed-case entry set
  // above.
  struct Unset {
    ~Unset() {
      for (std::string_view name : base::kWithheldFromChildren) (void)unsetEnv(std::string(name));
      (void)unsetEnv("SOLVANE_OS_V3_PLR_TEST");
    }
  } unset;
  const ProcessSpec listing = child({"env", "SOLVANE_OS_V3_"});

  auto bare = Child::start(listing);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(readAll((*bare)->out()), "SOLVANE_OS_V3_PLR_TEST=kept\n");

  ProcessSpec named = listing;
  // The order inside childEnviron() decides this result: the withheld names are dropped from our
  // own environment first and the extras are merged afterwards, so the approved entry arrives as
  // "mine". For the other name the later "extra" wins over "kept".
  named.env = childEnviron({"SOLVANE_OS_V3_MCP_APPROVED=mine", "SOLVANE_OS_V3_PLR_TEST=extra"});
  auto withExtra = Child::start(named);
  ASSERT_TRUE(withExtra.has_value()) << withExtra.error().message();
  EXPECT_EQ(readAll((*withExtra)->out()), "SOLVANE_OS_V3_MCP_APPROVED=mine\nSOLVANE_OS_V3_PLR_TEST=extra\n");

  // Detached starts go the same way.
  TempDir dir;
  const std::string log = dir.path() + "\\detached.log";
  auto out = openAppendFile(log, 0644);
  ASSERT_TRUE(out.has_value());
  auto pid = startDetached(listing, &*out);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // startDetached() returns an id and no handle to wait on, so the log and then the process are
  // polled.
  EXPECT_TRUE(eventually([&] { return readFile(log).value_or("") == "SOLVANE_OS_V3_PLR_TEST=kept\n"; }))
      << readFile(log).value_or("");
  EXPECT_TRUE(eventually([&] { return !processRunning(*pid); }));
}

TEST(WindowsProcessTest, AwkwardArgumentsReachTheChildUnchanged) {
  // Each entry strains a different quoting rule. A run of backslashes before a quote is halved
  // when the line is parsed, so "C:\a b\", which needs quotes for its space, must have its last
  // backslash doubled or it would swallow the closing quote.
  const std::vector<std::string> args = {"args",      "",          "two words", "say \"hi\"",   "C:\\dir\\",
                                         "C:\\a b\\", "back\\\"q", "tab\there", "grüße 日本", "%PATH%&|<>^",
                                         "{\"k\": \"v\"}"};
  auto c = Child::start(child(args));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::string want;
  // Entry 0 is the word that selects what the helper does, so the echoed list starts at entry 1.
  for (size_t i = 1; i < args.size(); ++i) want += args[i] + "\n";
  EXPECT_EQ(readAll((*c)->out()), want);
  EXPECT_EQ((*c)->wait()->code, 0);
}

TEST(WindowsProcessTest, KillEndsTheWholeTree) {
  auto c = Child::start(child({"tree"}));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The helper is still running, so readAll() would block here. An empty line becomes 0 through
  // atoi and stops the test at the next check.
  const int grandchild = std::atoi(firstLine((*c)->out()).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processRunning(grandchild));
  (*c)->kill();
  auto st = (*c)->wait();
  ASSERT_TRUE(st.has_value());
  // TerminateJobObject ends the child with 137. wait() reads that as signal 9 because kill() had
  // set killed_ before; a child that exits with 137 by itself keeps it as a plain exit code.
  EXPECT_EQ(st->signal, 9);
  EXPECT_EQ(st->describe(), "signal: killed");
  // wait() covers the child alone. The grandchild dies through the same job, but possibly a moment
  // later, hence the polling.
  EXPECT_TRUE(eventually([&] { return !processRunning(grandchild); }));
  (*c)->kill();  // after the end: nothing happens
}

TEST(WindowsProcessTest, DestroyingAChildEndsIt) {
  int pid = 0;
  {
    auto c = Child::start(child({"sleep"}));
    ASSERT_TRUE(c.has_value());
    pid = (*c)->pid();
    EXPECT_TRUE(processRunning(pid));
  }
  // No polling is needed: the destructor kills the child and waits for its end before it returns.
  EXPECT_FALSE(processRunning(pid));
}

TEST(WindowsProcessTest, StartFailuresReportTheCause) {
  TempDir dir;
  const std::string missing = dir.path() + "\\missing.exe";
  auto c = Child::start(ProcessSpec{missing, {}, std::nullopt, ""});
  ASSERT_FALSE(c.has_value());
  // The message is the bare cause, since launch() builds its start errors with an empty prefix.
  // Callers recognise them by the tag.
  EXPECT_EQ(c.error().message(), "No such file or directory");
  EXPECT_TRUE(c.error().hasTag(kStartFailedTag));
  auto detached = startDetached(ProcessSpec{missing, {}, std::nullopt, ""}, nullptr);
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error().message(), "No such file or directory");

  auto badDir = Child::start(ProcessSpec{kChild, {"exit", "0"}, std::nullopt, dir.path() + "\\nodir"});
  ASSERT_FALSE(badDir.has_value());
  EXPECT_EQ(badDir.error().message(), "No such file or directory");
  // startDetached() checks the directory before it calls launch(), so its message names the
  // directory, while the one from Child::start above comes from launch() and does not.
  auto badDetachedDir = startDetached(ProcessSpec{kChild, {"exit", "0"}, std::nullopt, dir.path() + "\\nodir"}, nullptr);
  ASSERT_FALSE(badDetachedDir.has_value());
  EXPECT_EQ(badDetachedDir.error().message(), "chdir " + dir.path() + "\\nodir: No such file or directory");

  // A batch file would read these through cmd.exe's own rules.
  ASSERT_TRUE(writeFile(dir.path() + "\\tool.cmd", "@echo off\r\n", 0644).has_value());
  // The file exists, so the refusal comes from the argument check, which runs before any process
  // is created. To cmd.exe the ampersand would separate two commands.
  auto batch = Child::start(ProcessSpec{dir.path() + "\\tool.cmd", {"x & calc"}, std::nullopt, ""});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message(), "argument \"x & calc\" cannot be passed safely to a batch file");
}

TEST(WindowsProcessTest, WritingToAChildThatLeftIsAnError) {
  auto c = Child::start(child({"exit", "0"}));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->wait().has_value());
  // Under Wine the hidden console host of a CREATE_NO_WINDOW child holds
  // the child's ends for a moment after it has ended; Windows closes them
  // with the child.
  Status st;
  // A write succeeds while something still holds the reading end, so it is repeated until one
  // fails. The assignment inside the condition keeps that failure for the check below.
  ASSERT_TRUE(eventually([&] { return !(st = (*c)->in().write("are you there?\n")); }));
  EXPECT_EQ(st.error().message(), "write: Broken pipe");
  (*c)->in().close();
  (*c)->in().close();
  // The second close() found a null handle and did nothing. A write after it is turned away before
  // reaching the system, with a message of its own that tells it from a broken pipe.
  EXPECT_EQ((*c)->in().write("x").error().message(), "write: file already closed");
  // The end of its output is the end of the stream, not an error.
  char buf[8];
  EXPECT_EQ((*c)->out().read(buf, sizeof buf).value(), 0u);
}

TEST(WindowsProcessTest, InterruptEndsABlockedRead) {
  auto c = Child::start(child({"sleep"}));
  ASSERT_TRUE(c.has_value());
  // 99 is a value the interrupted read cannot give, so a 0 afterwards proves that the thread
  // stored its result.
  Result<size_t> got = 99;
  std::thread reader([&] {
    char buf[16];
    got = (*c)->out().read(buf, sizeof buf);
  });
  // The pause lets the reader get into its blocking wait. Should it be slower, read() finds the
  // wake event already set and still returns 0, so the outcome does not hang on timing.
  std::this_thread::sleep_for(50ms);
  (*c)->out().interrupt();
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  char buf[16];
  // The wake event is manual-reset and read() does not reset it, so an interrupted pipe stays
  // ended for later reads.
  EXPECT_EQ((*c)->out().read(buf, sizeof buf).value(), 0u);
  EXPECT_TRUE(processRunning((*c)->pid()));
}

TEST(WindowsProcessTest, MergeEnvironComparesNamesWithoutCase) {
  // The merge walks from the back and keeps the first entry it meets for a name: PATH=C:\b is
  // kept, B=2 is kept, Path=C:\a is a repeat and dropped. Turning the result round again puts B=2
  // first.
  EXPECT_EQ(mergeEnviron({"Path=C:\\a", "B=2"}, {"PATH=C:\\b"}), (std::vector<std::string>{"B=2", "PATH=C:\\b"}));
  EXPECT_EQ(mergeEnviron({"a=1"}, {"A=2", "b=3", "B=4"}), (std::vector<std::string>{"A=2", "B=4"}));
}

TEST(WindowsProcessTest, DetachedChildOutlivesItsStarterAndAppendsToItsLog) {
  TempDir dir;
  const std::string log = dir.path() + "\\module.log";
  ASSERT_TRUE(writeFile(log, "earlier run\n", 0644).has_value());
  auto out = openAppendFile(log, 0644);
  ASSERT_TRUE(out.has_value());
  ProcessSpec proc = child({"echo", "0"});
  proc.env = std::vector<std::string>{"PLR_CHILD_VAR=bar"};
  proc.dir = dir.path();
  auto pid = startDetached(proc, &*out);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // Standard input is the null device: the child sees its end at once.
  const std::string want = "earlier run\nout:err:bar:" + dir.path() + "\n";
  // "out:" is followed directly by "err:" because both streams are the same log handle and the
  // null device gave no input to echo. The earlier line survives since the file is opened for
  // appending and not truncated.
  EXPECT_TRUE(eventually([&] { return readFile(log).value_or("") == want; })) << readFile(log).value_or("");
  EXPECT_TRUE(eventually([&] { return !processRunning(*pid); }));

  int service = 0;
  ProcessSpec sleeper = child({"sleep"});
  auto started = startDetached(sleeper, &*out);
  ASSERT_TRUE(started.has_value());
  service = *started;
  *out = OutputFile();
  // A detached child is not tied to any object here, so this guard ends it if an ASSERT leaves the
  // test early. After the regular termination below its call merely fails, and the result is
  // dropped.
  struct Reaper {
    int pid;
    ~Reaper() { [[maybe_unused]] auto st = terminateProcess(pid); }
  } reaper{service};
  // Our log handle is closed by now; the child holds its own inherited duplicate and is not
  // affected.
  EXPECT_TRUE(processRunning(service));
  auto when = processStartTime(service);
  ASSERT_TRUE(when.has_value());
  // Both times are in nanoseconds, so the allowed distance is five seconds.
  EXPECT_LT(std::abs(*when - nowUnixNanos()), 5'000'000'000);
  auto line = processCommandLine(service);
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(*line, (std::vector<std::string>{kChild, "sleep"}));
  ASSERT_TRUE(terminateProcess(service).has_value());
  EXPECT_TRUE(eventually([&] { return !processRunning(service); }));
}

TEST(WindowsProcessTest, DetachedStartSurvivesTheProcessThatStartedIt) {
  TempDir dir;
  const std::string log = dir.path() + "\\service.log";
  // The starter runs with pipes, in a job that ends whatever is left of its
  // tree when it is dropped; the service it starts detached (which starts a
  // child of its own) is not part of that tree.
  int service = 0;
  {
    // The starter's job permits breakaway, which lets the service leave it. Without that
    // permission launch() would retry inside the job, and the service would end when the job is
    // closed at the end of this block.
    auto starter = Child::start(child({"detach", log}));
    ASSERT_TRUE(starter.has_value()) << starter.error().message();
    service = std::atoi(firstLine((*starter)->out()).c_str());
    auto st = (*starter)->wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
  }
  ASSERT_GT(service, 0);
  struct Reaper {
    int pid;
    ~Reaper() { [[maybe_unused]] auto st = terminateProcess(pid); }
  } reaper{service};
  // Waiting for the line feed makes sure the id in the log is complete before it is parsed.
  ASSERT_TRUE(eventually([&] { return readFile(log).value_or("").ends_with("\n"); })) << readFile(log).value_or("");
  const int grandchild = std::atoi(readFile(log).value().c_str());
  ASSERT_GT(grandchild, 0);
  // The starter's job was closed just before. The pause gives a wrongly included process time to
  // die, so that the two checks below mean something.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(processRunning(service));
  EXPECT_TRUE(processRunning(grandchild));
  // Termination by id, as a later invocation does it, ends the service's
  // own children too.
  ASSERT_TRUE(terminateProcess(service).has_value());
  EXPECT_TRUE(eventually([&] { return !processRunning(service); }));
  // terminateProcess() rebuilds the job's name from the id and the creation time and ends that
  // job, which is how the grandchild is reached without its id being given.
  EXPECT_TRUE(eventually([&] { return !processRunning(grandchild); }));
}

TEST(WindowsProcessTest, ProcessQueriesByIdentifier) {
  EXPECT_FALSE(processRunning(0));
  EXPECT_FALSE(processRunning(-1));
  EXPECT_TRUE(processRunning(static_cast<int>(::GetCurrentProcessId())));
  // 1 is refused here along with 0 and -1, although processRunning() accepts it as an id to look
  // up.
  for (int pid : {-1, 0, 1}) {
    SCOPED_TRACE(pid);
    auto st = terminateProcess(pid);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "kill " + std::to_string(pid) + ": invalid process id");
  }
  int pid = 0;
  {
    auto c = Child::start(child({"exit", "0"}));
    ASSERT_TRUE(c.has_value());
    pid = (*c)->pid();
    ASSERT_TRUE((*c)->wait().has_value());
    // Ended, while our handle still holds its id: not alive.
    EXPECT_FALSE(processRunning(pid));
  }
  // The path differs from the check inside the block: there the process object could still be
  // opened and its state said ended, here our handle is gone as well.
  EXPECT_FALSE(processRunning(pid));
  auto st = terminateProcess(pid);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "kill " + std::to_string(pid) + ": No such process");
  EXPECT_FALSE(processStartTime(pid).has_value());
  EXPECT_FALSE(processCommandLine(pid).has_value());
  auto self = processCommandLine(static_cast<int>(::GetCurrentProcessId()));
  ASSERT_TRUE(self.has_value()) << self.error().message();
  ASSERT_FALSE(self->empty());
  // Compared by base name, since the directory depends on how the tests were started. The name is
  // that of the test program and must follow it if it is renamed.
  EXPECT_EQ(baseName((*self)[0]), "process_test.exe");
}

// Runs f with our standard output going to file, as a console child would
// write it.
template <class F>
auto withStdoutTo(const std::string& file, F f) {
  // The path is widened byte by byte, so it has to be plain ASCII.
  HANDLE h = ::CreateFileW(std::wstring(file.begin(), file.end()).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
  // The standard handle is shared by the whole process, so the old one is put back before the file
  // is closed; f must return a value and must not leave by an exception.
  HANDLE old = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, h);
  auto result = f();
  ::SetStdHandle(STD_OUTPUT_HANDLE, old);
  ::CloseHandle(h);
  return result;
}

TEST(WindowsProcessTest, AttachedAndConsoleChildren) {
  for (int code : {0, 4, 255}) {
    SCOPED_TRACE(code);
    auto st = runAttached(child({"exit", std::to_string(code)}));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->describe(), "exit status " + std::to_string(code));
    auto rc = runInConsole({kChild, "exit", std::to_string(code)}, {});
    ASSERT_TRUE(rc.has_value()) << rc.error().message();
    EXPECT_EQ(*rc, code);
  }

  TempDir dir;
  const std::string file = dir.path() + "\\env.txt";
  ASSERT_TRUE(setEnv("PLR_CONSOLE_FOO", "inherited").has_value());
  ASSERT_TRUE(setEnv("PLR_CONSOLE_KEEP", "kept").has_value());
  auto rc = withStdoutTo(file, [&] {
    return runInConsole({kChild, "env", "PLR_CONSOLE_"},
                        {"PLR_CONSOLE_FOO=first", "PLR_CONSOLE_BAR=x=y", "plr_console_foo=added"});
  });
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  // Names match without case and the last entry wins, so "added" replaces both "first" and
  // "inherited" and keeps its own lower-case spelling. The value x=y stays whole because a name
  // ends at the first equals sign.
  EXPECT_EQ(readFile(file).value_or(""), "PLR_CONSOLE_BAR=x=y\nPLR_CONSOLE_KEEP=kept\nplr_console_foo=added\n");
  ASSERT_TRUE(unsetEnv("PLR_CONSOLE_FOO").has_value());
  ASSERT_TRUE(unsetEnv("PLR_CONSOLE_KEEP").has_value());
  EXPECT_TRUE(utf8ConsoleEnv().empty());

  auto missing = runInConsole({"plr-no-such-tool-anywhere"}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"plr-no-such-tool-anywhere\": executable file not found in %PATH%");
  auto badPath = runInConsole({dir.path() + "\\plr-tool.exe", "x"}, {});
  ASSERT_FALSE(badPath.has_value());
  // A bare name fails in the search along the path, while one with a directory gets as far as the
  // start itself, so the two messages differ.
  EXPECT_EQ(badPath.error().message(), "fork/exec " + dir.path() + "\\plr-tool.exe: No such file or directory");
  EXPECT_EQ(runInConsole({}, {}).error().message(), "exec: no command");
  auto attachedMissing = runAttached(ProcessSpec{dir.path() + "\\none.exe", {}, std::nullopt, ""});
  ASSERT_FALSE(attachedMissing.has_value());
  EXPECT_EQ(attachedMissing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace plr::platform
