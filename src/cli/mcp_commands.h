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

#include "cli/context.h"
#include "mcpregistry/registry.h"

namespace plr::cli {

base::Status cmdMCP(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdApps(const appContext& ctx, const Args& args, std::ostream& out);

base::Status cmdMCPManifest(const appContext& ctx, std::ostream& out);
base::Status cmdAppsManifest(const appContext& ctx, std::ostream& out);
base::Status cmdMCPAudit(const appContext& ctx, std::ostream& out);
// An empty name shows every module.
base::Status cmdMCPStatus(const appContext& ctx, std::string_view name, std::ostream& out);
base::Status cmdMCPStart(const appContext& ctx, std::string_view name, std::ostream& out);
base::Status cmdMCPStop(const appContext& ctx, std::string_view name, std::ostream& out);
base::Status cmdMCPOpen(const appContext& ctx, std::string_view name, std::ostream& out);
base::Status printMCPTools(const appContext& ctx, std::string_view name, std::ostream& out);
// The listing document of a module, indented, without a final line feed:
// {"module": name as given, "server": {"name","version"}, "tools": [...]},
// each tool with every member the module sent. The bridge answers with it;
// "plr mcp tools --json" prints it.
base::Result<std::string> mcpToolsDocument(const appContext& ctx, std::string_view name);

// Runs body with a copy of ctx whose work context ends when the program is
// interrupted (Ctrl-C, SIGINT, SIGTERM), so that a module being called is
// told, given its grace and terminated before this returns. After an
// interruption the result is the interrupted error (exit status 130 or 143)
// whatever body returned.
base::Status interruptible(const appContext& ctx, const std::function<base::Status(const appContext&)>& body);

// Shows the address in the user's browser: started, not waited for.
base::Status openBrowser(std::string_view url);

// The modules a complete installation is expected to have, in audit order.
const std::vector<std::string>& expectedMCPModules();

// The manifest documents, indented, with their final line feed.
std::string mcpManifestDocument(const std::vector<mcpregistry::Module>& modules);
std::string appsManifestDocument(const std::vector<mcpregistry::Module>& modules);

}  // namespace plr::cli
