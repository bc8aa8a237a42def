#include "events/event.h"

#include <algorithm>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "base/json.h"

namespace plr::events {

using base::JsonWriter;

namespace {

void writePayload(JsonWriter& w, const Event& e) {
  if (e.rawPayload.empty()) {
    w.value(e.payload);
    return;
  }
  struct Member {
    std::string_view key;
    const boost::json::value* value;
    const std::string* raw;
  };
  std::vector<Member> members;
  for (const auto& [key, raw] : e.rawPayload) members.push_back({key, nullptr, &raw});
  for (const auto& kv : e.payload) {
    const bool shadowed = std::any_of(e.rawPayload.begin(), e.rawPayload.end(),
                                      [&](const auto& r) { return r.first == kv.key(); });
    if (!shadowed) members.push_back({kv.key(), &kv.value(), nullptr});
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  w.beginObject();
  for (const Member& m : members) {
    w.key(m.key);
    if (m.raw != nullptr) {
      w.raw(*m.raw);
    } else {
      w.value(*m.value);
    }
  }
  w.endObject();
}

}  // namespace

void writeEvent(JsonWriter& w, const Event& e) {
  w.beginObject();
  w.field("id", e.id);
  w.field("run_id", e.runId);
  w.field("type", e.type);
  w.fieldIfNotEmpty("agent_id", e.agentId);
  w.fieldIfNotEmpty("module_id", e.moduleId);
  w.fieldIfNotEmpty("approval_id", e.approvalId);
  w.fieldIfNotEmpty("message", e.message);
  if (!e.payload.empty() || !e.rawPayload.empty()) {
    w.key("payload");
    writePayload(w, e);
  }
  w.field("created_at", base::formatRFC3339Nano(e.createdAt));
  w.endObject();
}

std::string encodeEvent(const Event& e) {
  JsonWriter w(JsonWriter::Style::kCompact);
  writeEvent(w, e);
  return w.take();
}

namespace {

base::Result<Event> decodeFields(const boost::json::value& v, bool withPayload) {
  if (!v.is_object()) return base::fail(base::typeError("event", v, "object"));
  const auto& obj = v.get_object();
  Event e;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &e.id},
                            {"run_id", &e.runId},
                            {"type", &e.type},
                            {"agent_id", &e.agentId},
                            {"module_id", &e.moduleId},
                            {"approval_id", &e.approvalId},
                            {"message", &e.message}}) {
    if (auto st = base::readString(obj, key, *field); !st) return base::fail(st.error());
  }
  auto payload = base::readObject(obj, "payload");
  if (!payload) return base::fail(payload.error());
  // A copy into the default allocator: the document may live in a scratch
  // arena.
  if (withPayload && *payload != nullptr) e.payload = boost::json::object(**payload, boost::json::storage_ptr());
  std::string created;
  if (auto st = base::readString(obj, "created_at", created); !st) return base::fail(st.error());
  if (!created.empty()) {
    auto t = base::parseRFC3339(created);
    if (!t) return base::fail(t.error());
    e.createdAt = *t;
  }
  return e;
}

// One parser and one scratch arena per thread: a log is decoded line after
// line, and the document of a line lives only until its fields are copied
// out, so nothing is allocated per line once the arena has grown.
struct LineParser {
  static boost::json::parse_options options() {
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    return opts;
  }
  unsigned char arena[16384];
  boost::json::parser parser{boost::json::storage_ptr(), options()};
};

LineParser& lineParser() {
  thread_local LineParser p;
  return p;
}

}  // namespace

base::Result<Event> decodeEvent(std::string_view line, bool withPayload) {
  // Invalid UTF-8 is rare; the general reader replaces it and is used then.
  const bool plain = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    LineParser& lp = lineParser();
    boost::json::monotonic_resource arena(lp.arena, sizeof lp.arena);
    lp.parser.reset(boost::json::storage_ptr(&arena));
    boost::system::error_code ec;
    lp.parser.write(line.data(), line.size(), ec);
    // The general reader also takes what the fast one refuses but JSON
    // allows (an escaped surrogate without its partner).
    if (ec) {
      auto general = base::parseJson(line);
      if (!general) return base::fail(general.error());
      return decodeFields(*general, withPayload);
    }
    boost::json::value doc = lp.parser.release();
    auto e = decodeFields(doc, withPayload);
    // The arena's document must go before the arena does.
    doc = nullptr;
    return e;
  }
  auto general = base::parseJson(line);
  if (!general) return base::fail(general.error());
  return decodeFields(*general, withPayload);
}

}  // namespace plr::events
