// "plr subcli": the front of the SubCLI module, which runs agent jobs on its
// own. A profile name becomes the job's limits and the modules it may use;
// the module's three tools are called through the tool-call gate.
#pragma once

#include <boost/json/object.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/context.h"

namespace plr::cli {

base::Status cmdSubCLI(const appContext& ctx, const Args& args, std::ostream& out);
base::Status spawnSubCLI(const appContext& ctx, std::string_view profile, std::string_view task,
                         std::string_view backend, std::ostream& out);

struct TaskAndBackend {
  std::string task;
  std::string backend;  // empty when none was given
};
// "--backend=<name>" counts only as the first of at least two words, so a
// lone such word is the task itself.
TaskAndBackend splitOptionalBackend(const Args& words);

// A fresh map of the job parameters a profile stands for: task (unchanged),
// timeout_sec, max_steps and allowed_modules. Unknown profiles, the empty
// name included, get the general row.
boost::json::object subCLIProfileParams(std::string_view profile, std::string_view task);

}  // namespace plr::cli
