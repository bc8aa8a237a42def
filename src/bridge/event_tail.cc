#include "bridge/event_tail.h"

#include <algorithm>
#include <optional>

#include "base/strings.h"
#include "platform/platform.h"

namespace plr::bridge {

namespace {

constexpr size_t kSeamBytes = 64;

EventTail::View failedView(base::Error err) {
  EventTail::View v;
  v.error = std::move(err);
  return v;
}

}  // namespace

EventTail::EventTail(std::shared_ptr<const events::Store> store, std::string runId)
    : store_(std::move(store)), runId_(std::move(runId)), path_(store_->logPath(runId_)) {}

void EventTail::reset() {
  offset_ = 0;
  seam_.clear();
  count_ = 0;
  lastType_.clear();
  kept_.clear();
}

EventTail::View EventTail::fromList(size_t from) {
  events::ListResult list = store_->List(runId_);
  View v;
  if (list.error) {
    v.error = std::move(list.error);
    return v;
  }
  v.count = list.events.size();
  if (!list.events.empty()) v.lastType = list.events.back().type;
  if (from < list.events.size()) {
    v.events.assign(std::make_move_iterator(list.events.begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(list.events.end()));
  }
  return v;
}

EventTail::View EventTail::read(size_t from) {
  if (from < keepFrom_) reset();
  keepFrom_ = from;
  std::erase_if(kept_, [&](const auto& kept) { return kept.first < from; });

  if (auto st = events::checkRunID(runId_); !st) return failedView(st.error());
  // Anything but a readable regular file (absent, a directory, no access)
  // goes through the store itself, which knows how to report it.
  if (platform::statKind(path_) != platform::FileKind::kFile) {
    reset();
    return fromList(from);
  }
  auto in = platform::InputFile::open(path_);
  std::optional<uint64_t> size;
  if (in) {
    if (auto n = in->size()) size = *n;
  }
  if (!size) {
    reset();
    return fromList(from);
  }
  // The bytes just before the offset are read again: if they changed, or
  // the file shrank, this is not the log read before (it was replaced), and
  // it is read from the start.
  std::string chunk;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (*size < offset_) reset();
    const uint64_t start = offset_ - seam_.size();
    chunk.assign(static_cast<size_t>(*size - start), '\0');
    size_t got = 0;
    if (auto st = in->seek(start); !st) return failedView(st.error());
    while (got < chunk.size()) {
      auto n = in->read(chunk.data() + got, chunk.size() - got);
      if (!n) return failedView(n.error());
      if (*n == 0) break;
      got += *n;
    }
    chunk.resize(got);
    if (chunk.compare(0, seam_.size(), seam_) == 0) {
      chunk.erase(0, seam_.size());
      break;
    }
    reset();
    chunk.clear();
  }

  auto failWith = [&](base::Error err) {
    reset();
    return failedView(std::move(err));
  };
  const base::Error tooLong{std::string(base::kLineTooLong)};

  std::string_view rest = chunk;
  while (true) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    if (nl > events::kMaxLineBytes) return failWith(tooLong);
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) {
      auto e = events::decodeEvent(line);
      if (!e) return failWith(e.error());
      lastType_ = e->type;
      if (count_ >= keepFrom_) kept_.emplace_back(count_, std::move(*e));
      ++count_;
    }
    offset_ += nl + 1;
    rest.remove_prefix(nl + 1);
  }
  if (rest.data() != chunk.data()) {
    const std::string_view consumed(chunk.data(), static_cast<size_t>(rest.data() - chunk.data()));
    seam_.append(consumed.substr(consumed.size() - std::min(consumed.size(), kSeamBytes)));
    seam_.erase(0, seam_.size() - std::min(seam_.size(), kSeamBytes));
  }

  View v;
  v.count = count_;
  v.lastType = lastType_;
  v.events.reserve(kept_.size());
  for (const auto& kept : kept_) v.events.push_back(kept.second);

  // A last line without its line feed counts, as it does for List, but is
  // decoded again next time: its writer may not have finished it.
  if (!rest.empty()) {
    if (rest.size() > events::kMaxLineBytes) return failWith(tooLong);
    std::string_view line = rest;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) {
      auto e = events::decodeEvent(line);
      if (!e) return failWith(e.error());
      v.lastType = e->type;
      if (v.count >= from) v.events.push_back(std::move(*e));
      ++v.count;
    }
  }
  return v;
}

}  // namespace plr::bridge
