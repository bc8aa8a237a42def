// The keys of readTypedLine, shared by both halves: bytes of UTF-8 text and
// control keys in, the line and what to echo out.
#pragma once

#include <optional>
#include <string>

#include "platform/console.h"

namespace plr::platform {

class LineKeys {
 public:
  explicit LineKeys(bool hidden) : hidden_(hidden) {}

  // Takes one byte; the end of the line once a key ends it.
  std::optional<TypedLine::End> key(unsigned char c);
  // What to write to the console for the keys so far; taken once. A line
  // end is a line feed, which the terminal's output turns into its own.
  std::string takeEcho() { return std::exchange(echo_, {}); }
  std::string& text() { return text_; }

 private:
  void eraseOne();

  bool hidden_;
  std::string text_;
  std::string echo_;
  // Inside an escape sequence: 1 after ESC, 2 after ESC [ (until its final
  // byte).
  int escape_ = 0;
};

}  // namespace plr::platform
