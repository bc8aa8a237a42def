// The bridge's outbound HTTP client: one POST at a time per call, over http
// or https, with an overall time limit and a cap on the answer body. Calls
// block the calling thread (a worker or the heartbeat task, never a network
// thread) and may run concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bridge/http_types.h"

namespace plr::bridge {

struct HttpClientOptions {
  // Covers resolving, connecting, the TLS handshake, sending and reading.
  std::chrono::milliseconds timeout{20000};
  // Longer answer bodies are cut here.
  size_t maxBody = 1 << 20;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {}) : options_(options) {}

  // POSTs body to url with the headers (plus Host and Content-Length). A
  // failure to connect or send, an unreadable answer head, the time limit
  // and the cancellation are errors; a failure while reading the body is not:
  // the body read so far is the answer.
  base::Result<HttpAnswer> post(const std::string& url, const Headers& headers, const std::string& body,
                                const base::Context& cancel) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

// The parts of an http or https URL the client needs.
struct ParsedURL {
  std::string scheme;      // "http" or "https", lower case
  std::string host;        // without brackets
  std::string port;        // the explicit port or the scheme's default
  std::string hostHeader;  // host[:port] as written in the URL
  std::string target;      // path (at least "/") and query
};
base::Result<ParsedURL> parseURL(std::string_view url);
// The URL with any password in its user information replaced by "xxxxx",
// for messages.
std::string redactedURL(std::string_view url);

}  // namespace plr::bridge
