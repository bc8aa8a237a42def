/*
 * Builds errors and looks up their details by walking the cause chain from the outermost error
 * inwards, so the nearest detail wins.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace plr::base {

Error Error::fromErrno(std::string_view what, int errnum) {
  std::string message(what);
  if (!message.empty()) message += ": ";
  message += std::strerror(errnum);
  Error e(std::move(message));
  e.errno_ = errnum;
  return e;
}

Error Error::wrap(std::string_view context) const {
  std::string message(context);
  message += ": ";
  message += message_;
  // The new error holds a copy of this one as its cause and gets no errno, RPC detail or tag
  // itself; the lookups below find them through the chain.
  return Error(std::move(message), *this);
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::isNotFound() const { return sysErrno() == ENOENT; }

const RpcErrorDetail* Error::rpc() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rpc_) return e->rpc_.get();
  }
  return nullptr;
}

bool Error::hasTag(std::string_view tag) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // An untagged error does not match even when asked for an empty tag.
    if (!e->tag_.empty() && e->tag_ == tag) return true;
  }
  return false;
}

}  // namespace plr::base
