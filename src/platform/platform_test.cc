/*
 * Exercises the platform layer against the real file system, environment, clock and threads of the
 * machine running the tests. Path handling, program lookup, file modes and ownership differ by
 * system, so `_WIN32` selects which of those tests are compiled, while the tests outside the
 * conditionals state behaviour that must be the same everywhere. Tests that touch files work below
 * a fresh `TempDir`, and many also list that directory to show that no helper file is left behind.
 * Failures are checked through the returned error and its exact message or prefix, so the wording
 * of those messages is part of what callers can rely on.
 */
#include "platform/platform.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support/testing.h"

namespace plr::platform {
namespace {

using plr::testing::TempDir;
using plr::testing::ScopedEnv;
#ifndef _WIN32
using plr::testing::ScopedUmask;
#endif

#ifdef _WIN32

// Cleaning works on the text alone, so none of these paths need to exist. A rooted path cannot
// climb above its root: `C:\..\a` loses the `..` and gives `C:\a`. `C:a\..\..` has a drive but no
// root, so the first `..` cancels `a` and the second must stay, giving `C:..`.
TEST(PlatformTest, WindowsPathsAreLexicalWithVolumes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"a//b", "a\\b"},
      {"a/b\\c", "a\\b\\c"},
      {".\\a\\.\\b\\", "a\\b"},
      {"a\\..\\..", ".."},
      {"C:\\..\\a", "C:\\a"},
      {"C:/a/b/../c", "C:\\a\\c"},
      {"c:", "c:."},
      {"C:a\\..\\..", "C:.."},
      {"\\\\host\\share\\x\\..\\y", "\\\\host\\share\\y"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\a\\b", "\\a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
  // The empty part adds nothing, not even a second separator.
  EXPECT_EQ(joinPath({"C:\\Users\\x", "", "runs", "run_1"}), "C:\\Users\\x\\runs\\run_1");
  EXPECT_EQ(joinPath({"configs", "model_policy.json"}), "configs\\model_policy.json");
  // A drive root already ends in a separator, which must not be doubled.
  EXPECT_EQ(joinPath({"C:\\", "x"}), "C:\\x");
  EXPECT_EQ(dirName("C:\\a\\b\\c"), "C:\\a\\b");
  EXPECT_EQ(dirName("C:\\a"), "C:\\");
  EXPECT_EQ(dirName("C:\\"), "C:\\");
  EXPECT_EQ(dirName("c"), ".");
  // For a file directly on a share the directory is the share's root, so the trailing separator
  // stays, as it does for `C:\`.
  EXPECT_EQ(dirName("\\\\host\\share\\f"), "\\\\host\\share\\");
  EXPECT_EQ(baseName("C:\\a\\b\\plr.exe"), "plr.exe");
  EXPECT_EQ(baseName("C:/a/b/"), "b");
  EXPECT_EQ(baseName("C:\\"), "\\");
  for (std::string_view abs : {"C:\\x", "c:/x", "\\\\host\\share\\x", "\\\\host\\share"}) {
    SCOPED_TRACE(abs);
    EXPECT_TRUE(isAbsPath(abs));
  }
  // `C:x` still depends on the current directory of drive C, and `\x` on the current drive, so
  // neither counts as absolute.
  for (std::string_view rel : {"x", "C:x", "\\x", "/x", ""}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(isAbsPath(rel));
  }
  EXPECT_EQ(kPathSeparator, '\\');
}

TEST(PlatformTest, LookPathTriesPathExtAndSkipsDirectories) {
  TempDir dir;
  const std::string bin = dir / "bin";
  const std::string other = dir / "other dir";
  // A directory whose name ends in a program extension: a lookup that tested only for existence
  // would return it for `adir`.
  ASSERT_TRUE(mkdirAll(bin + "\\adir.exe", 0755).has_value());
  ASSERT_TRUE(mkdirAll(other, 0755).has_value());
  ASSERT_TRUE(writeFile(bin + "\\tool.exe", "MZ", 0755).has_value());
  ASSERT_TRUE(writeFile(bin + "\\script.cmd", "@echo off", 0755).has_value());
  ASSERT_TRUE(writeFile(bin + "\\notes.txt", "x", 0644).has_value());
  ASSERT_TRUE(writeFile(other + "\\later.com", "x", 0755).has_value());
  // PATH starts with an empty entry and holds its second directory in double quotes. The empty
  // entry must do no harm, and the quotes must be stripped for `later` to be found.
  ScopedEnv path("PATH", ";" + bin + ";\"" + other + "\"");
  ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
  EXPECT_EQ(lookPath("tool"), bin + "\\tool.exe");
  EXPECT_EQ(lookPath("tool.exe"), bin + "\\tool.exe");
  // The file matches whatever the case, but the result keeps the spelling that was asked for, not
  // the one on disk.
  EXPECT_EQ(lookPath("TOOL.EXE"), bin + "\\TOOL.EXE");
  EXPECT_EQ(lookPath("script"), bin + "\\script.cmd");
  EXPECT_EQ(lookPath("later"), other + "\\later.com");
  // The file exists in the first directory, but `.txt` is not listed in PATHEXT, so it is no
  // program, with or without its extension.
  EXPECT_EQ(lookPath("notes.txt"), "");
  EXPECT_EQ(lookPath("notes"), "");
  EXPECT_EQ(lookPath("adir"), "");
  EXPECT_EQ(lookPath("missing"), "");
  // A name with a directory skips PATH but still gets its extension from PATHEXT; the next check
  // shows that a forward slash is kept as given.
  EXPECT_EQ(lookPath(bin + "\\tool"), bin + "\\tool.exe");
  EXPECT_EQ(lookPath(bin + "/tool.exe"), bin + "/tool.exe");

  // Every start: a name is looked up, a path (a drive or a separator) is
  // completed when it names a program and otherwise run as given, so that
  // its start says what is wrong with it.
  struct Case {
    std::string name;
    bool bare;
    std::string start;
  } cases[] = {
      {"tool", true, bin + "\\tool.exe"},
      {"missing", true, ""},
      {bin + "\\tool", false, bin + "\\tool.exe"},
      {bin + "\\missing.exe", false, bin + "\\missing.exe"},
      {bin + "\\notes.txt", false, bin + "\\notes.txt"},
      {"C:tool", false, "C:tool"},
      {"sub/tool", false, "sub/tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBareName(c.name), c.bare);
    EXPECT_EQ(startPath(c.name), c.start);
  }
}

#else

// Each `..` removes the element before it: `/a/b/../c` becomes `/a/c`. In `a/../..` the first `..`
// cancels `a` and the second has nothing left to cancel, so `..` remains, whereas in `/../a` it is
// dropped because the root has no parent.
TEST(PlatformTest, CleanPathIsLexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"a//b", "a/b"},     {"./a/./b/", "a/b"}, {"a/../..", ".."},
      {"/../a", "/a"},     {"/a/b/../c", "/a/c"}, {"//", "/"},       {"a/..", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
  EXPECT_EQ(joinPath({"/home/x", "", "runs", "run_1"}), "/home/x/runs/run_1");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("c"), ".");
  EXPECT_EQ(baseName("/a/b/plr"), "plr");
}

TEST(PlatformTest, LookPathFindsExecutableRegularFilesOnly) {
  TempDir dir;
  const std::string bin = dir.path() + "/bin";
  ASSERT_TRUE(mkdirAll(bin + "/adir", 0755).has_value());
  ASSERT_TRUE(writeFile(bin + "/tool", "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(writeFile(bin + "/notexec", "x", 0644).has_value());
  // Two empty entries come before the real directory; the lookups must get past them and still
  // return the full path in `bin`.
  ScopedEnv path("PATH", "::" + bin);
  EXPECT_EQ(lookPath("tool"), bin + "/tool");
  // A name carrying the Windows suffix finds the program without it, so one configuration can name
  // a tool for both systems.
  EXPECT_EQ(lookPath("tool.exe"), bin + "/tool");
  EXPECT_EQ(lookPath("notexec"), "");
  EXPECT_EQ(lookPath("adir"), "");
  EXPECT_EQ(lookPath("missing"), "");
  EXPECT_EQ(lookPath(bin + "/tool"), bin + "/tool");

  // Every start: a name is looked up, a path is run as given, so that its
  // start says what is wrong with it.
  struct Case {
    std::string name;
    bool bare;
    std::string start;
  } cases[] = {
      {"tool", true, bin + "/tool"},
      {"missing", true, ""},
      {"C:\\tool", true, ""},
      {bin + "/notexec", false, bin + "/notexec"},
      {bin + "/missing", false, bin + "/missing"},
      {"./tool", false, "./tool"},
  };
  // Here neither a backslash nor a drive letter makes a path, so `C:\tool` is a bare name, is
  // looked up in PATH and yields an empty start. The file without execute permission is returned
  // unchanged because it was given as a path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBareName(c.name), c.bare);
    EXPECT_EQ(startPath(c.name), c.start);
  }
}

#endif

TEST(PlatformTest, FileOperationsAndProbes) {
  TempDir dir;
  const std::string nested = joinPath({dir.path(), "a", "b", "c"});
  ASSERT_TRUE(mkdirAll(nested, 0755).has_value());
  EXPECT_EQ(statKind(nested), FileKind::kDirectory);
  const std::string file = joinPath({nested, "f.txt"});
  EXPECT_EQ(statKind(file), FileKind::kMissing);
  // Line feeds are written as they are, on every platform.
  ASSERT_TRUE(appendFile(file, "one\n", 0644).has_value());
  ASSERT_TRUE(appendFile(file, "two\n", 0644).has_value());
  EXPECT_EQ(*readFile(file), "one\ntwo\n");
  EXPECT_EQ(statKind(file), FileKind::kFile);
  struct stat st;
  // The size comes from the system rather than from `readFile`, which could hide a translation by
  // undoing it. Two appends of four bytes must give 8; line feeds expanded to CR LF would give 10.
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), 8u);
#ifndef _WIN32
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  // Writing replaces the content instead of adding to it, and a carriage return already in the
  // data also passes through unchanged.
  ASSERT_TRUE(writeFile(file, "replaced\r\n", 0644).has_value());
  EXPECT_EQ(*readFile(file), "replaced\r\n");

