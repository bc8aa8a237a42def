// Creating runs and following their logs: the run list, a one-shot read, the
// long poll and the WebSocket stream.
#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "bridge/event_tail.h"
#include "bridge/server.h"
#include "runs/service.h"

namespace plr::bridge {

namespace json = boost::json;
using base::JsonWriter;

namespace {

constexpr std::chrono::milliseconds kWatchPoll{300};
constexpr std::chrono::milliseconds kStreamTick{350};
constexpr std::chrono::seconds kWatchDefault{25};

void writeEventList(JsonWriter& w, const std::vector<events::Event>& list) {
  w.beginArray();
  for (const auto& e : list) events::writeEvent(w, e);
  w.endArray();
}

bool isTerminal(std::string_view type) { return type == "run.completed" || type == "run.failed"; }

// The rest of the path after the route's prefix.
std::string_view pathRest(const Request& r, std::string_view prefix) {
  std::string_view path = r.path;
  return path.starts_with(prefix) ? path.substr(prefix.size()) : std::string_view();
}

// since: the number of events the client has; missing, unparsable or
// negative values count as 0.
size_t sinceParam(const Request& r) {
  const auto n = parseDecimal(base::trimSpace(r.query("since").value_or("")));
  return n && *n > 0 ? static_cast<size_t>(*n) : 0;
}

// {"done": ..., "events": [...], "next": ...}, keys in ascending order.
std::string progressDocument(JsonWriter::Style style, const std::vector<events::Event>& list, size_t next, bool done) {
  JsonWriter w(style);
  w.beginObject();
  w.field("done", done);
  w.key("events");
  writeEventList(w, list);
  w.field("next", static_cast<int64_t>(next));
  w.endObject();
  return w.take();
}

}  // namespace

Response bridgeServer::handleRunCreate(const Request& r) const {
  if (r.method != "POST") return errorResponse(405, "method_not_allowed");
  Response w;
  if (!requireAuth(w, r)) return w;
  std::string task;
  std::string source;
  auto body = decodeBodyObject(r.body);
  if (!body || !base::readString(*body, "task", task) || !base::readString(*body, "source", source)) {
    return errorResponse(400, "invalid_json");
  }
  if (base::trimSpace(source).empty()) source = "bridge";
  auto runId = runs::Service(ctx.eventStore, ctx.modelPolicy).Create(task, source);
  if (!runId) return errorResponse(400, runId.error().message());
  writeJSON(w, 200, json::object{{"run_id", *runId}});
  return w;
}

Response bridgeServer::handleRuns(const Request& r) const {
  if (r.method != "GET") return errorResponse(405, "method_not_allowed");
  Response w;
  if (!requireAuth(w, r)) return w;
  auto ids = ctx.eventStore->RunIDs();
  if (!ids) return errorResponse(500, ids.error().message());
  JsonWriter doc(JsonWriter::Style::kIndented);
  doc.beginObject();
  doc.key("runs");
  doc.beginArray();
  for (const std::string& id : *ids) {
    events::ListResult list = ctx.eventStore->List(id);
    if (!list.ok()) continue;
    doc.beginObject();
    doc.field("run_id", id);
    doc.field("status", list.events.empty() ? std::string("unknown") : list.events.back().type);
    doc.field("message", list.events.empty() ? std::string() : list.events.front().message);
    doc.endObject();
  }
  doc.endArray();
  doc.endObject();
  writeJSONDocument(w, 200, doc.take());
  return w;
}

Response bridgeServer::handleEvents(const Request& r) const {
  if (r.method != "GET") return errorResponse(405, "method_not_allowed");
  Response w;
  if (!requireAuth(w, r)) return w;
  const std::string runId = base::trimmed(pathRest(r, "/api/events/"));
  if (runId.empty()) return errorResponse(400, "run_id_required");
  events::ListResult list = ctx.eventStore->List(runId);
  if (!list.ok()) return errorResponse(404, list.error->message());
  JsonWriter doc(JsonWriter::Style::kIndented);
  doc.beginObject();
  doc.key("events");
  if (list.events.empty()) {
    doc.null();
  } else {
    writeEventList(doc, list.events);
  }
  doc.endObject();
  writeJSONDocument(w, 200, doc.take());
  return w;
}

Reply bridgeServer::handleWatch(const Request& r) const {
  if (r.method != "GET") return errorResponse(405, "method_not_allowed");
  Response w;
  if (!requireAuth(w, r)) return w;
  std::string runId = base::trimmed(pathRest(r, "/api/watch/"));
  if (runId.empty()) return errorResponse(400, "run_id_required");
  const size_t since = sinceParam(r);
  const auto seconds = parseDecimal(base::trimSpace(r.query("timeout_sec").value_or("")));
  const std::chrono::seconds wait =
      seconds && *seconds >= 1 && *seconds <= 60 ? std::chrono::seconds(*seconds) : kWatchDefault;
  auto tail = std::make_shared<EventTail>(ctx.eventStore, std::move(runId));
  LongPoll poll;
  poll.wait = wait;
  poll.interval = kWatchPoll;
  poll.poll = [tail, since]() -> std::optional<Response> {
    EventTail::View view = tail->read(since);
    // A failed read counts as nothing new; the next poll tries again.
    if (view.error || view.count <= since) return std::nullopt;
    Response answer;
    writeJSONDocument(
        answer, 200,
        progressDocument(JsonWriter::Style::kIndented, view.events, view.count, isTerminal(view.lastType)));
    return answer;
  };
  poll.expire = [since]() {
    Response answer;
    writeJSONDocument(answer, 200, progressDocument(JsonWriter::Style::kIndented, {}, since, false));
    return answer;
  };
  return poll;
}

Reply bridgeServer::handleWSEvents(const Request& r) const {
  if (r.method != "GET") return errorResponse(405, "method_not_allowed");
  Response w;
  if (!requireAuth(w, r)) return w;
  // The stream takes one more round of decoding than the other routes, so
  // a cockpit may escape the run id twice.
  std::string_view rest = base::trimSpace(pathRest(r, "/api/ws/events/"));
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  rest = rest.substr(0, rest.find('?'));
  const auto decoded = unescapePath(rest);
  std::string runId = base::trimmed(decoded ? std::string_view(*decoded) : rest);
  if (runId.empty()) return errorResponse(400, "run_id_required");

  struct StreamState {
    EventTail tail;
    size_t position;
    std::string runId;
  };
  auto state = std::make_shared<StreamState>(StreamState{EventTail(ctx.eventStore, runId), sinceParam(r), runId});
  EventStream stream;
  stream.interval = kStreamTick;
  stream.tick = [state]() -> StreamTick {
    EventTail::View view = state->tail.read(state->position);
    if (view.error) {
      JsonWriter m;
      m.beginObject();
      m.field("error", view.error->message());
      m.endObject();
      return {m.take() + "\n", true};
    }
    if (view.count > state->position) {
      const bool done = isTerminal(view.lastType);
      state->position = view.count;
      return {progressDocument(JsonWriter::Style::kCompact, view.events, view.count, done) + "\n", done};
    }
    JsonWriter m;
    m.beginObject();
    m.field("done", false);
    m.key("events");
    m.beginArray();
    m.endArray();
    m.field("heartbeat", true);
    m.field("next", static_cast<int64_t>(state->position));
    m.field("observed_count", static_cast<int64_t>(view.count));
    m.field("run_id", state->runId);
    m.endObject();
    return {m.take() + "\n", false};
  };
  return stream;
}

}  // namespace plr::bridge
