#include "ops/modules.h"

#include <array>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/json.h"
#include "base/quote.h"
#include "mcp/annotations.h"
#include "ops/tool_calls.h"
#include "platform/file_lock.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::ops {

using base::fail;

namespace {

// Start, stop and the stale-record clean-up of a status query each read a
// module's process record and then act on it. Two of them interleaved on the
// same record could start a second process whose record overwrites the
// first's, or delete the record of a process just started; either way a
// running module would be lost track of and never stopped. So they take
// turns per record: threads of this process on a fixed set of mutexes (so
// that names sent by clients cannot grow a table; unrelated modules that
// share one merely wait for each other), processes on a lock file beside the
// record. Only a start makes the records' directory: without it there is
// no record to act on. The file lock is best effort: where it cannot be had
// (a home that cannot be written), the operation itself reports what is
// wrong.
class RecordTurn {
 public:
  RecordTurn(const mcpruntime::Manager& manager, std::string_view module, bool starting)
      : thread_(threadLock(manager, module)) {
    const std::string path = manager.recordPath(module) + ".lock";
    if (platform::statKind(path) == platform::FileKind::kMissing) {
      const std::string dir = platform::dirName(path);
      if (starting ? !platform::mkdirAll(dir, platform::kPrivateDirMode)
                   : platform::statKind(dir) != platform::FileKind::kDirectory) {
        return;
      }
      if (!platform::openAppendFile(path, platform::kPrivateFileMode)) return;
    }
    if (auto lock = platform::FileLock::acquire(path)) file_.emplace(std::move(*lock));
  }

 private:
  static std::mutex& threadLock(const mcpruntime::Manager& manager, std::string_view module) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::string>{}(manager.recordPath(module)) % locks.size()];
  }

  std::lock_guard<std::mutex> thread_;
  std::optional<platform::FileLock> file_;
};

void writeModules(base::JsonWriter& w, const std::vector<mcpregistry::Module>& modules) {
  w.key("modules");
  w.beginArray();
  for (const mcpregistry::Module& m : modules) mcpregistry::writeModule(w, m);
  w.endArray();
}

}  // namespace

base::Result<mcpregistry::Module> findModule(const appContext& ctx, std::string_view name) {
  auto found = mcpregistry::Find(ctx.home, name);
  if (!found) return fail(found.error());
  if (!found->found) return base::failf("MCP module {} not found", base::quote(name));
  return std::move(found->module);
}

mcpruntime::Manager runtimeManager(const appContext& ctx) { return mcpruntime::NewManager(ctx.hostHome); }

void recordLifecycle(const appContext& ctx, std::string_view type, std::string_view module, std::string_view message,
                     boost::json::object payload) {
  if (!ctx.eventStore) return;
  events::Event e{.runId = std::string(events::kMCPRuntimeRun),
                  .type = std::string(type),
                  .moduleId = std::string(module),
                  .message = std::string(message),
                  .payload = std::move(payload)};
  (void)ctx.eventStore->Append(std::move(e));
}

base::Result<mcpruntime::StartResult> startModule(const appContext& ctx, const mcpregistry::Module& module,
                                                  const std::function<void(const mcpruntime::StartResult&)>& record) {
  const mcpruntime::Manager manager = runtimeManager(ctx);
  RecordTurn turn(manager, module.name, /*starting=*/true);
  auto started = manager.Start(moduleEnv(ctx), module);
  if (started && record) record(*started);
  return started;
}

base::Result<mcpruntime::Status> stopModule(const appContext& ctx, std::string_view name,
                                            const std::function<void(const mcpruntime::Status&)>& record) {
  const mcpruntime::Manager manager = runtimeManager(ctx);
  RecordTurn turn(manager, name, /*starting=*/false);
  auto stopped = manager.Stop(name);
  if (stopped && record) record(*stopped);
  return stopped;
}

