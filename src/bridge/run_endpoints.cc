// Creating runs and following their logs: the run list, a one-shot read, the
// long poll and the WebSocket stream. Every answer shows the arguments of
// held calls with their secrets masked (ops/secrets.h); the log keeps them.
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/json.h"
#include "base/strings.h"
#include "bridge/server.h"
#include "ops/secrets.h"
#include "platform/platform.h"
#include "runs/service.h"

namespace plr::bridge {

namespace json = boost::json;
using base::JsonWriter;

namespace {

constexpr std::chrono::milliseconds kWatchPoll{300};
constexpr std::chrono::milliseconds kStreamTick{350};
constexpr std::chrono::seconds kWatchDefault{25};
// Log bytes per stream message: a long catch-up goes out as several events
// messages, each with its own next, so neither side holds it whole.
constexpr size_t kStreamBatchBytes = size_t{1} << 20;
// An events answer that would need more room than this is sent while it is
// made, in pieces of about kEventsPiece bytes of log each.
constexpr size_t kWholeAnswerRoom = size_t{2} << 20;
constexpr size_t kEventsPiece = size_t{64} << 10;

void writeEventList(JsonWriter& w, const std::vector<events::Event>& list) {
  w.beginArray();
  for (const auto& e : list) events::writeEvent(w, e);
  w.endArray();
}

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

// Room for an answer that holds a log's events: the indented form of an
// event is well within twice its line. Reserved pages that are never
// written cost no memory, and the answer is never copied while it grows.
size_t answerRoom(const std::string& logPath, uint64_t from = 0) {
  auto file = platform::InputFile::open(logPath);
  if (!file) return 0;
  auto size = file->size();
  return size && *size > from ? static_cast<size_t>(*size - from) * 2 + 4096 : 0;
}

// Gives the memory of a large answer back to the system once it is gone.
void releaseMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The answer of a large log, made while it is sent, so that the bridge's
// memory does not grow with the run: the same bytes as the whole answer.
Response streamedEvents(const ops::appContext& ctx, events::LogReader reader) {
  // The first pass decodes every line and keeps none: a bad line anywhere
  // is still answered 404 before anything is sent. The second writes the
  // events it counted, a piece at a time; what is appended meanwhile is
  // left for the next read.
  auto st = reader.read({.withPayload = false, .skipBefore = SIZE_MAX}, [](size_t, events::Event&&) {});
  if (!st) return errorResponse(404, st.error().message());
  const size_t total = reader.count();
  Response w;
  if (total == 0) {
    writeJSONDocument(w, 200, "{\n  \"events\": null\n}");
    return w;
  }
  struct Answer {
    events::LogReader log;
    ops::SecretMasker masker;
    JsonWriter doc{JsonWriter::Style::kIndented};
    size_t next = 0;
  };
  auto answer = std::make_shared<Answer>(events::LogReader(reader.path()), ops::SecretMasker(ctx));
  answer->doc.beginObject();
  answer->doc.key("events");
  answer->doc.beginArray();
  writeJSONDocument(w, 200, answer->doc.drain());
  // writeJSONDocument ends a whole document with its line feed; here the
  // line feed comes with the last piece.
  w.body.pop_back();
  w.pieces = [answer, total]() -> base::Result<std::string> {
    Answer& a = *answer;
    if (a.next == total) return std::string();
    a.doc.reserve(kEventsPiece * 2 + 4096);
    bool replaced = false;
    auto st = a.log.read({.maxBytes = kEventsPiece, .endBefore = total}, [&](size_t index, events::Event&& e) {
      // A log replaced under the read starts again from its beginning.
      if (index != a.next) replaced = true;
      if (replaced) return;
      a.masker.event(e);
      events::writeEvent(a.doc, e);
      ++a.next;
    });
    if (!st) return base::fail(st.error());
    if (replaced || (a.next < total && !a.log.more())) return base::fail("the log changed while it was sent");
    if (a.next == total) {
      a.doc.endArray();
      a.doc.endObject();
      std::string last = a.doc.drain();
      last.push_back('\n');
      return last;
    }
    return a.doc.drain();
  };
  return w;
}

}  // namespace

Response bridgeServer::handleRunCreate(const Request& r) const {
  Response w;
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
  Response w;
  // A page of the list, newest first, for a client that asks for one: at
  // most limit runs, and only runs listed after the one named by before.
  std::optional<size_t> limit;
  if (auto text = r.query("limit")) {
    const auto n = parseDecimal(base::trimSpace(*text));
    if (!n || *n <= 0) return errorResponse(400, "invalid_limit");
    limit = static_cast<size_t>(*n);
  }
  const std::string before = r.query("before").value_or("");
  JsonWriter doc(JsonWriter::Style::kIndented);
  auto begin = [&] {
    doc.beginObject();
    doc.key("runs");
    doc.beginArray();
  };
  size_t listed = 0;
  auto row = [&](const events::RunSummary& run) {
    if (!before.empty() && run.runId >= before) return;
    if (limit && listed == *limit) return;
    ++listed;
    doc.beginObject();
    doc.field("run_id", run.runId);
    doc.field("status", run.status);
    doc.field("message", run.message);
    doc.endObject();
  };
  auto end = [&] {
    doc.endArray();
    doc.endObject();
    std::string body = doc.take();
    body.push_back('\n');
    return body;
  };
  if (!limit && before.empty()) {
    // The whole list is kept as answered until a run changes.
    std::shared_ptr<const std::string> answer;
    {
      std::lock_guard lock(runsAnswerMu_);
      begin();
      auto built = runSummaries.visitIfChanged(*ctx.eventStore, runsAnswerVersion_, row);
      if (!built) {
        runsAnswerVersion_ = 0;
        return errorResponse(500, built.error().message());
      }
      // No trim here: the answer is kept, and the pages of its copies are
      // used again by the next request rather than faulted in anew.
      if (*built) runsAnswer_ = std::make_shared<const std::string>(end());
      answer = runsAnswer_;
    }
    w.status = 200;
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.body = *answer;
    return w;
  }
  begin();
  auto st = runSummaries.visit(*ctx.eventStore, row);
  if (!st) return errorResponse(500, st.error().message());
  w.status = 200;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = end();
  releaseMemory();
  return w;
}

Response bridgeServer::handleEvents(const Request& r) const {
  Response w;
  const std::string runId = base::trimmed(pathRest(r, "/api/events/"));
  if (runId.empty()) return errorResponse(400, "run_id_required");
  auto reader = ctx.eventStore->Reader(runId);
  if (!reader) return errorResponse(404, reader.error().message());
  if (answerRoom(reader->path()) > kWholeAnswerRoom) return streamedEvents(ctx, std::move(*reader));
  // Each event goes into the answer as it is decoded; the answer is the one
  // copy of the events there is.
  std::string body;
  {
    JsonWriter doc(JsonWriter::Style::kIndented);
    doc.reserve(answerRoom(reader->path()));
    doc.beginObject();
    doc.key("events");
    bool any = false;
    const ops::SecretMasker masker(ctx);
    auto st = reader->read({}, [&](size_t, events::Event&& e) {
      if (!any) doc.beginArray();
      any = true;
      masker.event(e);
      events::writeEvent(doc, e);
    });
    if (!st) {
      doc = JsonWriter();
      releaseMemory();
      return errorResponse(404, st.error().message());
    }
    if (any) {
      doc.endArray();
    } else {
      doc.null();
    }
    doc.endObject();
    body = doc.take();
  }
  writeJSONDocument(w, 200, std::move(body));
  return w;
}

Reply bridgeServer::handleWatch(const Request& r) const {
  std::string runId = base::trimmed(pathRest(r, "/api/watch/"));
  if (runId.empty()) return errorResponse(400, "run_id_required");
  const size_t since = sinceParam(r);
  const auto seconds = parseDecimal(base::trimSpace(r.query("timeout_sec").value_or("")));
  const std::chrono::seconds wait =
      seconds && *seconds >= 1 && *seconds <= 60 ? std::chrono::seconds(*seconds) : kWatchDefault;
  // A run id the store refuses, or a log that cannot be read, is answered
  // with the error as the event read answers it: waiting would only hide it
  // (lines are only ever appended, so a bad line stays).
  auto reader = ctx.eventStore->Reader(runId);
  if (!reader) return errorResponse(404, reader.error().message());
  auto tail = std::make_shared<events::LogReader>(std::move(*reader));
  LongPoll poll;
  poll.wait = wait;
  poll.interval = kWatchPoll;
  poll.poll = [this, tail, since]() -> std::optional<Response> {
    // The first pass only counts, reading what was appended since the last
    // poll, and marks where event since begins; the second reads from
    // there and writes each event into the answer as it is decoded.
    auto st = tail->read({.withPayload = false, .skipBefore = SIZE_MAX, .markIndex = since},
                         [](size_t, events::Event&&) {});
    if (!st) return errorResponse(404, st.error().message());
    if (tail->count() <= since || !tail->markOffset()) return std::nullopt;
    const size_t next = tail->count();
    events::LogReader part(tail->path(), *tail->markOffset(), since);
    JsonWriter doc(JsonWriter::Style::kIndented);
    doc.reserve(answerRoom(tail->path(), *tail->markOffset()));
    doc.beginObject();
    doc.field("done", events::isTerminalType(tail->lastType()));
    doc.key("events");
    doc.beginArray();
    size_t written = 0;
    const ops::SecretMasker masker(ctx);
    st = part.read({.endBefore = next}, [&](size_t, events::Event&& e) {
      masker.event(e);
      events::writeEvent(doc, e);
      ++written;
    });
    // The log changed under the second pass (it was replaced): try again.
    if (!st || written != next - since) return std::nullopt;
    doc.endArray();
    doc.field("next", static_cast<int64_t>(next));
    doc.endObject();
    Response answer;
    writeJSONDocument(answer, 200, doc.take());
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
    std::optional<events::LogReader> reader;
    std::optional<base::Error> refused;
    size_t position;
    std::string runId;
  };
  auto state = std::make_shared<StreamState>();
  state->position = sinceParam(r);
  state->runId = runId;
  if (auto reader = ctx.eventStore->Reader(runId)) {
    state->reader.emplace(std::move(*reader));
  } else {
    state->refused = reader.error();
  }
  EventStream stream;
  stream.interval = kStreamTick;
  stream.tick = [this, state]() -> StreamTick {
    std::vector<events::Event> batch;
    base::Status st = state->refused ? base::Status(base::fail(*state->refused)) : base::Status();
    if (st) {
      // Only what was appended since the last tick is read, at most a
      // batch of it; the rest follows at once in further messages.
      const ops::SecretMasker masker(ctx);
      st = state->reader->read({.skipBefore = state->position, .maxBytes = kStreamBatchBytes},
                               [&](size_t, events::Event&& e) {
                                 masker.event(e);
                                 batch.push_back(std::move(e));
                               });
    }
    if (!st) {
      JsonWriter m;
      m.beginObject();
      m.field("error", st.error().message());
      m.endObject();
      return {m.take() + "\n", true};
    }
    const events::LogReader& reader = *state->reader;
    if (reader.count() > state->position) {
      const bool more = reader.more();
      const bool done = !more && events::isTerminalType(reader.lastType());
      state->position = reader.count();
      StreamTick tick{progressDocument(JsonWriter::Style::kCompact, batch, reader.count(), done) + "\n", done};
      tick.more = more;
      return tick;
    }
    JsonWriter m;
    m.beginObject();
    m.field("done", false);
    m.key("events");
    m.beginArray();
    m.endArray();
    m.field("heartbeat", true);
    m.field("next", static_cast<int64_t>(state->position));
    m.field("observed_count", static_cast<int64_t>(reader.count()));
    m.field("run_id", state->runId);
    m.endObject();
    return {m.take() + "\n", false};
  };
  return stream;
}

}  // namespace plr::bridge
