// Installation care as a person meets it: an installed copy of plr updated
// from a release directory, with and without published checksums, and a
// session that keeps running while its executable is replaced.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/sha256.h"
#include "harness.h"

namespace plr::e2e {
namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// plr copied into root/inst, a release directory root/rel whose dist/
// holds a candidate build.
class InstallTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    inst = root + "/inst";
    installed = inst + "/plr";
    rel = root + "/rel";
    candidate = rel + "/dist/plr-linux-amd64";
    ASSERT_EQ(std::system(("mkdir -p '" + inst + "' '" + rel + "/dist' && cp '" PLR_BINARY "' '" + installed + "'")
                              .c_str()),
              0);
  }
  ProcResult installedPlr(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {installed};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, env, work, input);
  }
  std::string header() const {
    return "Pelloran Solvane OS V3 update\ncurrent_version 3.0.0-rc1\nshared_data_root " + host + "\nsource " +
           candidate + "\ntarget " + installed + "\n";
  }
  std::string inst, installed, rel, candidate;
};

TEST_F(InstallTest, UpdateChecksThePublishedDigestBeforeStaging) {
  const std::string build = "#!/bin/sh\necho next\n# \x7fplr-version:3.0.1;\n";
  writeText(candidate, build, 0755);
  const std::string sums = rel + "/dist/SHA256SUMS";
  const std::string staged = "status staged\nnext " + installed +
                             ".apply-update.sh\nhint close this process, then run the generated .apply-update.sh\n";

  // Missing: refused, unless the person takes the build unverified; then
  // staged with a line that says it was not verified.
  auto refused = installedPlr({"update", "--source", rel, "--apply"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, header() + "candidate_version 3.0.1\n");
  EXPECT_EQ(refused.err, "plr: update binary " + candidate +
                             " cannot be verified: no SHA256SUMS or plr-linux-amd64.sha256 in the release directory; "
                             "nothing staged (--allow-unverified takes it as it is)\n");
  EXPECT_EQ(entries(inst), std::vector<std::string>{"plr"});
  auto none = installedPlr({"update", "--source", rel, "--apply", "--allow-unverified"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, header() +
                          "candidate_version 3.0.1\n"
                          "checksum not verified: no SHA256SUMS or plr-linux-amd64.sha256 in the release directory\n" +
                          staged);
  EXPECT_EQ(readText(installed + ".new"), build);
  std::system(("rm -f '" + installed + ".new' '" + installed + ".apply-update.sh'").c_str());

  // Bad: refused, nothing staged.
  const std::string wrong = base::sha256Hex("an older build");
  writeText(sums, wrong + "  plr-linux-amd64\n");
  auto bad = installedPlr({"update", "--source", rel, "--apply"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, header() + "candidate_version 3.0.1\n");
  EXPECT_EQ(bad.err, "plr: update binary " + candidate + " does not match its checksum in " + sums + " (expected " +
                         wrong + ", got " + base::sha256Hex(build) + "); nothing staged\n");
  EXPECT_EQ(entries(inst), std::vector<std::string>{"plr"});

  // Good, as sha256sum writes it: staged.
  ASSERT_EQ(std::system(("cd '" + rel + "/dist' && sha256sum plr-linux-amd64 > SHA256SUMS").c_str()), 0);
  auto dryRun = installedPlr({"update", "--source", rel});
  EXPECT_EQ(dryRun.status, 0) << dryRun.err;
  EXPECT_EQ(dryRun.out, header() + "candidate_version 3.0.1\nchecksum ok " + sums +
                            "\nstatus dry-run\nhint rerun with --apply to stage/apply update\n");
  auto good = installedPlr({"update", "--source", rel, "--apply"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, header() + "candidate_version 3.0.1\nchecksum ok " + sums + "\n" + staged);
  EXPECT_EQ(readText(installed + ".new"), build);

  // The installed build itself as the candidate: its own version is found
  // in its bytes.
  ASSERT_EQ(std::system(("cp '" + installed + "' '" + candidate + "' && rm '" + sums + "'").c_str()), 0);
  auto same = installedPlr({"update", "--source", rel});
  EXPECT_TRUE(same.out.starts_with(header() + "candidate_version 3.0.0-rc1\n")) << same.out;
}

// The session keeps the path it was started from after the apply script
// has replaced its file: a second update stages beside the installed name,
// not beside "plr (deleted)".
TEST_F(InstallTest, SessionUpdatesAgainAfterItsExecutableWasReplaced) {
  writeText(candidate, "#!/bin/sh\necho next\n", 0755);
  // The session's shell runs the apply script, as the person would after
  // closing plr.
  writeText(root + "/apply.sh", "#!/bin/sh\nexec /bin/sh '" + installed + ".apply-update.sh' >/dev/null\n", 0755);
  env["SHELL"] = root + "/apply.sh";
  auto r = installedPlr({"tui"}, "/update --source " + rel + " --apply --allow-unverified\n/shell\n/update --source " +
                                     rel + " --apply --allow-unverified\n/exit\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(installed), "#!/bin/sh\necho next\n");  // the script did replace it
  EXPECT_EQ(entries(inst), (std::vector<std::string>{"plr", "plr.apply-update.sh", "plr.new"}));
  size_t targets = 0;
  for (const std::string& line : splitLines(r.out)) {
    if (line.find("target ") != std::string::npos) {
      EXPECT_TRUE(line.ends_with("target " + installed)) << line;
      ++targets;
    }
  }
  EXPECT_EQ(targets, 2u) << r.out;
  EXPECT_EQ(readText(installed + ".apply-update.sh"), "#!/bin/sh\nset -e\nsleep 1\nmv -f '" + installed + ".new' '" +
                                                          installed + "'\necho updated 'plr'\n");
}

// The installation directory may be one others can write to: a link put
// at the temporary name of the staged file is removed as a name, and
// whatever it points to (a file of the person's, or a name not yet taken)
// is never written.
TEST_F(InstallTest, StagingNeverWritesThroughALinkAtItsTemporaryName) {
  const std::string build = "#!/bin/sh\necho next\n";
  writeText(candidate, build, 0755);
  ASSERT_EQ(std::system(("cd '" + rel + "/dist' && sha256sum plr-linux-amd64 > SHA256SUMS").c_str()), 0);
  const std::string victim = root + "/victim";
  writeText(victim, "not for plr", 0644);
  const std::string unclaimed = root + "/unclaimed";
  for (const std::string& target : {victim, unclaimed}) {
    SCOPED_TRACE(target);
    const std::string planted = installed + ".new.tmp";
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
    auto r = installedPlr({"update", "--source", rel, "--apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText(victim), "not for plr");
    EXPECT_FALSE(exists(unclaimed));
    EXPECT_EQ(readText(installed + ".new"), build);
    struct stat st;
    ASSERT_EQ(::lstat((installed + ".new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(entries(inst), (std::vector<std::string>{"plr", "plr.apply-update.sh", "plr.new"}));
  }
}

}  // namespace
}  // namespace plr::e2e
