// The cockpit's way to see and decide approvals: what waits, one approval
// with its held call, grant (optionally resuming the call) and deny. The
// same operations and events as plr approvals, approve and deny.
#pragma once

#include "bridge/http_types.h"

namespace plr::bridge {

class bridgeServer;

Response handleApprovals(const bridgeServer& s, const Request& r);
Response handleApproval(const bridgeServer& s, const Request& r);
Response handleApprove(const bridgeServer& s, const Request& r);
Response handleDeny(const bridgeServer& s, const Request& r);

}  // namespace plr::bridge
