/*
 * Checks the version, update, doctor, bootstrap and shell commands by calling them directly and
 * comparing their exact output, error text and effect on disk. InstallTest builds a throwaway
 * tree, changes into it and narrows PATH; UpdateTest adds an old build and a release to it, and
 * ShellTest a fake shell that records how it was started. The update tests follow a candidate from
 * the search through the checksum check and staging to the generated script that performs the
 * swap. Environment, working directory and PATH are process-wide, so the fixtures change them
 * before a test body runs and cases within a test clean up after each other. Tests that need sh,
 * permission bits or a "linux" report are built for POSIX only, and Windows has its own run of the
 * apply script.
 */
#include "cli/install_commands.h"

#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/testing.h"

namespace plr::cli {
namespace {

using plr::testing::ScopedEnv;

using platform::joinPath;

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, so the
// caller carries on with the failure recorded. It also lets the UpdateTest constructor use these
// checks, since fatal assertions cannot stand directly in a constructor.
void writeExecutable(const std::string& path, const std::string& text) {
  ASSERT_TRUE(platform::mkdirAll(platform::dirName(path), 0755));
  ASSERT_TRUE(platform::writeFile(path, text, 0755));
}

// Gives 0 when stat fails, so a missing file cannot pass a comparison with 0755 or 0700. The
// callers are all in the POSIX part, hence maybe_unused for the Windows build.
[[maybe_unused]] unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  // 07777 drops the file type bits and keeps the permissions together with setuid, setgid and
  // sticky: a regular file with st_mode 0100755 gives 0755.
  return st.st_mode & 07777;
}

// Sorted, because directory order is not fixed and callers compare with literal lists. A directory
// that cannot be listed gives an empty list, the same as an empty one.
std::vector<std::string> entryNames(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = platform::listDir(dir);
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh temporary tree; the process's PATH points at its own bin
// directory only, and the working directory is a directory of its own, so
// relative configuration paths and tool lookups see nothing of the host.
class InstallTest : public ::testing::Test {
 protected:
  // Uses EXPECT rather than ASSERT, because a constructor cannot return early from a fatal
  // assertion. The ScopedEnv members take effect before this body runs, so the body's own setting
  // of PATH comes after the null value given to path_ and is the one that counts.
  InstallTest()
      : path_("PATH", std::nullopt),
        updateSource_("SOLVANE_OS_V3_UPDATE_SOURCE", std::nullopt),
        policy_("SOLVANE_OS_V3_MODEL_POLICY", std::nullopt),
        rules_("SOLVANE_OS_V3_SENTINEL_RULES", std::nullopt),
        registry_("SOLVANE_OS_MODULE_REGISTRY", std::nullopt),
        portable_("SOLVANE_OS_PORTABLE_ROOT", std::nullopt),
        noHostMcp_("SOLVANE_OS_V3_NO_HOST_MCP", "1") {
    root_ = platform::makeTempDir("plr-install-").value();
    // Others must be able to pass through the root: NoWriteAccessToTheInstallDirectory works in
    // this tree as user 65534 when the tests run as root.
    chmod(root_.c_str(), 0755);
    bin_ = joinPath({root_, "bin"});
    work_ = joinPath({root_, "work"});
    EXPECT_TRUE(platform::mkdirAll(bin_, 0755));
    EXPECT_TRUE(platform::mkdirAll(work_, 0755));
    (void)platform::setEnv("PATH", bin_.c_str());
    // Kept so that the destructor can leave the tree again before deleting it.
    oldDir_ = *platform::currentDir();
    EXPECT_EQ(chdir(work_.c_str()), 0);
    // These three are only names at this point. Tests rely on home and host being absent until a
    // command creates them, for example to show that a rejected bootstrap did nothing.
    ctx_.home = joinPath({root_, "home"});
    ctx_.hostHome = joinPath({root_, "host"});
    ctx_.installRoot = joinPath({root_, "install"});
  }
  ~InstallTest() override {
    // Leave first, then delete: otherwise the process would stand in a directory that is being
    // removed, which Windows refuses and which breaks relative paths for the next test on POSIX.
    EXPECT_EQ(chdir(oldDir_.c_str()), 0);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
  }

  // A tool on PATH that exits with status 0.
  void tool(const std::string& name) { writeExecutable(joinPath({bin_, name}), "#!/bin/sh\nexit 0\n"); }

  // The full text of a doctor run, with the tool rows passed in ready-made, each ending in a
  // newline. The platform is fixed to "linux", so only POSIX tests can use it. Bootstrap ends with
  // the same report, which is why its tests append this text to their own rows.
  std::string doctorReport(const std::string& tools, const std::string& policy, const std::string& rules,
                           int modules) const {
    return "Pelloran Solvane OS V3 doctor\n"
           "platform\tlinux/" +
           std::string(platform::archName()) + "\nhome\t" + ctx_.home + "\nhost_home\t" + ctx_.hostHome +
           "\ninstall_root\t" + ctx_.installRoot + "\n" + tools + "config/model_policy\t" + policy +
           "\nconfig/sentinel_rules\t" + rules + "\nmcp_registry\tok\t" + std::to_string(modules) + " modules\n";
  }

  // bin_ is the whole of PATH and work_ the working directory, both below root_. Tests may empty
  // them but must not remove work_, as the process is inside it.
  std::string root_, bin_, work_, oldDir_;
  ops::appContext ctx_;

 private:
  ScopedEnv path_, updateSource_, policy_, rules_, registry_, portable_, noHostMcp_;
};

// ---- version and update ----

TEST(VersionTest, PrintsProductAndVersion) {
  // The arguments are passed only to show that they neither fail the command nor change the
  // output.
  std::ostringstream out;
  ASSERT_TRUE(cmdVersion({}, {"ignored"}, out));
  EXPECT_EQ(out.str(), "Pelloran Solvane OS V3\nversion 3.0.0-rc1\n");
}

// The form with arguments joins system, architecture and suffix as given; the form without them
// describes the running platform. On Windows the expected architecture is always amd64, elsewhere
// it comes from archName().
TEST(VersionTest, PlatformBinaryNames) {
  EXPECT_EQ(platformBinaryName("windows", "amd64", ".exe"), "plr-windows-amd64.exe");
  EXPECT_EQ(platformBinaryName("linux", "arm64", ""), "plr-linux-arm64");
#ifdef _WIN32
  EXPECT_EQ(platformBinaryName(), "plr-windows-amd64.exe");
#else
  EXPECT_EQ(platformBinaryName(), "plr-linux-" + std::string(platform::archName()));
#endif
}

// The search order is the release directory itself, then dist, then burn-ready, and only a regular
// file counts. With a directory of the right name at the top and a file in dist, the dist file is
// found; with directories in all three places nothing is.
TEST_F(InstallTest, FindUpdateBinarySearchesThreePlacesForARegularFile) {
  const std::string name = platformBinaryName();
#ifdef _WIN32
  const std::string otherPlatform = "plr-linux-amd64";
#else
  const std::string otherPlatform = "plr-windows-amd64.exe";
#endif
  struct Case {
    const char* label;
    std::vector<std::string> files, dirs;  // relative to the release directory
    std::string want;                      // relative; empty: not found
  } cases[] = {
      {"directly", {name}, {}, name},
      {"dist", {"dist/" + name}, {}, "dist/" + name},
      {"burn-ready", {"burn-ready/" + name}, {}, "burn-ready/" + name},
      {"direct before dist", {name, "dist/" + name, "burn-ready/" + name}, {}, name},
      {"dist before burn-ready", {"dist/" + name, "burn-ready/" + name}, {}, "dist/" + name},
      {"directory in the way is skipped", {"dist/" + name}, {name}, "dist/" + name},
      {"only directories", {}, {name, "dist/" + name, "burn-ready/" + name}, ""},
      {"other names only", {otherPlatform, "dist/plr"}, {}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // Each case gets a numbered directory of its own, so files of an earlier case cannot satisfy a
    // later one.
    const std::string release = joinPath({root_, "release" + std::to_string(i)});
    for (const std::string& d : c.dirs) ASSERT_TRUE(platform::mkdirAll(joinPath({release, d}), 0755));
    for (const std::string& f : c.files) writeExecutable(joinPath({release, f}), "new");
    ASSERT_TRUE(platform::mkdirAll(release, 0755));
    auto found = findUpdateBinary(release);
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(), "update binary " + name + " not found under " + release);
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, joinPath({release, c.want}));
    }
  }
  // A release directory that does not exist gives the same message as one without the binary, so
  // callers need not tell the two apart.
  auto missing = findUpdateBinary(root_ + "/no-such-release");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "update binary " + name + " not found under " + root_ + "/no-such-release");
}

