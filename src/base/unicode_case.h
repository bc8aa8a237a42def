// Unicode lower-casing: each code point is mapped on its
// own through the simple case mappings, so a word never changes length in
// code points and invalid UTF-8 bytes are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace plr::base {

char32_t toLowerRune(char32_t r);
std::string toLowerUnicode(std::string_view s);

}  // namespace plr::base
