// The one road every tool call takes: find the module, ask the policy whether
// a person must approve, record the request, then either hold the call for
// approval or run it in a fresh module process and hand back its text lines.
// A held call is resumed later from its run's log once it is granted.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "cli/context.h"
#include "events/event.h"
#include "mcpregistry/registry.h"

namespace plr::cli {

// The entries every started module gets after this program's environment.
std::vector<std::string> moduleEnv(const appContext& ctx);
// The limit of one tool request (also of tool listing).
std::chrono::seconds mcpRequestTimeout();

struct GuardResult {
  std::string approvalId;
  bool pending = false;
};
base::Result<GuardResult> guardMCPCall(const appContext& ctx, std::string_view tool, std::string_view raw,
                                       const mcpregistry::Module& module);

// Starts the module, calls the tool under the request limit, stops the
// module; the text of every content item that has one.
base::Result<std::vector<std::string>> executeMCPToolRaw(const appContext& ctx, std::string_view tool,
                                                         std::string_view raw, const mcpregistry::Module& module);

// The lines a call produces: the tool's text lines, or the single line
// "approval_required\t<id>" when the call is held.
base::Result<std::vector<std::string>> callMCPToolCapture(const appContext& ctx, std::string_view module,
                                                          std::string_view tool, std::string_view raw);
// callMCPToolCapture, printing each line.
base::Status callMCPToolRaw(const appContext& ctx, std::string_view module, std::string_view tool,
                            std::string_view raw, std::ostream& out);
// Arguments as text: blank is {}, "@path" reads a file; must be JSON.
base::Status callMCPToolJSON(const appContext& ctx, std::string_view module, std::string_view tool,
                             std::string_view argText, std::ostream& out);
base::Status callMCPTool(const appContext& ctx, std::string_view module, std::string_view tool,
                         const boost::json::object& args, std::ostream& out);

struct pendingMCPCall {
  std::string RunID;
  std::string Module;
  std::string Tool;
  std::string Raw;
};
// The held call of a request event; line is the log line the event was
// read from, whose arguments are replayed as written.
base::Result<pendingMCPCall> mcpCallFromEvent(const events::Event& e, std::string_view line = {});
base::Result<std::vector<std::string>> resumeMCPApproval(const appContext& ctx, std::string_view approvalId);

}  // namespace plr::cli
