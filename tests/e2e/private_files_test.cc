// What plr keeps under its homes is the user's alone: run logs (with the
// arguments of held calls), module records and logs, service and
// automation state. Homes made by plr under any umask, and an older home
// that others could read, which the doctor reports and tightens.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "harness.h"
#include "support/testing.h"

namespace plr::e2e {
namespace {

using plr::testing::ScopedUmask;

// Every directory and regular file at and below path, links not followed,
// with its permission bits.
void walk(const std::string& path, std::vector<std::pair<std::string, unsigned>>& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  out.emplace_back(path, st.st_mode & 07777);
  if (!S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) walk(path + "/" + name, out);
}

std::vector<std::pair<std::string, unsigned>> openToOthers(const std::vector<std::string>& roots) {
  std::vector<std::pair<std::string, unsigned>> all, open;
  for (const std::string& r : roots) walk(r, all);
  for (const auto& [path, mode] : all) {
    if ((mode & 077) != 0) open.emplace_back(path, mode);
  }
  return open;
}

size_t countEntries(const std::vector<std::string>& roots) {
  std::vector<std::pair<std::string, unsigned>> all;
  for (const std::string& r : roots) walk(r, all);
  return all.size();
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class PrivateFilesTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    // The test's own directories are open to all, so only the modes plr
    // gives what it makes stand between other users and its files.
    ::chmod(root.c_str(), 0755);
    ::chmod(profile.c_str(), 0755);
    // Modules from the profile's shared bin, outside both homes.
    std::filesystem::create_directories(profile + "/.solvane-os/bin");
    for (const char* name : {"wiki", "telegram-bot"}) {
      std::filesystem::create_symlink(PLR_FIXTURE_MODULE, profile + "/.solvane-os/bin/solvane-mcp-" + name);
    }
    // An interface, so that a start runs the module in the background.
    writeText(root + "/registry.json", R"({"installed": {"wiki": {"binary_path": ")" + profile +
                                           R"(/.solvane-os/bin/solvane-mcp-wiki", "ui_kind": "bundled",
                                           "open_url": "http://127.0.0.1:9/"}}})");
    env["SOLVANE_OS_MODULE_REGISTRY"] = root + "/registry.json";
  }

  // Everything plr writes under its homes: a run log, the runtime's log,
  // module records and logs, a module's standard error log, the Telegram
  // service's PID file and log, the automation mode file, the directories.
  void useEverything() {
    auto run = plr({"run", "keep this to myself"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(plr({"bootstrap"}).status, 0);
    ASSERT_EQ(plr({"bridge", "mode", "heartbeat", "5"}).status, 0);
    auto call = plr({"mcp", "call", "wiki", "echo", "{\"a\":1}"});
    ASSERT_EQ(call.status, 0) << call.err;
    env["PLR_FIXTURE_MODE"] = "complain";
    EXPECT_NE(plr({"mcp", "call", "wiki", "echo"}).status, 0);
    env["PLR_FIXTURE_MODE"] = "background";
    auto started = plr({"mcp", "start", "wiki"});
    ASSERT_EQ(started.status, 0) << started.err;
    auto telegram = plr({"telegram", "start"});
    ASSERT_EQ(telegram.status, 0) << telegram.err;
    const std::string pidText = readText(host + "/run/telegram-autopoll.pid");
    const int service = std::atoi(pidText.c_str());
    env.erase("PLR_FIXTURE_MODE");
    EXPECT_EQ(plr({"mcp", "stop", "wiki"}).status, 0);
    EXPECT_EQ(plr({"telegram", "stop"}).status, 0);
    EXPECT_TRUE(plr::testing::eventually([&] { return !alive(service); }));
    for (const std::string& made :
         {home + "/runs/mcp-runtime/events.jsonl", home + "/config/automation_mode.json", host + "/run/mcp-wiki.log",
          host + "/logs/mcp-wiki-stderr.log", host + "/logs/telegram-autopoll.log"}) {
      EXPECT_TRUE(exists(made)) << made;
    }
  }
};

// Whatever the umask plr runs under, nothing it makes under the homes has
// a group or other bit: a run log holding a secret is never readable by
// another user (checked as user nobody too, where setpriv exists).
TEST_F(PrivateFilesTest, HomesMadeUnderAnyUmaskAreTheUsersAlone) {
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    std::filesystem::remove_all(home);
    std::filesystem::remove_all(host);
    {
      ScopedUmask scoped(mask);
      useEverything();
    }
    EXPECT_GT(countEntries({home, host}), 15u);
    EXPECT_EQ(openToOthers({home, host}), (std::vector<std::pair<std::string, unsigned>>{}));
  }

  if (::geteuid() != 0 || !exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv to act as nobody";
  std::string runLog;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/runs")) {
    if (entry.path().filename() != "mcp-runtime") runLog = entry.path().string() + "/events.jsonl";
  }
  ASSERT_TRUE(exists(runLog));
  auto asNobody = [&](const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    return runProcess(argv, {{"PATH", "/usr/bin:/bin"}}, "/");
  };
  // The root above is open to all: nobody gets that far, and no further.
  EXPECT_EQ(asNobody({"/bin/ls", root}).status, 0);
  for (const std::string& path : {runLog, host + "/logs/mcp-wiki-stderr.log", home + "/config/automation_mode.json"}) {
    auto read = asNobody({"/bin/cat", path});
    EXPECT_NE(read.status, 0) << path;
    EXPECT_EQ(read.out, "") << path;
  }
  EXPECT_NE(asNobody({"/bin/ls", home}).status, 0);
  EXPECT_NE(asNobody({"/bin/ls", host}).status, 0);
}

