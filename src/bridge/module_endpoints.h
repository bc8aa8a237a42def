// The cockpit's reach over local tool modules: list and describe them, ask
// for their runtime state, start, stop and open the ones with an interface,
// list and call their tools through the approval gate, resume approved
// calls, drive the SubCLI module and the Telegram autopoll service. Where
// the command line prints lines, these answer them as a JSON list under
// "output".
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bridge/http_types.h"
#include "ops/context.h"

namespace plr::bridge {

class bridgeServer;

// The capturing form of a tool call with an arguments value: a blank module
// or tool is refused ("module and tool are required"); args is sent as
// compact JSON (null stays null); a held call gives the one line
// "approval_required\t<approval id>".
base::Result<std::vector<std::string>> callMCPToolCapture(const ops::appContext& ctx, std::string_view module,
                                                          std::string_view tool, const boost::json::value& args);

// The Telegram service's "start", "status" or "stop" as output lines; the
// service's own start and stop lines go to the server's console.
base::Result<std::vector<std::string>> telegramAction(const bridgeServer& s, std::string_view action);

Response handleMCPAudit(const bridgeServer& s, const Request& r);
Response handleMCPManifest(const bridgeServer& s, const Request& r);
Response handleMCPStatus(const bridgeServer& s, const Request& r);
// action: "start", "stop" or "open".
Response handleMCPLifecycle(const bridgeServer& s, const Request& r, std::string_view action);
Response handleMCPStart(const bridgeServer& s, const Request& r);
Response handleMCPStop(const bridgeServer& s, const Request& r);
Response handleMCPOpen(const bridgeServer& s, const Request& r);
Response handleMCPTools(const bridgeServer& s, const Request& r);
Response handleMCPCall(const bridgeServer& s, const Request& r);
Response handleMCPResume(const bridgeServer& s, const Request& r);
Response handleSubCLIProfiles(const bridgeServer& s, const Request& r);
Response handleSubCLISpawn(const bridgeServer& s, const Request& r);
Response handleSubCLIResult(const bridgeServer& s, const Request& r);
// action: "start" (POST), "status" (GET) or "stop" (POST).
Response handleTelegramAction(const bridgeServer& s, const Request& r, std::string_view action);
Response handleTelegramStart(const bridgeServer& s, const Request& r);
Response handleTelegramStatus(const bridgeServer& s, const Request& r);
Response handleTelegramStop(const bridgeServer& s, const Request& r);

}  // namespace plr::bridge