  const std::string nope = dir / "nope";
  auto missing = readFile(nope);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound());
  // This check is compiled on Windows too, so the message must have the same wording there.
  EXPECT_EQ(missing.error().message(), "open " + nope + ": No such file or directory");

  // A regular file stands where a parent directory is needed, so creation must fail rather than
  // replace it.
  auto onFile = mkdirAll(joinPath({file, "sub"}), 0755);
  ASSERT_FALSE(onFile.has_value());

  auto entries = listDir(joinPath({dir.path(), "a", "b"}));
  ASSERT_TRUE(entries.has_value());
  // One entry exactly: `.` and `..` must not be listed.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "c");
  EXPECT_EQ((*entries)[0].kind, FileKind::kDirectory);

  // Names outside ASCII survive the trip through the system.
  const std::string named = dir / "grüße 日本.txt";
  ASSERT_TRUE(writeFile(named, "ü", 0644).has_value());
  EXPECT_EQ(*readFile(named), "ü");
  {
    // Read from an offset, as a reader following a growing file does.
    ASSERT_TRUE(appendFile(named, "tail\n", 0644).has_value());
    auto in = InputFile::open(named);
    ASSERT_TRUE(in.has_value());
    // `ü` takes two bytes in UTF-8 and `tail\n` five, hence 7. Seeking to 2 therefore lands on the
    // `t`, and the read returns just the appended part.
    EXPECT_EQ(in->size().value_or(0), 7u);
    ASSERT_TRUE(in->seek(2).has_value());
    char buf[16];
    auto n = in->read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "tail\n");
    // `in` is still open at this point, so a file must be writable while a reader holds it.
    ASSERT_TRUE(writeFile(named, "ü", 0644).has_value());
  }
  auto top = listDir(dir.path());
  ASSERT_TRUE(top.has_value());
  std::vector<std::string> names;
  for (const DirEntry& e : *top) names.push_back(e.name);
  // Sorted first, so that the check does not depend on the order in which the listing returns
  // names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "grüße 日本.txt"}));

  ASSERT_TRUE(removeAll(joinPath({dir.path(), "a"})).has_value());
  EXPECT_EQ(statKind(joinPath({dir.path(), "a"})), FileKind::kMissing);
  // Removing what is already gone counts as success, so cleanup can be repeated.
  EXPECT_TRUE(removeAll(joinPath({dir.path(), "a"})).has_value());
}

