#include "mcp/client.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "base/env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "platform/platform.h"

namespace plr::mcp {

using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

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

// How long a closing client waits for the rest of a module's standard error
// once the module has ended (the pipe stays open only when something the
// module started elsewhere holds it).
constexpr std::chrono::milliseconds kStderrSettle{250};
// How many of the kept lines of a module's standard error an error shows.
constexpr size_t kStderrErrorLines = 20;
// Above this size a module's standard error log is moved aside before the
// next tail is appended.
constexpr uintmax_t kMaxStderrLogBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

// "120 s", or "250 ms" for a limit that is not whole seconds.
std::string formatDuration(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

Error unacceptedVersion(std::string_view version) {
  std::vector<std::string> accepted(std::begin(kAcceptedProtocolVersions), std::end(kAcceptedProtocolVersions));
  return Error(fmt::format("mcp: initialize: the module answered {}; plr offered protocol revision {} and accepts {}",
                           version.empty() ? std::string("without a protocol revision")
                                           : "with protocol revision " + base::quote(version),
                           kProtocolVersion, base::joinStrings(accepted, ", ")));
}

}  // namespace

std::chrono::seconds initTimeout() { return limitFromEnv(kInitLimit).value; }

Result<std::unique_ptr<Client>> newClientFromCmd(const base::Context& ctx, const platform::ProcessSpec& proc,
                                                 const ClientOptions& options) {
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
  c->stderrLog_ = options.stderrLog;
  c->observer_ = options.observer;
  c->asker_ = options.asker;
  Client* raw = c.get();
  c->drain_ = std::thread([raw] { raw->drainErrors(); });
  c->reader_ = std::thread([raw] { raw->readLoop(); });
  c->watcher_ = std::thread([raw, ctx] { raw->watchContext(ctx); });

  const Limit initLimit = options.initLimit ? *options.initLimit : limitFromEnv(kInitLimit);
  const base::Context handshake = base::Context::withTimeout(ctx, initLimit.value, initLimit.description);
  // A module may ask the person questions only where someone can answer.
  const InitializeParams params{
      std::string(kProtocolVersion), Capabilities{.tools = CapabilityFlags{}, .elicitation = options.asker != nullptr},
      ImplementationID{std::string(kClientName), std::string(kClientVersion)}};
  Result<InitializeResult> init = [&]() -> Result<InitializeResult> {
    auto result = c->call(handshake, "initialize", [&](int64_t) -> Result<std::string> {
      return encodeInitializeParams(params);
    });
    if (!result) return fail(result.error());
    if (result->empty()) return InitializeResult{};
    return decodeInitializeResult(*result);
  }();
  if (!init) {
    [[maybe_unused]] auto closed = c->Close();
    return fail(c->explain(base::wrapf(init.error(), "mcp: initialize")));
  }
  if (!acceptedProtocolVersion(init->protocolVersion)) {
    [[maybe_unused]] auto closed = c->Close();
    return fail(c->explain(unacceptedVersion(init->protocolVersion)));
  }
  c->serverInfo_ = init->serverInfo;
  c->protocolVersion_ = init->protocolVersion;

  if (auto st = c->notify("notifications/initialized", ""); !st) {
    [[maybe_unused]] auto closed = c->Close();
    return fail(c->explain(st.error()));
  }
  return c;
}

Result<std::unique_ptr<Client>> NewClientEnv(const base::Context& ctx, const std::vector<std::string>& env,
                                             const std::string& path, const std::vector<std::string>& args) {
  return NewClient(ctx, path, args, ClientOptions{.env = env});
}

Result<std::unique_ptr<Client>> NewClient(const base::Context& ctx, const std::string& path,
                                          const std::vector<std::string>& args, const ClientOptions& options) {
  const std::vector<std::string>& env = options.env;
  platform::ProcessSpec proc{path, args, std::nullopt, ""};
  // A bare command name is looked up on the search path, never taken from
  // the working directory.
  if (!path.empty()) {
    proc.path = platform::startPath(path);
    if (proc.path.empty()) return base::failf("mcp: spawn {}: {}", path, platform::kNotFoundInPath);
    if (auto st = platform::checkOwnFile("module executable", proc.path); !st) return fail(st.error());
  }
  proc.env = platform::childEnviron(env);
  return newClientFromCmd(ctx, proc, options);
}

Client::~Client() { [[maybe_unused]] auto st = Close(); }

Result<std::vector<ToolDescriptor>> Client::ListTools(const base::Context& ctx) {
  auto result = call(ctx, "tools/list", [](int64_t) -> Result<std::string> { return std::string("{}"); });
  if (!result) return fail(result.error());
  if (result->empty()) return std::vector<ToolDescriptor>{};
  auto decoded = decodeListToolsResult(*result);
  if (!decoded) return fail(decoded.error());
  return std::move(decoded->tools);
}

Result<CallToolResult> Client::CallTool(const base::Context& ctx, std::string_view name, std::string_view arguments) {
  return CallTool(ctx, name, arguments, ProgressLimit{.value = Clock::duration::max()}, nullptr);
}

Result<CallToolResult> Client::CallTool(const base::Context& ctx, std::string_view name, std::string_view arguments,
                                        const ProgressLimit& limit, std::optional<ProgressNotification>* lastProgress) {
  // The request's own id is its progress token: unique while it waits.
  const auto encode = [&](int64_t id) {
    return encodeCallToolParams(CallToolParams{std::string(name), std::string(arguments), id});
  };
  std::shared_ptr<ResponseSlot> slot;
  const bool timed = limit.value != Clock::duration::max();
  auto result = call(ctx, "tools/call", encode, timed ? &limit : nullptr, &slot);
  if (lastProgress != nullptr && slot) {
    std::lock_guard lock(slot->mu);
    *lastProgress = slot->lastProgress;
  }
  if (!result) return fail(result.error());
  if (result->empty()) return CallToolResult{};
  auto decoded = decodeCallToolResult(*result);
  if (!decoded) return fail(decoded.error());
  if (auto compact = compactJson(*result)) decoded->raw = std::move(*compact);
  return decoded;
}

Result<std::string> Client::call(const base::Context& ctx, std::string_view method,
                                 const std::function<Result<std::string>(int64_t id)>& encodeParams,
                                 const ProgressLimit* timing, std::shared_ptr<ResponseSlot>* slotOut) {
  auto slot = std::make_shared<ResponseSlot>();
  if (slotOut != nullptr) *slotOut = slot;
  if (timing != nullptr) {
    const Clock::time_point now = Clock::now();
    slot->timing = ResponseSlot::Timing{.limit = *timing,
                                        .deadline = timing->start + timing->value,
                                        .cap = timing->start + kProgressLimitFactor * timing->value,
                                        .pausedAt = now};
  }
  int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("mcp: client closed");
    if (!outputEnded_.empty()) return fail(outputEnded_);
    id = ++nextID_;
    // The handshake is never cancelled; a module that does not finish it is
    // simply ended.
    slot->cancellable = method != "initialize";
    // A request made while the person answers a question starts paused.
    if (slot->timing) slot->timing->paused = questionOpen_;
    pending_.emplace(id, slot);
  }
  // From here on the entry stays in pending_ until its answer arrives or the
  // client closes, even when this request gives up.
  auto params = encodeParams(id);
  if (!params) return fail(params.error());
  if (auto st = send(Message{std::string(kJSONRPCVersion), id, std::string(method), std::move(*params), "", {}});
      !st) {
    return fail(st.error());
  }

