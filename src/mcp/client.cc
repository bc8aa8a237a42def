#include "mcp/client.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "base/env.h"
#include "platform/platform.h"

namespace plr::mcp {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

constexpr std::chrono::seconds kDefaultInitTimeout{45};
// How many bytes of answers to the module's own requests may wait to be
// written.
constexpr size_t kMaxQueuedReplyBytes = kMaxLineBytes + 1;

// Splits a module's standard output into lines. A line may hold at most
// kMaxLineBytes before its line feed; the buffer grows to that size and no
// further.
class LineReader {
 public:
  enum class Next { kLine, kEnd, kTooLong };

  explicit LineReader(platform::ReadPipe& pipe) : pipe_(pipe) {}

  Next next(std::string& line) {
    while (true) {
      const size_t nl = buf_.find('\n', start_ + scanned_);
      if (nl != std::string::npos) {
        if (nl - start_ > kMaxLineBytes) return Next::kTooLong;
        take(line, nl - start_, 1);
        return Next::kLine;
      }
      scanned_ = buf_.size() - start_;
      if (scanned_ > kMaxLineBytes) return Next::kTooLong;
      if (eof_) {
        if (scanned_ == 0) return Next::kEnd;
        take(line, scanned_, 0);
        return Next::kLine;
      }
      fill();
    }
  }

 private:
  void take(std::string& line, size_t len, size_t skip) {
    line.assign(buf_, start_, len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start_ += len + skip;
    scanned_ = 0;
  }

  void fill() {
    // Move the unread rest to the front, then read at most what a whole line
    // and its line feed can still need.
    buf_.erase(0, start_);
    start_ = 0;
    const size_t pending = buf_.size();
    const size_t room = std::min(kMaxLineBytes + 1 - pending, std::max<size_t>(4096, pending));
    buf_.resize(pending + room);
    auto n = pipe_.read(buf_.data() + pending, room);
    buf_.resize(pending + (n ? *n : 0));
    // A read failure ends the stream as surely as its end does.
    if (!n || *n == 0) eof_ = true;
  }

  platform::ReadPipe& pipe_;
  std::string buf_;
  size_t start_ = 0;    // first unread byte
  size_t scanned_ = 0;  // unread bytes known to hold no line feed
  bool eof_ = false;
};

// A whole number of seconds at the start of text (after optional blanks and
// a sign); anything after the digits is ignored.
std::optional<int64_t> leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() + i) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::chrono::seconds initTimeout() {
  const std::string value = base::envValue("SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC");
  if (value.empty()) return kDefaultInitTimeout;
  const std::optional<int64_t> n = leadingInteger(value);
  if (!n || *n < 5 || *n > 300) return kDefaultInitTimeout;
  return std::chrono::seconds(*n);
}

Result<std::unique_ptr<Client>> newClientFromCmd(const Context& ctx, const platform::ProcessSpec& proc) {
  // A context that has already ended starts nothing.
  if (auto done = ctx.err()) return fail(base::wrapf(*done, "mcp: spawn {}", proc.path));
  auto child = platform::Child::start(proc);
  if (!child) {
    if (child.error().hasTag(platform::kStartFailedTag)) {
      return fail(base::wrapf(child.error(), "mcp: spawn {}", proc.path));
    }
    return fail(child.error());
  }

  std::unique_ptr<Client> c(new Client());
  c->cmd_ = std::move(*child);
  Client* raw = c.get();
  c->drain_ = std::thread([raw] { raw->drainErrors(); });
  c->reader_ = std::thread([raw] { raw->readLoop(); });
  c->watcher_ = std::thread([raw, ctx] { raw->watchContext(ctx); });

  const Context handshake = Context::withTimeout(ctx, initTimeout());
  const InitializeParams params{std::string(kProtocolVersion), Capabilities{CapabilityFlags{}},
                                ImplementationID{std::string(kClientName), std::string(kClientVersion)}};
  Result<InitializeResult> init = [&]() -> Result<InitializeResult> {
    auto result = c->call(handshake, "initialize", [&]() -> Result<std::string> {
      return encodeInitializeParams(params);
    });
    if (!result) return fail(result.error());
    if (result->empty()) return InitializeResult{};
    return decodeInitializeResult(*result);
  }();
  if (!init) {
    [[maybe_unused]] auto closed = c->Close();
    return fail(base::wrapf(init.error(), "mcp: initialize"));
  }
  c->serverInfo_ = init->serverInfo;

  if (auto st = c->notify("notifications/initialized", ""); !st) {
    [[maybe_unused]] auto closed = c->Close();
    return fail(st.error());
  }
  return c;
}

Result<std::unique_ptr<Client>> NewClientEnv(const Context& ctx, const std::vector<std::string>& env,
                                             const std::string& path, const std::vector<std::string>& args) {
  platform::ProcessSpec proc{path, args, std::nullopt, ""};
  // A bare command name is looked up on the search path, never taken from
  // the working directory.
  if (!path.empty() && path.find('/') == std::string::npos) {
    proc.path = platform::lookPath(path);
    if (proc.path.empty()) return base::failf("mcp: spawn {}: {}", path, platform::kNotFoundInPath);
  }
  if (!env.empty()) proc.env = platform::mergeEnviron(platform::currentEnviron(), env);
  return newClientFromCmd(ctx, proc);
}

Client::~Client() { [[maybe_unused]] auto st = Close(); }

Result<std::vector<ToolDescriptor>> Client::ListTools(const Context& ctx) {
  auto result = call(ctx, "tools/list", []() -> Result<std::string> { return std::string("{}"); });
  if (!result) return fail(result.error());
  if (result->empty()) return std::vector<ToolDescriptor>{};
  auto decoded = decodeListToolsResult(*result);
  if (!decoded) return fail(decoded.error());
  return std::move(decoded->tools);
}

Result<CallToolResult> Client::CallTool(const Context& ctx, std::string_view name, std::string_view arguments) {
  const CallToolParams params{std::string(name), std::string(arguments)};
  auto result = call(ctx, "tools/call", [&] { return encodeCallToolParams(params); });
  if (!result) return fail(result.error());
  if (result->empty()) return CallToolResult{};
  return decodeCallToolResult(*result);
}

Result<std::string> Client::call(const Context& ctx, std::string_view method,
                                 const std::function<Result<std::string>()>& encodeParams) {
  auto slot = std::make_shared<ResponseSlot>();
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("mcp: client closed");
    if (!outputEnded_.empty()) return fail(outputEnded_);
    id = ++nextID_;
    pending_.emplace(id, slot);
  }
  // From here on the entry stays in pending_ until its answer arrives or the
  // client closes, even when this request gives up.
  auto params = encodeParams();
  if (!params) return fail(params.error());
  if (auto st = send(Message{std::string(kJSONRPCVersion), id, std::string(method), std::move(*params), "", {}});
      !st) {
    return fail(st.error());
  }

