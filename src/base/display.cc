/*
 * Turns control characters and invalid UTF-8 bytes into visible escapes, decoding the text rune by
 * rune. findControl decides whether there is anything to do, and text without a hit is copied
 * unchanged. The line-keeping variant cuts the text at line feeds and passes the pieces through
 * escapeControls, so both share one set of escapes.
 */
#include "base/display.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace plr::base {

namespace {

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r < 0xa0); }

}  // namespace

std::string escapeControls(std::string_view text) {
  if (findControl(text) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (!text.empty()) {
    const DecodedRune d = decodeRune(text);
    // Size 1 marks a byte that failed to decode; a genuine U+FFFD in the text takes three bytes
    // and is kept.
    const bool invalid = d.rune == kRuneError && d.size == 1;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (!isControl(d.rune)) {
      out.append(text.substr(0, static_cast<size_t>(d.size)));
    } else if (d.rune == '\t') {
      out += "\\t";
    } else if (d.rune == '\n') {
      out += "\\n";
    } else if (d.rune == '\r') {
      out += "\\r";
    } else if (d.rune == 0x1b) {
      out += "\\e";
    } else if (d.rune < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    }
    text.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

std::string escapeControlsKeepingLines(std::string_view text) {
  if (findControl(text) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  while (true) {
    // Cutting at the byte is sound because 0x0a does not occur inside a multi-byte UTF-8 sequence.
    // After a final line feed the last piece is empty, so "a\n" keeps its ending.
    const size_t nl = text.find('\n');
    out += escapeControls(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

size_t findControl(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // Printable ASCII is passed over without decoding; 0x7f is left out because DEL is a control.
    if (c >= 0x20 && c < 0x7f) {
      ++at;
      continue;
    }
    const DecodedRune d = decodeRune(text.substr(at));
    if ((d.rune == kRuneError && d.size == 1) || isControl(d.rune)) return at;
    at += static_cast<size_t>(d.size);
  }
  return std::string_view::npos;
}

}  // namespace plr::base
