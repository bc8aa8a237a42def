// Go-style %q quoting for messages: double quotes, \" and \\, the usual
// control escapes, \xNN for other control bytes and invalid UTF-8, \uXXXX
// and \UXXXXXXXX for non-printable runes.
#pragma once

#include <string>
#include <string_view>

namespace plr::base {

std::string quote(std::string_view s);

// Whether a rune counts as printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space); separators, format characters, controls,
// private-use and non-characters do not.
bool isPrintRune(char32_t r);

}  // namespace plr::base
