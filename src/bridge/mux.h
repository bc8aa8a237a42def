// The path multiplexer: exact patterns and slash-ended prefix patterns, the
// longest prefix winning, with the redirects and the plain 404 that cockpit
// clients written against the standard library's multiplexer expect.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/http_types.h"

namespace plr::bridge {

class ServeMux {
 public:
  // A pattern ending in "/" matches every path that begins with it; any
  // other pattern matches only itself. Patterns carry no method.
  void handle(std::string pattern, Endpoint endpoint);

  // The endpoint for the request, or the multiplexer's own answer: a 301 to
  // the cleaned path (for "//", "/./" or "/../" in it), a 301 from a
  // slash-ended pattern's bare path to the pattern, or the plain 404.
  Dispatch route(const Request& r) const;

  // The registered patterns in registration order.
  std::vector<std::string> patterns() const;
  // The endpoint registered under exactly this pattern; nullptr if none.
  const Endpoint* endpoint(std::string_view pattern) const;

 private:
  struct Entry {
    std::string pattern;
    Endpoint endpoint;
  };
  const Entry* exact(std::string_view path) const;
  const Entry* match(std::string_view path) const;
  // unique_ptr keeps the endpoints' addresses stable as the table grows.
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The lexically cleaned URL path: rooted, no empty, "." or ".." elements,
// a trailing slash kept.
std::string cleanURLPath(std::string_view p);

// A 301 (or other) redirect as the standard library writes it: Location,
// and for GET a small HTML body naming the target.
Response redirectResponse(const Request& r, std::string location, int status);
// "404 page not found" as plain text.
Response notFoundResponse();

}  // namespace plr::bridge
