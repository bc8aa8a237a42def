// Hands an address to the desktop so that the user's browser shows it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace plr::platform {

// Starts the desktop's opener for url and does not wait for it: the first
// usable entry of $BROWSER (a colon-separated list of programs) when set,
// else "xdg-open". Only a failure to start the program is an error; what the
// program then does with the address is its own business. url is passed as
// one argument, never through a shell.
base::Status openURL(std::string_view url);

}  // namespace plr::platform
