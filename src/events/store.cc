#include "events/store.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace plr::events {

using base::fail;
using base::Result;
using base::Status;

Status checkRunID(std::string_view runId) {
  if (runId.empty()) return fail("events: empty run id");
  // The run id must stay one directory name under the runs directory.
  if (runId == "." || runId == ".." || runId.find_first_of("/\\:") != std::string_view::npos ||
      runId.find('\0') != std::string_view::npos) {
    return base::failf("events: invalid run id {}", base::quote(runId));
  }
  return {};
}

Result<Store> Store::New(std::string root) {
  if (root.empty()) return fail("events: empty root");
  Store s(std::move(root));
  if (auto st = platform::mkdirAll(s.runsDir(), 0755); !st) return fail(st.error());
  return s;
}

std::string Store::runsDir() const { return platform::joinPath({root_, "runs"}); }

std::string Store::logPath(std::string_view runId) const {
  return runsDir() + platform::kPathSeparator + std::string(runId) + platform::kPathSeparator + "events.jsonl";
}

Result<Event> Store::Append(Event e) const {
  if (e.runId.empty()) return fail("events: empty run id");
  if (e.type.empty()) return fail("events: empty type");
  if (auto st = checkRunID(e.runId); !st) return fail(st.error());
  if (e.createdAt.isZero()) e.createdAt = base::Timestamp::fromUnixNanos(platform::nowUnixNanos());
  if (e.id.empty()) e.id = "evt_" + std::to_string(e.createdAt.unixNanos());
  std::string line = encodeEvent(e);
  line.push_back('\n');
  const std::string path = logPath(e.runId);
  // The run directory exists for every append but a run's first, so try the
  // append before paying for the directory check.
  if (auto st = platform::appendFile(path, line, 0644); st) return e;
  if (auto st = platform::mkdirAll(runsDir() + platform::kPathSeparator + e.runId, 0755); !st) {
    return fail(st.error());
  }
  if (auto st = platform::appendFile(path, line, 0644); !st) return fail(st.error());
  return e;
}

base::Result<LogReader> Store::Reader(std::string_view runId) const {
  if (auto st = checkRunID(runId); !st) return fail(st.error());
  return LogReader(logPath(runId));
}

base::Status Store::Scan(std::string_view runId, bool withPayload, const std::function<void(Event&&)>& visit) const {
  auto reader = Reader(runId);
  if (!reader) return fail(reader.error());
  return reader->read({.withPayload = withPayload}, [&](size_t, Event&& e) { visit(std::move(e)); });
}

ListResult Store::List(std::string_view runId) const {
  ListResult out;
  auto st = Scan(runId, true, [&](Event&& e) { out.events.push_back(std::move(e)); });
  if (!st) {
    // A line that does not decode spoils the whole log; a line that is too
    // long leaves the events before it.
    if (st.error().hasTag(kDecodeErrorTag)) out.events.clear();
    out.error = st.error();
  }
  return out;
}

Result<std::vector<std::string>> Store::RunIDs() const {
  auto entries = platform::listDir(runsDir());
  if (!entries) return fail(entries.error());
  std::vector<std::string> ids;
  for (const auto& entry : *entries) {
    if (entry.kind == platform::FileKind::kDirectory) ids.push_back(entry.name);
  }
  std::sort(ids.begin(), ids.end(), std::greater<>());
  return ids;
}

}  // namespace plr::events
