// What a held call is pinned to: the module executable a person approved
// the call for. A resume runs the call only where the module is still that
// executable with that registry entry, so replacing the file or re-pointing
// the registry between the hold and the grant cannot redirect the call.
#pragma once

#include <boost/json/object.hpp>
#include <string_view>

#include "base/error.h"
#include "mcpregistry/registry.h"

namespace plr::ops {

// "binary_path": the executable with its links resolved; "binary_sha256":
// its content; "entry_sha256": the registry entry's path as written, start
// arguments and environment.
base::Result<boost::json::object> modulePins(const mcpregistry::Module& module);

// Nothing when the module is still what the pins name; else an error that
// names what changed. Empty pins (calls held before pins were recorded)
// check nothing.
base::Status checkPins(std::string_view approvalId, const boost::json::object& pinned,
                       const mcpregistry::Module& module);

}  // namespace plr::ops