// A home from before (directories 0755, files 0644) keeps working; the
// doctor names every place others may read, and --fix makes them the
// user's alone, leaving module executables runnable.
TEST_F(PrivateFilesTest, DoctorReportsAndFixesAnOlderOpenHome) {
  useEverything();
  std::filesystem::create_directories(home + "/bin");
  std::filesystem::copy_file(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-notes");
  ::chmod((home + "/bin/solvane-mcp-notes").c_str(), 0755);
  ASSERT_EQ(
      std::system(("find '" + home + "' '" + host + "' -type d -exec chmod 0755 {} + && find '" + home + "/runs' '" +
                   home + "/config' '" + host + "/run' '" + host + "/logs' -type f -exec chmod 0644 {} +")
                      .c_str()),
      0);
  const auto before = openToOthers({home, host});
  ASSERT_GT(before.size(), 10u);

  // Still works as it is.
  auto call = plr({"mcp", "call", "notes", "echo", "{}"});
  EXPECT_EQ(call.status, 0) << call.err;

  // Module executables and the modules' shared registry directory hold
  // nothing private and are not the doctor's business.
  auto notPrivate = [&](const std::string& path) {
    return path.starts_with(home + "/bin") || path.starts_with(host + "/modules");
  };
  std::vector<std::string> want;
  for (const auto& [path, mode] : openToOthers({home, host})) {
    if (notPrivate(path)) continue;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    want.push_back(path + "\t" + octal);
  }
  auto report = plr({"doctor"});
  ASSERT_EQ(report.status, 0) << report.err;
  std::vector<std::string> reported, fixCommands;
  bool hint = false;
  for (const std::string& line : splitLines(report.out)) {
    if (line.starts_with("open_to_others\t")) {
      const auto parts = line.substr(15);
      const size_t fixAt = parts.rfind('\t');
      reported.push_back(parts.substr(0, fixAt));
      fixCommands.push_back(parts.substr(fixAt + 1));
    }
    if (line == "hint\tplr doctor --fix makes every place above yours alone") hint = true;
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> sortedReported = reported;
  std::sort(sortedReported.begin(), sortedReported.end());
  EXPECT_EQ(sortedReported, want);
  EXPECT_TRUE(hint) << report.out;
  EXPECT_TRUE(report.out.starts_with("Pelloran Solvane OS V3 doctor\n")) << report.out;
  EXPECT_NE(std::find(fixCommands.begin(), fixCommands.end(), "chmod 700 '" + home + "'"), fixCommands.end());
  EXPECT_NE(std::find(fixCommands.begin(), fixCommands.end(), "chmod 600 '" + host + "/logs/mcp-wiki-stderr.log'"),
            fixCommands.end());

  auto fixed = plr({"doctor", "--fix"});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  size_t fixedLines = 0;
  for (const std::string& line : splitLines(fixed.out)) {
    if (line.starts_with("fixed\t")) ++fixedLines;
    EXPECT_FALSE(line.starts_with("open_to_others\t") || line.starts_with("fix_failed\t")) << line;
  }
  EXPECT_EQ(fixedLines, want.size());
  EXPECT_NE(fixed.out.find("fixed\t" + home + "/config/automation_mode.json\t0644 -> 0600\n"), std::string::npos)
      << fixed.out;
  EXPECT_NE(fixed.out.find("fixed\t" + host + "\t0755 -> 0700\n"), std::string::npos) << fixed.out;

  for (const auto& [path, mode] : openToOthers({home, host})) EXPECT_TRUE(notPrivate(path)) << path;
  struct stat st;
  ASSERT_EQ(::stat((home + "/bin/solvane-mcp-notes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(plr({"mcp", "call", "notes", "echo", "{}"}).status, 0);
  auto again = plr({"doctor"});
  EXPECT_EQ(again.out.find("open_to_others"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("hint\t"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace plr::e2e
