// One line of a run's log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace plr::events {

// The run that records what happens to modules outside any run of their
// own: lifecycle events, direct tool calls, refused calls.
inline constexpr std::string_view kMCPRuntimeRun = "mcp-runtime";

// Whether an event of this type ends its run.
inline bool isTerminalType(std::string_view type) { return type == "run.completed" || type == "run.failed"; }

struct Event {
  std::string id;
  std::string runId;
  std::string type;
  std::string agentId;
  std::string moduleId;
  std::string approvalId;
  std::string message;
  // Event-specific data; written with its keys in ascending byte order.
  boost::json::object payload;
  // Payload members given as compact JSON text, written byte for byte among
  // the payload's keys (a member named in both is written from here). Only
  // for writing: a decoded event has all of its payload in payload.
  std::vector<std::pair<std::string, std::string>> rawPayload;
  base::Timestamp createdAt;
};

// The event record in its declared field order, empty optional fields left
// out, in whichever form (compact or indented) the writer has.
void writeEvent(base::JsonWriter& w, const Event& e);
// The compact JSON line of the event, without its line feed.
std::string encodeEvent(const Event& e);
// Decodes one line; unknown keys are ignored, missing ones leave fields empty.
// With withPayload false the payload is checked but not kept, which is all a
// reader that prints lines needs.
base::Result<Event> decodeEvent(std::string_view line, bool withPayload = true);

}  // namespace plr::events
