/*
 * Runs real shell children through runInConsole and checks what comes back: exit status,
 * environment, open descriptors, start failures and signals. A child reports through its exit code
 * or a file in a temporary directory, and the test compares that with what it set up beforehand.
 * The remaining tests start no process: one compares the locale entries from utf8ConsoleEnv with
 * the variables in force, the other feeds LineKeys single bytes and checks its text, echo and end.
 */
#include "platform/console.h"
#include "platform/typed_line.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/testing.h"

namespace plr::platform {
namespace {

using plr::testing::TempDir;
using plr::testing::ScopedEnv;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(ConsoleTest, ReturnsExitStatus) {
  // Nonzero codes must come back as values, not as errors; 255 is the largest status that fits the
  // eight bits a POSIX exit passes on.
  for (int code : {0, 1, 7, 255}) {
    SCOPED_TRACE(code);
    auto rc = runInConsole(sh("exit " + std::to_string(code)), {});
    ASSERT_TRUE(rc.has_value()) << rc.error().message();
    EXPECT_EQ(*rc, code);
  }
}

TEST(ConsoleTest, ExtraEnvironmentReplacesInheritedEntries) {
  TempDir dir;
  ScopedEnv foo("PLR_CONSOLE_FOO", "inherited");
  ScopedEnv keep("PLR_CONSOLE_KEEP", "kept");
  const std::string out = dir.path() + "/env.txt";
  // PLR_CONSOLE_FOO is inherited once and passed twice: the last one passed wins, and the grep
  // count of 1 shows that the child's environment holds no duplicate entry. In PLR_CONSOLE_BAR=x=y
  // only the first equals sign separates name from value.
  auto rc = runInConsole(
      sh("printf '%s|%s|%s|%s' \"$PLR_CONSOLE_FOO\" \"$PLR_CONSOLE_BAR\" \"$PLR_CONSOLE_KEEP\" "
         "\"$(env | grep -c '^PLR_CONSOLE_FOO=')\" > '" +
         out + "'"),
      {"PLR_CONSOLE_FOO=first", "PLR_CONSOLE_BAR=x=y", "PLR_CONSOLE_FOO=added"});
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  EXPECT_EQ(*rc, 0);
  EXPECT_EQ(*readFile(out), "added|x=y|kept|1");
}

TEST(ConsoleTest, ChildGetsOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
  // The shell gives || and && equal precedence from left to right, so either pipe end being open
  // leads to exit 3. Exit 4 means that standard error is missing, which is also the result where
  // /proc does not exist.
  const std::string probe = "[ -e /proc/$$/fd/" + std::to_string(fds[0]) + " ] || [ -e /proc/$$/fd/" +
                            std::to_string(fds[1]) + " ] && exit 3; [ -e /proc/$$/fd/2 ] || exit 4; exit 0";
  auto rc = runInConsole(sh(probe), {});
  // Both ends stay open until the child has finished; closed earlier, they could not be inherited
  // and the probe would prove nothing.
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  EXPECT_EQ(*rc, 0);
}

TEST(ConsoleTest, StartFailuresAndSignals) {
  auto missing = runInConsole({"plr-no-such-tool-anywhere"}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"plr-no-such-tool-anywhere\": executable file not found in $PATH");

  // A name with a slash is not searched for in $PATH, so the failure carries the system's own
  // error text.
  auto badPath = runInConsole({"/nonexistent/plr-tool", "x"}, {});
  ASSERT_FALSE(badPath.has_value());
  EXPECT_EQ(badPath.error().message(), "fork/exec /nonexistent/plr-tool: No such file or directory");

  auto empty = runInConsole({}, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "exec: no command");

  // A child ended by a signal has no exit status, so the result is an error and not a number such
  // as 143.
  auto killed = runInConsole(sh("kill -TERM $$"), {});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "signal: terminated");
}

TEST(ConsoleTest, TerminalInterruptsAreTheChildsWhileItRuns) {
  struct sigaction before {};
  // The comparison at the end only means something if SIGINT starts out with its default handling.
  ASSERT_EQ(sigaction(SIGINT, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL);

  // An interrupt sent to the waiting parent must not end it.
  auto rc = runInConsole(sh("kill -INT $PPID; exit 5"), {});
  ASSERT_TRUE(rc.has_value()) << rc.error().message();
  EXPECT_EQ(*rc, 5);

  // The child does not inherit the parent's ignoring of interrupts.
  auto interrupted = runInConsole(sh("kill -INT $$; exit 0"), {});
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_EQ(interrupted.error().message(), "signal: interrupt");

  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

TEST(ConsoleTest, Utf8ConsoleEnvKeepsAUtf8LocaleAndFixesOthers) {
  // The first variable set among LC_ALL, LC_CTYPE and LANG decides. With a Latin-1 LANG, LC_CTYPE
  // is enough to override it; with LC_ALL=C only a new LC_ALL helps, because it outranks LC_CTYPE.
  struct Case {
    const char* name;
    std::optional<std::string> lcAll, lcCtype, lang;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, {"LANG=C.UTF-8"}},
      {"blank LANG", std::nullopt, std::nullopt, "  ", {"LANG=C.UTF-8"}},
      {"utf-8 LANG", std::nullopt, std::nullopt, "de_DE.UTF-8", {}},
      {"utf8 LANG lower case", std::nullopt, std::nullopt, "en_US.utf8", {}},
      {"latin LANG", std::nullopt, std::nullopt, "de_DE.ISO-8859-1", {"LC_CTYPE=C.UTF-8"}},
      {"C ctype over utf-8 LANG", std::nullopt, "C", "en_US.UTF-8", {"LC_CTYPE=C.UTF-8"}},
      {"utf-8 ctype", std::nullopt, "C.UTF-8", "C", {}},
      {"C LC_ALL wins over all", "C", "C.UTF-8", "en_US.UTF-8", {"LC_ALL=C.UTF-8"}},
      {"utf-8 LC_ALL", "en_US.UTF-8", "C", "C", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv all("LC_ALL", c.lcAll);
    ScopedEnv ctype("LC_CTYPE", c.lcCtype);
    ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(utf8ConsoleEnv(), c.want);
  }
}

}  // namespace
}  // namespace plr::platform

namespace plr::platform {
namespace {

TEST(LineKeysTest, EditsTheLineAndEndsItOnTheKeysThatEndIt) {
  // Each erased character echoes as back, space, back, so Ctrl-U after "abc" gives three such
  // groups. Ctrl-D ends the input only on an empty line; after "a" it changes nothing.
  struct Case {
    std::string keys;
    bool hidden;
    std::optional<TypedLine::End> end;
    std::string text, echo;
  } cases[] = {
      {"abc\r", false, TypedLine::End::kLine, "abc", "abc\n"},
      {"pw\n", true, TypedLine::End::kLine, "pw", "**\n"},
      // One star for each character, not each byte.
      {"\xC3\xBC\r", true, TypedLine::End::kLine, "\xC3\xBC", "*\n"},
      {"ab\x7f" "c\r", false, TypedLine::End::kLine, "ac", "ab\b \bc\n"},
      {"x\xC3\xBC\b\r", false, TypedLine::End::kLine, "x", "x\xC3\xBC\b \b\n"},
      {"abc\x15z\r", false, TypedLine::End::kLine, "z", "abc\b \b\b \b\b \bz\n"},
      // Arrow keys and other control keys leave no trace.
      {"a\x1b[D\x1bOAb\t\r", false, TypedLine::End::kLine, "ab", "ab\n"},
      {"abc\x03", false, TypedLine::End::kInterrupted, "abc", "abc^C\n"},
      {"\x04", false, TypedLine::End::kEnd, "", "\n"},
      {"a\x04", false, std::nullopt, "a", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    LineKeys keys(c.hidden);
    std::optional<TypedLine::End> end;
    for (char k : c.keys) {
      ASSERT_FALSE(end.has_value()) << "keys after the end";
      // Where char is signed, a byte such as 0xC3 would be negative without the cast.
      end = keys.key(static_cast<unsigned char>(k));
    }
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(keys.text(), c.text);
    EXPECT_EQ(keys.takeEcho(), c.echo);
  }
}

}  // namespace
}  // namespace plr::platform