// An append that the file system cuts short (a full disk) leaves the file
// as it was; when another line was appended after the cut part, that part
// turns into white space in front of it, so no line is torn or lost.
TEST(PlatformTest, AShortAppendIsTakenBack) {
  TempDir dir;
  const std::string file = dir / "log";
  struct Case {
    std::string name;
    // How many bytes of the line reach the file before the append fails.
    size_t written;
    bool appendBetween;
    std::string want;
  } cases[] = {
      {"part of the line", 10, false, "one\n"},
      {"nothing", 0, false, "one\n"},
#ifndef _WIN32
      // On Windows appenders write in turns, so nothing comes in between.
      {"another line came after", 10, true, "one\n" + std::string(10, ' ') + "other\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFile(file, "one\n", 0644).has_value());
    std::function<void()> between;
    if (c.appendBetween) between = [&] { ASSERT_TRUE(appendFile(file, "other\n", 0644).has_value()); };
    // The setting cuts short one append only: the append made by `between` and the one after the
    // failure both go through whole. In the last case `one\n` is followed by the 10 bytes `a line
    // tha`, then `other\n` arrives; cutting the file back would now destroy that line, so the 10
    // bytes become 10 spaces.
    setShortAppendForTesting(c.written, between);
    auto st = appendFile(file, "a line that does not fit\n", 0644);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "write " + file + ": " + std::strerror(ENOSPC));
    EXPECT_EQ(*readFile(file), c.want);
    // The next append must continue directly after the repaired content, with no gap or leftover
    // from the failed one.
    ASSERT_TRUE(appendFile(file, "two\n", 0644).has_value());
    EXPECT_EQ(*readFile(file), c.want + "two\n");
  }
}

