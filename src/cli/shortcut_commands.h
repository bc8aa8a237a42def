// Command words for the modules used most: a shortcut word names one module
// (the command table says which) and offers tools, call, open and status for it; "fs" picks the
// read-oriented or the mutating file-system module by an area word; "keybox"
// (the secret store) offers only tools and call. Whether a call needs a
// person's approval is decided by the tool-call gate, never here.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "ops/context.h"

namespace plr::cli {

// The module an "fs" area word stands for; empty for any other word.
std::string_view fsAreaModule(std::string_view area);

// The shortcut word with the module it stands for; "fs" takes no module.
base::Status cmdMCPShortcut(const ops::appContext& ctx, const std::string& word, std::string_view module,
                            const ops::Args& args, std::ostream& out);
base::Status cmdFSShortcut(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdKeybox(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

}  // namespace plr::cli
