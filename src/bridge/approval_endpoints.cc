/*
 * Answers the HTTP requests that list, show, grant and deny approvals. The two reading handlers
 * load approvals from the event store, pass them through the secret masker unless the caller asks
 * to reveal one, and shape them as JSON. The two deciding handlers decode the body, check the id
 * and the other fields, and only then call the operation that records the decision. Errors from
 * the approvals code are turned into a status by their tags, while unusable input is answered with
 * 400 before that code is called.
 */
#include "bridge/approval_endpoints.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>

#include "approvals/ledger.h"
#include "approvals/service.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "bridge/server.h"
#include "mcp/annotations.h"
#include "ops/secrets.h"
#include "ops/tool_calls.h"

namespace plr::bridge {

namespace json = boost::json;

namespace {

constexpr std::string_view kApprovalPrefix = "/api/approvals/";

std::string utcSeconds(base::Timestamp t) {
  // The stamp is a copy, and clearing its offset changes only how it prints, not the instant:
  // 16:25:03+02:00 comes out as 14:25:03Z.
  t.offsetSeconds = 0;
  return base::formatRFC3339(t);
}

// The status an approvals error is answered with: the id's form, an
// approval never requested, a decision another one came before; anything
// else is the server failing to read its logs.
Response approvalError(const base::Error& e) {
  // An error with none of the tags stays 500. The tests are not exclusive: with several tags the
  // last match wins, so a conflict goes before not found, and not found before invalid.
  int status = 500;
  if (e.hasTag(approvals::kTagInvalid)) status = 400;
  if (e.hasTag(approvals::kTagNotFound)) status = 404;
  if (e.hasTag(approvals::kTagConflict)) status = 409;
  return errorResponse(status, e.message());
}

json::object summary(const approvals::Approval& a) {
  return json::object{{"approval_id", a.approvalId},
                      {"run_id", a.runId},
                      {"requested_at", utcSeconds(a.requestedAt)},
                      {"action", a.action},
                      {"module", a.module},
                      {"tool", a.tool},
                      {"preview", approvals::preview(a)}};
}

// What the module claimed of the tool when the call was held, defaults
// filled in (mcp::ToolAnnotations::toShown); null when the gate did not ask.
json::value annotationsOf(const approvals::Approval& a) {
  if (!a.toolLookedUp) return nullptr;
  return mcp::annotationsFromClaims(a.annotations).toShown();
}

json::object detail(const approvals::Approval& a) {
  json::array decisions;
  for (const approvals::Decision& d : a.decisions) {
    decisions.push_back(json::object{
        {"decision", d.kind}, {"at", utcSeconds(d.at)}, {"decided_by", d.decidedBy}, {"reason", d.reason}});
  }
  // The set of keys is the same for every approval. Values that do not apply are sent as empty
  // strings, so a client can read expires_at or last_resumed_at without first testing for the key;
  // the zero stamp would otherwise print as a date in year 1.
  return json::object{{"approval_id", a.approvalId},
                      {"run_id", a.runId},
                      {"requested_at", utcSeconds(a.requestedAt)},
                      {"action", a.action},
                      {"message", a.message},
                      {"module", a.module},
                      {"tool", a.tool},
                      {"args", a.args},
                      {"args_text", a.hasCall() ? a.argsText : std::string()},
                      {"held_by", a.heldBy},
                      {"state", a.state()},
                      {"decisions", std::move(decisions)},
                      {"pins", a.pins},
                      {"annotations", annotationsOf(a)},
                      {"expires_at", a.expiresAt.isZero() ? std::string() : utcSeconds(a.expiresAt)},
                      {"grant_unused", a.grantUnused()},
                      {"resumed", a.resumed},
                      {"last_resumed_at", a.resumed > 0 ? utcSeconds(a.lastResumedAt) : std::string()},
                      {"outcome", a.outcome}};
}

// The approval id of a decision's body; an answer when the body is unusable.
std::optional<Response> readApprovalID(const json::object& body, std::string& id) {
  // A value of the wrong type is invalid_json, while a missing key leaves id empty and falls to
  // the next check. The blank test works on a trimmed view only: id itself goes on as the client
  // sent it.
  if (!base::readString(body, "approval_id", id)) return errorResponse(400, "invalid_json");
  if (base::trimSpace(id).empty()) return errorResponse(400, "approval_id_required");
  return std::nullopt;
}

}  // namespace

Response handleApprovals(const bridgeServer& s, const Request&) {
  auto pending = approvals::Pending(*s.ctx.eventStore);
  if (!pending) return approvalError(pending.error());
  json::array list;
  const ops::SecretMasker masker(s.ctx);
  // Masking comes before summary because the preview is made from the approval handed in; a
  // preview of the unmasked one would show the arguments as held.
  for (const approvals::Approval& a : pending->approvals) list.push_back(summary(masker.approval(a)));
  json::object answer{{"approvals", std::move(list)}};
  // A run that cannot be read hides no other: the answer names it.
  if (!pending->unreadable.empty()) {
    json::array errors;
    for (const approvals::UnreadableRun& run : pending->unreadable) {
      errors.push_back(json::object{{"run_id", run.runId}, {"error", run.error.message()}});
    }
    answer["errors"] = std::move(errors);
  }
  Response w;
  writeJSON(w, 200, answer);
  return w;
}

Response handleApproval(const bridgeServer& s, const Request& r) {
  std::string_view id = r.path;
  // A path without the prefix becomes an empty id and gets the same 400 as a blank one.
  id = id.starts_with(kApprovalPrefix) ? id.substr(kApprovalPrefix.size()) : std::string_view();
  if (base::trimSpace(id).empty()) return errorResponse(400, "approval_id_required");
  // reveal=1: the arguments exactly as held, for the person deciding (the
  // route takes the token like every other); otherwise secrets are masked.
  const std::string reveal = base::trimmed(r.query("reveal").value_or(""));
  auto found = approvals::Show(*s.ctx.eventStore, id);
  if (!found) return approvalError(found.error());
  Response w;
  // Only "1" and "true", after trimming, lift the masking; any other value, such as "yes" or
  // "TRUE", keeps it.
  writeJSON(w, 200, detail(reveal == "1" || reveal == "true" ? *found : ops::SecretMasker(s.ctx).approval(*found)));
  return w;
}

Response handleApprove(const bridgeServer& s, const Request& r) {
  auto body = decodeBodyObject(r.body);
  if (!body) return errorResponse(400, "invalid_json");
  std::string id;
  bool resume = false;
  // The id is checked before resume, so a body with both wrong is answered for its id. Nothing is
  // recorded until both have passed.
  if (auto bad = readApprovalID(*body, id)) return *bad;
  if (!base::readBool(*body, "resume", resume)) return errorResponse(400, "invalid_json");
  // Two kinds of failure come back from here: an error in place of the result means the grant was
  // refused, while resumeError inside the result means that the grant stands but the call could
  // not be resumed.
  auto approved = ops::approveMCPCall(s.ctx, id, resume);
  if (!approved) return approvalError(approved.error());
  json::object answer{{"approval_id", id}, {"state", "granted"}};
  Response w;
  if (approved->resumeError) {
    // The grant stays recorded; the cockpit learns both.
    answer["error"] = approved->resumeError->message();
    // A conflict while resuming gives 409 and any other resume failure 400; in both cases the body
    // still says "granted", with the error beside it.
    writeJSON(w, approved->resumeError->hasTag(approvals::kTagConflict) ? 409 : 400, answer);
    return w;
  }
  // The output key is present whenever resuming was asked for, even with no lines, and absent
  // otherwise.
  if (resume) {
    json::array output;
    for (const std::string& line : approved->lines) output.emplace_back(line);
    answer["output"] = std::move(output);
  }
  writeJSON(w, 200, answer);
  return w;
}

Response handleDeny(const bridgeServer& s, const Request& r) {
  auto body = decodeBodyObject(r.body);
  if (!body) return errorResponse(400, "invalid_json");
  std::string id;
  std::string reason;
  if (auto bad = readApprovalID(*body, id)) return *bad;
  if (!base::readString(*body, "reason", reason)) return errorResponse(400, "invalid_json");
  if (auto st = approvals::NewService(s.ctx.eventStore).Deny(id, reason); !st) return approvalError(st.error());
  Response w;
  // The reason is echoed trimmed: " wrong key " is answered as "wrong key".
  writeJSON(w, 200, json::object{{"approval_id", id}, {"state", "denied"}, {"reason", base::trimSpace(reason)}});
  return w;
}

}  // namespace plr::bridge