#ifndef _WIN32
// Symbolic links standing where a directory should be are named for what
// they are, not reported as "File exists".
TEST(PlatformTest, MkdirAllSaysWhatStandsInTheWay) {
  TempDir dir;
  const std::string loop = dir / "loop", dangling = dir / "dangling", file = dir / "file";
  // A link that points to itself, so resolving it can never end.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);
  ASSERT_TRUE(writeFile(file, "", 0644).has_value());
  // The second case asks for a directory below the loop, yet the message names the loop itself:
  // the error points at the element in the way, not at the path requested.
  const std::pair<std::string, std::string> cases[] = {
      {loop, "mkdir " + loop + ": symbolic link loop"},
      {joinPath({loop, "run"}), "mkdir " + loop + ": symbolic link loop"},
      {dangling, "mkdir " + dangling + ": symbolic link to a missing target"},
      {file, "mkdir " + file + ": File exists"},
  };
  for (const auto& [path, want] : cases) {
    auto st = mkdirAll(path, 0755);
    ASSERT_FALSE(st.has_value()) << path;
    EXPECT_EQ(st.error().message(), want);
  }
}
#endif


TEST(PlatformTest, ReplacedFilesAreNeverSeenHalfWritten) {
  TempDir dir;
  const std::string file = joinPath({dir.path(), "mode.json"});
  // Two contents of different lengths, each much larger than one write.
  const std::string small(1000, 'a');
  const std::string large(300000, 'b');
  // The file has to exist before the writer starts, or the first read could fail simply because
  // there is nothing there yet.
  ASSERT_TRUE(replaceFile(file, small, 0644).has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write `large` and odd rounds `small`. The last round is i = 199, so the file
    // ends as `small`, which the check after the join relies on.
    for (int i = 0; i < 200; ++i) {
      auto st = replaceFile(file, i % 2 == 0 ? large : small, 0644);
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    const auto got = readFile(file);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(*got == small || *got == large) << "a read saw " << got->size() << " bytes";
    ++reads;
    // A reader that never lets go keeps a Windows replacement waiting past
    // its retries; real readers come and go.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  // Without at least one completed read the loop would have proved nothing.
  EXPECT_GT(reads, 0);
  // Nothing is left beside it, and a failure leaves nothing either.
  EXPECT_EQ(*readFile(file), small);
  auto entries = listDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 1u);
  const std::string missing = joinPath({dir.path(), "no-such-dir", "f"});
  auto st = replaceFile(missing, "x", 0644);
  ASSERT_FALSE(st.has_value());
  // The error names the destination the caller passed, not any helper file used on the way to it.
  EXPECT_TRUE(st.error().message().starts_with("open " + missing + ": ")) << st.error().message();
  EXPECT_EQ(listDir(dir.path())->size(), 1u);
}

// Of several creators racing for one name, exactly one makes the file and
// everyone reads its whole content; nothing is left beside it.
TEST(PlatformTest, CreateFileMakesTheFileOnceAndWhole) {
  TempDir dir;
  const std::string file = joinPath({dir.path(), "token"});
  constexpr int kCreators = 8;
  std::atomic<int> made{0};
  std::vector<std::thread> creators;
  for (int i = 0; i < kCreators; ++i) {
    creators.emplace_back([&, i] {
      // Each creator fills its content with a letter of its own (`a` to `h`), so a file mixed from
      // two of them would show more than one letter.
      auto created = createFile(file, std::string(100000, static_cast<char>('a' + i)), 0600);
      ASSERT_TRUE(created.has_value()) << created.error().message();
      // Losing the race is not an error: the call succeeds and its value says whether this call
      // made the file.
      if (*created) ++made;
      const auto got = readFile(file);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->size(), 100000u);
      // Every byte must equal the first one. Together with the size check this shows a whole file
      // from a single creator, even to a thread that lost and reads at once.
      EXPECT_EQ(std::count(got->begin(), got->end(), (*got)[0]), 100000);
    });
  }
  for (auto& t : creators) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(listDir(dir.path())->size(), 1u);
  // A later call behaves like a lost race: it succeeds with false and leaves the 100000 bytes in
  // place of its own five.
  auto again = createFile(file, "other", 0600);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(readFile(file)->size(), 100000u);
  EXPECT_EQ(openToOthers(file), false);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read permission for the group alone is enough to count as open to others.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_EQ(openToOthers(file), true);
#endif
  const std::string missing = joinPath({dir.path(), "no-such-dir", "f"});
  auto failed = createFile(missing, "x", 0600);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("open " + missing + ": ")) << failed.error().message();
  // For a file that cannot be examined there is no answer at all, which callers must keep apart
  // from false.
  EXPECT_FALSE(openToOthers(missing).has_value());
  EXPECT_EQ(listDir(dir.path())->size(), 1u);
}

