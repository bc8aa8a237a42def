#include "events/summaries.h"

#include <utility>

namespace plr::events {

base::Status readSummary(LogReader& reader, RunSummary& s) {
  // The reader starts again from the log's beginning after a failed read or
  // when the log was replaced; its count then restarts from 0.
  auto st = reader.read({.withPayload = false}, [&](size_t index, Event&& e) {
    if (index == 0) s.created = e.createdAt;
    s.updated = e.createdAt;
  });
  if (!st) return st;
  s.count = reader.count();
  if (s.count == 0) s.created = s.updated = {};
  s.status = s.count == 0 ? std::string("unknown") : reader.lastType();
  s.message = reader.firstMessage();
  return {};
}

base::Status visitRunSummaries(const Store& store, const SummaryVisit& visit) {
  auto ids = store.RunIDs();
  if (!ids) return base::fail(ids.error());
  for (const std::string& id : *ids) {
    auto reader = store.Reader(id);
    if (!reader) return base::fail(reader.error());
    RunSummary summary;
    summary.runId = id;
    if (auto st = readSummary(*reader, summary); !st) return base::failf("run {}: {}", id, st.error().message());
    visit(summary);
  }
  return {};
}

bool SummaryCache::refresh(Entry& entry) {
  ++looked_;
  auto stamp = platform::fileStamp(entry.reader.path());
  // A log that is not there (yet) is an empty one, as for every reader.
  std::optional<platform::FileStamp> now;
  if (stamp) now = *stamp;
  if (entry.stamp == now && (now || entry.readable)) return false;
  if (!stamp && !stamp.error().isNotFound()) {
    const bool was = entry.readable;
    entry.stamp.reset();
    entry.readable = false;
    return was;
  }
  entry.readable = static_cast<bool>(readSummary(entry.reader, entry.summary));
  entry.stamp = now;
  return true;
}

void SummaryCache::look(Entry& entry) {
  // The watch is set before the log is looked at, so no change falls
  // between the two.
  if (watch_) entry.watched = watch_->watch(entry.summary.runId);
  if (refresh(entry)) ++version_;
}

base::Status SummaryCache::update(const Store& store) {
  looked_ = 0;
  if (store.Root() != root_) {
    order_.clear();
    entries_.clear();
    watch_.reset();
    listed_ = false;
    root_ = store.Root();
    ++version_;
  }
  // Every run is looked at when there is no watch, or one has just begun,
  // or notices were lost; otherwise only those the watch names and those it
  // cannot watch. The runs directory's own watch is set before it is
  // listed.
  bool everything = true;
  bool relist = true;
  std::vector<std::string> named;
  if (watch_) {
    auto news = watch_->take();
    if (news.lost) {
      watch_.reset();
    } else {
      everything = false;
      relist = !news.entries.empty() || !listed_;
      named = std::move(news.changed);
      named.insert(named.end(), news.entries.begin(), news.entries.end());
    }
  }
  if (!watch_ && watchChanges_) {
    watch_ = platform::DirWatch::open(store.runsDir());
    for (auto& [id, entry] : entries_) entry.watched = false;
  }

  if (relist) {
    auto ids = store.RunIDs();
    if (!ids) {
      listed_ = false;
      return base::fail(ids.error());
    }
    const uint64_t listing = ++listings_;
    std::vector<Entry*> order;
    order.reserve(ids->size());
    for (const std::string& id : *ids) {
      auto it = entries_.find(id);
      if (it == entries_.end()) {
        auto reader = store.Reader(id);
        if (!reader) continue;
        it = entries_.emplace(id, Entry(std::move(*reader))).first;
        it->second.summary.runId = id;
      }
      it->second.listed = listing;
      order.push_back(&it->second);
    }
    if (order != order_) ++version_;
    order_ = std::move(order);
    // Runs no longer listed are forgotten, and so are their watches.
    std::erase_if(entries_, [&](const auto& kv) {
      if (kv.second.listed == listing) return false;
      if (watch_) watch_->unwatch(kv.first);
      return true;
    });
    listed_ = true;
  }

  if (!everything && !relist && unwatched_ == 0) {
    for (const std::string& id : named) {
      if (auto it = entries_.find(id); it != entries_.end()) {
        look(it->second);
        if (!it->second.watched) ++unwatched_;
      }
    }
    return {};
  }
  for (const std::string& id : named) {
    if (auto it = entries_.find(id); it != entries_.end()) it->second.watched = false;
  }
  unwatched_ = 0;
  for (Entry* e : order_) {
    if (everything || !e->watched) look(*e);
    if (!e->watched) ++unwatched_;
  }
  return {};
}

base::Status SummaryCache::visit(const Store& store, const Visit& visit) {
  // No visit ever set version 0: this one always visits.
  uint64_t never = 0;
  auto visited = visitIfChanged(store, never, visit);
  if (!visited) return base::fail(visited.error());
  return {};
}

base::Result<bool> SummaryCache::visitIfChanged(const Store& store, uint64_t& version, const Visit& visit) {
  std::lock_guard lock(mu_);
  if (auto st = update(store); !st) return base::fail(st.error());
  if (version == version_) return false;
  version = version_;
  for (const Entry* e : order_) {
    if (e->readable) visit(e->summary);
  }
  return true;
}

size_t SummaryCache::looked() const {
  std::lock_guard lock(mu_);
  return looked_;
}

bool SummaryCache::watching() const {
  std::lock_guard lock(mu_);
  return watch_ != nullptr;
}

}  // namespace plr::events
