// The automation mode: normalisation, its file, its endpoint, the heartbeat
// task and the mode command; and the start-up checks of the bridge command.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "bridge/command.h"
#include "bridge/server.h"
#include "bridge/token.h"
#include "bridge/test_support.h"

namespace plr::bridge {
namespace {

using namespace std::chrono_literals;
using testing::errorBody;
using testing::maskTimes;
using testing::request;
using testing::ScopedEnv;
using testing::TempHome;

// The record of defaultMode with its time masked. modeDoc derives the other expected documents
// from it.
const std::string kDefaultDoc =
    "{\n"
    "  \"mode\": \"event_triggered\",\n"
    "  \"enabled\": true,\n"
    "  \"heartbeat_minutes\": 5,\n"
    "  \"event_types\": [\n"
    "    \"run.created\",\n"
    "    \"approval.required\",\n"
    "    \"run.completed\",\n"
    "    \"run.failed\"\n"
    "  ],\n"
    "  \"updated_at\": \"<time>\"\n"
    "}\n";

// Edits the default document by first match: 15 is the length of "event_triggered", "true" occurs
// once, and the first "5," is the minutes value. A change to kDefaultDoc must keep these matches
// unique.
std::string modeDoc(const std::string& mode, bool enabled, int minutes) {
  std::string doc = kDefaultDoc;
  doc.replace(doc.find("event_triggered"), 15, mode);
  if (!enabled) doc.replace(doc.find("true"), 4, "false");
  doc.replace(doc.find("5,"), 1, std::to_string(minutes));
  return doc;
}

TEST(NormalizeModeTest, CleansEveryField) {
  // An absent types list and an empty one are separate inputs, and both must end up as the
  // defaults.
  struct Case {
    std::string mode;
    int64_t minutes;
    std::optional<std::vector<std::string>> types;
    std::string wantMode;
    int64_t wantMinutes;
  };
  const std::vector<std::string> defaults = {"run.created", "approval.required", "run.completed", "run.failed"};
  const Case cases[] = {
      {" HeartBeat\t", 0, std::nullopt, "heartbeat", 5},
      {"event_triggered", 61, std::vector<std::string>{}, "event_triggered", 60},
      {"EVENT_TRIGGERED", -2, std::vector<std::string>{"x", "x", " y "}, "event_triggered", 5},
      {"", 1, std::nullopt, "event_triggered", 1},
      {"hourly", 60, std::nullopt, "event_triggered", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each row runs with both values, because normalising must not switch automation on or off.
    for (bool enabled : {false, true}) {
      automationMode in;
      in.Mode = c.mode;
      in.Enabled = enabled;
      in.HeartbeatMinutes = c.minutes;
      in.EventTypes = c.types;
      // Not a time, so the check for "<time>" below holds only if a new stamp has been written.
      in.UpdatedAt = "stale";
      const automationMode out = normalizeMode(in);
      EXPECT_EQ(out.Mode, c.wantMode);
      EXPECT_EQ(out.Enabled, enabled);
      EXPECT_EQ(out.HeartbeatMinutes, c.wantMinutes);
      // A list with entries must come back unchanged: the repeated "x" and the spaces in " y "
      // stay.
      EXPECT_EQ(*out.EventTypes, c.types && !c.types->empty() ? *c.types : defaults);
      EXPECT_EQ(maskTimes(out.UpdatedAt), "<time>");
    }
  }
}

TEST(ModeCodecTest, LeavesOutAnEmptyTypeListAndDecodesLeniently) {
  automationMode m;
  m.Mode = "heartbeat";
  m.HeartbeatMinutes = 7;
  // A present but empty list, to show that its key is dropped from the output and not written as
  // [].
  m.EventTypes = std::vector<std::string>{};
  m.UpdatedAt = "2025-03-01T00:00:00Z";
  EXPECT_EQ(encodeMode(m),
            "{\n  \"mode\": \"heartbeat\",\n  \"enabled\": false,\n  \"heartbeat_minutes\": 7,\n"
            "  \"updated_at\": \"2025-03-01T00:00:00Z\"\n}\n");
  // Keys match without regard to case and unknown keys are ignored. The types stay unset, since
  // decoding alone fills in no defaults.
  auto decoded = decodeMode(R"({"MODE": "heartbeat", "Enabled": true, "heartbeat_minutes": 3, "extra": 1})");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Mode, "heartbeat");
  EXPECT_TRUE(decoded->Enabled);
  EXPECT_EQ(decoded->HeartbeatMinutes, 3);
  EXPECT_FALSE(decoded->EventTypes.has_value());
  // The inputs are text that is no JSON, a document that is no object, values of the wrong type, a
  // fraction, and a number too large for 64 bits.
  for (const char* bad : {"", "not json", "[]", R"({"enabled": "yes"})", R"({"heartbeat_minutes": 1.5})",
                          R"({"event_types": [1]})", R"({"heartbeat_minutes": 99999999999999999999})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeMode(bad).has_value());
  }
}

// Calls the server's methods directly, without a listening socket, and compares the three places a
// mode shows up: memory, the file and the events of the automation run.
class ModeTest : public ::testing::Test {
 protected:
  ModeTest() : server_(home_.ctx) {}
  // Dereferences the result unchecked, so the file must exist when this is called.
  std::string file() const { return *platform::readFile(modePath(home_.home)); }
  std::vector<events::Event> automationEvents() const { return home_.list("automation").events; }
  Response post(const std::string& body) {
    return server_.handleAutomationMode(request("POST", "/api/automation/mode", {}, body));
  }
  // applyModeLocked sets heartbeatStop when it starts a task and clears it when it stops one, so
  // its presence tells whether a task is active. The lock is the one the handler takes.
  bool heartbeatRunning() {
    std::lock_guard lock(server_.modeMu);
    return server_.heartbeatStop.has_value();
  }
  // Declared before server_, because the server is built from its context and must be destroyed
  // first.
  TempHome home_;
  bridgeServer server_;
};

TEST_F(ModeTest, LoadWritesDefaultsWhenTheFileIsMissingOrDamaged) {
  ASSERT_TRUE(server_.loadMode().has_value());
  EXPECT_EQ(maskTimes(file()), kDefaultDoc);
  EXPECT_EQ(server_.mode.Mode, "event_triggered");

  // Text that cannot be parsed has to be replaced by the defaults, on disk as well as in memory.
  ASSERT_TRUE(platform::writeFile(modePath(home_.home), "{not json", 0644).has_value());
  ASSERT_TRUE(server_.loadMode().has_value());
  EXPECT_EQ(maskTimes(file()), kDefaultDoc);

  // A valid file is normalised in memory and left as it is on disk.
  const std::string stored = R"({"mode": " HEARTBEAT ", "enabled": true, "heartbeat_minutes": 99})";
  ASSERT_TRUE(platform::writeFile(modePath(home_.home), stored, 0644).has_value());
  ASSERT_TRUE(server_.loadMode().has_value());
  // Byte for byte the stored text: 99 becomes 60 in memory, but loading does not write the file
  // back.
  EXPECT_EQ(file(), stored);
  EXPECT_EQ(server_.mode.Mode, "heartbeat");
  EXPECT_EQ(server_.mode.HeartbeatMinutes, 60);
}

TEST_F(ModeTest, LoadFailsOnAnUnreadableFileAndKeepsTheMode) {
  // A directory at the file's path makes reading fail with an error other than not found, which is
  // the case where loadMode must not fall back to defaults.
  ASSERT_TRUE(platform::mkdirAll(modePath(home_.home), 0755).has_value());
  // A mode that neither the defaults nor normalisation could produce, so finding it afterwards
  // shows that loadMode assigned nothing.
  server_.mode.Mode = "kept";
  auto st = server_.loadMode();
  ASSERT_FALSE(st.has_value());
#ifdef _WIN32
  // Windows refuses to open a directory as a file.
  EXPECT_EQ(st.error().message(), "open " + modePath(home_.home) + ": Permission denied");
#else
  EXPECT_EQ(st.error().message(), modePath(home_.home) + " is not a regular file");
#endif
  EXPECT_EQ(server_.mode.Mode, "kept");
}

TEST_F(ModeTest, PostReplacesTheWholeModeAndRecordsTheChange) {
  ASSERT_TRUE(server_.loadMode().has_value());
  // Needs cleaning in two fields: the spaces and capitals of the mode go, and 0 minutes become 5.
  // Answer and file must both show the cleaned values.
  const Response w = post(R"({"mode": "  HeartBeat ", "enabled": true, "heartbeat_minutes": 0})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(maskTimes(w.body), modeDoc("heartbeat", true, 5));
  EXPECT_EQ(maskTimes(file()), modeDoc("heartbeat", true, 5));
  EXPECT_TRUE(heartbeatRunning());

  const Response get = server_.handleAutomationMode(request("GET", "/api/automation/mode"));
  EXPECT_EQ(maskTimes(get.body), modeDoc("heartbeat", true, 5));

  // Keys left out take their empty values: automation is switched off.
  EXPECT_EQ(maskTimes(post("{}").body), modeDoc("event_triggered", false, 5));
  EXPECT_FALSE(heartbeatRunning());
  // The mode is left out, so it falls back to event_triggered and does not keep an earlier value;
  // 61 minutes are cut to 60.
  EXPECT_EQ(maskTimes(post(R"({"enabled": true, "heartbeat_minutes": 61})").body),
            modeDoc("event_triggered", true, 60));

  const auto recorded = automationEvents();
  // One event for each of the three posts; loading the mode and reading it with GET record none.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].type, "automation.mode.changed");
  EXPECT_EQ(recorded[0].agentId, "main-orchestrator");
  EXPECT_EQ(recorded[0].message, "Automation mode updated by cockpit bridge.");
  // The payload is compared with its keys in alphabetical order, which is not the order the
  // handler adds them in.
  EXPECT_EQ(base::encodeCompact(recorded[0].payload), R"({"enabled":true,"heartbeat_minutes":5,"mode":"heartbeat"})");
  EXPECT_EQ(base::encodeCompact(recorded[1].payload),
            R"({"enabled":false,"heartbeat_minutes":5,"mode":"event_triggered"})");
}

TEST_F(ModeTest, BadBodiesAndFailedSavesLeaveTheRightState) {
  ASSERT_TRUE(server_.loadMode().has_value());
  // The first body is no JSON, the second no object, and the other two hold a value of the wrong
  // type. The handler gives the same answer to all four.
  for (const char* body : {"", "[1]", R"({"enabled": 1})", R"({"event_types": "run.created"})"}) {
    SCOPED_TRACE(body);
    const Response w = post(body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, errorBody("invalid_json"));
  }
  // Still the mode that loadMode set, since a rejected body never reaches the assignment.
  EXPECT_EQ(server_.mode.Mode, "event_triggered");
  EXPECT_TRUE(automationEvents().empty());

  // The file cannot be written: the new mode stays in memory only, and the
  // heartbeat is not started.
  const std::string path = modePath(home_.home);
  std::filesystem::remove(path);
  // With a directory in the file's place the config directory can still be made, so it is the
  // write itself that fails.
  std::filesystem::create_directory(path);
  const Response w = post(R"({"mode": "heartbeat", "enabled": true})");
  EXPECT_EQ(w.status, 500);
#ifdef _WIN32
  EXPECT_EQ(w.body, "{\n  \"error\": " + base::quote("open " + path + ": Permission denied") + "\n}\n");
#else
  EXPECT_EQ(w.body, "{\n  \"error\": \"open " + path + ": Is a directory\"\n}\n");
#endif
  EXPECT_EQ(server_.mode.Mode, "heartbeat");
  EXPECT_FALSE(heartbeatRunning());
  // The handler returns on the failed save, before it would record the change.
  EXPECT_TRUE(automationEvents().empty());
}

TEST_F(ModeTest, HeartbeatWakesOncePerIntervalUntilStopped) {
  // Shortens the unit the interval is built from: 2 minutes become 2 x 60 ms = 120 ms. It must be
  // set before the post, because the interval is worked out when the task starts.
  server_.heartbeatMinute = 60ms;
  ASSERT_TRUE(server_.loadMode().has_value());
  ASSERT_EQ(post(R"({"mode": "heartbeat", "enabled": true, "heartbeat_minutes": 2})").status, 200);
  std::vector<events::Event> seen;
  // Polls for up to 250 x 20 ms = 5 seconds but stops as soon as four events are there, so a slow
  // machine gets time and a fast one does not wait.
  for (int i = 0; i < 250 && seen.size() < 4; ++i) {
    std::this_thread::sleep_for(20ms);
    seen = automationEvents();
  }
  ASSERT_GE(seen.size(), 4u);  // the change and three wakes
  EXPECT_EQ(seen[0].type, "automation.mode.changed");
  // No wake at start: wake i comes i intervals after the task started,
  // which was just before the change was recorded (or later, under load).
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].type, "automation.heartbeat.wake");
    EXPECT_EQ(seen[i].agentId, "heartbeat-monitor-worker");
    EXPECT_EQ(seen[i].message, "Heartbeat wake cycle fired.");
    // The lower bounds are 90, 210 and 330 ms. The 30 ms of slack are for the change event, which
    // is stamped after the task has started. There is no upper bound, as load can delay a wake.
    EXPECT_GE(seen[i].createdAt.unixNanos() - seen[0].createdAt.unixNanos(), int64_t(i) * 120'000'000 - 30'000'000);
    // Without a gateway the payload holds exactly these three keys.
    EXPECT_EQ(base::encodeCompact(seen[i].payload),
              R"({"interval":2,"mode":"heartbeat","route_key":"heartbeat_fast"})");
  }