// Replacing a file by rename is how staged files and records take their
// place: the old content goes in one step, names outside ASCII included.
TEST(PlatformTest, RenameReplacesAndModificationTimeIsRead) {
  TempDir dir;
  const std::string from = dir / "neu ü 日本.tmp";
  const std::string to = dir / "neu ü 日本";
  ASSERT_TRUE(writeFile(to, "old", 0644).has_value());
  ASSERT_TRUE(writeFile(from, "new", 0644).has_value());
  ASSERT_TRUE(renameFile(from, to).has_value());
  EXPECT_EQ(*readFile(to), "new");
  EXPECT_EQ(statKind(from), FileKind::kMissing);

  // The source is gone after the first rename, so this one fails, and the failure must leave the
  // destination's content alone.
  auto again = renameFile(from, to);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("rename " + from + " " + to + ": ")) << again.error().message();
  EXPECT_EQ(*readFile(to), "new");

  auto written = modTimeNanos(to);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // Both values must share epoch and unit for this to hold. The bound is 60 seconds in
  // nanoseconds, wide enough for coarse file times and a slow machine.
  EXPECT_LT(std::abs(*written - nowUnixNanos()), 60'000'000'000);
  auto gone = modTimeNanos(from);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("stat " + from + ": ")) << gone.error().message();
}

TEST(PlatformTest, FileLockMakesOthersWaitButNotAppenders) {
  TempDir dir;
  const std::string file = dir / "events.jsonl";
  // Taking the lock does not create the file; a missing one is reported as not found.
  auto missing = FileLock::acquire(file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound());
  ASSERT_TRUE(appendFile(file, "one\n", 0644).has_value());

  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  // Held in an optional so that the lock can be released at a chosen point, by `reset`, instead of
  // at the end of the scope.
  std::optional<FileLock> held;
  held.emplace(FileLock::acquire(file).value());
  std::thread other([&] {
    auto lock = FileLock::acquire(file);
    note(lock ? "other locked" : lock.error().message());
  });
  // Appending does not take the lock.
  ASSERT_TRUE(appendFile(file, "two\n", 0644).has_value());
  // Gives the other thread time to reach `acquire`. If the lock did not block, its note would
  // normally land in `order` during this pause, ahead of `released`.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Must be noted before the release. The other way round, the waiting thread could record its
  // entry first and the test would fail although the lock works.
  note("released");
  held.reset();
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"released", "other locked"}));
  EXPECT_EQ(*readFile(file), "one\ntwo\n");
}

TEST(PlatformTest, EnvironmentChangesAreSeenByEnvValue) {
  // The surrounding spaces are there to be trimmed by `envValue`, and the letters outside ASCII
  // must survive being stored and read back.
  ASSERT_TRUE(setEnv("PLR_PLATFORM_TEST_VAR", "  grüße  ").has_value());
  EXPECT_EQ(base::envValue("PLR_PLATFORM_TEST_VAR"), "grüße");
  ASSERT_TRUE(unsetEnv("PLR_PLATFORM_TEST_VAR").has_value());
  EXPECT_EQ(base::envValue("PLR_PLATFORM_TEST_VAR"), "");
  // An empty string from `envValue` does not by itself show that the variable is gone; a null from
  // `getenv` does.
  EXPECT_EQ(std::getenv("PLR_PLATFORM_TEST_VAR"), nullptr);
}

