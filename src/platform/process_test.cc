/*
 * Starts real programs, mostly /bin/sh scripts, and checks how they are launched, fed, waited for
 * and killed. Child::start gives an owning handle with three pipes, startDetached gives a bare
 * process id and writes to a log, and runAttached returns once the child has ended. Children print
 * what they see of their environment, directory or descriptors, and the tests compare that text.
 * Detached children and grandchildren cannot be waited for here, so checks on them poll with
 * eventually. The tests need Linux's /proc, and some change the environment and descriptors of the
 * whole test process, so they must not overlap within it.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "support/testing.h"

namespace plr::platform {
namespace {

using plr::testing::eventually;
using plr::testing::TempDir;

using namespace std::chrono_literals;

// Returns what arrived before end of file or a read error, so a failure shows up as short text. It
// blocks until the last holder of the write end is gone, background processes of the child
// included.
std::string readAll(ReadPipe& pipe) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = pipe.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The script travels as one argument, so it needs no outer quoting. Without an environment the
// child inherits ours; tests that want another one, or a directory, set it on the returned spec.
ProcessSpec shell(const std::string& script) { return ProcessSpec{"/bin/sh", {"-c", script}, std::nullopt, ""}; }

std::set<int> descriptorsWithoutCloexec() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The descriptor opendir itself made exists only for this scan, so it does not belong in the
    // result.
    if (fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    // A negative result means the descriptor could not be queried, so it is left out rather than
    // read as a set of flags.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  closedir(d);
  return fds;
}

TEST(ProcessTest, ChildTalksOverThreePipesWithItsEnvironmentAndDirectory) {
  TempDir dir;
  // The temporary directory may lie behind a symbolic link while pwd prints the resolved path, so
  // the expectation uses the resolved one too.
  auto real = realPath(dir.path());
  ASSERT_TRUE(real.has_value());
  // HOME is absent from the environment given below, so printing "unset" proves that the list
  // replaces ours instead of adding to it.
  ProcessSpec proc = shell("read line; echo \"out:$line:$(pwd)\"; echo \"err:$FOO:${HOME-unset}\" >&2; exit 3");
  proc.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  proc.dir = dir.path();
  auto child = Child::start(proc);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_TRUE((*child)->in().write("hello\n").has_value());
  (*child)->in().close();
  // Draining stdout to its end before touching stderr works because the stderr line is tiny. A
  // child that filled the stderr pipe would block with stdout still open, and both sides would
  // hang.
  EXPECT_EQ(readAll((*child)->out()), "out:hello:" + *real + "\n");
  EXPECT_EQ(readAll((*child)->err()), "err:bar:unset\n");
  auto st = (*child)->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->describe(), "exit status 3");
  // A second wait gives the same answer without touching the system again.
  EXPECT_EQ((*child)->wait()->code, 3);
}

TEST(ProcessTest, ChildInheritsOurEnvironmentWhenNoneIsGiven) {
  setenv("PLR_PROCESS_TEST_VAR", "inherited", 1);
  auto child = Child::start(shell("echo \"$PLR_PROCESS_TEST_VAR\""));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(readAll((*child)->out()), "inherited\n");
  unsetenv("PLR_PROCESS_TEST_VAR");
}

// The variables that open the gate never reach a child through our own
// environment, on every way a child is started; an entry its starter names
// itself does, and so does everything else we hold.
TEST(ProcessTest, ChildrenNeverInheritTheWithheldVariables) {
  for (std::string_view name : base::kWithheldFromChildren) setenv(std::string(name).c_str(), "ours", 1);
  setenv("PLR_PROCESS_TEST_VAR", "kept", 1);
  // Withheld only by its exact name here, as the system spells names.
  setenv("solvane_os_v3_newapi_key", "lower", 1);
  // Clears the variables from a destructor because a failing ASSERT returns from the test early,
  // and leftovers would reach the children of later tests.
  struct Unset {
    ~Unset() {
      for (std::string_view name : base::kWithheldFromChildren) unsetenv(std::string(name).c_str());
      unsetenv("PLR_PROCESS_TEST_VAR");
      unsetenv("solvane_os_v3_newapi_key");
    }
  } unset;
  // The case-insensitive match lets a variable of any spelling show up, and the C locale sorts by
  // byte, which puts upper case before lower case whatever the machine's settings.
  const std::string script = "env | grep -i -e '^SOLVANE_' -e '^PLR_PROCESS_TEST_VAR=' | LC_ALL=C sort";
  const std::string inherited = "PLR_PROCESS_TEST_VAR=kept\nsolvane_os_v3_newapi_key=lower\n";

  auto bare = Child::start(shell(script));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(readAll((*bare)->out()), inherited);

  ProcessSpec named = shell(script);
  // The extra entry replaces our own "kept" value, so a single PLR_PROCESS_TEST_VAR line is
  // expected, and the withheld name appears because it is listed here.
  named.env = childEnviron({"SOLVANE_OS_V3_MCP_APPROVED=mine", "PLR_PROCESS_TEST_VAR=extra"});
  auto withExtra = Child::start(named);
  ASSERT_TRUE(withExtra.has_value());
  EXPECT_EQ(readAll((*withExtra)->out()),
            "PLR_PROCESS_TEST_VAR=extra\nSOLVANE_OS_V3_MCP_APPROVED=mine\nsolvane_os_v3_newapi_key=lower\n");

  // Detached and attached starts go the same way.
  TempDir dir;
  const std::string log = dir.path() + "/detached.log";
  auto out = openAppendFile(log, 0644);
  ASSERT_TRUE(out.has_value());
  auto pid = startDetached(shell(script), &*out);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // startDetached returns without waiting for the script to finish, so the log is polled until it
  // holds the whole text.
  EXPECT_TRUE(eventually([&] { return readFile(log).value_or("") == inherited; })) << readFile(log).value_or("");
  // An attached child has no pipe to read from, so the script redirects its own output. The file
  // is complete once runAttached returns.
  auto attached = runAttached(shell(script + " > '" + dir.path() + "/attached.out'"));
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(readFile(dir.path() + "/attached.out").value_or(""), inherited);
}

// The descriptors in a listing of `ls -l /proc/self/fd`, without the one ls
// reads the directory through.
std::set<int> listedDescriptors(const std::string& listing) {
  std::set<int> seen;
  base::LineScanner lines(listing, 65535);
  std::string_view line;
  while (lines.next(line)) {
    const size_t arrow = line.find(" -> ");
    // Lines without an arrow, such as the leading total, name no descriptor.
    if (arrow == std::string_view::npos) continue;
    if (line.substr(arrow).find("/proc/") != std::string_view::npos) continue;  // ls's own directory
    const std::string_view head = line.substr(0, arrow);
    // The number is the last word before the arrow: for a line ending in " 1 -> pipe:[51]" the
    // head ends in " 1", and the text after its last space gives 1.
    seen.insert(std::atoi(std::string(head.substr(head.rfind(' ') + 1)).c_str()));
  }
  return seen;
}

TEST(ProcessTest, ChildrenInheritOnlyTheirStandardStreams) {
  TempDir dir;
  // Opened without close-on-exec, as the network library opens its
  // sockets; and another child's pipes exist meanwhile.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  const int file = ::open("/dev/null", O_RDONLY);
  // Checks the premise: if these two were close-on-exec, the children would lack them anyway and
  // the test would prove nothing.
  ASSERT_TRUE(descriptorsWithoutCloexec().contains(sock));
  ASSERT_TRUE(descriptorsWithoutCloexec().contains(file));
  auto other = Child::start(ProcessSpec{"/bin/sleep", {"100"}, std::nullopt, ""});
  ASSERT_TRUE(other.has_value());
  const std::set<int> standard = {0, 1, 2};

  // With exec, ls takes the shell's place, so the listing shows what the started process itself
  // was handed.
  auto child = Child::start(shell("exec ls -l /proc/self/fd"));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(listedDescriptors(readAll((*child)->out())), standard);

  const std::string attached = dir.path() + "/attached.txt";
  auto ended = runAttached(shell("exec ls -l /proc/self/fd > " + attached));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(listedDescriptors(readFile(attached).value_or("")), standard);

  const std::string detached = dir.path() + "/detached.txt";
  auto out = openAppendFile(detached, 0644);
  ASSERT_TRUE(out.has_value());
  auto pid = startDetached(shell("exec ls -l /proc/self/fd"), &*out);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // Waits for the process to end, not for some text, so that the log is complete before it is
  // parsed once.
  EXPECT_TRUE(eventually([&] { return !processRunning(*pid); }));
  EXPECT_EQ(listedDescriptors(readFile(detached).value_or("")), standard);
  ::close(sock);
  ::close(file);
}

TEST(ProcessTest, TerminateChildrenEndsEveryLiveChild) {
  auto first = Child::start(ProcessSpec{"/bin/sleep", {"100"}, std::nullopt, ""});
  // The shell stays alive in wait while its background sleep runs, so this child is a group of two
  // processes.
  auto second = Child::start(shell("sleep 100 & wait"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  terminateChildren(/*refuseNew=*/false);
  // The handles stay usable after terminateChildren, and wait still reports how each child ended.
  EXPECT_EQ((*first)->wait()->describe(), "signal: killed");
  EXPECT_EQ((*second)->wait()->describe(), "signal: killed");
  // Children started afterwards run as usual.
  auto later = Child::start(shell("echo still"));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(readAll((*later)->out()), "still\n");
  EXPECT_EQ((*later)->wait()->describe(), "exit status 0");
}

