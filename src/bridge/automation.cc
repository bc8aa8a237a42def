// The automation mode: its file, its endpoint and the heartbeat task.
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "bridge/server.h"
#include "platform/platform.h"

namespace plr::bridge {

namespace json = boost::json;

namespace {

std::string nowStamp() { return base::formatRFC3339(base::Timestamp::fromUnixNanos(platform::nowUnixNanos())); }

// Declared ahead because modeAnswer needs it. The definition stands in a later unnamed namespace
// block, which is the same namespace within this source file.
std::string encodeModeRecord(const automationMode& m);

// Mode changes and heartbeat wakes share the fixed run id "automation", so listing that one run
// gives both in a single history.
events::Event automationEvent(std::string type, std::string agentId, std::string message, json::object payload) {
  events::Event e;
  e.runId = "automation";
  e.type = std::move(type);
  e.agentId = std::move(agentId);
  e.message = std::move(message);
  e.payload = std::move(payload);
  return e;
}

// The record as a bridge answer.
Response modeAnswer(const automationMode& m) {
  Response w;
  writeJSONDocument(w, 200, encodeModeRecord(m));
  return w;
}

std::vector<std::string> defaultEventTypes() {
  return {"run.created", "approval.required", "run.completed", "run.failed"};
}

}  // namespace

// These values already satisfy normalizeMode. loadMode writes them out when the file is missing or
// damaged.
automationMode defaultMode() {
  automationMode m;
  m.Mode = "event_triggered";
  m.Enabled = true;
  m.HeartbeatMinutes = 5;
  m.EventTypes = defaultEventTypes();
  m.UpdatedAt = nowStamp();
  return m;
}

// Brings a mode into the accepted form whatever it held before: " HeartBeat\t" with 0 minutes
// becomes heartbeat with 5. Enabled is passed through, and UpdatedAt is replaced even if nothing
// else changed.
automationMode normalizeMode(automationMode m) {
  m.Mode = base::trimmed(base::toLowerAscii(m.Mode));
  if (m.Mode != "heartbeat" && m.Mode != "event_triggered") m.Mode = "event_triggered";
  // Too small a value takes the default of 5, not the lower bound of 1, while too large a value is
  // cut to the upper bound: 0 gives 5, 61 gives 60.
  if (m.HeartbeatMinutes < 1) m.HeartbeatMinutes = 5;
  if (m.HeartbeatMinutes > 60) m.HeartbeatMinutes = 60;
  // A list with entries is kept as it is, duplicates and spaces included.
  if (!m.EventTypes || m.EventTypes->empty()) m.EventTypes = defaultEventTypes();
  m.UpdatedAt = nowStamp();
  return m;
}

namespace {

std::string encodeModeRecord(const automationMode& m) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.field("mode", m.Mode);
  w.field("enabled", m.Enabled);
  w.field("heartbeat_minutes", m.HeartbeatMinutes);
  // An absent list and an empty one look the same in the record: the key is left out.
  if (m.EventTypes && !m.EventTypes->empty()) {
    w.key("event_types");
    w.stringList(m.EventTypes);
  }
  w.field("updated_at", m.UpdatedAt);
  w.endObject();
  return w.take();
}

}  // namespace

// The stored form ends in a newline, which encodeModeRecord itself does not add.
std::string encodeMode(const automationMode& m) { return encodeModeRecord(m) + "\n"; }

namespace {

// A missing key leaves the field at its initial value, and the first value of a wrong type ends
// the decoding. Nothing is normalised here; loadMode and handleAutomationMode do that afterwards.
base::Result<automationMode> decodeModeObject(const json::object& obj) {
  automationMode m;
  if (auto st = base::readString(obj, "mode", m.Mode); !st) return base::fail(st.error());
  if (auto st = base::readBool(obj, "enabled", m.Enabled); !st) return base::fail(st.error());
  if (auto st = base::readInt(obj, "heartbeat_minutes", m.HeartbeatMinutes); !st) return base::fail(st.error());
  if (auto st = base::readStringList(obj, "event_types", m.EventTypes); !st) return base::fail(st.error());
  if (auto st = base::readString(obj, "updated_at", m.UpdatedAt); !st) return base::fail(st.error());
  return m;
}

}  // namespace

base::Result<automationMode> decodeMode(std::string_view text) {
  auto parsed = base::parseJson(text);
  if (!parsed) return base::fail(parsed.error());
  // A document holding just null counts as an empty mode and not as an error, so loadMode does not
  // treat such a file as damaged.
  if (parsed->is_null()) return automationMode{};
  if (!parsed->is_object()) return base::fail(base::typeError("automationMode", *parsed, "object"));
  return decodeModeObject(parsed->get_object());
}

std::string modePath(const std::string& home) { return platform::joinPath({home, "config", "automation_mode.json"}); }

base::Status bridgeServer::loadMode() {
  std::lock_guard lock(modeMu);
  const std::string path = modePath(ctx.home);
  auto text = platform::readFile(path);
  if (!text) {
    // Only a missing file leads to defaults. Another read error is returned with the mode in
    // memory unchanged and nothing written, so a file that exists but cannot be read is not
    // replaced.
    if (!text.error().isNotFound()) return base::fail(text.error());
    mode = defaultMode();
    return saveModeLocked();
  }
  auto decoded = decodeMode(*text);
  if (!decoded) {
    // A damaged file is replaced rather than stopping the bridge.
    mode = defaultMode();
    return saveModeLocked();
  }
  // The cleaned mode stays in memory and the file is not rewritten, so the two can differ until
  // the next save.
  mode = normalizeMode(std::move(*decoded));
  return {};
}