  std::unique_lock lock(slot->mu);
  std::optional<Error> timedOut;
  const bool answered =
      slot->timing ? waitTimed(ctx, *slot, lock, timedOut) : ctx.wait(lock, slot->cv, [&] { return slot->done; });
  if (!answered) {
    lock.unlock();
    Error err = timedOut ? *timedOut : ctx.err().value_or(Error(std::string(base::kDeadlineExceeded)));
    if (abandon(id, err.message())) graceForModule();
    return fail(std::move(err));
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

bool Client::waitTimed(const base::Context& ctx, ResponseSlot& slot, std::unique_lock<std::mutex>& lock,
                       std::optional<Error>& err) {
  ResponseSlot::Timing& t = *slot.timing;
  while (!slot.done) {
    const uint64_t seen = t.generation;
    const auto moved = [&] { return slot.done || t.generation != seen; };
    if (t.paused) {
      if (!ctx.wait(lock, slot.cv, moved)) {
        err = ctx.err();
        return false;
      }
      continue;
    }
    const bool capped = t.cap <= t.deadline;
    std::string limit = t.limit.description;
    if (t.extended && capped) {
      limit = fmt::format("{}, ten times the limit of {} that progress reports extend",
                          formatDuration(kProgressLimitFactor * t.limit.value), t.limit.description);
    } else if (t.extended) {
      limit = fmt::format("{} without progress (progress reports extend the limit up to {})", t.limit.description,
                          formatDuration(kProgressLimitFactor * t.limit.value));
    }
    const base::Context bound =
        base::Context::withTimeout(ctx, (capped ? t.cap : t.deadline) - Clock::now(), std::move(limit));
    if (!bound.wait(lock, slot.cv, moved)) {
      err = bound.err().value_or(Error(std::string(base::kDeadlineExceeded)));
      return false;
    }
  }
  return true;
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

bool Client::abandon(int64_t id, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (closed_ || !outputEnded_.empty() || it == pending_.end()) return false;
    ResponseSlot& slot = *it->second;
    if (!slot.cancellable) return false;
    // Sent once; a second caller still waits out the grace.
    if (slot.cancelSent) return true;
    slot.cancelSent = true;
  }
  base::JsonWriter w;
  w.beginObject();
  w.field("requestId", id);
  w.field("reason", reason);
  w.endObject();
  std::string line =
      encodeMessage(Message{std::string(kJSONRPCVersion), std::nullopt, "notifications/cancelled", w.take(), "", {}});
  line += '\n';
  // Written by the replier, so that a module that does not read cannot hold
  // up its own termination.
  queueLine(std::move(line), true);
  return true;
}

void Client::graceForModule() {
  std::unique_lock lock(mu_);
  ended_.wait_for(lock, kCancelGrace, [this] { return closed_ || !outputEnded_.empty(); });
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
        answerModule(in, line);
        break;
      case Incoming::Kind::kNotification:
        onNotification(in, line);
        break;
      case Incoming::Kind::kOther:
        // Diagnostics and broken lines want no answer.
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
  ended_.notify_all();
  for (auto& [id, slot] : pending) {
    {
      std::lock_guard lock(slot->mu);
      slot->done = true;
    }
    slot->cv.notify_all();
  }
  // Nobody is left to hear an answer.
  endQuestions();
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

void Client::answerModule(const Incoming& request, std::string_view) {
  // A module may check that we are still there, and ask the person where
  // one can answer; nothing else it could ask of a client (sampling, roots)
  // is offered.
  std::string line;
  if (request.method == "ping") {
    line = encodeReply(request.id, "{}", std::nullopt);
  } else if (request.method == "elicitation/create" && asker_) {
    auto question = decodeQuestion(request.params);
    if (!question) {
      line = encodeReply(request.id, "", RPCError{-32602, "Invalid params: " + question.error().message(), ""});
    } else {
      {
        std::lock_guard lock(askMu_);
        if (stopAsking_) return;
        questions_.push_back(PendingQuestion{request.id, std::move(*question)});
        if (!askTask_.joinable()) askTask_ = std::thread([this] { askLoop(); });
      }
      askCv_.notify_one();
      return;
    }
  } else {
    line = encodeReply(request.id, "", RPCError{-32601, "Method not found", ""});
  }
  line += '\n';
  queueLine(std::move(line), false);
}

void Client::onNotification(const Incoming& n, std::string_view) {
  if (n.method == "notifications/progress") {
    if (auto p = decodeProgressNotification(n.params)) onProgress(*p);
  } else if (n.method == "notifications/message") {
    if (auto m = decodeLogNotification(n.params)) onLog(*m);
  } else if (n.method == "notifications/cancelled") {
    // The module gave up a question it asked: the person need not answer.
    auto params = base::parseJson(n.params.empty() ? std::string_view("null") : n.params);
    if (!params || !params->is_object()) return;
    const boost::json::value* id = params->get_object().if_contains("requestId");
    if (id == nullptr || !(id->is_string() || id->is_number())) return;
    const std::string raw = base::encodeCompact(*id);
    std::lock_guard lock(askMu_);
    std::erase_if(questions_, [&](const PendingQuestion& q) { return q.id == raw; });
    if (askingId_ == raw && askingCtx_) {
      askingGivenUp_ = true;
      askingCtx_->cancel();
    }
  }
}

void Client::onProgress(const ProgressNotification& n) {
  // Tokens are the ids of our own waiting requests; others are not ours.
  int64_t id = 0;
  const std::string& token = n.progressToken;
  if (auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
      ec != std::errc() || end != token.data() + token.size()) {
    return;
  }
  std::shared_ptr<ResponseSlot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slot = it->second;
  }
  {
    std::lock_guard lock(slot->mu);
    if (slot->done) return;
    slot->lastProgress = n;
    if (slot->timing) {
      ResponseSlot::Timing& t = *slot->timing;
      t.deadline = std::max(t.deadline, Clock::now() + t.limit.value);
      t.extended = true;
      ++t.generation;
    }
  }
  slot->cv.notify_all();
  if (observer_) observer_->progress(n);
}

void Client::onLog(const LogNotification& n) {
  // Kept with the module's standard error, on a line of its own.
  std::string entry = "[" + n.level + "] " + (n.logger.empty() ? std::string() : n.logger + ": ") + n.data + "\n";
  {
    std::lock_guard lock(errMu_);
    if (!errTail_.empty() && errTail_.back() != '\n') errTail_ += '\n';
    errTail_ += entry;
    if (errTail_.size() > 2 * kStderrTailBytes) {
      errTail_.erase(0, errTail_.size() - kStderrTailBytes);
      errTruncated_ = true;
    }
  }
  if (observer_) observer_->log(n);
}

void Client::pauseClocks(bool paused) {
  std::vector<std::shared_ptr<ResponseSlot>> slots;
  {
    std::lock_guard lock(mu_);
    questionOpen_ = paused;
    for (const auto& [id, slot] : pending_) slots.push_back(slot);
  }
  const Clock::time_point now = Clock::now();
  for (const auto& slot : slots) {
    {
      std::lock_guard lock(slot->mu);
      if (!slot->timing) continue;
      ResponseSlot::Timing& t = *slot->timing;
      if (paused && !t.paused) {
        t.pausedAt = now;
      } else if (!paused && t.paused) {
        t.deadline += now - t.pausedAt;
        t.cap += now - t.pausedAt;
      }
      t.paused = paused;
      ++t.generation;
    }
    slot->cv.notify_all();
  }
}

void Client::askLoop() {
  std::unique_lock lock(askMu_);
  while (true) {
    askCv_.wait(lock, [this] { return stopAsking_ || !questions_.empty(); });
    if (stopAsking_) return;
    PendingQuestion q = std::move(questions_.front());
    questions_.pop_front();
    const base::Context ctx = base::Context::withCancel(base::Context());
    askingId_ = q.id;
    askingCtx_ = ctx;
    askingGivenUp_ = false;
    lock.unlock();
    pauseClocks(true);
    const Answer answer = asker_->ask(q.question, ctx);
    pauseClocks(false);
    lock.lock();
    const bool givenUp = askingGivenUp_;
    askingId_.clear();
    askingCtx_.reset();
    if (givenUp || stopAsking_) continue;
    lock.unlock();
    queueLine(encodeReply(q.id, encodeAnswer(q.question, answer), std::nullopt) + "\n", true);
    lock.lock();
  }
}

void Client::endQuestions() {
  {
    std::lock_guard lock(askMu_);
    stopAsking_ = true;
    questions_.clear();
    if (askingCtx_) askingCtx_->cancel();
  }
  askCv_.notify_all();
}

void Client::queueLine(std::string line, bool force) {
  {
    std::lock_guard lock(replyMu_);
    if (stopReplying_) return;
    if (!force && !replies_.empty() && replyBytes_ + line.size() > kMaxQueuedReplyBytes) return;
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
  // Read at once, line lengths notwithstanding, so the module never blocks
  // on a full error pipe; only the end is kept.
  char buf[16384];
  while (true) {
    auto n = cmd_->err().read(buf, sizeof buf);
    if (!n || *n == 0) {
      {
        std::lock_guard lock(errMu_);
        drainEnded_ = true;
      }
      errDrained_.notify_all();
      return;
    }
    std::lock_guard lock(errMu_);
    errTail_.append(buf, *n);
    if (errTail_.size() > 2 * kStderrTailBytes) {
      errTail_.erase(0, errTail_.size() - kStderrTailBytes);
      errTruncated_ = true;
    }
  }
}

std::string Client::stderrTail() const {
  std::string tail;
  bool truncated = false;
  {
    std::lock_guard lock(errMu_);
    truncated = errTruncated_ || errTail_.size() > kStderrTailBytes;
    tail = errTail_.size() > kStderrTailBytes ? errTail_.substr(errTail_.size() - kStderrTailBytes) : errTail_;
  }
  // A line cut by the limit is left out, unless it is the only one.
  if (truncated) {
    const size_t nl = tail.find('\n');
    if (nl != std::string::npos && nl + 1 < tail.size()) tail.erase(0, nl + 1);
  }
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  return tail;
}

Error Client::explain(const Error& err) const {
  std::string tail = stderrTail();
  if (tail.empty()) return err;
  // The error shows the last lines only; the log keeps the whole tail.
  size_t start = tail.size();
  for (size_t lines = 0; lines < kStderrErrorLines && start > 0; ++lines) {
    const size_t nl = tail.rfind('\n', start - 1);
    start = nl == std::string::npos ? 0 : nl;
  }
  if (start > 0) tail.erase(0, start + 1);
  return Error(err.message() + "\nmodule stderr (last lines):\n" + tail, err);
}

void Client::logStderr(const std::string& exit) const {
  if (stderrLog_.empty()) return;
  const std::string tail = stderrTail();
  if (tail.empty()) return;
  (void)platform::mkdirAll(platform::dirName(stderrLog_), platform::kPrivateDirMode);
  if (auto stamp = platform::fileStamp(stderrLog_); stamp && stamp->size > kMaxStderrLogBytes) {
    (void)platform::renameFile(stderrLog_, stderrLog_ + ".1");
  }
  const std::string text = "--- " + base::formatRFC3339(base::Timestamp::fromUnixNanos(platform::nowUnixNanos())) +
                           " pid " + std::to_string(cmd_->pid()) + " " + exit + "\n" + tail + "\n";
  // Best effort: the log is a help, never a reason for a call to fail.
  (void)platform::appendFile(stderrLog_, text, platform::kPrivateFileMode);
}

void Client::watchContext(base::Context ctx) {
  std::unique_lock lock(watchMu_);
  if (ctx.wait(lock, watchCv_, [this] { return stopWatching_; })) return;
  lock.unlock();
  // Every request still waiting is given up; the module hears of it and
  // gets its grace before the end.
  std::vector<int64_t> ids;
  {
    std::lock_guard clientLock(mu_);
    for (const auto& [id, slot] : pending_) ids.push_back(id);
  }
  const std::string reason = ctx.err().value_or(Error(std::string(base::kCanceled))).message();
  bool told = false;
  for (int64_t id : ids) told = abandon(id, reason) || told;
  if (told) graceForModule();
  cmd_->kill();
}

Status Client::Close() {
  std::map<int64_t, std::shared_ptr<ResponseSlot>> pending;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    pending.swap(pending_);
  }
  ended_.notify_all();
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
    // still holds them; the reader tasks end either way. What the module
    // wrote to its standard error before its end is read first, unless the
    // pipe stays open.
    {
      std::unique_lock lock(errMu_);
      errDrained_.wait_for(lock, kStderrSettle, [this] { return drainEnded_; });
    }
    cmd_->out().interrupt();
    cmd_->err().interrupt();
  }
  for (std::thread* t : {&reader_, &drain_, &watcher_}) {
    if (t->joinable()) t->join();
  }
  // The reader has ended, so no asker task starts any more; an open
  // question is given up.
  endQuestions();
  if (askTask_.joinable()) askTask_.join();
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
  if (cmd_) logStderr(!exit ? exit.error().message() : exit->describe());
  if (!exit) return fail(exit.error());
  if (!exit->success()) return fail(exit->describe());
  return {};
}

}  // namespace plr::mcp
