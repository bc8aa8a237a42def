// A module call as the person at the terminal sees it while it runs: its
// progress as one live line and its log messages (warnings and worse; every
// message when verbose) on the standard error when that is a terminal, and
// its questions put to the person, field by field. Everything a module says
// is shown escaped.
#pragma once

#include <string>

#include "mcp/client.h"

namespace plr::cli {

class CallView : public mcp::Observer, public mcp::Asker {
 public:
  // module names the module in what is shown; may be empty.
  CallView(std::string module, bool verbose);

  void progress(const mcp::ProgressNotification& n) override;
  void log(const mcp::LogNotification& n) override;
  // Asks on the standard error and reads the answers from the standard
  // input, which must be a terminal: Ctrl-C cancels, "no" at the start
  // declines. An address is shown with its host and opened only when the
  // person says so.
  mcp::Answer ask(const mcp::Question& question, const base::Context& ctx) override;
  // Clears the live line; for when the call has ended.
  void finish();

 private:
  mcp::Answer askForm(const mcp::Question& question, const base::Context& ctx);
  mcp::Answer askURL(const mcp::Question& question, const base::Context& ctx);

  std::string module_;
  bool verbose_;
  bool terminal_;
};

// The line the live progress shows: "<module>: 3/10 step 3 of 10", the
// module's message escaped.
std::string progressLine(std::string_view module, const mcp::ProgressNotification& n);
// Whether a log message of this level shows on the terminal without
// verbose: warning and worse.
bool shownLogLevel(std::string_view level);

}  // namespace plr::cli
