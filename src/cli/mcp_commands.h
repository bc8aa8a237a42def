// The command-line surface over local tool modules: "plr mcp" (list,
// manifest, audit, lifecycle of modules with an interface of their own, tool
// listing, calls through the approval gate, resumption) and "plr apps" (the
// same modules seen as applications). The lifecycle commands record one
// event each in the run "mcp-runtime".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "ops/context.h"

namespace plr::cli {

base::Status cmdMCP(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdApps(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

base::Status cmdMCPManifest(const ops::appContext& ctx, std::ostream& out);
base::Status cmdAppsManifest(const ops::appContext& ctx, std::ostream& out);
base::Status cmdMCPAudit(const ops::appContext& ctx, std::ostream& out);
// An empty name shows every module.
base::Status cmdMCPStatus(const ops::appContext& ctx, std::string_view name, std::ostream& out);
base::Status cmdMCPStart(const ops::appContext& ctx, std::string_view name, std::ostream& out);
base::Status cmdMCPStop(const ops::appContext& ctx, std::string_view name, std::ostream& out);
base::Status cmdMCPOpen(const ops::appContext& ctx, std::string_view name, std::ostream& out);
base::Status printMCPTools(const ops::appContext& ctx, std::string_view name, std::ostream& out);

// ---- tool calls through the gate, printed ----

// A call's text lines, one after the other (escaped on a terminal, line
// feeds kept); a tool that reported an error is then marked: in
// ctx.callReport when there is one, else on standard error when that is a
// terminal. A pipe gets the lines alone, byte for byte.
void printToolLines(const ops::appContext& ctx, const std::vector<std::string>& lines, bool isError,
                    std::ostream& out);
// The mark of a tool's error alone, as printToolLines makes it.
void markToolError(const ops::appContext& ctx, std::ostream& out);

// A call through the gate, printing its lines (printToolLines) or the
// "approval_required" line of a held call (also reported in
// ctx.callReport).
base::Status callMCPToolRaw(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                            std::string_view raw, std::ostream& out);
// How a call's answer is printed: the text lines, or the whole result
// object as indented JSON (a held call still prints its one line).
enum class CallOutput { kLines, kResultJSON };
// Arguments as text (ops::toolArgumentsFromText).
base::Status callMCPToolJSON(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                             std::string_view argText, std::ostream& out, CallOutput form = CallOutput::kLines);
// A call through the gate printing the whole result object as indented
// JSON; a held call prints its "approval_required" line. raw must be JSON.
base::Status printMCPCallResult(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                                std::string_view raw, std::ostream& out);
base::Status callMCPTool(const ops::appContext& ctx, std::string_view module, std::string_view tool,
                         const boost::json::object& args, std::ostream& out);

// Runs body with a copy of ctx whose work context ends when the program is
// interrupted (Ctrl-C, SIGINT, SIGTERM), so that a module being called is
// told, given its grace and terminated before this returns. After an
// interruption the result is the interrupted error (exit status 130 or 143)
// whatever body returned.
base::Status interruptible(const ops::appContext& ctx, const std::function<base::Status(const ops::appContext&)>& body);

// Shows the address in the user's browser: started, not waited for.
base::Status openBrowser(std::string_view url);

}  // namespace plr::cli
