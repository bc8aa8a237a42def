// Small string helpers shared by every package: Unicode-aware trimming and a
// UTF-8 decoder that treats bad bytes one at a time, so that quoting and JSON
// encoding agree on what an invalid sequence is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plr::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  int size;       // bytes consumed: 1 for an invalid byte
};

// Decodes the first rune of s (s must not be empty). An invalid or
// overlong sequence, a surrogate or a value past U+10FFFF consumes one byte
// and yields kRuneError with size 1.
DecodedRune decodeRune(std::string_view s);

void appendUtf8(std::string& out, char32_t rune);

bool isUnicodeSpace(char32_t rune);

// Removes leading and trailing white space (ASCII and Unicode).
std::string_view trimSpace(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }
// A decimal integer: an optional sign and digits, nothing else, within the
// range of int64; nullopt otherwise.
std::optional<int64_t> parseDecimal(std::string_view s);
// The decimal integer at the start of s, after blanks: an optional sign and
// digits, anything after the digits ignored; nullopt when s does not begin
// so or the number does not fit int64.
std::optional<int64_t> leadingInteger(std::string_view s);

// The text without a leading UTF-8 byte order mark, which editors on
// Windows put at the start of files.
inline std::string_view withoutBOM(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

std::vector<std::string> splitString(std::string_view s, char sep);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

bool equalFoldAscii(std::string_view a, std::string_view b);
std::string toLowerAscii(std::string_view s);

}  // namespace plr::base

namespace plr::base {

// Splits text into lines at line feeds, dropping a carriage return right
// at the end of a line; a last line without a line feed counts too. A line of
// more than maxLine bytes before its line feed stops the scan with an error.
class LineScanner {
 public:
  LineScanner(std::string_view text, size_t maxLine) : rest_(text), maxLine_(maxLine) {}
  // False at the end of the text or on a line that is too long (then
  // tooLong() is true).
  bool next(std::string_view& line);
  bool tooLong() const { return tooLong_; }

 private:
  std::string_view rest_;
  size_t maxLine_;
  bool tooLong_ = false;
};

// The error a too-long line is reported with.
inline constexpr std::string_view kLineTooLong = "line too long: more than 64 KiB";

}  // namespace plr::base
