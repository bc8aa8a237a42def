// Environment values are trimmed; a value that is blank after trimming
// counts as unset.
#pragma once

#include <string>
#include <string_view>

namespace plr::base {

// The trimmed value, or the empty string when unset or blank.
std::string envValue(const char* name);

}  // namespace plr::base
