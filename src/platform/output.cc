/*
 * Collects output in a fixed buffer and hands it to writeStdout when room runs out or a flush is
 * asked for, keeping the first error.
 */
#include "platform/output.h"

#include <string_view>

#include "platform/platform.h"

namespace plr::platform {

bool StdoutBuffer::drain() {
  const std::string_view pending(pbase(), static_cast<size_t>(pptr() - pbase()));
  // Resets only the pointers, so pending still views the old bytes; after an error this is what
  // drops them.
  setp(buf_, buf_ + sizeof buf_);
  if (error_) return false;
  if (pending.empty()) return true;
  if (auto st = writeStdout(pending); !st) error_ = st.error();
  return !error_;
}

StdoutBuffer::int_type StdoutBuffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  // An eof argument asks for a flush only, and not_eof turns it into a success value.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize StdoutBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= epptr() - pptr()) {
    traits_type::copy(pptr(), s, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // Too long for what is left: what is buffered goes first, then the text
  // in one write.
  if (!drain()) return 0;
  if (auto st = writeStdout(std::string_view(s, static_cast<size_t>(n))); !st) {
    error_ = st.error();
    return 0;
  }
  return n;
}

int StdoutBuffer::sync() { return drain() ? 0 : -1; }

}  // namespace plr::platform
