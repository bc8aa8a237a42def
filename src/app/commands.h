// The one command table of plr: every command word, what it runs, and the
// usage text beside it. main and the terminal session both dispatch here.
#pragma once

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "ops/context.h"

namespace plr::app {

struct Command {
  std::string_view word;
  // Whether the terminal session's dispatcher offers the word too.
  bool inSession;
  std::string_view summary;
  // Receives the context, the command word itself and the rest of the
  // arguments; commands that need no context ignore it.
  std::function<base::Status(const ops::appContext&, const std::string& word, const ops::Args& rest,
                             std::ostream& out)>
      handler;
};

const std::vector<Command>& commandTable();
const Command* findCommand(std::string_view word);

// The usage text without its final line feed.
const std::string& usageText();

// The dispatcher: no arguments prints the usage and touches nothing;
// otherwise builds the context and runs the command the first word names.
base::Status run(const ops::Args& args, std::ostream& out);
// The terminal session's dispatcher: the same table on an existing context,
// without the words that only make sense on the command line ("help", "-h",
// "--help", "tui"); an empty list prints the usage text.
base::Status runWithContext(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
// Opens the interactive session on the process's standard streams.
base::Status cmdTUI(const ops::appContext& ctx);

}  // namespace plr::app
