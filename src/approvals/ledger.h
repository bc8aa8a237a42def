// The approval ledger: approvals read back from the run logs, one approval
// with the call it holds, what held it, what was pinned when it was held,
// its decisions and resumptions, and the list of those that still wait for
// a person. Deciding, resuming and every view read the state from here.
// Nothing is cached: every call reads the logs.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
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
  size_t line = 0;        // where the log holds it (1 is the first line)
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
  // What the call was held for: "binary_path" (the module's executable,
  // resolved), "binary_sha256" (its content) and "entry_sha256" (its
  // registry entry). Empty for calls held before pins were recorded.
  boost::json::object pins;
  // What the module claimed of the tool when the call was held (title and
  // hints as sent, see mcp::ToolAnnotations::toClaims); toolLookedUp is
  // false when the gate did not ask the module, as no rule needed it.
  boost::json::object annotations;
  bool toolLookedUp = false;
  // When the approval stops waiting; zero when it waits until decided.
  base::Timestamp expiresAt;
  std::vector<Decision> decisions;  // in log order
  int64_t resumed = 0;
  base::Timestamp lastResumedAt;  // zero when never resumed
  size_t lastResumedLine = 0;     // 0 when never resumed
  std::string outcome;  // the last resume's end: "completed", "failed" or ""

  bool hasCall() const { return !module.empty(); }
  // "pending", "granted" or "denied": the first decision recorded.
  std::string_view state() const;
  bool denied() const;
  // A grant recorded after the last resume: each grant lets the call run
  // once, and a denial anywhere lets it run never.
  bool grantUnused() const;
};

// Whether the id has the form "apr_run_<run>_<number>" with a run id that
// can name a run; "approvals: invalid approval id" otherwise.
base::Status checkApprovalID(std::string_view approvalId);

// The approval as its run's log tells it. Errors: an invalid id, and
// "approvals: approval %q not found" when it was never requested.
//
// An approval still pending past its expiry is denied by the first reader
// that sees it (this one, Pending, resumable, claimResume or a decision):
// "approval.denied" with "decided_by" "timeout" and the reason "expired",
// appended once under the run's lock.
base::Result<Approval> Show(const events::Store& store, std::string_view approvalId);
// Show for a caller that holds the run's lock already.
base::Result<Approval> ShowLocked(const events::Store& store, std::string_view approvalId);

// The held call of an approval that may run now, or why it may not:
// "invalid approval id"; not found (naming the approval that does hold the
// run's call, if one does); "approval %q has been denied"; "approval has not
// been granted"; "approval %q was already used at <time>; approve it again
// to run it again"; "no pending MCP call found for approval".
base::Result<Approval> resumable(const events::Store& store, std::string_view approvalId);

// Takes the approval's unused grant for one resume: under the lock that
// decisions take too, checks as resumable does and appends the event that
// resumed makes of the approval. A failed append is returned and uses
// nothing. So two resumes of one grant, from any processes, run the call
// once.
base::Result<Approval> claimResume(const events::Store& store, std::string_view approvalId,
                                   const std::function<events::Event(const Approval&)>& resumed);

// A run whose log could not be read, and why.
struct UnreadableRun {
  std::string runId;
  base::Error error;
};

// What Pending found: the approvals it could read, and the runs it could not
// read (none of whose approvals is listed, since a decision may sit past
// the line that failed).
struct PendingList {
  std::vector<Approval> approvals;        // newest request first
  std::vector<UnreadableRun> unreadable;  // in the store's order
};

// Every approval of every run that was requested and neither granted nor
// denied, newest request first. Only runs whose ids begin with "run_" are
// read, since no other approval can be decided. One run that cannot be read
// hides no other: it is named in unreadable. An error only when the runs
// cannot be listed.
base::Result<PendingList> Pending(const events::Store& store);

// The approval ids of Pending (of the runs it could read), for completion
// and the like.
base::Result<std::vector<std::string>> pendingApprovalIDs(const events::Store& store);

// One line that shows what the approval would do: the arguments as compact
// JSON (or, without a call, the message), cut after limit characters and
// then ending in "…".
std::string preview(const Approval& a, size_t limit = 72);

}  // namespace plr::approvals
