// The network side of the bridge: an HTTP/1.1 server with keep-alive and
// WebSocket upgrade, each connection one coroutine on the network threads,
// handlers that may block handed to a worker pool and awaited. It knows
// nothing about routes or JSON: a Dispatcher decides, per request, what to
// answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "bridge/http_types.h"

namespace plr::bridge {

struct TransportOptions {
  std::string listen;  // host:port; an empty host means every interface
  // Reading a request's headers must finish within this time once the
  // request has begun (for the first request, once the connection is open).
  // Nothing else is timed: bodies, answers, idle keep-alive connections and
  // streams have no limit.
  std::chrono::milliseconds headerTimeout{5000};
  unsigned ioThreads = 0;  // 0: one per processor
  unsigned workerThreads = 16;
};

class HttpServer {
 public:
  using Dispatcher = std::function<Dispatch(const Request&)>;

  HttpServer(Dispatcher dispatch, TransportOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket: "listen tcp <address>: <reason>" on failure.
  base::Status listen();
  // The bound port (useful after listening on port 0).
  uint16_t port() const;

  // Serves on the calling thread (and the other network threads) until
  // stop(), or SIGINT/SIGTERM when stopOnSignals is set.
  void serve(bool stopOnSignals);
  // Serves on background threads and returns at once.
  void start();
  // Stops accepting and drops every connection; waits for running handlers.
  // Safe from any thread, and more than once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plr::bridge
