// Walking JSON text that has already been validated, without decoding it:
// for readers that need a member's text exactly as written.
#pragma once

#include <cstddef>
#include <string_view>

namespace plr::base {

bool isJsonSpace(char c);
// The index of the first byte at or after i that is not white space.
size_t skipJsonSpace(std::string_view s, size_t i);
// i is at the opening quote; the index after the closing one.
size_t skipJsonString(std::string_view s, size_t i);
// i is at the start of a value; the index after its end.
size_t skipJsonValue(std::string_view s, size_t i);

}  // namespace plr::base