  std::unique_lock lock(slot->mu);
  if (!ctx.wait(lock, slot->cv, [&] { return slot->done; })) {
    auto err = ctx.err();
    return fail(err ? *err : Error(std::string(kDeadlineExceeded)));
  }
  if (!slot->message) {
    // The module's output may have ended because the context's end
    // terminated it; the context's end is then the cause to report.
    if (auto err = ctx.err()) return fail(*err);
    std::lock_guard clientLock(mu_);
    return fail(closed_ || outputEnded_.empty() ? std::string("mcp: response channel closed") : outputEnded_);
  }
  if (slot->message->error) return fail(slot->message->error->toError());
  return std::move(slot->message->result);
}

Status Client::notify(std::string_view method, const std::string& params) {
  return send(Message{std::string(kJSONRPCVersion), std::nullopt, std::string(method), params, "", {}});
}

Status Client::send(const Message& m) {
  std::string line = encodeMessage(m);
  line += '\n';
  // The pipe takes one write at a time, so each message goes out as one
  // whole line; a module that does not read holds up only its own writers.
  return cmd_->in().write(line);
}

void Client::readLoop() {
  LineReader reader(cmd_->out());
  std::string line;
  LineReader::Next next;
  while ((next = reader.next(line)) == LineReader::Next::kLine) {
    Incoming in = decodeIncoming(line);
    switch (in.kind) {
      case Incoming::Kind::kAnswer:
        deliver(std::move(in.message));
        break;
      case Incoming::Kind::kRequest:
        answerModule(in);
        break;
      case Incoming::Kind::kNotification:
      case Incoming::Kind::kOther:
        // Notifications, diagnostics and broken lines want no answer.
        break;
    }
  }
  // Nothing more can be answered once the module's output has ended or
  // broken: waiting requests, and later ones, fail now instead of at their
  // deadline.
  std::map<int64_t, std::shared_ptr<ResponseSlot>> pending;
  {
    std::lock_guard lock(mu_);
    outputEnded_ = next == LineReader::Next::kTooLong ? "mcp: response line exceeds 65535 bytes"
                                                       : "mcp: module output closed";
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) {
    {
      std::lock_guard lock(slot->mu);
      slot->done = true;
    }
    slot->cv.notify_all();
  }
}