// An installation with a running executable and a release directory that
// holds the next build in "dist".
class UpdateTest : public InstallTest {
 protected:
  // The candidate goes into dist, so each update also passes through the search. Neither file is a
  // real program: "new build" holds no version marker, which is why unverified() expects
  // "candidate_version unknown".
  UpdateTest() {
    install_ = joinPath({root_, "install"});
    running_ = joinPath({install_, "plr"});
    release_ = joinPath({root_, "release"});
    newBinary_ = joinPath({release_, "dist", platformBinaryName()});
    writeExecutable(running_, "old build");
    writeExecutable(newBinary_, "new build");
  }

  // Hands the command a function that returns running_ in place of the real executable's path.
  // Without it an --apply would stage beside the test program itself.
  base::Status update(const ops::Args& args, std::ostringstream& out) {
    return cmdUpdateFor(ctx_, args, out, [this]() -> base::Result<std::string> { return running_; });
  }
  // These lines come out before the source is looked up, so they remain even when the update then
  // fails. The version is the one linked into this program; the PrintsProductAndVersion and
  // StampIsFoundInTheFileWithoutRunningIt tests spell it out too and must change with it.
  std::string header() const {
    return "Pelloran Solvane OS V3 update\ncurrent_version 3.0.0-rc1\nshared_data_root " + ctx_.hostHome + "\n";
  }
  // The lines about a candidate without a version stamp or a checksum file.
  static std::string unverified() {
    return "candidate_version unknown\nchecksum not verified: no SHA256SUMS or " + platformBinaryName() +
           ".sha256 in the release directory\n";
  }

  std::string install_, running_, release_, newBinary_;
};

// Arguments are checked as a whole before the header is written. The cases cover --source without
// a value at either position, an unknown flag, a stray word after a complete option, and a short
// form that does not exist.
TEST_F(UpdateTest, BadArgumentsAreTheUsageErrorBeforeAnyOutput) {
  const std::vector<ops::Args> cases = {
      {"--source"}, {"--apply", "--source"}, {"--force"}, {"--source", release_, "extra"}, {"-s", release_},
  };
  for (const ops::Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out;
    auto st = update(args, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "usage: plr update [--source <release_dir>] [--apply] [--allow-unverified]");
    EXPECT_EQ(out.str(), "");
  }
}

// A missing source is a normal outcome with a hint, not an error, even with --apply. Blanks count
// as missing both in the variable and after --source.
TEST_F(UpdateTest, NoSourceConfiguredDoesNothing) {
  const std::vector<ops::Args> cases = {{}, {"--apply"}, {"--source", "  ", "--apply"}};
  ScopedEnv blank("SOLVANE_OS_V3_UPDATE_SOURCE", " \t");
  for (const ops::Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out;
    ASSERT_TRUE(update(args, out));
    EXPECT_EQ(out.str(), header() +
                             "status no update source configured\n"
                             "hint set SOLVANE_OS_V3_UPDATE_SOURCE or run: plr update --source <release_dir> --apply\n");
  }
  EXPECT_EQ(entryNames(install_), std::vector<std::string>{"plr"});
}

// The release has no checksum file, so --allow-unverified is needed to get past the check and
// reach the dry-run lines. The rows must come in the order source, target, candidate, checksum,
// status.
TEST_F(UpdateTest, DryRunNamesSourceAndTargetAndWritesNothing) {
  const std::string dryRun = "source " + newBinary_ + "\ntarget " + running_ + "\n" + unverified() +
                             "status dry-run\nhint rerun with --apply to stage/apply update\n";
  {
    SCOPED_TRACE("source from the environment");
    // The blanks around the path are part of the test: the printed source shows that they were
    // trimmed.
    ScopedEnv source("SOLVANE_OS_V3_UPDATE_SOURCE", " " + release_ + " ");
    std::ostringstream out;
    ASSERT_TRUE(update({"--allow-unverified"}, out));
    EXPECT_EQ(out.str(), header() + dryRun);
  }
  {
    SCOPED_TRACE("the last --source wins over the environment, trimmed");
    ScopedEnv source("SOLVANE_OS_V3_UPDATE_SOURCE", root_ + "/elsewhere");
    std::ostringstream out;
    // Neither "elsewhere" nor "nowhere" exists, so using the variable or the first --source would
    // end in a "not found" error instead of the expected dry run.
    ASSERT_TRUE(update({"--source", root_ + "/nowhere", "--allow-unverified", "--source", "\t" + release_ + " "}, out));
    EXPECT_EQ(out.str(), header() + dryRun);
  }
  EXPECT_EQ(entryNames(install_), std::vector<std::string>{"plr"});
}

