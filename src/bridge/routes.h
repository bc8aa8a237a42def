// The bridge's routes as data: one row per route names the path it serves,
// the methods it takes, how the shared token is checked, whether its body
// is read and where it runs. The method (405) and token (401) checks follow
// from the row and are made before any body is read, so a handler only ever
// sees requests that passed them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "bridge/http_types.h"

namespace plr::bridge {

class bridgeServer;

// The methods a route takes, as a set. Anything else, HEAD and OPTIONS
// included, is answered 405.
enum Methods : unsigned {
  kGet = 1u << 0,
  kPost = 1u << 1,
};
constexpr Methods operator|(Methods a, Methods b) { return Methods(unsigned(a) | unsigned(b)); }

// Where the shared token is checked, when one is set.
enum class TokenCheck {
  kAfterMethod,   // a wrong method is 405 with or without the token, then 401
  kBeforeMethod,  // 401 first, then 405
  kNone,          // no token is needed (the cockpit's files hold no secret)
};

using RouteHandler = Reply (*)(bridgeServer&, const Request&);

struct Route {
  // A pattern ending in "/" serves every path that begins with it.
  std::string_view pattern;
  Methods methods;
  TokenCheck token = TokenCheck::kAfterMethod;
  // A POST body is read for the handler; other bodies are dropped unread.
  bool readsBody = false;
  // The largest body the route reads; a larger one is answered 413. Every
  // body a route takes becomes, at most, one line of a run's log, and a
  // line is far smaller than this.
  uint64_t bodyLimit = uint64_t{1} << 20;
  // Cheap and never blocking: answered on the network thread. Everything
  // else runs on the worker pool.
  bool runsInline = false;
  RouteHandler handler = nullptr;
};

// Every route, in the order the multiplexer is given them.
std::span<const Route> routeTable();

// The 405 or 401 answer the row gives the request; nullopt when the request
// may go on to the handler.
std::optional<Response> routeRefusal(const bridgeServer& s, const Route& row, const Request& r);

// The row as the transport serves it: the row's checks, then its handler
// working on s.
Endpoint routeEndpoint(bridgeServer& s, const Route& row);

}  // namespace plr::bridge
