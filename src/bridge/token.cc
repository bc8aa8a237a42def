/*
 * Finds the token kept in a home directory's file, or puts a new one there. loadOrCreateToken
 * looks at the path first: a missing file is created with text from newToken, while an existing
 * one is read, checked for access by others, trimmed and passed through isTokenText. Nothing stays
 * in memory between calls, so the file is the only state that processes share.
 */
#include "bridge/token.h"

#include "base/strings.h"
#include "platform/platform.h"

namespace plr::bridge {

namespace {

constexpr size_t kTokenBytes = 32;
// The least length for a token a person wrote; a made one has 64 characters, twice this.
constexpr size_t kShortestToken = 32;

}  // namespace

std::string tokenFilePath(const std::string& home) { return platform::joinPath({home, "bridge_token"}); }

base::Result<std::string> newToken() {
  unsigned char bytes[kTokenBytes];
  if (auto st = platform::secureRandom(bytes, sizeof bytes); !st) return base::fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kTokenBytes);
  for (unsigned char b : bytes) {
    // High four bits first: the byte 0x0F becomes "0f", so each byte gives exactly two digits.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool isTokenText(std::string_view text) {
  if (text.size() < kShortestToken) return false;
  // Plain ranges do not depend on the locale, and bytes above 0x7F fall outside them whether char
  // is signed or not.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> loadOrCreateToken(const std::string& home) {
  if (home.empty()) return base::fail("bridge token: no home directory");
  const std::string path = tokenFilePath(home);
  // A second round only when another process made the file between the
  // look and the creation; the file is then read as that process left it.
  for (int round = 0; round < 2; ++round) {
    if (platform::statKind(path) == platform::FileKind::kMissing) {
      if (auto st = platform::mkdirAll(home, platform::kPrivateDirMode); !st) {
        return base::fail(base::wrapf(st.error(), "bridge token"));
      }
      auto token = newToken();
      if (!token) return base::fail(base::wrapf(token.error(), "bridge token"));
      auto created = platform::createFile(path, *token + "\n", platform::kPrivateFileMode);
      if (!created) return base::fail(base::wrapf(created.error(), "bridge token"));
      // False means the file was there already: our token was not stored, so it is dropped and the
      // next round reads the other one.
      if (*created) return *token;
      continue;
    }
    auto text = platform::readFile(path);
    if (!text) return base::fail(base::wrapf(text.error(), "bridge token"));
    // Asked before the content is looked at, so even a blank file is refused, not refilled, when
    // others can open it.
    auto shared = platform::openToOthers(path);
    if (!shared) return base::fail(base::wrapf(shared.error(), "bridge token"));
    if (*shared) {
      return base::failf("bridge token file {} may be read or changed by other users; remove it and a new token is made",
                         path);
    }
    std::string token = base::trimmed(*text);
    if (token.empty()) {
      // Nothing to keep: the file was emptied, so it gets a token again.
      auto fresh = newToken();
      if (!fresh) return base::fail(base::wrapf(fresh.error(), "bridge token"));
      if (auto st = platform::replaceFile(path, *fresh + "\n", platform::kPrivateFileMode); !st) {
        return base::fail(base::wrapf(st.error(), "bridge token"));
      }
      return *fresh;
    }
    if (!isTokenText(token)) {
      return base::failf(
          "bridge token file {} holds no token (at least 32 letters, digits, '-' or '_'); remove it and a new token "
          "is made",
          path);
    }
    return token;
  }
  // Reached when both rounds saw no file and yet lost the creation to another process.
  return base::failf("bridge token file {} keeps disappearing", path);
}

}  // namespace plr::bridge
