#include "events/event.h"

#include "base/json.h"

namespace plr::events {

using base::JsonWriter;

std::string encodeEvent(const Event& e) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.beginObject();
  w.field("id", e.id);
  w.field("run_id", e.runId);
  w.field("type", e.type);
  w.fieldIfNotEmpty("agent_id", e.agentId);
  w.fieldIfNotEmpty("module_id", e.moduleId);
  w.fieldIfNotEmpty("approval_id", e.approvalId);
  w.fieldIfNotEmpty("message", e.message);
  if (!e.payload.empty()) {
    w.key("payload");
    w.value(e.payload);
  }
  w.field("created_at", base::formatRFC3339Nano(e.createdAt));
  w.endObject();
  return w.take();
}

base::Result<Event> decodeEvent(std::string_view line) {
  auto parsed = base::parseJson(line);
  if (!parsed) return base::fail(parsed.error());
  if (!parsed->is_object()) {
    return base::fail(base::typeError("event", *parsed, "object"));
  }
  const auto& obj = parsed->get_object();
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
  if (*payload != nullptr) e.payload = **payload;
  std::string created;
  if (auto st = base::readString(obj, "created_at", created); !st) return base::fail(st.error());
  if (!created.empty()) {
    auto t = base::parseRFC3339(created);
    if (!t) return base::fail(t.error());
    e.createdAt = *t;
  }
  return e;
}

}  // namespace plr::events
