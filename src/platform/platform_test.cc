#include "platform/platform.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace plr::platform {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/plr-platform-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", ("::" + bin).c_str(), 1);
  EXPECT_EQ(lookPath("tool"), bin + "/tool");
  EXPECT_EQ(lookPath("tool.exe"), bin + "/tool");
  EXPECT_EQ(lookPath("notexec"), "");
  EXPECT_EQ(lookPath("adir"), "");
  EXPECT_EQ(lookPath("missing"), "");
  EXPECT_EQ(lookPath(bin + "/tool"), bin + "/tool");
  setenv("PATH", saved.c_str(), 1);
}

TEST(PlatformTest, FileOperationsAndProbes) {
  TempDir dir;
  const std::string nested = dir.path() + "/a/b/c";
  ASSERT_TRUE(mkdirAll(nested, 0755).has_value());
  EXPECT_EQ(statKind(nested), FileKind::kDirectory);
  const std::string file = nested + "/f.txt";
  EXPECT_EQ(statKind(file), FileKind::kMissing);
  ASSERT_TRUE(appendFile(file, "one\n", 0644).has_value());
  ASSERT_TRUE(appendFile(file, "two\n", 0644).has_value());
  EXPECT_EQ(*readFile(file), "one\ntwo\n");
  EXPECT_EQ(statKind(file), FileKind::kFile);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));

  auto missing = readFile(dir.path() + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/nope: No such file or directory");

  auto onFile = mkdirAll(file + "/sub", 0755);
  ASSERT_FALSE(onFile.has_value());

  auto entries = listDir(dir.path() + "/a/b");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "c");
  EXPECT_EQ((*entries)[0].kind, FileKind::kDirectory);
}

TEST(PlatformTest, ClockRandomAndIdentity) {
  const int64_t a = nowUnixNanos();
  EXPECT_GT(a, 1'600'000'000'000'000'000);
  unsigned char x[16] = {}, y[16] = {};
  ASSERT_TRUE(secureRandom(x, sizeof x).has_value());
  ASSERT_TRUE(secureRandom(y, sizeof y).has_value());
  EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(statKind(*exe), FileKind::kFile);
  EXPECT_EQ(baseName(*exe), "platform_test");
  EXPECT_FALSE(profileDir().empty());
  auto abs = absPath("x/../y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_TRUE(isAbsPath(*abs));
  EXPECT_EQ(baseName(*abs), "y");
}

}  // namespace
}  // namespace plr::platform