  ASSERT_EQ(post(R"({"mode": "heartbeat", "enabled": false})").status, 200);
  // Counted after the post, so the event of switching off is already included.
  const size_t stopped = automationEvents().size();
  // More than three intervals of 120 ms, so a task still running would have added wakes.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(automationEvents().size(), stopped);
}

TEST(BridgeModeCommandTest, ShowsAndChangesTheStoredMode) {
  TempHome home;
  // Folds success and failure into one string, so a table row can expect either a document or an
  // error.
  auto run = [&](const ops::Args& args) {
    std::ostringstream out;
    auto st = cmdBridge(home.ctx, args, out);
    return st ? maskTimes(out.str()) : "error: " + st.error().message();
  };
  const std::string usage = "error: usage: plr bridge mode show|heartbeat [minutes]|event|enable|disable";
  struct Case {
    ops::Args args;
    std::string want;
  };
  // The rows share one home and run in order, each starting from the mode the row before it
  // stored. "soon" is no number and keeps the 15 minutes, 500 is cut to 60, and -4 gives 5. The
  // last row shows that the two usage errors changed nothing.
  const Case cases[] = {
      {{"mode"}, kDefaultDoc},
      {{"mode", "show", "extra"}, kDefaultDoc},
      {{"mode", "heartbeat", "15"}, modeDoc("heartbeat", true, 15)},
      {{"mode", "heartbeat", "soon"}, modeDoc("heartbeat", true, 15)},
      {{"mode", "disable"}, modeDoc("heartbeat", false, 15)},
      {{"mode", " ENABLE "}, modeDoc("heartbeat", true, 15)},
      {{"mode", "heartbeat", "500"}, modeDoc("heartbeat", true, 60)},
      {{"mode", "Event"}, modeDoc("event_triggered", true, 60)},
      {{"mode", "heartbeat", "-4"}, modeDoc("heartbeat", true, 5)},
      {{"mode", "event_triggered"}, modeDoc("event_triggered", true, 5)},
      {{"mode", "SHOW"}, usage},
      {{"mode", "sometimes"}, usage},
      {{"mode", "show"}, modeDoc("event_triggered", true, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::joinStrings(c.args, " "));
    EXPECT_EQ(run(c.args), c.want);
  }
  // Unlike a post to the endpoint, the command changes the mode without recording an event.
  EXPECT_TRUE(home.list("automation").events.empty());
}

TEST(BridgeCommandTest, RefusesBadInvocationsBeforeServing) {
  TempHome home;
  // The default routes path is relative, so the working directory must be one that holds no
  // configs directory.
  testing::ScopedCwd cwd(home.root());
  // A loopback address, so that the calls below without --listen pass the address check and get as
  // far as loading the routes.
  ScopedEnv listenEnv("SOLVANE_OS_V3_BRIDGE_LISTEN", "127.0.0.1:7810");
  ScopedEnv tokenEnv("SOLVANE_OS_V3_BRIDGE_TOKEN", nullptr);
  ScopedEnv routesEnv("SOLVANE_OS_V3_WORKFORCE_ROUTES", nullptr);
  // Output and outcome are joined, so anything printed before the failure would break the
  // comparison.
  auto run = [&](const ops::Args& args) {
    std::ostringstream out;
    auto st = cmdBridge(home.ctx, args, out);
    return out.str() + (st ? "ok" : "error: " + st.error().message());
  };
  EXPECT_EQ(run({}),
            "error: usage: plr bridge serve [--listen=127.0.0.1:7810] [--token-file <path>|--token=<token>|--open] | "
            "plr bridge token | plr bridge mode show|heartbeat [minutes]|event|enable|disable");
  EXPECT_EQ(run({"Serve"}), "error: unknown bridge command \"Serve\"");
  // A control character in the command name must appear escaped in the message, not raw.
  EXPECT_EQ(run({"\x1b"}), "error: unknown bridge command \"\\x1b\"");
  EXPECT_EQ(run({"serve", "--listen=  "}), "error: bridge listen address is required");
  // Without a token only on loopback, and only when asked for; a later
  // argument wins.
  EXPECT_EQ(run({"serve", "--listen=0.0.0.0:7810", "--open"}),
            "error: bridge listen address 0.0.0.0:7810 is not a loopback address: --open serves loopback addresses "
            "only; without it the bridge uses its token");
  EXPECT_EQ(run({"serve", "--listen=[::]:7810", "--token=t", "--open"}),
            "error: bridge listen address [::]:7810 is not a loopback address: --open serves loopback addresses "
            "only; without it the bridge uses its token");
  // The address itself is checked first, and the error says what is wrong.
  const std::pair<std::string, std::string> badAddresses[] = {
      {"nonsense", "missing port"},
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:", "missing port"},
      {":7810", "missing host (0.0.0.0 or [::] means every interface)"},
      {"[]:7810", "missing host (0.0.0.0 or [::] means every interface)"},
      {"127.0.0.1:99999", "port 99999 is out of range"},
      {"127.0.0.1:0", "port 0 is out of range"},
      {"127.0.0.1:http", "port \"http\" is not a number"},
      {"127.0.0.1:-1", "port \"-1\" is not a number"},
      {"127.0.0.1:99999999999999999999", "port 99999999999999999999 is out of range"},
      {"::1:7810", "an IPv6 host needs brackets, as in [::1]:7810"},
      {"[::1:7810", "missing ']' after the IPv6 host"},
      {"[::1]7810", "missing port"},
  };
  // The reason differs from row to row while the text around it is fixed, so each message must
  // name the exact fault and repeat the address as given.
  for (const auto& [address, why] : badAddresses) {
    EXPECT_EQ(run({"serve", "--listen=" + address}),
              "error: bridge listen address \"" + address + "\": " + why +
                  "; want host:port with a port from 1 to 65535, for example 127.0.0.1:7810");
  }
  // The working directory of the tests holds no configs/ and the home's
  // grandparent none either.
  const std::string defaultRoutes = platform::joinPath({"configs", "workforce_model_routes.json"});
  // The address is accepted here, so the error comes from the next step, the routes file, and
  // names the relative default path.
  EXPECT_EQ(run({"serve"}), "error: load workforce routes " + defaultRoutes + ": open " + defaultRoutes +
                                ": No such file or directory");
  const std::string routes = home.root() + "/routes.json";
  // Valid JSON of the wrong shape: the file opens and parses, and the failure comes from decoding
  // routes, which must be an object.
  ASSERT_TRUE(platform::writeFile(routes, "{\"routes\": []}", 0644).has_value());
  ScopedEnv routesSet("SOLVANE_OS_V3_WORKFORCE_ROUTES", routes.c_str());
  EXPECT_EQ(run({"serve"}),
            "error: load workforce routes " + routes + ": json: cannot decode array into field routes of type object");
  // The failed starts must not have written a mode file either, as loadMode would do in a new
  // home.
  EXPECT_FALSE(platform::statKind(modePath(home.home)) == platform::FileKind::kFile);
  // A start that fails on its configuration makes no token either.
  EXPECT_EQ(platform::statKind(tokenFilePath(home.home)), platform::FileKind::kMissing);
}

}  // namespace
}  // namespace plr::bridge
