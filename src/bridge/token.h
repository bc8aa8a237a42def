// The bridge's own token, for a bridge started without one: made once from
// the system's secure random source and kept in a file only the user may
// read, where later starts and scripts find it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace plr::bridge {

// <home>/bridge_token
std::string tokenFilePath(const std::string& home);

// A new token: 32 random bytes as 64 lower-case hexadecimal digits.
base::Result<std::string> newToken();

// Whether text (trimmed) can be a token from the file: at least 32 of the
// characters A-Z, a-z, 0-9, '-' and '_', which go into a header, a query
// parameter and an address fragment as they are.
bool isTokenText(std::string_view text);

// The token in the file under home. A missing file is made (mode 0600, the
// home 0700 when it has to be made too), and a blank one is replaced with a
// new token; of two processes that make it at once, both end up with the
// one that was written first. A file that holds anything else, or that
// other users may read, is an error naming it: the bridge never serves
// without a token because of it.
base::Result<std::string> loadOrCreateToken(const std::string& home);

}  // namespace plr::bridge