void Client::deliver(Message&& m) {
  // Answers without an integer id cannot be ours.
  if (!m.id) return;
  std::shared_ptr<ResponseSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*m.id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  {
    std::lock_guard lock(slot->mu);
    slot->message = std::move(m);
    slot->done = true;
  }
  slot->cv.notify_all();
}

void Client::answerModule(const Incoming& request) {
  // A module may check that we are still there; nothing else it could ask of
  // a client (sampling, roots, elicitation) is offered.
  std::string line = request.method == "ping"
                         ? encodeReply(request.id, "{}", std::nullopt)
                         : encodeReply(request.id, "", RPCError{-32601, "Method not found", ""});
  line += '\n';
  {
    std::lock_guard lock(replyMu_);
    if (stopReplying_) return;
    if (!replies_.empty() && replyBytes_ + line.size() > kMaxQueuedReplyBytes) return;
    replyBytes_ += line.size();
    replies_.push_back(std::move(line));
    if (!replier_.joinable()) replier_ = std::thread([this] { replyLoop(); });
  }
  replyCv_.notify_one();
}

void Client::replyLoop() {
  std::unique_lock lock(replyMu_);
  while (true) {
    replyCv_.wait(lock, [this] { return stopReplying_ || !replies_.empty(); });
    if (stopReplying_) return;
    std::string line = std::move(replies_.front());
    replies_.pop_front();
    replyBytes_ -= line.size();
    lock.unlock();
    // The write blocks while the module does not read; only this task waits
    // for it, and Close ends it by terminating the module.
    const Status written = cmd_->in().write(line);
    lock.lock();
    // A module that can no longer be written to gets nothing more.
    if (!written) stopReplying_ = true;
  }
}

void Client::drainErrors() {
  // Read and forget, line lengths notwithstanding, so the module never
  // blocks on a full error pipe.
  char buf[16384];
  while (true) {
    auto n = cmd_->err().read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

void Client::watchContext(Context ctx) {
  std::unique_lock lock(watchMu_);
  if (!ctx.wait(lock, watchCv_, [this] { return stopWatching_; })) cmd_->kill();
}

Status Client::Close() {
  std::map<int64_t, std::shared_ptr<ResponseSlot>> pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) {
    {
      std::lock_guard lock(slot->mu);
      slot->done = true;
    }
    slot->cv.notify_all();
  }

  Result<platform::ExitStatus> exit = platform::ExitStatus{};
  if (cmd_) {
    // Killed before its input is closed: a writer stuck on a module that
    // stopped reading holds that pipe, and only the module's end frees it.
    cmd_->kill();
    cmd_->in().close();
    exit = cmd_->wait();
    {
      std::lock_guard lock(watchMu_);
      stopWatching_ = true;
    }
    watchCv_.notify_all();
    // The pipes end with the module, unless something it started elsewhere
    // still holds them; the reader tasks end either way.
    cmd_->out().interrupt();
    cmd_->err().interrupt();
  }
  for (std::thread* t : {&reader_, &drain_, &watcher_}) {
    if (t->joinable()) t->join();
  }
  // The reader has ended, so no replier starts any more; one that runs stops
  // with its write, which the module's end has failed.
  {
    std::lock_guard lock(replyMu_);
    stopReplying_ = true;
    replies_.clear();
    replyBytes_ = 0;
  }
  replyCv_.notify_all();
  if (replier_.joinable()) replier_.join();
  if (!exit) return fail(exit.error());
  if (!exit->success()) return fail(exit->describe());
  return {};
}

}  // namespace plr::mcp
