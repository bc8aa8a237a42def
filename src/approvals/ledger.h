// Approvals read back from the run logs: one approval with its held call,
// what held it, its decisions and resumptions, and the list of those that
// still wait for a person. Nothing is cached: every call reads the logs.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "events/store.h"

namespace plr::approvals {

// Error tags for surfaces that answer with a status: an id of the wrong
// form, an approval never requested, and a decision refused because
// another was recorded first.
inline constexpr std::string_view kTagInvalid = "approvals.invalid";
inline constexpr std::string_view kTagNotFound = "approvals.not_found";
inline constexpr std::string_view kTagConflict = "approvals.conflict";

struct Decision {
  std::string kind;  // "granted" or "denied"
  base::Timestamp at;
  std::string decidedBy;  // "person"
  std::string reason;     // a denial's reason
};

struct Approval {
  std::string approvalId;
  std::string runId;
  base::Timestamp requestedAt;
  std::string action;
  std::string message;
  // The held tool call; empty module and tool when the approval holds none
  // (a deployment-like worker step).
  std::string module;
  std::string tool;
  boost::json::value args;  // null without a call
  std::string argsText;     // the exact text a resume sends
  // What held it: "decided_by" ("policy", "rule" or "worker") and, for a
  // rule, "rule_index" and "rule_note".
  boost::json::object heldBy;
  std::vector<Decision> decisions;  // in log order
  int64_t resumed = 0;
  std::string outcome;  // the last resume's end: "completed", "failed" or ""

  bool hasCall() const { return !module.empty(); }
  // "pending", "granted" or "denied": the first decision recorded.
  std::string_view state() const;
};

// Whether the id has the form "apr_run_<run>_<number>" with a run id that
// can name a run; "approvals: invalid approval id" otherwise.
base::Status checkApprovalID(std::string_view approvalId);

// The approval as its run's log tells it. Errors: an invalid id, and
// "approvals: approval %q not found" when it was never requested.
base::Result<Approval> Show(const events::Store& store, std::string_view approvalId);

// Every approval of every run that was requested and neither granted nor
// denied, newest request first. Only runs whose ids begin with "run_" are
// read, since no other approval can be decided.
base::Result<std::vector<Approval>> Pending(const events::Store& store);

// The approval ids of Pending, for completion and the like.
base::Result<std::vector<std::string>> pendingApprovalIDs(const events::Store& store);

// One line that shows what the approval would do: the arguments as compact
// JSON (or, without a call, the message), cut after limit characters and
// then ending in "…".
std::string preview(const Approval& a, size_t limit = 72);

}  // namespace plr::approvals
