// The bridge's own token: made once, kept private, found again, and never
// silently replaced by nothing.
#include "bridge/token.h"

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/testing.h"

namespace plr::bridge {
namespace {

using plr::testing::TempDir;

// Used with regex_match, which must cover the whole string: 63 or 65 digits, or one upper-case
// letter, fail.
const std::regex kMadeToken("[0-9a-f]{64}");

#ifndef _WIN32
unsigned modeOf(const std::string& path) {
  struct stat st;
  // 01000 lies outside the 0777 mask, so a failed stat cannot equal a mode that a test expects.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}
#endif

TEST(BridgeTokenTest, IsMadeOnceInAPrivateFileAndFoundAgain) {
  TempDir dir;
  // None of the three levels exists, so the call has to make the parents as well.
  const std::string home = dir / "not/yet/home";
  auto first = loadOrCreateToken(home);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(std::regex_match(*first, kMadeToken)) << *first;
  EXPECT_EQ(platform::baseName(tokenFilePath(home)), "bridge_token");
  EXPECT_EQ(platform::dirName(tokenFilePath(home)), platform::cleanPath(home));
  // The line feed belongs to the file only; the returned token has none.
  EXPECT_EQ(platform::readFile(tokenFilePath(home)).value(), *first + "\n");
#ifndef _WIN32
  EXPECT_EQ(modeOf(tokenFilePath(home)), 0600u);
  EXPECT_EQ(modeOf(home), 0700u);
#endif
  // This call takes the reading path; equality shows that the line feed is trimmed and no second
  // token is made.
  EXPECT_EQ(loadOrCreateToken(home), *first);
  // Another home, another token.
  auto other = loadOrCreateToken(dir / "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
}

TEST(BridgeTokenTest, EveryoneStartingAtOnceGetsTheOneTokenWritten) {
  TempDir dir;
  const std::string home = dir / "home";
  // Sized before the threads start, so the references to its slots stay valid. Each thread writes
  // its own slot, and the slots are read only after the joins, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> starts;
  for (auto& slot : got) {
    starts.emplace_back([&] {
      auto token = loadOrCreateToken(home);
      // A failed ASSERT leaves just this lambda; the slot then stays empty.
      ASSERT_TRUE(token.has_value()) << token.error().message();
      slot = *token;
    });
  }
  for (auto& t : starts) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  // The winner's token must also be the one on disk: a loser returning its own unsaved token would
  // break the check above, and a later overwrite this one.
  EXPECT_EQ(platform::readFile(tokenFilePath(home)).value(), got[0] + "\n");
}

TEST(BridgeTokenTest, WhatTheFileHoldsDecides) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    std::string want;  // the token, "<new>" for a new one, or "error: ..."
  };
  // 34 characters with upper case, '_' and '-', so it passes isTokenText but cannot be mistaken
  // for a made token, which kMadeToken describes.
  const std::string custom = "Abc_def-0123456789abcdef0123456789";
  // The case with a space inside has 33 characters: long enough, and trimming does not reach the
  // space, so it fails on the character and not on the length.
  const Case cases[] = {
      {"a token of the person's own, with its line feed", " " + custom + "\r\n", 0600, custom},
      {"empty: a new token", "", 0600, "<new>"},
      {"blank: a new token", " \n\t\n", 0600, "<new>"},
      {"too short", "abc\n", 0600,
       "error: bridge token file <path> holds no token (at least 32 letters, digits, '-' or '_'); remove it and a "
       "new token is made"},
      {"characters a token has not", "0123456789abcdef 0123456789abcdef\n", 0600,
       "error: bridge token file <path> holds no token (at least 32 letters, digits, '-' or '_'); remove it and a "
       "new token is made"},
#ifndef _WIN32
      {"readable by others", custom + "\n", 0644,
       "error: bridge token file <path> may be read or changed by other users; remove it and a new token is made"},
      {"writable by the group", custom + "\n", 0620,
       "error: bridge token file <path> may be read or changed by other users; remove it and a new token is made"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no file from the case before is found.
    TempDir dir;
    const std::string path = tokenFilePath(dir.path());
    ASSERT_TRUE(platform::writeFile(path, c.content, c.mode).has_value());
#ifndef _WIN32
    // The umask can take bits from the mode given at creation: under 022, 0620 would become 0600
    // and the case would no longer be open to the group. chmod sets the mode exactly.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
#endif
    auto got = loadOrCreateToken(dir.path());
    std::string shown = got ? *got : "error: " + got.error().message();
    // The directory differs from run to run, so its path is masked before the message is compared.
    if (const size_t at = shown.find(path); at != std::string::npos) shown.replace(at, path.size(), "<path>");
    if (c.want == "<new>") {
      EXPECT_TRUE(std::regex_match(shown, kMadeToken)) << shown;
      // The returned token must be the stored one, or the next start would get another.
      EXPECT_EQ(platform::readFile(path).value(), shown + "\n");
#ifndef _WIN32
      EXPECT_EQ(modeOf(path), 0600u);
#endif
    } else {
      EXPECT_EQ(shown, c.want);
      // A refused file is left as it was.
      EXPECT_EQ(platform::readFile(path).value(), c.content);
    }
  }

  TempDir dir;
  // A directory in the file's place is not missing, so creation is skipped and the reading step
  // has to report it.
  ASSERT_TRUE(platform::mkdirAll(tokenFilePath(dir.path()), 0755).has_value());
  auto directory = loadOrCreateToken(dir.path());
  ASSERT_FALSE(directory.has_value());
  // The system's own words differ (Windows cannot open a directory as a
  // file), but the start fails and names the file.
  EXPECT_TRUE(directory.error().message().starts_with("bridge token: ")) << directory.error().message();
  EXPECT_NE(directory.error().message().find(tokenFilePath(dir.path())), std::string::npos)
      << directory.error().message();
#ifndef _WIN32
  EXPECT_EQ(directory.error().message(), "bridge token: " + tokenFilePath(dir.path()) + " is not a regular file");
#endif
}

TEST(BridgeTokenTest, TokenTextIsWhatGoesIntoAnAddressAsItIs) {
  EXPECT_TRUE(isTokenText(std::string(32, 'a')));
  // Exactly 32 characters: 26 letters, '_', '-' and four digits that include both ends of the
  // range.
  EXPECT_TRUE(isTokenText("ABCDEFGHIJKLMNOPQRSTUVWXYZ_-0189"));
  EXPECT_FALSE(isTokenText(std::string(31, 'a')));
  for (char c : std::string(" +/=%#&?.\"\x01")) {
    SCOPED_TRACE(c);
    // The 32 letters alone would pass, so the refusal comes from the added character.
    EXPECT_FALSE(isTokenText(std::string(32, 'a') + c));
  }
  auto a = newToken();
  auto b = newToken();
  // Stops the test before a failed result is dereferenced below.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(std::regex_match(*a, kMadeToken)) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace plr::bridge
