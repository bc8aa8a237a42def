/*
 * Reads a run's log once for its first message and event count, picks a module from the keyword
 * table, and builds four events in memory before appending them in order. It then either requests
 * an approval or appends the two completion events. Nothing is written until the log has been read
 * without error and found non-empty. The appends are separate calls, so a failure part way returns
 * its error and leaves the earlier events in the log.
 */
#include "worker/worker.h"

#include "base/strings.h"
#include "base/unicode_case.h"
#include "mcpregistry/registry.h"

namespace plr::worker {

namespace {

struct KeywordRow {
  std::initializer_list<std::string_view> ascii;   // looked for in the lower-cased task
  std::initializer_list<std::string_view> native;  // looked for in the task as written
  std::string_view module;
};

// Matches substrings, not whole words: "decode" contains "code". An empty word would match every
// text, so the lists must hold none.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string moduleForTask(std::string_view task) {
  // Row order is priority, since the first hit wins: "Deploy the wiki" stops at the first row and
  // gives "ssh", although the wiki row fits too. Words in a row's first list must be in lower
  // case, because they are compared with the lower-cased task.
  static const KeywordRow kRows[] = {
      {{"deploy", "vps"}, {"部署"}, "ssh"},
      {{"code"}, {"代码"}, "workforce-pro"},
      {{"wiki"}, {"索引", "文件"}, "wiki"},
      {{"workflow"}, {"自动化"}, "workflow"},
      {{"sub"}, {"子代理"}, "subcli"},
  };
  const std::string lower = base::toLowerUnicode(task);
  for (const KeywordRow& row : kRows) {
    if (containsAny(lower, row.ascii) || containsAny(task, row.native)) return std::string(row.module);
  }
  return "project";
}

// Narrower than the first keyword row and not derived from it: "check the vps disk" selects ssh
// but is no deployment, so its run completes without an approval.
bool isDeploymentTask(std::string_view task) {
  return base::toLowerUnicode(task).find("deploy") != std::string::npos ||
         task.find("部署") != std::string_view::npos;
}

std::string Worker::mainAgentID() const {
  if (policy_ && !policy_->MainAgent.ID.empty()) return policy_->MainAgent.ID;
  return "main-orchestrator";
}

base::Status Worker::Once(std::string_view rawRunId) const {
  const std::string runId = base::trimmed(rawRunId);
  if (runId.empty()) return base::fail("worker: empty run id");
  // The task and the number of events are all the step needs: the log is
  // read through once and nothing else of it is kept.
  auto reader = store_->Reader(runId);
  if (!reader) return base::fail(reader.error());
  if (auto st = reader->read({.withPayload = false}, [](size_t, events::Event&&) {}); !st) return st;
  if (reader->count() == 0) return base::fail("worker: run not found");

  const std::string task = reader->firstMessage();
  // Taken before this step appends anything: a run with three events records 3, although six
  // precede the history event in the log by then.
  const auto count = static_cast<int64_t>(reader->count());
  const std::string agent = mainAgentID();
  const std::string module = moduleForTask(task);

  std::vector<events::Event> steps;
  events::Event thinking{.runId = runId, .type = "agent.thinking", .agentId = agent,
                         .message = "Planning next deterministic step before model-backed ReAct is wired."};
  thinking.payload["task"] = task;
  thinking.payload["react_phase"] = "thought";
  steps.push_back(std::move(thinking));

  events::Event call{.runId = runId, .type = "tool.call", .agentId = agent, .moduleId = module,
                     .message = "Select MCP module for the next step."};
  call.payload["tool"] = "mcp.route";
  call.payload["selected_mcp"] = module;
  steps.push_back(std::move(call));

  // A failed discovery counts as "not installed".
  auto found = mcpregistry::Find(store_->Root(), module);
  events::Event result{.runId = runId, .type = "tool.result", .agentId = agent, .moduleId = module};
  if (found && found->found) {
    result.message = "MCP module is installed and available.";
    result.payload["binary_path"] = found->module.binaryPath;
  } else {
    result.message = "MCP module is not installed; run cannot execute real tools yet.";
    result.payload["missing"] = module;
  }
  steps.push_back(std::move(result));

  events::Event history{.runId = runId, .type = "tool.result", .agentId = agent, .moduleId = "event-store",
                        .message = "Run history loaded."};
  history.payload["event_count"] = count;
  steps.push_back(std::move(history));

  for (events::Event& e : steps) {
    if (auto r = store_->Append(std::move(e)); !r) return base::fail(r.error());
  }

  // The early return keeps the completion events out of the log, so the run stays open while its
  // approval is pending.
  if (isDeploymentTask(task)) {
    auto id = approvals_.Request(runId, "deploy_with_approval",
                                 "Deployment-like task detected. Human approval is required before mutating a "
                                 "remote machine.");
    if (!id) return base::fail(id.error());
    return {};
  }
  for (auto [type, message] : {std::pair{"step.completed", "Deterministic worker step completed."},
                               {"run.completed", "Run completed by deterministic worker placeholder."}}) {
    if (auto r = store_->Append({.runId = runId, .type = type, .agentId = agent, .message = message}); !r) {
      return base::fail(r.error());
    }
  }
  return {};
}

}  // namespace plr::worker
