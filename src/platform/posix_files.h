// File helpers the POSIX halves of the platform layer share: giving what
// they create exactly the mode asked for (see kPrivateFileMode).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace plr::platform {

// Sets the mode of a file just created on fd, which the umask may have
// narrowed (an odd one even for the owner); the error names path.
base::Status setCreatedMode(int fd, unsigned mode, const std::string& path);

// Opens path through open (called with open(2) flags, O_CLOEXEC and the
// like its own business): the file as it is when it exists, else created
// exclusively with mode set on it. An existing file costs one call of
// open, as a plain open would.
base::Result<int> openCreating(const std::string& path, int flags, unsigned mode,
                               const std::function<base::Result<int>(int flags)>& open);

}  // namespace plr::platform
