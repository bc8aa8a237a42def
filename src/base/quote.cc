/*
 * Builds a quoted, readable form of a byte string by decoding it rune by rune. Each rune is copied
 * as it stands when isPrintRune accepts it and escaped otherwise, with the shortest escape that
 * fits; bytes that are not valid UTF-8 are kept visible as hexadecimal. The rune decoding comes
 * from base/strings.h, and its reported size drives the loop.
 */
#include "base/quote.h"

#include "base/strings.h"

namespace plr::base {

namespace {

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Runes that are not printable though they are valid: space separators other
// than U+0020, line and paragraph separators, format characters, private use
// and non-characters.
constexpr Range kNotPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Writes exactly the given number of digits, highest first, padding with zeros: 0x85 with 4 digits
// uses shifts 12, 8, 4 and 0 and gives 0085.
void appendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool isPrintRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r < 0x7F) return true;
  // The mask ignores the plane, so this catches the last two code points of every plane, such as
  // U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return r <= 0x10FFFF;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    // The size tells a bad byte from a real U+FFFD in the input, which decodes with size 3 and is
    // copied as printable.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (isPrintRune(d.rune)) {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
    } else {
      switch (d.rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (d.rune < 0x20 || d.rune == 0x7F) {
            out += "\\x";
            appendHex(out, d.rune, 2);
          } else if (d.rune < 0x10000) {
            out += "\\u";
            appendHex(out, d.rune, 4);
          } else {
            out += "\\U";
            appendHex(out, d.rune, 8);
          }
      }
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  out.push_back('"');
  return out;
}

}  // namespace plr::base