TEST(PlatformTest, ClockRandomAndIdentity) {
  const int64_t a = nowUnixNanos();
  // Checks the unit as well as the clock: the same moment in microseconds would be about a
  // thousand times smaller and fail.
  EXPECT_GT(a, 1'600'000'000'000'000'000);
  const int64_t m1 = monotonicNanos();
  // Equality is allowed because two readings can fall within one tick of the clock.
  EXPECT_LE(m1, monotonicNanos());
  unsigned char x[16] = {}, y[16] = {};
  ASSERT_TRUE(secureRandom(x, sizeof x).has_value());
  ASSERT_TRUE(secureRandom(y, sizeof y).has_value());
  // Two independent 16-byte values agree with a chance of 1 in 2^128, so a match means the buffers
  // were not filled with random data.
  EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(statKind(*exe), FileKind::kFile);
  EXPECT_TRUE(isAbsPath(*exe));
  // Ties the test to its binary's name: building it under another name makes this check fail.
  EXPECT_EQ(baseName(*exe), std::string("platform_test") + std::string(exeSuffix()));
  auto real = realPath(*exe);
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_EQ(statKind(*real), FileKind::kFile);
  EXPECT_FALSE(profileDir().empty());
  EXPECT_EQ(statKind(profileDir()), FileKind::kDirectory);
  // The relative path is resolved against the current directory and cleaned as text, so `x` need
  // not exist and the result is `y` directly below that directory.
  auto abs = absPath("x/../y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_TRUE(isAbsPath(*abs));
  EXPECT_EQ(baseName(*abs), "y");
  EXPECT_EQ(dirName(*abs), *currentDir());
  // Given no arguments, the Windows side still returns the process's own command line, while
  // elsewhere the result is built from what is passed in and is empty.
  const std::vector<std::string> args = commandLineArgs(0, nullptr);
#ifdef _WIN32
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(baseName(args[0]), "platform_test.exe");
#else
  EXPECT_TRUE(args.empty());
#endif
}

#ifndef _WIN32

// Uses `lstat`, so a link is reported itself and not its target. The mask 07777 keeps the setuid,
// setgid and sticky bits, so an unexpected one fails a comparison too. A path that cannot be
// examined gives 0, which matches no mode expected here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whatever the umask, what the file functions create has exactly the mode
// asked for: never more for group and others, never less for the owner
// (0277 would take the owner's own write bit). What exists keeps its mode.
TEST(PlatformTest, CreatedFilesGetExactlyTheirModeWhateverTheUmask) {
  // With 0077 a plain create would turn 0755 into 0700, and with 0277 it would turn 0600 into
  // 0400. With 0000 nothing is removed, so any excess in the mode asked for would show.
  for (const mode_t mask : {0000, 0022, 0077, 0277}) {
    // The mask is printed in decimal: 0022 appears as `umask 18`.
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir dir;
    std::vector<std::pair<std::string, unsigned>> made;
    {
      // Set only after `TempDir` has made its directory and undone at the end of the block, so the
      // mask affects just the calls under test.
      ScopedUmask scoped(mask);
      const std::string nested = dir / "a/b";
      ASSERT_TRUE(mkdirAll(nested, kPrivateDirMode).has_value());
      ASSERT_TRUE(appendFile(nested + "/appended", "x\n", kPrivateFileMode).has_value());
      // The second append opens a file that already exists. Had the first left it at 0400 under
      // mask 0277, an ordinary user could not open it for writing.
      ASSERT_TRUE(appendFile(nested + "/appended", "y\n", kPrivateFileMode).has_value());
      ASSERT_TRUE(writeFile(nested + "/written", "x", kPrivateFileMode).has_value());
      ASSERT_TRUE(replaceFile(nested + "/replaced", "x", kPrivateFileMode).has_value());
      // `value_or(false)` demands both that the call succeeded and that it made the file.
      ASSERT_TRUE(createFile(nested + "/created", "x", kPrivateFileMode).value_or(false));
      ASSERT_TRUE(writeNewFile(nested + "/new", "x", kExecutableMode).has_value());
      ASSERT_TRUE(openAppendFile(nested + "/output", kPrivateFileMode).has_value());
      // `a` was never named on its own; it is listed because parents made along the way must get
      // the requested mode too.
      made = {{dir / "a", 0700},
              {nested, 0700},
              {nested + "/appended", 0600},
              {nested + "/written", 0600},
              {nested + "/replaced", 0600},
              {nested + "/created", 0600},
              {nested + "/new", 0755},
              {nested + "/output", 0600}};
    }
    for (const auto& [path, want] : made) EXPECT_EQ(modeOf(path), want) << path;
    EXPECT_EQ(*readFile(dir / "a/b/appended"), "x\ny\n");

    // An existing file or directory is left as it is.
    const std::string loose = dir / "a/b/appended";
    // Looser than the private modes requested below, so a function that reapplied its mode to
    // something existing would be caught tightening it.
    ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0755), 0);
    {
      ScopedUmask scoped(mask);
      ASSERT_TRUE(appendFile(loose, "z\n", kPrivateFileMode).has_value());
      ASSERT_TRUE(writeFile(loose, "w", kPrivateFileMode).has_value());
      ASSERT_TRUE(mkdirAll(dir / "a/b", kPrivateDirMode).has_value());
    }
    EXPECT_EQ(modeOf(loose), 0644u);
    EXPECT_EQ(modeOf(dir / "a"), 0755u);
  }
}