TEST(ProcessTest, KillEndsTheWholeProcessGroup) {
  auto child = Child::start(shell("sleep 100 & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  char buf[64];
  // A single read, since the background sleep holds stdout open and reading to end of file would
  // block until it ends.
  auto n = (*child)->out().read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  const int grandchild = std::atoi(std::string(buf, *n).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(processRunning(grandchild));
  // The child leads a group under its own id and the grandchild belongs to it, which is what lets
  // one kill reach both.
  EXPECT_EQ(getpgid(grandchild), (*child)->pid());
  (*child)->kill();
  auto st = (*child)->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->describe(), "signal: killed");
  // The grandchild is not our child, so waitpid cannot report its end and its state has to be
  // polled.
  EXPECT_TRUE(eventually([&] { return !processRunning(grandchild); }));
  (*child)->kill();  // after reaping: a no-op, never a signal to a reused id
}

TEST(ProcessTest, DestroyingAChildKillsAndReapsIt) {
  int pid = 0;
  {
    auto child = Child::start(ProcessSpec{"/bin/sleep", {"100"}, std::nullopt, ""});
    ASSERT_TRUE(child.has_value());
    pid = (*child)->pid();
    EXPECT_TRUE(processRunning(pid));
  }
  // Reaped: no zombie of ours is left under that id.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The kernel sends a child its parent-death signal when the thread that
// forked it ends. A child started from a thread that ends at once (as a
// bridge worker does after a while idle) lives on, and answers.
TEST(ProcessTest, AChildStartedFromAThreadThatEndsLivesOn) {
  // Starts out as a failure and is overwritten in the thread; the join makes that write visible
  // here before the result is read.
  Result<std::unique_ptr<Child>> child = base::fail("not started");
  std::thread([&] { child = Child::start(shell("read line; echo \"got $line\"")); }).join();
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // Leaves time for a death signal to arrive, so the check below cannot pass merely by being
  // early.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(processRunning((*child)->pid()));
  ASSERT_TRUE((*child)->in().write("hello\n").has_value());
  EXPECT_EQ(readAll((*child)->out()), "got hello\n");
  EXPECT_EQ((*child)->wait()->describe(), "exit status 0");
}

// A child with pipes is asked to die with this process (SIGKILL as its
// parent-death signal, which it reads back itself); a detached one is meant
// to outlive us and is not.
TEST(ProcessTest, ChildrenWithPipesAreAskedToDieWithUsDetachedOnesAreNot) {
  if (statKind("/usr/bin/python3") != FileKind::kFile) GTEST_SKIP() << "no /usr/bin/python3";
  // The value starts at -1, which neither expectation accepts, so a prctl call that fails cannot
  // pass for an answer.
  const std::vector<std::string> script = {
      "-c", "import ctypes; s = ctypes.c_int(-1); ctypes.CDLL(None).prctl(2, ctypes.byref(s)); print(s.value)"};
  auto child = Child::start(ProcessSpec{"/usr/bin/python3", script, std::nullopt, ""});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(readAll((*child)->out()), std::to_string(SIGKILL) + "\n");
  EXPECT_EQ((*child)->wait()->describe(), "exit status 0");

  TempDir dir;
  const std::string log = dir.path() + "/detached.txt";
  auto out = openAppendFile(log, 0644);
  ASSERT_TRUE(out.has_value());
  auto pid = startDetached(ProcessSpec{"/usr/bin/python3", script, std::nullopt, ""}, &*out);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // Zero means that no parent-death signal is set.
  EXPECT_TRUE(eventually([&] { return readFile(log).value_or("") == "0\n"; })) << readFile(log).value_or("");
}

TEST(ProcessTest, StartFailuresReportTheCause) {
  TempDir dir;
  // Mode 0644 has no execute bit, so running the file is refused even for root.
  ASSERT_TRUE(writeFile(dir.path() + "/plain", "x", 0644).has_value());
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.path() + "/missing", "No such file or directory"},
      {dir.path() + "/plain", "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto child = Child::start(ProcessSpec{c.path, {}, std::nullopt, ""});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().message(), c.want);
    auto detached = startDetached(ProcessSpec{c.path, {}, std::nullopt, ""}, nullptr);
    ASSERT_FALSE(detached.has_value());
    EXPECT_EQ(detached.error().message(), c.want);
  }
  // The program exists, so the failure can only come from the directory. Child::start reports the
  // bare cause, while startDetached below puts the chdir and its path in front.
  auto badDir = Child::start(ProcessSpec{"/bin/true", {}, std::nullopt, dir.path() + "/nodir"});
  ASSERT_FALSE(badDir.has_value());
  EXPECT_EQ(badDir.error().message(), "No such file or directory");
  auto badDetachedDir = startDetached(ProcessSpec{"/bin/true", {}, std::nullopt, dir.path() + "/nodir"}, nullptr);
  ASSERT_FALSE(badDetachedDir.has_value());
  EXPECT_EQ(badDetachedDir.error().message(), "chdir " + dir.path() + "/nodir: No such file or directory");
}

TEST(ProcessTest, WritingToAChildThatLeftIsAnErrorNotASignal) {
  auto child = Child::start(ProcessSpec{"/bin/true", {}, std::nullopt, ""});
  ASSERT_TRUE(child.has_value());
  // Once the child has ended, its read end is closed. Writing earlier could succeed into the
  // pipe's buffer.
  ASSERT_TRUE((*child)->wait().has_value());
  auto st = (*child)->in().write("are you there?\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write: Broken pipe");
  sigset_t pending;
  sigpending(&pending);
  // Reaching this line shows that SIGPIPE did not end the test process; this check shows that it
  // was not left blocked and pending either, to strike later.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  (*child)->in().close();
  (*child)->in().close();
  // Closing twice is harmless, and a write after it gets its own message instead of the broken
  // pipe error above.
  EXPECT_EQ((*child)->in().write("x").error().message(), "write: file already closed");
}

TEST(ProcessTest, InterruptEndsABlockedRead) {
  auto child = Child::start(ProcessSpec{"/bin/sleep", {"100"}, std::nullopt, ""});
  ASSERT_TRUE(child.has_value());
  // No read into a 16-byte buffer can return 99, so a 0 afterwards must come from the interrupted
  // read.
  Result<size_t> got = 99;
  std::thread reader([&] {
    char buf[16];
    got = (*child)->out().read(buf, sizeof buf);
  });
  // Gives the reader time to block. The interrupt looks like end of file, not an error, and later
  // reads return 0 at once as well, while the child keeps running.
  std::this_thread::sleep_for(50ms);
  (*child)->out().interrupt();
  reader.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  char buf[16];
  EXPECT_EQ((*child)->out().read(buf, sizeof buf).value(), 0u);
  EXPECT_TRUE(processRunning((*child)->pid()));
}

TEST(ProcessTest, MergeEnvironKeepsTheLastEntryOfEachName) {
  // A replaced entry takes the place of its last occurrence: A=1, B=2 followed by C=, B=4, B=5
  // leaves A=1, C=, B=5. Entries without an equals sign are kept even when repeated, and AB does
  // not count as A.
  struct Case {
    std::vector<std::string> env, extra, want;
  } cases[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"A=1", "B=2"}, {"A=3"}, {"B=2", "A=3"}},
      {{"A=1", "B=2"}, {"C=", "B=4", "B=5"}, {"A=1", "C=", "B=5"}},
      {{"A=1", "junk", "junk"}, {"AB=2"}, {"A=1", "junk", "junk", "AB=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::joinStrings(c.extra, ","));
    EXPECT_EQ(mergeEnviron(c.env, c.extra), c.want);
  }
}

TEST(ProcessTest, DetachedChildOutlivesItsStarterAndAppendsToItsLog) {
  TempDir dir;
  const std::string log = dir.path() + "/module.log";
  ASSERT_TRUE(writeFile(log, "earlier run\n", 0644).has_value());
  auto out = openAppendFile(log, 0644);
  ASSERT_TRUE(out.has_value());
  // The read fails at once because the child has no input to wait for, which gives "no-input". The
  // final exec keeps the process id, so the id printed first still names the sleep.
  ProcessSpec proc = shell("echo started $$; echo \"$FOO\"; read x || echo no-input; exec sleep 100");
  proc.env = std::vector<std::string>{"FOO=bar"};
  auto pid = startDetached(proc, &*out);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  *out = OutputFile();
  // Ends the child even when an assertion below gives up early.
  struct Reaper {
    int pid;
    // The result is dropped because the process has normally been terminated by the end of the
    // test, and a second attempt may fail.
    ~Reaper() { [[maybe_unused]] auto st = terminateProcess(pid); }
  } reaper{*pid};

  EXPECT_TRUE(processRunning(*pid));
  // Adopted elsewhere, leader of its own session and group.
  EXPECT_EQ(waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(getsid(*pid), *pid);
  EXPECT_EQ(getpgid(*pid), *pid);
  const std::string want = "earlier run\nstarted " + std::to_string(*pid) + "\nbar\nno-input\n";
  EXPECT_TRUE(eventually([&] { return readFile(log).value_or("") == want; })) << readFile(log).value_or("");
  // Until the exec the command line is the shell, its -c and the script, three entries; two
  // entries mean that sleep has taken over.
  ASSERT_TRUE(eventually([&] { return processCommandLine(*pid).value_or(std::vector<std::string>{}).size() == 2; }));
  EXPECT_EQ(processCommandLine(*pid).value(), (std::vector<std::string>{"sleep", "100"}));
  auto started = processStartTime(*pid);
  ASSERT_TRUE(started.has_value());
  // Both times are Unix nanoseconds, and the limit is five seconds either way.
  EXPECT_LT(std::abs(*started - nowUnixNanos()), 5'000'000'000);

  ASSERT_TRUE(terminateProcess(*pid).has_value());
  EXPECT_TRUE(eventually([&] { return !processRunning(*pid); }));
}

TEST(ProcessTest, ProcessQueriesByIdentifier) {
  EXPECT_FALSE(processRunning(0));
  EXPECT_FALSE(processRunning(-1));
  EXPECT_TRUE(processRunning(getpid()));
  // To kill(2), 0 means our own group and -1 nearly every process, and 1 is init, so these ids
  // must be refused before a signal is sent.
  for (int pid : {-1, 0, 1}) {
    SCOPED_TRACE(pid);
    auto st = terminateProcess(pid);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "kill " + std::to_string(pid) + ": invalid process id");
  }

  auto child = Child::start(ProcessSpec{"/bin/true", {}, std::nullopt, ""});
  ASSERT_TRUE(child.has_value());
  const int pid = (*child)->pid();
  // Ended but not yet reaped: a zombie is not alive.
  siginfo_t info;
  // WNOWAIT blocks until the child has ended but leaves it unreaped, which keeps the zombie for
  // the next check and the status for wait.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processRunning(pid));
  ASSERT_TRUE((*child)->wait().has_value());
  EXPECT_FALSE(processRunning(pid));
  auto st = terminateProcess(pid);
  ASSERT_FALSE(st.has_value());
  // An id that is valid but gone gives the system's own error, unlike the refused ids above.
  EXPECT_EQ(st.error().message(), "kill " + std::to_string(pid) + ": No such process");
  EXPECT_FALSE(processCommandLine(pid).has_value());
  EXPECT_FALSE(processStartTime(pid).has_value());

  auto self = processCommandLine(getpid());
  ASSERT_TRUE(self.has_value());
  ASSERT_FALSE(self->empty());
  // Ties the test to the name of its binary: running it under another name fails here.
  EXPECT_EQ(baseName((*self)[0]), "process_test");
}

TEST(ProcessTest, AttachedChildReportsHowItEnded) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 4", "exit status 4"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto st = runAttached(shell(c.script));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->describe(), c.want);
  }
  // A program that cannot be started is an error of runAttached itself, not an exit status.
  auto missing = runAttached(ProcessSpec{"/nonexistent/tool", {}, std::nullopt, ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

}  // namespace
}  // namespace plr::platform
