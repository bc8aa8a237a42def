/*
 * Text helpers that work on bytes and UTF-8: decoding and encoding runes, trimming, splitting,
 * joining, ASCII case folding, line scanning and integer parsing. Trimming relies on decodeRune,
 * which reports malformed input as kRuneError with size 1, so callers can step over one byte and
 * go on. The integer parsers signal bad or out-of-range input with nullopt.
 */
#include "base/strings.h"

namespace plr::base {

// s must not be empty, since the first byte is read unchecked.
DecodedRune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t rune;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms; lead bytes above F4 would
  // pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    // Each continuation byte adds six bits: e9 83 a8 goes from 0x9 to 0x243 to 0x90E8.
    rune = (rune << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: e0 80 80 decodes to 0, below 0x800.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kRuneError, 1};
  return {rune, need + 1};
}

void appendUtf8(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so an invalid rune comes out as the three bytes of
  // U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    if (!isUnicodeSpace(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  while (!s.empty()) {
    // Find the start of the last rune: step back over continuation bytes,
    // at most three of them.
    size_t start = s.size() - 1;
    for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i) --start;
    const DecodedRune d = decodeRune(s.substr(start));
    // The decoded rune must reach exactly to the end. In a string ending in the letter a and a
    // stray byte 85, the step back lands on the letter, whose size 1 does not cover both bytes, so
    // nothing is trimmed.
    if (static_cast<size_t>(d.size) != s.size() - start || !isUnicodeSpace(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// There is one more piece than there are separators, and empty pieces are kept: "a,,b" gives
// three, and an empty string gives one empty piece.
std::vector<std::string> splitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    const size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 is left intact.
static char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

}  // namespace plr::base

namespace plr::base {

// A final line feed does not yield an extra empty line. Once a line is too long, every later call
// returns false as well, and line is left untouched.
bool LineScanner::next(std::string_view& line) {
  if (rest_.empty() || tooLong_) return false;
  const size_t nl = rest_.find('\n');
  const size_t len = nl == std::string_view::npos ? rest_.size() : nl;
  // The length is checked before a carriage return is removed, so that byte counts towards the
  // limit.
  if (len > maxLine_) {
    tooLong_ = true;
    return false;
  }
  line = rest_.substr(0, len);
  rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Keeps the next step from wrapping: at this bound, times ten plus nine still fits in 64 bits.
    if (magnitude > (UINT64_MAX - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be cast and then
    // negated.
    return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Takes the number at the front and ignores what follows: " -42px" gives -42. With no digits,
// parseDecimal gets an empty text or a bare sign and returns nullopt.
std::optional<int64_t> leadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  size_t end = i < s.size() && (s[i] == '+' || s[i] == '-') ? i + 1 : i;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return parseDecimal(s.substr(i, end - i));
}

}  // namespace plr::base
