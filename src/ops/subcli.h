// The SubCLI module runs agent jobs on its own; a profile name stands for a
// job's limits and the modules it may use.
#pragma once

#include <boost/json/object.hpp>
#include <string_view>

namespace plr::ops {

// The module that runs the jobs.
inline constexpr std::string_view kSubCLIModule = "subcli";

// A fresh map of the job parameters a profile stands for: task (unchanged),
// timeout_sec, max_steps and allowed_modules. Unknown profiles, the empty
// name included, get the general row.
boost::json::object subCLIProfileParams(std::string_view profile, std::string_view task);

}  // namespace plr::ops
