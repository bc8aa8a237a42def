#include "events/reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "platform/platform.h"

namespace plr::events {

namespace {

constexpr size_t kSeamBytes = 64;
// Bytes read at a time. With the longest line and the seam this bounds what
// a read holds, whatever the log's size.
constexpr size_t kChunk = size_t{1} << 20;
constexpr size_t kMaxBuffer = kChunk + kMaxLineBytes + 1 + kSeamBytes;

std::string_view withoutCR(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// A read buffer that starts as small as the bytes to read and grows to its
// bound only when a line needs it. Not zero-filled.
class Buffer {
 public:
  explicit Buffer(size_t cap) : cap_(std::min(std::max<size_t>(cap, 4096), kMaxBuffer)) {
    data_ = std::make_unique_for_overwrite<char[]>(cap_);
  }
  char* data() { return data_.get(); }
  size_t cap() const { return cap_; }
  bool grow(size_t have) {
    if (cap_ >= kMaxBuffer) return false;
    auto bigger = std::make_unique_for_overwrite<char[]>(kMaxBuffer);
    std::memcpy(bigger.get(), data_.get(), have);
    data_ = std::move(bigger);
    cap_ = kMaxBuffer;
    return true;
  }

 private:
  size_t cap_;
  std::unique_ptr<char[]> data_;
};

}  // namespace

void LogReader::reset() {
  offset_ = 0;
  seam_.clear();
  pending_.clear();
  count_ = 0;
  lastType_.clear();
  firstMessage_.clear();
  markOffset_.reset();
}

base::Status LogReader::read(const Limits& limits, const Visit& visit) {
  return readLines(limits, [&](size_t index, Event&& e, std::string_view) { visit(index, std::move(e)); });
}

base::Status LogReader::readLines(const Limits& limits, const VisitLine& visit) {
  more_ = false;
  auto file = platform::InputFile::open(path_);
  if (!file) {
    reset();
    if (file.error().isNotFound()) return {};
    return base::fail(file.error());
  }
  auto size = file->size();
  if (!size) {
    reset();
    return base::fail(size.error());
  }
  auto failWith = [&](base::Error err) -> base::Status {
    reset();
    return base::fail(std::move(err));
  };
  if (*size < offset_ + pending_.size()) reset();

  // The bytes just before the offset are read again: if they changed, this
  // is not the log read before and it is read from its start.
  uint64_t bufPos = offset_ - seam_.size();  // where the buffer's bytes begin in the log
  Buffer buf(static_cast<size_t>(std::min<uint64_t>(*size - bufPos + 1, kMaxBuffer)));
  if (auto st = file->seek(bufPos); !st) return failWith(st.error());
  size_t have = 0;      // bytes in the buffer
  size_t used = 0;      // bytes of the buffer already read as lines
  size_t seamFrom = 0;  // first used byte not yet noted in seam_
  bool eof = false;
  bool seamChecked = seam_.empty();
  size_t handed = 0;

  auto noteSeam = [&] {
    const size_t n = std::min(used - seamFrom, kSeamBytes);
    seam_.append(buf.data() + used - n, n);
    if (seam_.size() > kSeamBytes) seam_.erase(0, seam_.size() - kSeamBytes);
    seamFrom = used;
  };
  auto deliver = [&](std::string_view line) -> base::Status {
    if (count_ == limits.markIndex) markOffset_ = offset_;
    const bool keep = count_ >= limits.skipBefore;
    auto e = decodeEvent(line, keep && limits.withPayload);
    if (!e) return base::fail(e.error().withTag(kDecodeErrorTag));
    if (count_ == 0) firstMessage_ = e->message;
    lastType_ = e->type;
    const size_t index = count_++;
    if (keep) {
      handed += line.size() + 1;
      visit(index, std::move(*e), line);
    }
    return {};
  };

  while (true) {
    if (!eof && have < buf.cap()) {
      auto n = file->read(buf.data() + have, buf.cap() - have);
      if (!n) return failWith(n.error());
      if (*n == 0) eof = true;
      have += *n;
    }
    if (!seamChecked) {
      if (have < seam_.size() && !eof) continue;
      if (have < seam_.size() || std::memcmp(buf.data(), seam_.data(), seam_.size()) != 0) {
        reset();
        if (auto st = file->seek(0); !st) return failWith(st.error());
        bufPos = 0;
        have = 0;
        eof = false;
      } else {
        used = seamFrom = seam_.size();
      }
      seamChecked = true;
      continue;
    }

    // Whole lines.
    while (true) {
      const std::string_view rest(buf.data() + used, have - used);
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;
      if (nl > kMaxLineBytes) return failWith(base::Error(std::string(base::kLineTooLong)));
      const std::string_view line = withoutCR(rest.substr(0, nl));
      bool handedBefore = false;
      if (!pending_.empty()) {
        // The line handed on without its line feed has it now; or it went
        // on past where it seemed to end, and what was handed on was not
        // a line of the log after all.
        handedBefore = line == withoutCR(pending_);
        if (!handedBefore) --count_;
        pending_.clear();
      }
      if (!handedBefore && !line.empty()) {
        if (count_ >= limits.endBefore) {
          noteSeam();
          more_ = true;
          return {};
        }
        if (auto st = deliver(line); !st) return failWith(st.error());
      }
      used += nl + 1;
      offset_ += nl + 1;
      if (handed >= limits.maxBytes) {
        noteSeam();
        // More when another line follows, not just the unfinished part of
        // one.
        const std::string_view after(buf.data() + used, have - used);
        more_ = after.find('\n') != std::string_view::npos || bufPos + have < *size ||
                (!withoutCR(after).empty() && after.size() <= kMaxLineBytes &&
                 decodeEvent(withoutCR(after), false).has_value());
        return {};
      }
    }

    const std::string_view rest(buf.data() + used, have - used);
    if (!eof) {
      if (used > 0) {
        noteSeam();
        bufPos += used;
        std::memmove(buf.data(), buf.data() + used, rest.size());
        have = rest.size();
        used = seamFrom = 0;
        continue;
      }
      if (have < buf.cap() || buf.grow(have)) continue;
      // A full buffer without a line feed: the line is too long if it ever
      // ends; if the log ends first it is not there yet.
      while (true) {
        auto n = file->read(buf.data(), buf.cap());
        if (!n) return failWith(n.error());
        if (*n == 0) break;
        if (std::memchr(buf.data(), '\n', *n) != nullptr) {
          return failWith(base::Error(std::string(base::kLineTooLong)));
        }
      }
      have = used = seamFrom = 0;
      break;
    }

    // The end of the log: what is left is a last line without its line
    // feed, or nothing.
    if (!pending_.empty()) {
      if (withoutCR(rest) == withoutCR(pending_) || rest == pending_ + "\r") break;
      --count_;
      pending_.clear();
    }
    const std::string_view line = withoutCR(rest);
    if (!line.empty() && rest.size() <= kMaxLineBytes && count_ < limits.endBefore) {
      // Not decoding is no error here: the line is not finished yet.
      const size_t before = count_;
      if (deliver(line) && count_ > before) pending_.assign(rest);
    }
    break;
  }
  noteSeam();
  return {};
}

}  // namespace plr::events
