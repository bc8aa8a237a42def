// "plr subcli": the front of the SubCLI module, which runs agent jobs on its
// own (ops/subcli.h); the module's three tools are called through the
// tool-call gate.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "ops/context.h"

namespace plr::cli {

base::Status cmdSubCLI(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status spawnSubCLI(const ops::appContext& ctx, std::string_view profile, std::string_view task,
                         std::string_view backend, std::ostream& out);

struct TaskAndBackend {
  std::string task;
  std::string backend;  // empty when none was given
};
// "--backend=<name>" counts only as the first of at least two words, so a
// lone such word is the task itself.
TaskAndBackend splitOptionalBackend(const ops::Args& words);

}  // namespace plr::cli
