/*
 * Opens a run by recording it: Create trims the task, derives an id from the current time and
 * appends three events under that id to store_. Nothing is executed here; the last event only says
 * that the task is waiting.
 */
#include "runs/service.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "platform/platform.h"

namespace plr::runs {

// Zero padding gives every field a fixed width, so for four-digit years ids sort as text in time
// order. Two calls with the same nanosecond give the same id.
std::string runIDAt(int64_t unixNanos) {
  const base::Timestamp t = base::Timestamp::fromUnixNanos(unixNanos);
  const base::CivilTime c = base::civil(t);
  return fmt::format("run_{:04}{:02}{:02}_{:02}{:02}{:02}_{:09}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, t.nanos);
}

base::Result<std::string> Service::Create(std::string_view task, std::string_view source) const {
  const std::string trimmedTask = base::trimmed(task);
  if (trimmedTask.empty()) return base::fail("runs: empty task");
  const std::string runId = runIDAt(platform::nowUnixNanos());
  std::string agentId = "main-orchestrator";
  std::string model = "minimax-2.5";
  if (policy_) {
    agentId = policy_->MainAgent.ID;
    model = policy_->MainAgent.Model;
  }

  events::Event created{.runId = runId, .type = "run.created", .agentId = agentId, .message = trimmedTask};
  created.payload["source"] = std::string(source);
  events::Event selected{.runId = runId, .type = "agent.selected", .agentId = agentId,
                         .message = "Main orchestrator selected."};
  selected.payload["model"] = model;
  selected.payload["provider_route"] = "ai_workforce_only";
  events::Event started{.runId = runId, .type = "step.started", .agentId = agentId,
                        .message = "Task accepted. Waiting for ReAct loop or approval-gated execution."};
  // Order matters: creation is appended first, and the first failure returns its error without
  // trying the rest.
  for (events::Event* e : {&created, &selected, &started}) {
    if (auto r = store_->Append(std::move(*e)); !r) return base::fail(r.error());
  }
  return runId;
}

}  // namespace plr::runs