// writeNewFile never writes through whatever is at its path; removeFile
// takes away a link, never what it points to.
TEST(PlatformTest, WriteNewFileRefusesAnythingAtThePathAndRemoveFileKeepsLinkTargets) {
  TempDir dir;
  const std::string target = dir / "target";
  ASSERT_TRUE(writeFile(target, "precious", 0600).has_value());
  const std::string missingTarget = dir / "missing-target";
  struct Case {
    // The dangling link matters as much as the other: a create that followed it would not
    // overwrite anything, but would make a new file at the link's target.
    std::string label, link;
  } cases[] = {{"a link to a file", target}, {"a link to nothing", missingTarget}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "staged";
    ASSERT_EQ(::symlink(c.link.c_str(), path.c_str()), 0);
    auto st = writeNewFile(path, "planted", 0755);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "open " + path + ": File exists");
    EXPECT_EQ(*readFile(target), "precious");
    EXPECT_EQ(statKind(missingTarget), FileKind::kMissing);
    // Also clears the name, so that the next case can place its own link there.
    ASSERT_TRUE(removeFile(path).has_value());
    struct stat st2;
    // `lstat` looks at the name itself. `stat` would fail for a dangling link that is still in
    // place and so prove nothing.
    EXPECT_NE(::lstat(path.c_str(), &st2), 0);
    EXPECT_EQ(*readFile(target), "precious");
  }
  auto onFile = writeNewFile(target, "x", 0600);
  ASSERT_FALSE(onFile.has_value());
  EXPECT_EQ(*readFile(target), "precious");
  // Removing a missing file succeeds, but a directory is refused, even an empty one like `sub`.
  EXPECT_TRUE(removeFile(dir / "nothing-here").has_value());
  ASSERT_TRUE(mkdirAll(dir / "sub", kPrivateDirMode).has_value());
  auto onDir = removeFile(dir / "sub");
  ASSERT_FALSE(onDir.has_value());
  EXPECT_EQ(onDir.error().message(), "remove " + (dir / "sub") + ": Is a directory");
  EXPECT_EQ(statKind(dir / "sub"), FileKind::kDirectory);
}

// A file that steers the gate must be changeable by its user alone (or
// root); a link is judged by the file it leads to.
TEST(PlatformTest, CheckOwnFileRefusesFilesOthersCanChange) {
  TempDir dir;
  const std::string file = dir / "registry.json";
  ASSERT_TRUE(writeFile(file, "{}", 0600).has_value());
  struct Case {
    // Only write permission counts: 0755 passes although everyone may read and execute. For 0666
    // both group and others can write, and the message names others.
    unsigned mode;
    std::string why;  // empty: accepted
  } cases[] = {
      {0600, ""},
      {0644, ""},
      {0755, ""},
      {0664, "writable by group"},
      {0646, "writable by others"},
      {0666, "writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto st = checkOwnFile("module registry", file);
    if (c.why.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "refusing module registry " + file + ": " + c.why + " (chmod go-w " + file + ")");
      EXPECT_TRUE(st.error().hasTag(kNotOwnFileTag));
    }
  }
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // The loop left the file at 0666, so the refusal comes from the target's mode. The message still
  // shows the link, the path the caller knows.
  auto throughLink = checkOwnFile("module executable", link);
  ASSERT_FALSE(throughLink.has_value());
  EXPECT_EQ(throughLink.error().message(),
            "refusing module executable " + link + ": writable by others (chmod go-w " + link + ")");
  // What cannot be looked at is for the caller's own read to report.
  EXPECT_TRUE(checkOwnFile("approval rules", dir / "missing").has_value());
}

