// The one road every tool call takes: find the module, ask the policy whether
// a person must approve, record the request, then either hold the call for
// approval or run it in a fresh module process and hand back its text lines.
// A held call is resumed later from its run's log once it is granted.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "ops/context.h"
#include "events/event.h"
#include "mcp/annotations.h"
#include "mcp/client.h"
#include "mcpregistry/registry.h"

namespace plr::ops {

// The entries every started module gets after this program's environment.
std::vector<std::string> moduleEnv(const appContext& ctx);
// The limit of one tool request (also of tool listing).
std::chrono::seconds mcpRequestTimeout();

// How one module is called: the request's limit (the module's own
// request_timeout_sec, else the environment's) and the client's options
// (environment, handshake limit, standard error log under the host home's
// "logs" as "mcp-<safe name>-stderr.log").
struct ModuleCallSettings {
  mcp::Limit request;
  mcp::ClientOptions client;
};
ModuleCallSettings moduleCallSettings(const appContext& ctx, const mcpregistry::Module& module);

// The whole answer of a direct tool call.
struct ToolCallOutcome {
  // The text of every content item that has one.
  std::vector<std::string> lines;
  bool isError = false;
  // The result object as the module sent it, compact; "{}" when it sent
  // none.
  std::string result;
  // The protocol revision the module spoke, and its last progress report
  // on the call.
  std::string protocolVersion;
  std::optional<mcp::ProgressNotification> lastProgress;
};
// Starts the module, calls the tool under the request limit (which the
// module's progress reports extend), stops the module. A failure carries
// the module's standard error tail. Progress and log messages go to
// ctx.callView; with ctx.person the module may ask questions, each
// recorded in the run "mcp-runtime" as "mcp.call.question".
base::Result<ToolCallOutcome> executeMCPTool(const appContext& ctx, std::string_view tool, std::string_view raw,
                                             const mcpregistry::Module& module);

// What the module claims of the tool: starts the module, lists its tools
// and stops it. Nothing when it lists no tool of that name.
base::Result<std::optional<mcp::ToolAnnotations>> lookUpAnnotations(const appContext& ctx,
                                                                     const mcpregistry::Module& module,
                                                                     std::string_view tool);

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

// A call through the gate: held for approval (approvalId set), or made.
struct GatedCall {
  std::string approvalId;  // empty unless the call is held
  ToolCallOutcome outcome;

  // The tool's text lines, or the single line "approval_required\t<id>"
  // when the call is held.
  std::vector<std::string> lines() const;
};
base::Result<GatedCall> callMCPToolGated(const appContext& ctx, std::string_view module, std::string_view tool,
                                         std::string_view raw);

// The lines a call produces: the tool's text lines, or the single line
// "approval_required\t<id>" when the call is held.
base::Result<std::vector<std::string>> callMCPToolCapture(const appContext& ctx, std::string_view module,
                                                          std::string_view tool, std::string_view raw);
// The arguments of a call given as text: blank is {}, "@path" reads the
// file and "@-" reads in to its end (a UTF-8 byte order mark is dropped
// from either), so that a secret need not stand on a command line, which
// every local user can read; the result must be JSON, and is passed on as
// written. Without in (a session, whose input is its own), "@-" is an
// error.
base::Result<std::string> toolArgumentsFromText(std::string_view argText, std::istream* in = nullptr);

// Runs the call the approval holds, once for each grant, on the executable
// it was held for; the errors are those of approvals::resumable, a module
// no longer found or no longer what the approval pinned, and the call's
// own. The resume is recorded before the call runs, and a call whose resume
// cannot be recorded does not run.
base::Result<ToolCallOutcome> resumeMCPCall(const appContext& ctx, std::string_view approvalId);
// resumeMCPCall's text lines.
base::Result<std::vector<std::string>> resumeMCPApproval(const appContext& ctx, std::string_view approvalId);

// A person's grant and, with resume, the one run it allows. The grant is
// recorded first and stays recorded when the run is refused or fails.
struct Approved {
  std::vector<std::string> lines;          // the call's output, with resume
  bool isError = false;                    // the resumed tool reported an error
  std::optional<base::Error> resumeError;  // why the resume did not succeed
};
base::Result<Approved> approveMCPCall(const appContext& ctx, std::string_view approvalId, bool resume);

}  // namespace plr::ops
