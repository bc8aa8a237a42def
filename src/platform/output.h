// This program's standard output as a stream buffer that remembers the first
// failed write, so a command whose output was lost does not end as a
// success.
#pragma once

#include <optional>
#include <streambuf>
#include <string>

#include "base/error.h"

namespace plr::platform {

class StdoutBuffer : public std::streambuf {
 public:
  StdoutBuffer() { setp(buf_, buf_ + sizeof buf_); }
  StdoutBuffer(const StdoutBuffer&) = delete;
  StdoutBuffer& operator=(const StdoutBuffer&) = delete;

  // The first failed write ("write /dev/stdout: <reason>"); everything
  // written after it is dropped.
  const std::optional<base::Error>& error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();

  char buf_[1 << 14];
  std::optional<base::Error> error_;
};

}  // namespace plr::platform
