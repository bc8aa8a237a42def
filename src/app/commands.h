// The one command table of plr: every command word, what it runs, and the
// usage text beside it. main and the terminal session both dispatch here.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cli/context.h"

namespace plr::app {

struct Command {
  std::string_view word;
  std::string_view summary;
  // Receives the context, the command word itself and the rest of the
  // arguments; commands that need no context ignore it.
  std::function<base::Status(const cli::appContext&, const std::string& word, const cli::Args& rest,
                             std::ostream& out)>
      handler;
};

const std::vector<Command>& commandTable();
const Command* findCommand(std::string_view word);

// The usage text without its final line feed.
const std::string& usageText();

// The dispatcher: no arguments prints the usage and touches nothing;
// otherwise builds the context and runs the command the first word names.
base::Status run(const cli::Args& args, std::ostream& out);
// Runs one command on an existing context.
base::Status dispatch(const cli::appContext& ctx, const cli::Args& args, std::ostream& out);

}  // namespace plr::app
