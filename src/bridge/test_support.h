// Shared by the bridge's tests: a throw-away home with an event store, and
// small helpers to build requests and look at answers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bridge/http_types.h"
#include "bridge/server.h"
#include "bridge/transport.h"
#include "ops/context.h"
#include "events/store.h"
#include "platform/platform.h"
#include "support/testing.h"

namespace plr::bridge::testing {

class TempHome {
 public:
  TempHome() {
    root_ = platform::makeTempDir("plr-bridge-").value();
    home = root_ + "/a/b/home";
    auto store = events::Store::New(home);
    EXPECT_TRUE(store.has_value());
    ctx.home = home;
    ctx.eventStore = std::make_shared<const events::Store>(std::move(*store));
  }
  ~TempHome() { std::filesystem::remove_all(root_); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }

  // Appends an event with a fixed id and time, so answers can be compared
  // byte for byte.
  events::Event append(const std::string& runId, const std::string& type, const std::string& message = "",
                       boost::json::object payload = {}) {
    events::Event e;
    e.runId = runId;
    e.type = type;
    e.message = message;
    e.payload = std::move(payload);
    e.createdAt = base::Timestamp::fromUnixNanos(1740839103123456700 + int64_t(++appended_));
    e.id = "evt_" + std::to_string(e.createdAt.unixNanos());
    auto written = ctx.eventStore->Append(e);
    EXPECT_TRUE(written.has_value());
    return *written;
  }
  void writeLog(const std::string& runId, const std::string& text) {
    ASSERT_TRUE(platform::mkdirAll(ctx.eventStore->runsDir() + "/" + runId, 0755).has_value());
    ASSERT_TRUE(platform::writeFile(ctx.eventStore->logPath(runId), text, 0644).has_value());
  }
  events::ListResult list(const std::string& runId) const { return ctx.eventStore->List(runId); }

  std::string home;
  ops::appContext ctx;

 private:
  std::string root_;
  int appended_ = 0;
};

using plr::testing::ScopedEnv;

// Runs the test in another working directory, so relative configuration
// paths find nothing unless the test puts it there.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

inline Response textAnswer(int status, std::string body) {
  Response w;
  w.status = status;
  w.setHeader("Content-Type", "application/json");
  w.body = std::move(body);
  return w;
}

// A chat-completions gateway on loopback: records every request and answers
// with whatever it was told to.
class FakeGateway {
 public:
  FakeGateway() : server_([this](const Request&) -> Dispatch { return &endpoint_; }, options()) {
    endpoint_.readsBody = true;
    endpoint_.handler = [this](const Request& r) -> Reply {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
      return reply_(r);
    };
    EXPECT_TRUE(server_.listen().has_value());
    server_.start();
  }
  FakeGateway(int status, std::string body) : FakeGateway() { answer(status, std::move(body)); }
  ~FakeGateway() { server_.stop(); }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // The base address, without a trailing slash.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void answer(std::function<Reply(const Request&)> reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  void answer(int status, std::string body) {
    answer([=](const Request&) -> Reply { return textAnswer(status, body); });
  }
  // Holds the request for a long time before answering.
  void stall() {
    answer([](const Request&) -> Reply {
      LongPoll slow;
      slow.wait = std::chrono::seconds(10);
      slow.interval = std::chrono::milliseconds(50);
      slow.poll = [] { return std::optional<Response>(); };
      slow.expire = [] { return textAnswer(200, "{}"); };
      return slow;
    });
  }
  std::vector<Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static TransportOptions options() {
    TransportOptions o;
    o.listen = "127.0.0.1:0";
    o.ioThreads = 1;
    return o;
  }
  std::mutex mu_;
  std::vector<Request> seen_;
  std::function<Reply(const Request&)> reply_ = [](const Request&) -> Reply { return textAnswer(500, ""); };
  Endpoint endpoint_;
  HttpServer server_;
};

inline Request request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  auto r = Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

// What a client gets, without the sockets: the dispatcher's own answer, or
// the route's checks and then its handler. A request without a Host header
// names "localhost", as every HTTP/1.1 client's does.
inline Reply serveReply(const bridgeServer& server, Request r) {
  if (!r.hasHeader("Host")) r.headers.emplace_back("Host", "localhost");
  Dispatch d = server.dispatch(r);
  if (auto* w = std::get_if<Response>(&d)) return *w;
  const Endpoint* e = std::get<const Endpoint*>(d);
  if (e->precheck) {
    if (auto refused = e->precheck(r)) return *refused;
  }
  return e->handler(r);
}

// The same as one answer; a long poll is polled once and then expires.
inline Response serve(const bridgeServer& server, Request r) {
  Reply reply = serveReply(server, std::move(r));
  if (auto* poll = std::get_if<LongPoll>(&reply)) {
    if (auto got = poll->poll()) return *got;
    return poll->expire();
  }
  EXPECT_TRUE(std::holds_alternative<Response>(reply));
  return std::holds_alternative<Response>(reply) ? std::get<Response>(reply) : Response{};
}

inline std::string errorBody(std::string_view code) { return "{\n  \"error\": \"" + std::string(code) + "\"\n}\n"; }

// Replaces every RFC 3339 whole-second UTC stamp with "<time>".
inline std::string maskTimes(const std::string& s) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return std::regex_replace(s, stamp, "<time>");
}

}  // namespace plr::bridge::testing
