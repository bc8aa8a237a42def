// The network side of the bridge: an HTTP/1.1 server with keep-alive and
// WebSocket upgrade, each connection one coroutine on the network threads,
// handlers that may block handed to worker threads and awaited. Waiting
// costs no thread: long polls and streams wait on timers, and a handler
// never waits for a free worker (one is made when none is idle), so slow
// tool calls cannot starve quick routes, polls or streams. It knows
// nothing about routes or JSON: a Dispatcher decides, per request, what to
// answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "bridge/http_types.h"

namespace plr::bridge {

struct TransportOptions {
  std::string listen;  // host:port; an empty host means every interface
  // Reading a request's headers must finish within this time once the
  // request has begun (for the first request, once the connection is open).
  // Idle keep-alive connections and streams have no limit.
  std::chrono::milliseconds headerTimeout{5000};
  // Reading a body: each read must bring some of it within this time.
  std::chrono::milliseconds bodyStall{10000};
  // Sending an answer: each slice of it (a megabyte at most) must be taken
  // by the client within this time, or the connection is closed. (A stream
  // whose client stops reading has its own limit, see runStream.)
  std::chrono::milliseconds sendStall{10000};
  unsigned ioThreads = 0;  // 0: one per processor
  // Called once when the server stops, after the listener has closed and
  // before running handlers are waited for: cancels the work they wait on
  // (gateway requests, modules started for calls) so that they end at once.
  std::function<void()> onStop;
};

// The status line and header fields of an answer, as the general HTTP
// writer would put them (the answer's own fields in order, Date,
// Connection where needed, Content-Length, or Transfer-Encoding for a body
// made while it is sent), when the answer is one the
// server writes itself; nullopt for those left to the general writer. A
// "Connection: close" field among the answer's turns keepAlive off.
std::optional<std::string> responseHead(const Response& resp, int version, bool& keepAlive);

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
  // stop(), or SIGINT/SIGTERM when stopOnSignals is set. On return nothing
  // is served any more; shutdown() finishes the job.
  void serve(bool stopOnSignals);
  // Serves on background threads and returns at once.
  void start();
  // Stops serving: the network threads stop, the listener closes, onStop
  // runs, and running handlers get until the grace is over (no limit when
  // nullopt). True when every handler has ended; false leaves the server
  // to be abandoned rather than destroyed under a handler still running.
  // Open connections close when the server is destroyed. Safe more than
  // once (later calls wait again when the first did not see the end).
  bool shutdown(std::optional<std::chrono::milliseconds> grace);
  // Stops and waits for running handlers. Safe from any thread, and more
  // than once; from a network thread it only asks, and the owner of
  // serve() finishes the job.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plr::bridge