TEST_F(UpdateTest, FailuresAfterTheHeaderKeepIt) {
  std::ostringstream out;
  // root_ does contain a candidate, but at release/dist, one level deeper than the search goes.
  auto st = update({"--source", root_, "--apply"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "update binary " + platformBinaryName() + " not found under " + root_);
  EXPECT_EQ(out.str(), header());

  std::ostringstream out2;
  // When the running executable cannot be determined, its error is passed on unchanged. The source
  // row is missing as well, so both paths must be known before either is printed.
  auto noExe = cmdUpdateFor(ctx_, {"--source", release_}, out2,
                            []() -> base::Result<std::string> { return base::fail("readlink /proc/self/exe: gone"); });
  ASSERT_FALSE(noExe.has_value());
  EXPECT_EQ(noExe.error().message(), "readlink /proc/self/exe: gone");
  EXPECT_EQ(out2.str(), header());
}

TEST(ApplyScriptTest, WindowsScriptText) {
  // The specified lines, with the console switched to UTF-8 around them
  // and a second move for when it cannot be switched.
  const std::string before =
      "@echo off\r\n"
      "setlocal\r\n"
      "set \"plr_self=%~f0\"\r\n"
      "for /f \"tokens=*\" %%c in ('chcp') do set \"plr_cp=%%c\"\r\n"
      "for %%d in (%plr_cp%) do set \"plr_cp=%%d\"\r\n"
      "chcp 65001 > nul 2> nul\r\n"
      "ping 127.0.0.1 -n 2 > nul\r\n";
  // -17 cuts ".apply-update.cmd", which is 17 characters long, off the script's own path, so
  // "plr.apply-update.cmd" leads back to "plr". This move therefore needs no path written in the
  // script text, and it runs only if the first move left the .new file behind. Renaming the
  // script's suffix means changing this number.
  const std::string retry =
      "if exist \"%plr_self:~0,-17%.new\" move /Y \"%plr_self:~0,-17%.new\" \"%plr_self:~0,-17%\" > nul\r\n";
  // Puts the console's former code page back. The loop above keeps the last word of the chcp
  // message, such as "850" from "Active code page: 850"; removing dots covers languages whose
  // message ends in one, so "850." also becomes 850.
  const std::string after = "if defined plr_cp if not \"%plr_cp%\"==\"0\" chcp %plr_cp:.=% > nul 2> nul\r\nendlocal\r\n";
  // In the move line each backslash is doubled and, as the second check shows, a double quote
  // becomes \". The name in the echo line is the third argument as given.
  EXPECT_EQ(windowsApplyScript(R"(C:\Program Files\Solvane\plr.exe.new)", R"(C:\Program Files\Solvane\plr.exe)",
                               "plr.exe"),
            before +
                R"(move /Y "C:\\Program Files\\Solvane\\plr.exe.new" "C:\\Program Files\\Solvane\\plr.exe")"
                "\r\n" +
                retry + "echo updated plr.exe\r\n" + after);
  EXPECT_EQ(windowsApplyScript(R"(D:\a"b\x.new)", R"(D:\a"b\x)", "x"),
            before + R"(move /Y "D:\\a\"b\\x.new" "D:\\a\"b\\x")" "\r\n" + retry + "echo updated x\r\n" + after);
}

TEST(VersionTest, StampIsFoundInTheFileWithoutRunningIt) {
  // Put together at run time: a whole stamp written out here would sit in
  // this program's own file, which the last check reads.
  const std::string m(kVersionMarker);
  // A stamp is the marker, a version and a closing ";". An empty version, a missing ";", or a
  // character such as a space makes it no stamp, and the result is empty. The length limit is
  // tested on both sides: 64 characters are accepted, 65 are not.
  struct Case {
    std::string file, want;
  } cases[] = {
      {"\x01\x02" + m + "3.1.0;\x7f", "3.1.0"},
      // The marker as the reading code holds it (text ends there) comes
      // first in a real executable and is passed over.
      {m + std::string(1, '\0') + m + "4.0.0-rc2;", "4.0.0-rc2"},
      {m + ";", ""},
      {m + "3.1.0", ""},
      {m + "3.1 0;", ""},
      {m + std::string(64, '9') + ";", std::string(64, '9')},
      {m + std::string(65, '9') + ";", ""},
      {"no stamp at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(embeddedVersion(c.file), c.want);
  }
  // This test program links the stamp like plr does.
  auto self = platform::readFile(*platform::executablePath());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(embeddedVersion(*self), "3.0.0-rc1");
}

// A release directory with a checksum file, good or bad, or none: a bad one
// stops the update before anything is staged, and so does one that cannot
// vouch for the candidate, unless the person takes it unverified.
TEST_F(UpdateTest, CandidateIsCheckedAgainstThePublishedDigest) {
  const std::string name = platformBinaryName();
  // Carries a stamp, so the candidate row reads 3.1.0 here rather than "unknown". The digest below
  // is taken over the same string, so the stamp and the checksum both describe the file just
  // written.
  const std::string build = "new build " + std::string(kVersionMarker) + "3.1.0;";
  ASSERT_TRUE(platform::writeFile(newBinary_, build, 0755));
  const std::string good = base::sha256Hex(build);
  const std::string bad = base::sha256Hex("something else");
  const std::string dist = joinPath({release_, "dist"});
  const std::string sumsInDist = joinPath({dist, "SHA256SUMS"});
  const std::string sumsAtTop = joinPath({release_, "SHA256SUMS"});
  const std::string single = newBinary_ + ".sha256";
  auto upper = [](std::string hex) {
    // toupper is undefined for negative values other than EOF, and plain char may be signed, hence
    // the cast.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  };
  const std::string mismatchInSums = "update binary " + newBinary_ + " does not match its checksum in " + sumsInDist +
                                     " (expected " + bad + ", got " + good + "); nothing staged";
  // Three outcomes are coded here. With lines set, the candidate is accepted with or without the
  // flag. With lines empty and unverified set, it is refused with err unless --allow-unverified is
  // given. With both empty it is always refused, which is the case for a digest that does not
  // match: the flag excuses missing proof, not contrary proof.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::string lines;                                       // after candidate_version; empty: refused with err
    std::string err;
    std::string unverified;  // the line instead of err with --allow-unverified; empty: refused all the same
  } cases[] = {
      {"none",
       {},
       "",
       "update binary " + newBinary_ + " cannot be verified: no SHA256SUMS or " + name +
           ".sha256 in the release directory; nothing staged (--allow-unverified takes it as it is)",
       "checksum not verified: no SHA256SUMS or " + name + ".sha256 in the release directory\n"},
      {"SHA256SUMS beside it, binary mode entry among others",
       {{sumsInDist, bad + "  other\n" + good + " *" + name + "\n"}},
       "checksum ok " + sumsInDist + "\n",
       "",
       ""},
      {"SHA256SUMS at the top, upper case, CRLF",
       {{sumsAtTop, upper(good) + "  dist/" + name + "\r\n"}},
       "checksum ok " + sumsAtTop + "\n",
       "",
       ""},
      {"<binary>.sha256 first",
       {{single, good + "\n"}, {sumsInDist, bad + "  " + name + "\n"}},
       "checksum ok " + single + "\n",
       "",
       ""},
      {"mismatch in SHA256SUMS", {{sumsInDist, bad + "  " + name + "\n"}}, "", mismatchInSums, ""},
      {"mismatch in <binary>.sha256",
       {{single, bad}},
       "",
       "update binary " + newBinary_ + " does not match its checksum in " + single + " (expected " + bad + ", got " +
           good + "); nothing staged",
       ""},
      {"no entry for the binary",
       {{sumsInDist, good + "  " + name + ".old\n"}},
       "",
       "checksum file " + sumsInDist + " has no entry for " + name,
       "checksum not verified: checksum file " + sumsInDist + " has no entry for " + name + "\n"},
      {"no digest",
       {{single, "sha256 " + good}},
       "",
       "checksum file " + single + ": no SHA-256 digest",
       "checksum not verified: checksum file " + single + ": no SHA-256 digest\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes what the previous case wrote, since a leftover file could decide the next one:
    // <binary>.sha256 takes precedence over SHA256SUMS. removeAll has to succeed on absent paths
    // too, as none of the three exist in the first round.
    for (const std::string& f : {sumsInDist, sumsAtTop, single}) ASSERT_TRUE(platform::removeAll(f));
    for (const auto& [path, content] : c.files) ASSERT_TRUE(platform::writeFile(path, content, 0644));
    for (const bool allow : {false, true}) {
      SCOPED_TRACE(allow ? "--allow-unverified" : "verified only");
      // The rows expected after the candidate row, or nothing for a refusal. For "none" this is
      // empty without the flag, so err is expected, and the "checksum not verified" row with it.
      const std::string lines = !c.lines.empty() ? c.lines : allow ? c.unverified : "";
      // An earlier accepted round leaves a staged file behind. It has to go before this round, or
      // the check after the inner loop would take it for this round's result.
      ASSERT_TRUE(platform::removeAll(running_ + ".new"));
      for (const bool apply : {false, true}) {
        SCOPED_TRACE(apply ? "apply" : "dry run");
        std::ostringstream out;
        ops::Args args = {"--source", release_};
        if (apply) args.push_back("--apply");
        if (allow) args.push_back("--allow-unverified");
        auto st = update(args, out);
        // These rows are printed before the checksum is judged, so a refused update still shows
        // which file was refused and for which target.
        const std::string shown =
            header() + "source " + newBinary_ + "\ntarget " + running_ + "\ncandidate_version 3.1.0\n";
        if (!lines.empty()) {
          ASSERT_TRUE(st.has_value()) << st.error().message();
          // Only the beginning is compared, because a staged update goes on with a script name
          // that differs between platforms.
          EXPECT_TRUE(out.str().starts_with(shown + lines + (apply ? "status staged\n" : "status dry-run\n")))
              << out.str();
        } else {
          ASSERT_FALSE(st.has_value());
          EXPECT_EQ(st.error().message(), c.err);
          EXPECT_EQ(out.str(), shown);
        }
      }
      // Looked at after the dry run and the apply run together: the staged file exists exactly
      // when the candidate was accepted, so a refusal with --apply has written nothing there.
      EXPECT_EQ(platform::statKind(running_ + ".new"),
                lines.empty() ? platform::FileKind::kMissing : platform::FileKind::kFile);
    }
  }
}

#ifndef _WIN32
// POSIX from here to the Windows block at the end: these tests run shell
// scripts as tools, shells and apply scripts, check permission bits, and
// report "linux" as the platform.
TEST_F(UpdateTest, ApplyStagesBesideTheExecutableAndReplacesAnEarlierStaging) {
  const std::string staged = running_ + ".new";
  const std::string script = running_ + ".apply-update.sh";
  // A leftover staging that is not executable must not keep its mode.
  ASSERT_TRUE(platform::writeFile(staged, "stale", 0600));
  // The second round meets the staged file and script of the first, and must replace both rather
  // than fail or keep the older build.
  for (const std::string build : {"new build", "newer build"}) {
    SCOPED_TRACE(build);
    ASSERT_TRUE(platform::writeFile(newBinary_, build, 0755));
    std::ostringstream out;
    ASSERT_TRUE(update({"--apply", "--source", release_, "--allow-unverified"}, out));
    EXPECT_EQ(out.str(), header() + "source " + newBinary_ + "\ntarget " + running_ + "\n" + unverified() +
                             "status staged\nnext " + script +
                             "\nhint close this process, then run the generated .apply-update.sh\n");
    EXPECT_EQ(*platform::readFile(staged), build);
    EXPECT_EQ(fileMode(staged), 0755u);
    // The script is compared with what posixApplyScript produces for the same paths; its wording
    // is pinned separately in PosixScriptText.
    EXPECT_EQ(*platform::readFile(script), posixApplyScript(staged, running_, "plr"));
    EXPECT_EQ(fileMode(script), 0755u);
    // Applying only stages. The running executable stays as it is until the script moves the new
    // file over it.
    EXPECT_EQ(*platform::readFile(running_), "old build");
    // The exact list also shows that no .tmp file is left over from writing the staged file or the
    // script.
    EXPECT_EQ(entryNames(install_), (std::vector<std::string>{"plr", "plr.apply-update.sh", "plr.new"}));
  }
}

TEST(ApplyScriptTest, PosixScriptText) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
  // and opens it again: it's becomes 'it'\''s'. "set -e" makes a failed mv end the script before
  // the echo can claim an update.
  EXPECT_EQ(posixApplyScript("/opt/it's here/plr.new", "/opt/it's here/plr", "plr"),
            "#!/bin/sh\n"
            "set -e\n"
            "sleep 1\n"
            "mv -f '/opt/it'\\''s here/plr.new' '/opt/it'\\''s here/plr'\n"
            "echo updated 'plr'\n");
}

// The exit status of a program, -1 when it cannot be run.
int exitCode(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  // Exit statuses lie between 0 and 255 here, so -1 cannot be mistaken for one.
  auto rc = platform::runInConsole(argv, env);
  return rc ? *rc : -1;
}

// Runs a script with sh and the system's usual PATH; its exit status and
// standard output.
std::pair<int, std::string> runScript(const std::string& script, const std::string& outFile) {
  // The script and output paths travel as $0 and $1 and are never parsed as shell text, so quotes
  // or backticks in them do no harm. PATH has to be given because the fixture's PATH holds only
  // bin_, where the script would not find sleep and mv. The inner exec makes the script's status
  // the one returned.
  const int status = exitCode({"/bin/sh", "-c", "exec /bin/sh \"$0\" > \"$1\" 2>/dev/null", script, outFile},
                              {"PATH=/usr/local/bin:/usr/bin:/bin"});
  auto output = platform::readFile(outFile);
  return {status, output ? *output : "<no output file>"};
}

TEST_F(InstallTest, PosixApplyScriptSwapsARealExecutable) {
  // Awkward characters in the installation path must survive the quoting.
  const std::string install = joinPath({root_, "it's $HOME; `x` here"});
  const std::string running = joinPath({install, "plr"});
  const std::string release = joinPath({root_, "release"});
  ASSERT_TRUE(platform::mkdirAll(install, 0755));
  ASSERT_TRUE(platform::mkdirAll(release, 0755));
  // Two real programs with opposite exit statuses stand for the builds: true exits with 0 and
  // false with 1, so running the installed file tells which one is in place.
  ASSERT_TRUE(copyFile("/bin/true", running, 0755));
  ASSERT_TRUE(copyFile("/bin/false", joinPath({release, platformBinaryName()}), 0755));
  ASSERT_EQ(exitCode({running}), 0);  // the stand-in works before the update

  std::ostringstream out;
  // Calls the staging step directly, so neither the header nor the checksum rows appear and the
  // release needs no checksum file.
  ASSERT_TRUE(applyBinaryUpdate(*findUpdateBinary(release), running, out));
  const std::string script = running + ".apply-update.sh";
  EXPECT_EQ(out.str(), "status staged\nnext " + script +
                           "\nhint close this process, then run the generated .apply-update.sh\n");

  // The program has exited; the person runs the script.
  const std::string outFile = joinPath({root_, "script-output"});
  auto [status, output] = runScript(script, outFile);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "updated plr\n");
  EXPECT_EQ(fileMode(running), 0755u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole binaries as EXPECT_EQ
  // would.
  EXPECT_TRUE(*platform::readFile(running) == *platform::readFile("/bin/false"));
  EXPECT_EQ(exitCode({running}), 1);
  // The .new file is gone because it was moved, not copied. The script itself stays, which makes
  // the second run below possible.
  EXPECT_EQ(entryNames(install), (std::vector<std::string>{"plr", "plr.apply-update.sh"}));

  // Run again with nothing staged: the move fails and the script does not
  // claim an update.
  auto [again, againOutput] = runScript(script, outFile);
  EXPECT_NE(again, 0);
  // The redirection empties the output file at each start, so this is the second run's output and
  // not a remainder of the first.
  EXPECT_EQ(againOutput, "");
}

TEST_F(UpdateTest, WriteFailuresAreReturnedAndNothingIsReportedStaged) {
  {
    SCOPED_TRACE("a directory where the staged file goes");
    // The staged file is first written under a .tmp name, and a leftover of that name is removed
    // beforehand. A directory there cannot be removed as a file, so the update stops before the
    // .new file or the script appears.
    ASSERT_TRUE(platform::mkdirAll(running_ + ".new.tmp/x", 0755));
    std::ostringstream out;
    auto st = applyBinaryUpdate(newBinary_, running_, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "remove " + running_ + ".new.tmp: Is a directory");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(platform::statKind(running_ + ".new"), platform::FileKind::kMissing);
    EXPECT_EQ(platform::statKind(running_ + ".apply-update.sh"), platform::FileKind::kMissing);
    // Cleared away so that the next block gets past staging and fails at the script instead.
    std::filesystem::remove_all(running_ + ".new.tmp");
  }
  {
    SCOPED_TRACE("a directory where the script goes: the staged file stays");
    // The script too is written as .tmp and renamed into place, and a file cannot be renamed over
    // a directory. By then the build is already staged, so .new stays, while the .tmp file must
    // not appear in the listing.
    ASSERT_TRUE(platform::mkdirAll(running_ + ".apply-update.sh/x", 0755));
    std::ostringstream out;
    auto st = applyBinaryUpdate(newBinary_, running_, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "rename " + running_ + ".apply-update.sh.tmp " + running_ +
                                        ".apply-update.sh: Is a directory");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(*platform::readFile(running_ + ".new"), "new build");
    EXPECT_EQ(entryNames(install_), (std::vector<std::string>{"plr", "plr.apply-update.sh", "plr.new"}));
  }
  {
    SCOPED_TRACE("a missing source");
    std::ostringstream out;
    auto st = applyBinaryUpdate(root_ + "/gone", running_, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "open " + root_ + "/gone: No such file or directory");
  }
}

TEST_F(UpdateTest, NoWriteAccessToTheInstallDirectory) {
  ASSERT_EQ(chmod(install_.c_str(), 0555), 0);
  // The superuser writes anywhere; the attempt is made as an ordinary user.
  int pipeFds[2];
  // Carries the child's result back, since a gtest failure recorded in the child would be lost
  // with it.
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each side closes the end it does not use. For the parent this is essential: while it holds a
    // write end open, its read loop never sees the end of the data.
    close(pipeFds[0]);
    // The group has to change first, because after setuid the process no longer has the right to
    // do it. If either call fails the child exits with 2, which the parent's status check turns
    // into a failure rather than a result obtained as root.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::ostringstream out;
    auto st = applyBinaryUpdate(newBinary_, running_, out);
    // Message and output are joined by "|", so the expected text ending in "|" also says that
    // nothing was printed.
    const std::string report = (st ? std::string("ok") : st.error().message()) + "|" + out.str();
    (void)!write(pipeFds[1], report.data(), report.size());
    // _exit skips destructors and exit handlers. A normal return would let the child run the
    // fixture's cleanup and delete the tree the parent is still using, then go on with further
    // tests.
    _exit(0);
  }
  close(pipeFds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report, "open " + running_ + ".new.tmp: Permission denied|");
  EXPECT_EQ(entryNames(install_), std::vector<std::string>{"plr"});
  // Without write permission an ordinary user could not delete the files inside, and the fixture's
  // cleanup would leave the tree behind.
  chmod(install_.c_str(), 0755);
}

// ---- doctor ----

TEST_F(InstallTest, DoctorReportsToolsConfigsAndModules) {
  // Exists but is not a file. The variable that names it still wins over the working directory,
  // and the report then says "missing".
  const std::string aDirectory = joinPath({root_, "a-directory"});
  const std::string rulesFile = joinPath({root_, "rules.json"});
  // An unset optional removes the variable for that case. Either pwsh or powershell is enough for
  // the powershell row. Of the three module names in "everything present", the two starting with
  // "solvane-mcp-" count, with or without .exe, and "unrelated" does not.
  struct Case {
    const char* label;
    std::vector<std::string> tools;
    std::vector<std::string> workFiles;  // relative to the working directory
    std::optional<std::string> policyEnv, rulesEnv;
    std::vector<std::string> modules;  // file names in <home>/bin
    std::string wantTools, wantPolicy, wantRules;
    int wantModules;
  } cases[] = {
      {"bare machine", {}, {}, std::nullopt, std::nullopt, {}, "go\tmissing\npowershell\tmissing\ngit\tmissing\n",
       "missing", "missing", 0},
      {"everything present",
       {"go", "pwsh", "git"},
       {"configs/model_policy.json", "configs/sentinel_rules.json"},
       std::nullopt,
       std::nullopt,
       {"solvane-mcp-alpha", "solvane-mcp-beta.exe", "unrelated"},
       "go\tok\npowershell\tok\ngit\tok\n",
       "ok",
       "ok",
       2},
      {"windows powershell only", {"powershell"}, {}, std::nullopt, std::nullopt, {},
       "go\tmissing\npowershell\tok\ngit\tmissing\n", "missing", "missing", 0},
      // An existing directory is the first candidate that exists, so the
      // working directory's file is never looked at.
      {"variables win over the working directory",
       {},
       {"configs/model_policy.json", "configs/sentinel_rules.json"},
       aDirectory,
       rulesFile,
       {},
       "go\tmissing\npowershell\tmissing\ngit\tmissing\n",
       "missing",
       "ok",
       0},
      {"a missing variable target falls back", {}, {"configs/model_policy.json"}, root_ + "/nope.json", std::nullopt,
       {}, "go\tmissing\npowershell\tmissing\ngit\tmissing\n", "ok", "missing", 0},
  };
  ASSERT_TRUE(platform::writeFile(rulesFile, "{}", 0644));
  ASSERT_TRUE(platform::mkdirAll(aDirectory, 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied, not removed: the working directory must stay the same.
    for (const std::string& dir : {bin_, work_}) {
      // Tools and config files of the previous case would otherwise turn this case's "missing"
      // rows into "ok".
      for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
    }
    // Drops the previous case's modules, which would be counted again.
    std::filesystem::remove_all(ctx_.home);
    ASSERT_TRUE(platform::mkdirAll(ctx_.home, platform::kPrivateDirMode));
    for (const std::string& t : c.tools) tool(t);
    for (const std::string& f : c.workFiles) writeExecutable(joinPath({work_, f}), "{}");
    for (const std::string& m : c.modules) writeExecutable(joinPath({ctx_.home, "bin", m}), "#!/bin/sh\n");
    ScopedEnv policy("SOLVANE_OS_V3_MODEL_POLICY", c.policyEnv);
    ScopedEnv rules("SOLVANE_OS_V3_SENTINEL_RULES", c.rulesEnv);
    std::ostringstream out;
    // Doctor ignores its arguments and succeeds even when everything is missing: what it finds is
    // in the report, not in the status.
    ASSERT_TRUE(cmdDoctor(ctx_, {"ignored", "--verbose"}, out));
    EXPECT_EQ(out.str(), doctorReport(c.wantTools, c.wantPolicy, c.wantRules, c.wantModules));
  }
}

// ---- bootstrap ----

TEST_F(InstallTest, BootstrapRejectsUnknownArgumentsBeforeDoingAnything) {
  // One unknown argument rejects the whole line, even after a valid -y, and an empty string counts
  // as unknown. The missing home directory shows that no directories were created before the
  // check.
  for (const ops::Args& args : std::vector<ops::Args>{{"--force"}, {"-y", "--force"}, {"yes"}, {""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out;
    auto st = cmdBootstrap(ctx_, args, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "usage: plr bootstrap [--yes]");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(platform::statKind(ctx_.home), platform::FileKind::kMissing);
  }
}

TEST_F(InstallTest, BootstrapPrintsHintsForMissingToolsAndCreatesDirectories) {
  tool("go");
  const std::string rows =
      "bootstrap directories ready\n"
      "missing\tPowerShell\tInstall PowerShell or enable Windows PowerShell.\n"
      "ok\tGo\n"
      "missing\tGit\tInstall Git.\n";
  // The rows are the same with and without -y, because on this platform the plan has no install
  // commands and only hints can be printed. The second round also shows that existing directories
  // and a repeated flag are accepted.
  for (const ops::Args& args : std::vector<ops::Args>{{}, {"-y", "--yes", "-y"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out;
    ASSERT_TRUE(cmdBootstrap(ctx_, args, out));
    EXPECT_EQ(out.str(), rows + doctorReport("go\tok\npowershell\tmissing\ngit\tmissing\n", "missing", "missing", 0));
  }
  // The directories hold per-user data and must be open to the owner only, including the two
  // parents that are created along the way.
  for (const std::string& dir : {ctx_.home, ctx_.hostHome, ctx_.hostHome + "/modules", ctx_.hostHome + "/run",
                                 ctx_.hostHome + "/logs"}) {
    EXPECT_EQ(platform::statKind(dir), platform::FileKind::kDirectory) << dir;
    EXPECT_EQ(fileMode(dir), 0700u) << dir;
  }
}

TEST_F(InstallTest, BootstrapWithWingetPlanAsksFirstThenInstallsAndCarriesOn) {
  tool("go");
  // The plan for Windows is plain data and can be requested on any platform. Together with the
  // fake installer below, this tests the installing path without winget.
  const std::vector<BootstrapTool> plan = bootstrapPlan("windows");
  std::vector<std::string> ran;
  // Records each command and fails only the PowerShell one. Since PowerShell comes first in the
  // plan, the Git row after it proves that a failed installation does not stop the rest.
  auto installer = [&ran](const std::string& command) -> base::Status {
    ran.push_back(command);
    if (command.find("PowerShell") != std::string::npos) return base::fail("exit status 1");
    return {};
  };
  // The same report fits both runs: the fake installer puts nothing on PATH, so doctor still finds
  // no Git even after an "installed" row, which rests on the installer's result alone.
  const std::string doctor = doctorReport("go\tok\npowershell\tmissing\ngit\tmissing\n", "missing", "missing", 0);
  {
    SCOPED_TRACE("without --yes");
    std::ostringstream out;
    ASSERT_TRUE(bootstrapWith(ctx_, {}, out, plan, installer));
    EXPECT_EQ(out.str(),
              "bootstrap directories ready\n"
              "missing\tPowerShell\trun with --yes to try: winget install --id Microsoft.PowerShell --source winget\n"
              "ok\tGo\n"
              "missing\tGit\trun with --yes to try: winget install --id Git.Git --source winget\n" +
                  doctor);
    // Without --yes the commands are only shown; the installer must not be called at all.
    EXPECT_TRUE(ran.empty());
  }
  {
    SCOPED_TRACE("with --yes");
    std::ostringstream out;
    // Succeeds although one tool failed to install. The failure is visible only as the
    // install_failed row.
    ASSERT_TRUE(bootstrapWith(ctx_, {"--yes"}, out, plan, installer));
    EXPECT_EQ(out.str(),
              "bootstrap directories ready\n"
              "installing\tPowerShell\twinget install --id Microsoft.PowerShell --source winget\n"
              "install_failed\tPowerShell\texit status 1\n"
              "ok\tGo\n"
              "installing\tGit\twinget install --id Git.Git --source winget\n"
              "installed\tGit\n" +
                  doctor);
    EXPECT_EQ(ran, (std::vector<std::string>{"winget install --id Microsoft.PowerShell --source winget",
                                             "winget install --id Git.Git --source winget"}));
  }
  // Elsewhere the same table carries no installer at all.
  for (const BootstrapTool& t : bootstrapPlan("linux")) EXPECT_EQ(t.installCommand, "") << t.name;
}

TEST_F(InstallTest, EnsureV3Dirs) {
  {
    SCOPED_TRACE("no host home: nothing lands in the working directory");
    // A copy, so that the changed paths do not reach the rest of the test.
    ops::appContext ctx = ctx_;
    // Joined to an empty host home, names such as "modules" or "run" would become relative paths
    // and be created in work_, so the listing of work_ below has to stay empty.
    ctx.hostHome.clear();
    ASSERT_TRUE(ensureV3Dirs(ctx));
    EXPECT_EQ(platform::statKind(ctx.home), platform::FileKind::kDirectory);
    EXPECT_EQ(entryNames(work_), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a file where the home should be");
    ASSERT_TRUE(platform::writeFile(root_ + "/blocker", "", 0644));
    ops::appContext ctx = ctx_;
    ctx.home = root_ + "/blocker/home";
    auto st = ensureV3Dirs(ctx);
    ASSERT_FALSE(st.has_value());
    // The error names the parent, not the home itself: "blocker" is the first part of the path
    // that cannot be made into a directory.
    EXPECT_EQ(st.error().message(), "mkdir " + root_ + "/blocker: File exists");
    std::ostringstream out;
    auto boot = cmdBootstrap(ctx, {}, out);
    ASSERT_FALSE(boot.has_value());
    EXPECT_EQ(boot.error().message(), st.error().message());
    EXPECT_EQ(out.str(), "");
    // The host home was valid in this context and is still absent, so creation stops at the first
    // failure, with home tried before it.
    EXPECT_EQ(platform::statKind(ctx_.hostHome), platform::FileKind::kMissing);
  }
}

TEST_F(InstallTest, RunInstallCommandRunsPowerShellOnTheConsole) {
  // An empty or blank command is refused before a PowerShell is looked for; otherwise the error
  // here would be the "not found" one checked next.
  for (const std::string blank : {"", " \t "}) {
    auto st = runInstallCommand(blank);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "no install command available for this platform");
  }

  auto absent = runInstallCommand("winget install x");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "exec: \"powershell.exe\": executable file not found in $PATH");

  const std::string record = joinPath({root_, "powershell-args"});
  // Writes one line per argument received. The name has no .exe, so the lookup accepts plain
  // "powershell" as well, although the error above names only "powershell.exe".
  writeExecutable(joinPath({bin_, "powershell"}),
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                      "'\nexit \"${PLR_FAKE_EXIT:-0}\"\n");
  ASSERT_TRUE(runInstallCommand("winget install --id Git.Git --source winget"));
  // The whole install command arrives as a single argument after -Command: its spaces do not split
  // it into further lines.
  EXPECT_EQ(*platform::readFile(record),
            "-NoLogo\n-NoProfile\n-ExecutionPolicy\nBypass\n-Command\nwinget install --id Git.Git --source winget\n");

  // The fake reads its exit status from the environment it inherits, so the same script serves for
  // success and failure. Any status other than 0 becomes an "exit status N" error.
  ScopedEnv failing("PLR_FAKE_EXIT", "3");
  auto st = runInstallCommand("winget install x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
}

// ---- shell ----

TEST_F(InstallTest, PreferredInteractiveShell) {
  // What a found pwsh must be started with: it sets input, output and piped text to UTF-8, and
  // -NoExit keeps it open for the user afterwards.
  const std::vector<std::string> powerShellArgs = {
      "-NoLogo", "-NoExit", "-Command",
      "[Console]::InputEncoding=[Text.UTF8Encoding]::new($false); "
      "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
      "$OutputEncoding=[Text.UTF8Encoding]::new($false); "
      "Write-Host 'Pelloran Solvane OS PowerShell UTF-8 shell ready.'"};
  {
    ScopedEnv shell("SHELL", std::nullopt);
    const InteractiveShell sh = preferredInteractiveShell();
    // With no pwsh on PATH and SHELL unset, /bin/sh is the last resort and gets no arguments.
    EXPECT_EQ(sh.program, "/bin/sh");
    EXPECT_EQ(sh.args, std::vector<std::string>{});
  }
  {
    ScopedEnv shell("SHELL", " /usr/bin/zsh ");
    tool("powershell");  // Windows PowerShell does not stand in for the user's shell here
    const InteractiveShell sh = preferredInteractiveShell();
    EXPECT_EQ(sh.program, "/usr/bin/zsh");
    EXPECT_EQ(sh.args, std::vector<std::string>{});
    tool("pwsh");
    // SHELL is still set here, so the changed result shows that pwsh takes precedence over it.
    const InteractiveShell pwsh = preferredInteractiveShell();
    EXPECT_EQ(pwsh.program, bin_ + "/pwsh");
    EXPECT_EQ(pwsh.args, powerShellArgs);
  }
}

class ShellTest : public InstallTest {
 protected:
  // A shell that records its arguments and the environment it was given,
  // then exits with $PLR_FAKE_EXIT.
  std::string fakeShell(const std::string& path) {
    // All output goes to record_ through one redirection, so each start replaces the previous
    // record, and a missing file means the shell was never started.
    writeExecutable(path,
                    "#!/bin/sh\n{\n"
                    "for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
                    "printf 'SHELL=%s\\n' \"$SOLVANE_OS_CLI_SHELL\"\n"
                    "printf 'ENCODING=%s\\n' \"$SOLVANE_OS_CLI_ENCODING\"\n"
                    "printf 'WINDOWS_SHELL=%s\\n' \"$SOLVANE_OS_WINDOWS_SHELL\"\n"
                    "printf 'LANG=%s LC_CTYPE=%s\\n' \"$LANG\" \"$LC_CTYPE\"\n"
                    "printf 'KEPT=%s\\n' \"$PLR_KEPT\"\n"
                    "} > '" + record_ + "'\nexit \"${PLR_FAKE_EXIT:-0}\"\n");
    return path;
  }
  // The base class constructor has finished by the time this initializer runs, so root_ already
  // has its value.
  std::string record_ = joinPath({root_, "shell-record"});
  // Unset so that the host's locale cannot influence which variable cmdShell fills in; a test that
  // needs one sets it itself.
  ScopedEnv lcAll_{"LC_ALL", std::nullopt}, lcCtype_{"LC_CTYPE", std::nullopt}, lang_{"LANG", std::nullopt};
  // One variable that must pass through unchanged, and one with a wrong value that must be
  // replaced: the records below show "inherited" for the first and "powershell" instead of "bash"
  // for the second.
  ScopedEnv kept_{"PLR_KEPT", "inherited"}, inheritedShell_{"SOLVANE_OS_CLI_SHELL", "bash"};
};

TEST_F(ShellTest, ArgumentsAreTheUsageErrorAndStartNothing) {
  // With a usable shell in place, the absent record shows that the arguments stopped the start,
  // not a lack of anything to start.
  fakeShell(bin_ + "/pwsh");
  std::ostringstream out;
  auto st = cmdShell(ctx_, {"-c", "echo hi"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "usage: plr shell");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(platform::statKind(record_), platform::FileKind::kMissing);
}

TEST_F(ShellTest, StartsPowerShellWithUtf8SetupAndTheShellEnvironment) {
  fakeShell(bin_ + "/pwsh");
  std::ostringstream out;
  ASSERT_TRUE(cmdShell(ctx_, {}, out));
  EXPECT_EQ(out.str(), "");
  // The long setup text is one argument and so has one "arg=" prefix. With no locale set, LANG is
  // filled with C.UTF-8 and LC_CTYPE is left empty.
  EXPECT_EQ(*platform::readFile(record_),
            "arg=-NoLogo\narg=-NoExit\narg=-Command\n"
            "arg=[Console]::InputEncoding=[Text.UTF8Encoding]::new($false); "
            "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
            "$OutputEncoding=[Text.UTF8Encoding]::new($false); "
            "Write-Host 'Pelloran Solvane OS PowerShell UTF-8 shell ready.'\n"
            "SHELL=powershell\nENCODING=utf-8\nWINDOWS_SHELL=powershell\n"
            "LANG=C.UTF-8 LC_CTYPE=\nKEPT=inherited\n");
}

TEST_F(ShellTest, UsersShellAndItsExitStatus) {
  // The space in the path shows that the value of SHELL is taken as one program name and not split
  // into words.
  ScopedEnv shell("SHELL", fakeShell(root_ + "/my shell"));
  ScopedEnv lang("LANG", "de_DE.ISO-8859-1");
  std::ostringstream ok;
  ASSERT_TRUE(cmdShell(ctx_, {}, ok));
  // The user's shell gets no arguments, so there are no "arg=" lines. A LANG that is set but not
  // UTF-8 is kept, and LC_CTYPE is set to C.UTF-8 beside it, which changes the character encoding
  // alone.
  EXPECT_EQ(*platform::readFile(record_),
            "SHELL=powershell\nENCODING=utf-8\nWINDOWS_SHELL=powershell\n"
            "LANG=de_DE.ISO-8859-1 LC_CTYPE=C.UTF-8\nKEPT=inherited\n");

  ScopedEnv failing("PLR_FAKE_EXIT", "4");
  std::ostringstream out;
  auto st = cmdShell(ctx_, {}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 4");

  // Overrides the SHELL set above. The program cannot be started at all, so the error is the start
  // failure and not "exit status 4", although PLR_FAKE_EXIT is still set.
  ScopedEnv gone("SHELL", root_ + "/no-such-shell");
  auto missing = cmdShell(ctx_, {}, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec " + root_ + "/no-such-shell: No such file or directory");
}

#else

// The apply script is staged as on every platform and then run the way a
// person runs it, by cmd.exe: the staged build really replaces the
// executable. Wine's cmd leaves the error level at 0 even when "move"
// fails, so the files tell what happened, not the exit status.
TEST_F(UpdateTest, WindowsApplyScriptReplacesTheExecutableUnderCmd) {
  // cmd.exe reads a batch file in the console's code page: a path with
  // letters outside ASCII must still be moved.
  for (const std::string dir : {"install", "Prögrämmé \xe6\x97\xa5\xe6\x9c\xac"}) {
    SCOPED_TRACE(dir);
    const std::string install = joinPath({root_, dir});
    // Not the fixture's running_, since the directory changes with each round. That is why
    // cmdUpdateFor is called directly below, with a function returning this path, instead of
    // through update().
    const std::string running = joinPath({install, "plr"});
    writeExecutable(running, "old build");
    const std::string staged = running + ".new";
    const std::string script = running + ".apply-update.cmd";
    for (const std::string build : {"new build", "newer build"}) {
      SCOPED_TRACE(build);
      ASSERT_TRUE(platform::writeFile(newBinary_, build, 0755));
      std::ostringstream out;
      ASSERT_TRUE(cmdUpdateFor(ctx_, {"--apply", "--source", release_, "--allow-unverified"}, out,
                               [&]() -> base::Result<std::string> { return running; }));
      EXPECT_EQ(out.str(), header() + "source " + newBinary_ + "\ntarget " + running + "\n" + unverified() +
                               "status staged\nnext " + script +
                               "\nhint close this process, then run the generated .apply-update.cmd\n");
      EXPECT_EQ(*platform::readFile(staged), build);
      EXPECT_EQ(*platform::readFile(script), windowsApplyScript(staged, running, "plr"));
      // Staging leaves the executable alone here too; the swap happens only when cmd.exe runs the
      // script further down.
      EXPECT_EQ(*platform::readFile(running), "old build");
      EXPECT_EQ(entryNames(install), (std::vector<std::string>{"plr", "plr.apply-update.cmd", "plr.new"}));
    }

    // Given as a full path, because the fixture's PATH contains nothing but its own bin directory.
    const std::string cmd = joinPath({base::envValue("SYSTEMROOT"), "System32", "cmd.exe"});
    auto child = platform::Child::start(platform::ProcessSpec{cmd, {"/c", script}, std::nullopt, ""});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Nothing is sent to the script, so closing its input gives end of file to anything in it that
    // tries to read.
    child->get()->in().close();
    std::string output;
    char buf[256];
    while (true) {
      auto n = child->get()->out().read(buf, sizeof buf);
      // Reads until an error or the end of the output before waiting, so that the child cannot
      // block on a full pipe while this side waits for it to exit.
      if (!n || *n == 0) break;
      output.append(buf, *n);
    }
    ASSERT_TRUE(child->get()->wait().has_value());
    // The other commands send their output to nul, so the echo line is the only text that comes
    // through.
    EXPECT_EQ(output, "updated plr\r\n");
    EXPECT_EQ(*platform::readFile(running), "newer build");
    // The staged file is gone because it was moved over the executable. The content check above
    // shows that it was the second of the two staged builds.
    EXPECT_EQ(entryNames(install), (std::vector<std::string>{"plr", "plr.apply-update.cmd"}));
  }
}

#endif
}  // namespace
}  // namespace plr::cli
