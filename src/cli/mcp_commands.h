// The command-line surface over local tool modules: "plr mcp" (list,
// manifest, audit, lifecycle of modules with an interface of their own, tool
// listing, calls through the approval gate, resumption) and "plr apps" (the
// same modules seen as applications). The lifecycle commands record one
// event each in the run "mcp-runtime".
#pragma once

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

// Shows the address in the user's browser: started, not waited for.
base::Status openBrowser(std::string_view url);

// The modules a complete installation is expected to have, in audit order.
const std::vector<std::string>& expectedMCPModules();

// The manifest documents, indented, with their final line feed.
std::string mcpManifestDocument(const std::vector<mcpregistry::Module>& modules);
std::string appsManifestDocument(const std::vector<mcpregistry::Module>& modules);

}  // namespace plr::cli