base::Result<std::vector<mcpruntime::Status>> moduleStatuses(const appContext& ctx, std::string_view filter) {
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) return fail(modules.error());
  const mcpruntime::Manager manager = runtimeManager(ctx);
  std::vector<mcpruntime::Status> found;
  for (const mcpregistry::Module& m : *modules) {
    if (!filter.empty() && m.name != filter) continue;
    base::Result<mcpruntime::Status> st;
    {
      RecordTurn turn(manager, m.name, /*starting=*/false);
      st = manager.Status(m);
    }
    if (!st) return fail(st.error());
    found.push_back(std::move(*st));
  }
  return found;
}

base::Result<ToolListing> listTools(const appContext& ctx, const mcpregistry::Module& module) {
  const ModuleCallSettings settings = moduleCallSettings(ctx, module);
  const base::Context deadline = base::Context::withTimeout(ctx.work, settings.request.value, settings.request.description);
  auto client = mcp::NewClient(deadline, module.binaryPath, {}, settings.client);
  if (!client) {
    deadline.cancel();
    return fail(client.error());
  }
  ToolListing listing{.server = (*client)->ServerInfo(),
                      .protocolVersion = (*client)->ProtocolVersion(),
                      .tools = (*client)->ListTools(deadline)};
  (void)(*client)->Close();
  deadline.cancel();
  if (!listing.tools) listing.tools = fail((*client)->explain(listing.tools.error()));
  return listing;
}

base::Result<std::string> toolsDocument(const appContext& ctx, std::string_view name) {
  auto module = findModule(ctx, name);
  if (!module) return fail(module.error());
  auto listing = listTools(ctx, *module);
  if (!listing) return fail(listing.error());
  if (!listing->tools) return fail(listing->tools.error());

  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.field("module", name);
  w.key("server");
  w.beginObject();
  w.field("name", listing->server.name);
  w.field("version", listing->server.version);
  w.endObject();
  w.field("protocol_version", listing->protocolVersion);
  w.key("tools");
  w.beginArray();
  for (const mcp::ToolDescriptor& t : *listing->tools) {
    // The hints as the gate reads them, defaults filled in, beside the
    // module's own "annotations" as it sent them.
    const boost::json::value shown = mcp::annotationsOf(t).toShown();
    mcp::writeToolDescriptor(w, t, kAnnotationsInEffect, &shown);
  }
  w.endArray();
  w.endObject();
  return w.take();
}

const std::vector<std::string>& expectedMCPModules() {
  static const std::vector<std::string> names = {"subcli",
                                                 "workforce-pro",
                                                 "project",
                                                 "miniapp-builder",
                                                 "keybox",
                                                 "wiki",
                                                 "workflow",
                                                 "media-workflow-runner",
                                                 "pty",
                                                 "ssh",
                                                 "fs-walk",
                                                 "fs-actions",
                                                 "browseruse-headless",
                                                 "computeruse",
                                                 "vision",
                                                 "voice",
                                                 "telegram-bot"};
  return names;
}

std::string mcpManifestDocument(const std::vector<mcpregistry::Module>& modules) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  writeModules(w, modules);
  w.field("runtime", "local_mcp_apps");
  w.field("source_of_truth", "core_cli");
  w.endObject();
  return w.take() + "\n";
}

std::string appsManifestDocument(const std::vector<mcpregistry::Module>& modules) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.key("contract");
  w.stringList(std::vector<std::string>{"manifest", "tools", "schema_or_data_contract", "events", "reports",
                                        "approval_policy", "optional_open_url"});
  w.field("doctrine", "Every app is a CLI-addressable MCP capability first; every UI is optional projection.");
  writeModules(w, modules);
  w.field("runtime", "local_mcp_apps");
  w.field("source_of_truth", "core_cli");
  w.endObject();
  return w.take() + "\n";
}

std::string auditDocument(const std::vector<mcpregistry::Module>& modules) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  writeModules(w, modules);
  w.endObject();
  return w.take();
}

}  // namespace plr::ops
