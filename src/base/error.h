// Errors are values: a composed message for the user, the wrapped cause kept
// for inspection, and optional typed detail (an operating-system error code,
// a JSON-RPC error, a tag that names a well-known condition).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace plr::base {

// The error object of a JSON-RPC answer, kept so callers can tell a
// "method not found" from a transport failure.
struct RpcErrorDetail {
  int64_t code = 0;
  std::string message;
  std::string data;  // compact JSON of the "data" member, empty when absent
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // message is the whole composed text; cause is the error it wraps.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "what: <strerror(errnum)>", carrying errnum.
  static Error fromErrno(std::string_view what, int errnum);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // Context in front: "<context>: <message>", wrapping this error.
  Error wrap(std::string_view context) const;

  // The operating-system error code of this error or the nearest cause that
  // has one; 0 when none does.
  int sysErrno() const;
  bool isNotFound() const;

  Error& withErrno(int errnum) {
    errno_ = errnum;
    return *this;
  }
  Error& withRpc(RpcErrorDetail detail) {
    rpc_ = std::make_shared<const RpcErrorDetail>(std::move(detail));
    return *this;
  }
  Error& withTag(std::string_view tag) {
    tag_ = tag;
    return *this;
  }
  // The JSON-RPC detail of this error or of its nearest cause that has one.
  const RpcErrorDetail* rpc() const;
  // Whether this error or any cause carries the tag.
  bool hasTag(std::string_view tag) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const RpcErrorDetail> rpc_;
  std::string_view tag_;
  int errno_ = 0;
};

// A value or the error that stands in its place. Must be used: a result
// dropped by mistake does not compile (-Werror), and one dropped on purpose
// (recording that is best effort) says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}

  // The error, if any, with context in front ("<what>: <message>"); the
  // value passes unchanged. For the way up, where a bare low-level message
  // would not tell the user which step failed.
  Result context(std::string_view what) && {
    if (!this->has_value()) return std::unexpected(this->error().wrap(what));
    return std::move(*this);
  }
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// fmt.Errorf("<format>: %w", ..., cause): the formatted context, ": ", the
// cause's message; the cause stays reachable.
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return cause.wrap(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace plr::base
