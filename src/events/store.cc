#include "events/store.h"

#include <algorithm>

#include "base/quote.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace plr::events {

using base::fail;
using base::Result;
using base::Status;

namespace {

// Names Windows takes for devices, whatever their extension or letter case.
bool reservedDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul"};
  for (std::string_view reserved : kPlain) {
    if (base::equalFoldAscii(stem, reserved)) return true;
  }
  if (stem.size() != 4 || stem[3] < '1' || stem[3] > '9') return false;
  return base::equalFoldAscii(stem.substr(0, 3), "com") || base::equalFoldAscii(stem.substr(0, 3), "lpt");
}

bool controlOrReserved(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f || std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos;
}

}  // namespace

Status checkRunID(std::string_view runId) {
  if (runId.empty()) return fail("events: empty run id");
  // The run id must stay one directory name under the runs directory, and
  // the same name on every system a home may move to: Windows drops a
  // trailing period or blank (two ids would share one log), refuses some
  // characters and opens a device for a reserved name.
  if (runId.back() == '.' || runId.back() == ' ' ||
      std::any_of(runId.begin(), runId.end(), controlOrReserved) || reservedDeviceName(runId)) {
    return base::failf("events: invalid run id {}", base::quote(runId));
  }
  return {};
}

Result<Store> Store::New(std::string root) {
  if (root.empty()) return fail("events: empty root");
  Store s(std::move(root));
  if (auto st = platform::mkdirAll(s.runsDir(), platform::kPrivateDirMode); !st) return fail(st.error());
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
  // Every reader of the log refuses a line past its limit, and with it the
  // whole run: such an event is refused here, before anything is written.
  if (line.size() > kMaxLineBytes) {
    return base::failf(
        "events: event of {} bytes is over the log's line limit of 64 KiB ({} bytes before the "
        "line feed); nothing was written",
        line.size(), kMaxLineBytes);
  }
  line.push_back('\n');
  const std::string path = logPath(e.runId);
  // The run directory exists for every append but a run's first, so try the
  // append before paying for the directory check.
  if (auto st = platform::appendFile(path, line, platform::kPrivateFileMode); st) return e;
  if (auto st = platform::mkdirAll(runsDir() + platform::kPathSeparator + e.runId, platform::kPrivateDirMode); !st) {
    return fail(st.error());
  }
  if (auto st = platform::appendFile(path, line, platform::kPrivateFileMode); !st) return fail(st.error());
  return e;
}

base::Result<LogReader> Store::Reader(std::string_view runId) const {
  if (auto st = checkRunID(runId); !st) return fail(st.error());
  return LogReader(logPath(runId));
}

base::Status Store::Scan(std::string_view runId, bool withPayload, const std::function<void(Event&&)>& visit) const {
  return ScanLines(runId, withPayload, [&](Event&& e, std::string_view) { visit(std::move(e)); });
}

base::Status Store::ScanLines(std::string_view runId, bool withPayload,
                              const std::function<void(Event&&, std::string_view line)>& visit) const {
  auto reader = Reader(runId);
  if (!reader) return fail(reader.error());
  return reader->readLines({.withPayload = withPayload},
                           [&](size_t, Event&& e, std::string_view line) { visit(std::move(e), line); });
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