TEST(PlatformTest, CheckOwnFileRefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  const std::string file = dir / "policy.json";
  // Mode 0644 passes the permission check, so only the owner can be the reason for the refusal
  // below.
  ASSERT_TRUE(writeFile(file, "{}", 0644).has_value());
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto st = checkOwnFile("model policy", file);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "refusing model policy " + file + ": owned by user 65534, neither you nor root (chown 0 " + file + ")");
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_TRUE(checkOwnFile("model policy", file).has_value());
}

// What group or others may use is found below a place, links neither
// followed nor reported, and made the owner's alone.
TEST(PlatformTest, OpenEntriesAreFoundAndMadePrivate) {
  TempDir dir;
  TempDir outside;
  const std::string root = dir / "runs";
  ASSERT_TRUE(mkdirAll(root + "/run-a", 0755).has_value());
  ASSERT_TRUE(writeFile(root + "/run-a/events.jsonl", "{}", 0644).has_value());
  // This directory is private and must not be reported itself, but the search still has to go into
  // it to find `odd`.
  ASSERT_TRUE(mkdirAll(root + "/run-b", kPrivateDirMode).has_value());
  ASSERT_TRUE(writeFile(root + "/run-b/events.jsonl", "{}", kPrivateFileMode).has_value());
  ASSERT_TRUE(writeFile(root + "/run-b/odd", "{}", 0604).has_value());
  const std::string elsewhere = outside / "shared.txt";
  ASSERT_TRUE(writeFile(elsewhere, "x", 0644).has_value());
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/dirlink").c_str()), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  // Made open on purpose: a search that followed `dirlink` would report this directory, and
  // `makePrivate` would then change it to 0700.
  ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);

  // Without recursion only the starting directory itself is examined.
  auto alone = openEntries(root, false);
  ASSERT_TRUE(alone.has_value());
  ASSERT_EQ(alone->size(), 1u);
  EXPECT_EQ((*alone)[0].path, root);

  auto found = openEntries(root, true);
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> got;
  // Modes are turned into decimal text on both sides of the comparison, so 0750 appears as `d488`.
  for (const OpenEntry& e : *found) got.push_back(e.path + " " + (e.directory ? "d" : "f") + std::to_string(e.mode));
  // Compared without sorting, so the order is fixed as well: a directory comes before its
  // contents, and `run-a` before `run-b`.
  EXPECT_EQ(got, (std::vector<std::string>{root + " d" + std::to_string(0750), root + "/run-a d" + std::to_string(0755),
                                           root + "/run-a/events.jsonl f" + std::to_string(0644),
                                           root + "/run-b/odd f" + std::to_string(0604)}));
  // Directories end as 0700 and files as 0600, whatever they were open to; `odd` goes from 0604 to
  // 0600.
  for (const OpenEntry& e : *found) ASSERT_TRUE(makePrivate(e).has_value()) << e.path;
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root + "/run-a"), 0700u);
  EXPECT_EQ(modeOf(root + "/run-a/events.jsonl"), 0600u);
  EXPECT_EQ(modeOf(root + "/run-b/odd"), 0600u);
  EXPECT_EQ(modeOf(elsewhere), 0644u);
  EXPECT_EQ(modeOf(outside.path()), 0755u);
  // A second search finding nothing confirms the repair, and a missing starting point also gives
  // an empty list rather than an error.
  EXPECT_TRUE(openEntries(root, true)->empty());
  EXPECT_TRUE(openEntries(dir / "missing", true)->empty());

  // A link put where an entry was is refused, never followed.
  ASSERT_TRUE(removeFile(root + "/run-b/odd").has_value());
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/run-b/odd").c_str()), 0);
  // The entry is built by hand to look like the result of an earlier search, made before the file
  // was swapped for a link.
  EXPECT_FALSE(makePrivate({.path = root + "/run-b/odd", .directory = false, .mode = 0604}).has_value());
  EXPECT_EQ(modeOf(elsewhere), 0644u);
}

#endif

}  // namespace
}  // namespace plr::platform
