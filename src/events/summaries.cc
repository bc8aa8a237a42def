#include "events/summaries.h"

#include <utility>

namespace plr::events {

void SummaryCache::refresh(Entry& entry) {
  auto stamp = platform::fileStamp(entry.reader.path());
  // A log that is not there (yet) is an empty one, as for every reader.
  std::optional<platform::FileStamp> now;
  if (stamp) now = *stamp;
  if (entry.stamp == now && (now || entry.readable)) return;
  if (!stamp && !stamp.error().isNotFound()) {
    entry.stamp.reset();
    entry.readable = false;
    return;
  }
  RunSummary& s = entry.summary;
  // The reader starts again from the log's beginning after a failed read or
  // when the log was replaced; its count then restarts from 0.
  auto st = entry.reader.read({.withPayload = false}, [&](size_t index, Event&& e) {
    if (index == 0) s.created = e.createdAt;
    s.updated = e.createdAt;
  });
  entry.stamp = now;
  entry.readable = static_cast<bool>(st);
  if (!entry.readable) return;
  s.count = entry.reader.count();
  if (s.count == 0) s.created = s.updated = {};
  s.status = s.count == 0 ? std::string("unknown") : entry.reader.lastType();
  s.message = entry.reader.firstMessage();
}

base::Status SummaryCache::visit(const Store& store, const std::function<void(const RunSummary&)>& visit) {
  auto ids = store.RunIDs();
  if (!ids) return base::fail(ids.error());
  std::lock_guard lock(mu_);
  if (store.Root() != root_) {
    entries_.clear();
    root_ = store.Root();
  }
  const uint64_t now = ++visits_;
  for (const std::string& id : *ids) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      auto reader = store.Reader(id);
      if (!reader) continue;
      it = entries_.emplace(id, Entry(std::move(*reader))).first;
      it->second.summary.runId = id;
    }
    Entry& entry = it->second;
    entry.seen = now;
    refresh(entry);
    if (entry.readable) visit(entry.summary);
  }
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.seen != now; });
  return {};
}

}  // namespace plr::events
