// Environment values are trimmed; a value that is blank after trimming
// counts as unset.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace plr::base {

// Variables that open this program's gate: the bridge's shared token, the
// model gateway's key, and the switch that runs every tool call without a
// person's approval. No child of this program inherits them (the platform's
// childEnviron and every start without an explicit environment leave them
// out), so a module cannot use the bridge or the gateway as this program
// does, and a plr that a module starts asks for approval again. A child gets
// one only when its starter names it among its own entries (a registry
// entry's env for a background start).
inline constexpr std::array<std::string_view, 3> kWithheldFromChildren = {
    "SOLVANE_OS_V3_BRIDGE_TOKEN", "SOLVANE_OS_V3_NEWAPI_KEY", "SOLVANE_OS_V3_MCP_APPROVED"};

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
