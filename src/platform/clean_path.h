// The lexical part of cleaning a path, the same on every platform; what a
// separator is and what may stand before the path (a Windows volume) is the
// caller's.
#pragma once

#include <string>
#include <string_view>

namespace plr::platform {

// Drops empty and "." elements and resolves ".." against the element before
// it (never above the root of a rooted path; kept at the start of a relative
// one), then joins what is left with sep, after a leading sep when rooted.
// Nothing left is ".".
std::string cleanElements(std::string_view path, bool rooted, char sep, bool (*isSep)(char));

}  // namespace plr::platform
