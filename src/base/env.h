// Environment values are trimmed; a value that is blank after trimming
// counts as unset.
#pragma once

#include <string>
#include <string_view>

namespace plr::base {

// The trimmed value, or the empty string when unset or blank.
std::string envValue(const char* name);

#ifdef _WIN32
// The system keeps text in UTF-16. UTF-8 to UTF-16 and back: invalid UTF-8
// becomes U+FFFD; an unpaired surrogate from the system becomes U+FFFD in
// UTF-8.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

// The value of an environment variable as the system holds it, in UTF-8;
// empty when unset. Not trimmed.
std::string rawEnv(const wchar_t* name);
#endif

}  // namespace plr::base
