// Local tool modules as values: finding one by name, the modules that run on
// their own (start, stop, status, each under its process record's lock),
// tool listings, the manifest documents and the lifecycle events recorded in
// the run "mcp-runtime". The command line and the bridge render these.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mcp/client.h"
#include "mcpregistry/registry.h"
#include "mcpruntime/runtime.h"
#include "ops/context.h"

namespace plr::ops {

// The discovered module of that name; "MCP module <name> not found" when
// there is none.
base::Result<mcpregistry::Module> findModule(const appContext& ctx, std::string_view name);

mcpruntime::Manager runtimeManager(const appContext& ctx);

// Lifecycle events are a record of what happened, not part of it: a failed
// append changes neither the answer nor the result. An empty message is
// left out.
void recordLifecycle(const appContext& ctx, std::string_view type, std::string_view module, std::string_view message,
                     boost::json::object payload);

// Starts the module in the background (or finds it running), under its
// record's lock. record, when given, runs on success while the lock is
// still held, so that the lifecycle events of several starts and stops come
// in the order the record changed.
base::Result<mcpruntime::StartResult> startModule(
    const appContext& ctx, const mcpregistry::Module& module,
    const std::function<void(const mcpruntime::StartResult&)>& record = {});
// Stops the process recorded for the name, under the record's lock, with
// record as for startModule. Only the record is needed, so a module whose
// executable has gone can still be stopped.
base::Result<mcpruntime::Status> stopModule(const appContext& ctx, std::string_view name,
                                            const std::function<void(const mcpruntime::Status&)>& record = {});
// The runtime state of every discovered module, or of the one named filter
// (a name without its prefix); each queried under its record's lock,
// since a query removes a stale record.
base::Result<std::vector<mcpruntime::Status>> moduleStatuses(const appContext& ctx, std::string_view filter);

// What a module says about itself and its tools. The module is started for
// the listing and stopped again; a failure after the handshake leaves the
// server's name in place and the error in tools.
struct ToolListing {
  mcp::ImplementationID server;
  std::string protocolVersion;  // the revision the module answered with
  base::Result<std::vector<mcp::ToolDescriptor>> tools;
};
base::Result<ToolListing> listTools(const appContext& ctx, const mcpregistry::Module& module);
// {"module": name as given, "server": {"name","version"}, "protocol_version",
// "tools": [...]},
// indented, without a final line feed, each tool with every member the
// module sent and "annotations_in_effect" (mcp::ToolAnnotations::toShown:
// its hints with the protocol's defaults for those it left out, its title,
// and a note that they are the module's claims). The bridge answers with it; "plr mcp tools --json" prints it.
inline constexpr std::string_view kAnnotationsInEffect = "annotations_in_effect";
base::Result<std::string> toolsDocument(const appContext& ctx, std::string_view name);

// The modules a complete installation is expected to have, in audit order.
const std::vector<std::string>& expectedMCPModules();

// The manifest documents, indented, with their final line feed.
std::string mcpManifestDocument(const std::vector<mcpregistry::Module>& modules);
std::string appsManifestDocument(const std::vector<mcpregistry::Module>& modules);
// {"modules": [...]}, indented, without a final line feed.
std::string auditDocument(const std::vector<mcpregistry::Module>& modules);

}  // namespace plr::ops
