// Approvals live only in a run's log: asking appends "approval.required"
// with a new id, granting appends "approval.granted" with the same id. The
// id carries its run id, so a person can grant it knowing only the id.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "events/store.h"

namespace plr::approvals {

class Service {
 public:
  explicit Service(std::shared_ptr<const events::Store> store) : store_(std::move(store)) {}

  // Appends "approval.required" and returns the approval id. audit holds
  // extra payload keys saying what asked for the approval.
  base::Result<std::string> Request(std::string_view runId, std::string_view action, std::string_view message,
                                    const boost::json::object& audit = {}) const;
  // Appends "approval.granted" to the run named inside the id: a grant
  // lets the held call run once more. Refuses an id of the wrong form, one
  // never requested and one that was denied.
  base::Status Approve(std::string_view approvalId) const;
  // Approve only while the approval waits for its first decision: a person
  // deciding in place must not add a second run to a call that another
  // person granted (or denied) meanwhile. "approvals: approval %q has
  // already been granted" when it was.
  base::Status ApprovePending(std::string_view approvalId) const;
  // Appends "approval.denied" with the reason to a requested approval that
  // was neither granted nor denied.
  base::Status Deny(std::string_view approvalId, std::string_view reason) const;

 private:
  // Records a grant or a denial, one decision at a time per run.
  base::Status decide(std::string_view approvalId, bool grant, std::string_view reason, bool firstOnly = false) const;

  std::shared_ptr<const events::Store> store_;
};

inline Service NewService(std::shared_ptr<const events::Store> store) { return Service(std::move(store)); }

// "apr_<run id>_<n>" where n is the byte length of the trimmed action plus
// that of the untrimmed message.
std::string approvalID(std::string_view runId, std::string_view trimmedAction, std::string_view message);
// The id Request gives for these words, known before it is asked for.
std::string requestID(std::string_view runId, std::string_view action, std::string_view message);
// The run id inside an approval id, or empty when the id has the wrong form.
std::string RunIDFromApprovalID(std::string_view approvalId);

}  // namespace plr::approvals