// The caller must hold modeMu, since mode is read here. The directory is made first because a new
// home may have no config directory yet.
base::Status bridgeServer::saveModeLocked() {
  const std::string path = modePath(ctx.home);
  if (auto st = platform::mkdirAll(platform::dirName(path), platform::kPrivateDirMode); !st) return st;
  return platform::replaceFile(path, encodeMode(mode), platform::kPrivateFileMode);
}

// Replaces the running heartbeat task with one that fits the current mode. The caller must hold
// modeMu, which guards heartbeatStop and the task list. The old task is cancelled even if the new
// settings are equal, so at most one task is left uncancelled.
void bridgeServer::applyModeLocked() {
  if (heartbeatStop) {
    heartbeatStop->cancel();
    heartbeatStop.reset();
  }
  // Threads of earlier tasks that have finished are joined here, so they do
  // not pile up over a long-running server.
  std::erase_if(heartbeatTasks_, [](heartbeatTask& task) {
    // A task cancelled just above may still be inside a model call. Joining it now would block
    // under modeMu, so it stays in the list until a later call finds it done.
    if (!task.done->load()) return false;
    // Destroying a joinable std::thread ends the process, so the join must come before the entry
    // is erased.
    task.thread.join();
    return true;
  });
  if (!mode.Enabled || mode.Mode != "heartbeat") return;
  const base::Context source = base::Context::withCancel(base::Context());
  heartbeatStop = source;
  const auto interval = heartbeatMinute * mode.HeartbeatMinutes;
  // The flag is shared by the thread and the list entry, so it stays valid whichever of them goes
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, token = source, interval, done] {
    runHeartbeatLoop(token, interval);
    // Set as the last step, so a join after seeing it waits only for the thread to exit.
    done->store(true);
  });
  heartbeatTasks_.push_back({std::move(thread), std::move(done)});
}

void bridgeServer::runHeartbeatLoop(const base::Context& cancel, std::chrono::nanoseconds interval) const {
  // With an interval of zero the catch-up loop below would never get past the current time.
  if (interval <= std::chrono::nanoseconds::zero()) return;
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  // sleepUntil answers true on cancellation, which ends the loop. The first wake comes one full
  // interval after the start.
  while (!cancel.sleepUntil(next)) {
    json::object payload{{"mode", "heartbeat"},
                         {"interval", static_cast<int64_t>(interval / heartbeatMinute)},
                         {"route_key", "heartbeat_fast"}};
    // A failed model call does not suppress the wake; its message goes into the payload instead.
    // The call gets the token, so it is tied to the same cancellation as the loop.
    if (newAPIEnabled()) {
      auto status = invokeRouteModel(cancel, "heartbeat_fast", "Return one short heartbeat status sentence.");
      if (status) {
        payload["ai_status"] = *status;
      } else {
        payload["ai_status_error"] = status.error().message();
      }
    }
    appendBestEffort(automationEvent("automation.heartbeat.wake", "heartbeat-monitor-worker",
                                     "Heartbeat wake cycle fired.", std::move(payload)));
    // Like a ticker, a wake that came late does not cause a burst: missed
    // ticks are dropped.
    next += interval;
    // Wakes stay on the original grid. With 5 minutes, a wake due at 10:05 whose work ends at
    // 10:16 moves next to 10:10, 10:15 and then 10:20.
    for (const auto now = Clock::now(); next <= now;) next += interval;
  }
}

// GET answers the current mode; a request with another method is taken as a replacement of the
// whole mode. Answers and events are made from a copy, so modeMu is not held while they are
// written.
Response bridgeServer::handleAutomationMode(const Request& r) {
  if (r.method == "GET") {
    automationMode copy;
    {
      std::lock_guard lock(modeMu);
      copy = mode;
    }
    return modeAnswer(copy);
  }
  auto body = decodeBodyObject(r.body);
  if (!body) return errorResponse(400, "invalid_json");
  // Decoding is finished before the lock is taken, so a bad body leaves the mode and its file
  // untouched.
  auto requested = decodeModeObject(*body);
  if (!requested) return errorResponse(400, "invalid_json");
  automationMode copy;
  {
    std::lock_guard lock(modeMu);
    mode = normalizeMode(std::move(*requested));
    // The save comes before the heartbeat is changed: if it fails, the running task is left as it
    // was and no event is recorded.
    if (auto st = saveModeLocked(); !st) return errorResponse(500, st.error().message());
    applyModeLocked();
    copy = mode;
  }
  json::object payload{{"mode", copy.Mode}, {"enabled", copy.Enabled}, {"heartbeat_minutes", copy.HeartbeatMinutes}};
  appendBestEffort(automationEvent("automation.mode.changed", "main-orchestrator",
                                   "Automation mode updated by cockpit bridge.", std::move(payload)));
  return modeAnswer(copy);
}

}  // namespace plr::bridge
