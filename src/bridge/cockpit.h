// The cockpit: a small web page and its assets, built into the executable
// and served under "/cockpit/", and what a page served from elsewhere needs
// to call the bridge from a browser (CORS for the origins the bridge
// already accepts).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "bridge/http_types.h"

namespace plr::bridge {

class bridgeServer;

struct CockpitAsset {
  std::string_view name;  // file name, for example "cockpit.js"
  std::string_view data;
};

// Every asset of the cockpit folder, built in (cockpit_assets.cc is made
// at build time from src/bridge/cockpit/).
std::span<const CockpitAsset> cockpitAssets();
// The asset for the rest of a "/cockpit/" path ("" is the page itself);
// nullptr when there is none.
const CockpitAsset* findCockpitAsset(std::string_view rest);
// The Content-Type of an asset by its file name's extension.
std::string_view cockpitContentType(std::string_view name);

// GET "/cockpit/...": the page and its assets. No token is needed: the page
// holds nothing secret, and every call it makes carries the token.
Response handleCockpit(const Request& r);

// The address a person opens, for the listen address host:port (a wildcard
// host is reached on loopback).
std::string cockpitAddress(std::string_view listen);

// The run list with what a cockpit shows per run: rows as "/api/runs" has
// them plus "count", "created_at" and "updated_at", newest run first.
Response handleRunSummary(const bridgeServer& s, const Request& r);

// ---- CORS, for an Origin the bridge accepts ----

// The answer to a preflight (OPTIONS with Access-Control-Request-Method).
Response corsPreflight(std::string_view origin);
// Lets the page of origin read the answer.
void addCorsHeaders(Response& w, std::string_view origin);
// The endpoint whose answers (refusals included) carry the CORS headers
// for the request's Origin.
Endpoint corsEndpoint(const Endpoint& inner);

}  // namespace plr::bridge
