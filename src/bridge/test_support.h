// Shared by the bridge's tests: a throw-away home with an event store, and
// small helpers to build requests and look at answers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "bridge/http_types.h"
#include "cli/context.h"
#include "events/store.h"
#include "platform/platform.h"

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
  cli::appContext ctx;

 private:
  std::string root_;
  int appended_ = 0;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      (void)platform::setEnv(name, value);
    } else {
      (void)platform::unsetEnv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      (void)platform::setEnv(name_, old_->c_str());
    } else {
      (void)platform::unsetEnv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

inline Request request(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  auto r = Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

inline std::string errorBody(std::string_view code) { return "{\n  \"error\": \"" + std::string(code) + "\"\n}\n"; }

// Replaces every RFC 3339 whole-second UTC stamp with "<time>".
inline std::string maskTimes(const std::string& s) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return std::regex_replace(s, stamp, "<time>");
}

}  // namespace plr::bridge::testing
