#include "bridge/transport.h"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "base/strings.h"

namespace plr::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Generous, like the usual servers' default: large cookies pass, a client
// cannot make the server buffer without end.
constexpr uint32_t kHeaderLimit = 1 << 20;
// A body nobody reads is drained up to this size to keep the connection;
// beyond it the connection is closed after the answer instead.
constexpr uint64_t kDrainLimit = 256 << 10;
// What a closing connection still reads from the client, at most.
constexpr size_t kLingerLimit = 1 << 20;
// The body of a route without a precheck (which would refuse a client
// without the token before the body is read) is capped here; every route
// that reads bodies has one, and then bodies have no limit.
constexpr uint64_t kUncheckedBodyLimit = 1 << 20;
// A stream message goes out in frames of this size. While more than
// kStreamBacklog bytes of it wait, each frame must be taken by the client
// within kStreamStall, or the connection is closed: a client that stops
// reading holds at most that much of the server's memory for long.
constexpr size_t kStreamFrame = 64 << 10;
constexpr size_t kStreamBacklog = 4 << 20;
constexpr std::chrono::seconds kStreamStall{2};
// An answer goes out in slices of this size, each within the send limit.
constexpr size_t kSendSlice = 1 << 20;
// An idle worker thread ends after this long without work.
constexpr std::chrono::seconds kWorkerIdle{30};

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
const std::string& httpDate() {
  thread_local int64_t cachedSecond = -1;
  thread_local std::string cached;
  using namespace std::chrono;
  const auto now = time_point_cast<seconds>(system_clock::now());
  if (now.time_since_epoch().count() != cachedSecond) {
    cachedSecond = now.time_since_epoch().count();
    const auto day = floor<days>(now);
    const year_month_day ymd(day);
    const hh_mm_ss hms(now - day);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    cached = buf;
  }
  return cached;
}

// A request the parser refused, as opposed to a connection that closed or
// timed out: only the former gets an answer.
bool isMalformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Descriptors opened by the network library are not close-on-exec; the
// child start paths close them anyway, and the flag keeps any other exec
// from passing them on.
template <class Socket>
void keepFromChildren(Socket& socket) {
#ifndef _WIN32
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#else
  (void)socket;
#endif
}

// Runs the handlers and the reads that may block. A task that finds no idle
// thread gets a new one, so no task ever waits behind another; threads idle
// for kWorkerIdle end.
class Workers {
 public:
  using Task = std::move_only_function<void()>;

  ~Workers() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      dropped.swap(state_->tasks);
    }
    state_->wake.notify_all();
  }

  void post(Task task) {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    // Tasks left after stop() are dropped with the server.
    if (state_->stopping) return;
    if (state_->tasks.size() > state_->idle) {
      try {
        std::thread(loop, state_).detach();
        ++state_->threads;
      } catch (const std::system_error&) {
        // Out of threads: the task waits for one that is busy now.
      }
    } else {
      state_->wake.notify_one();
    }
  }

  // Takes no more tasks; waits until the deadline (without one: for good)
  // for the running ones. True when no thread is left.
  bool stop(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
    auto none = [&] { return state_->threads == 0; };
    if (!deadline) {
      state_->ended.wait(lock, none);
      return true;
    }
    return state_->ended.wait_until(lock, *deadline, none);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;   // a task came, or stop
    std::condition_variable ended;  // a thread ended
    std::deque<Task> tasks;
    size_t threads = 0;
    size_t idle = 0;  // threads waiting for a task
    bool stopping = false;
  };

  // Threads hold the state, so one that ends after the server is gone
  // touches nothing else.
  static void loop(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    for (;;) {
      ++st->idle;
      const bool woken = st->wake.wait_for(lock, kWorkerIdle, [&] { return !st->tasks.empty() || st->stopping; });
      --st->idle;
      if (!woken || st->stopping) break;
      Task task = std::move(st->tasks.front());
      st->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    --st->threads;
    st->ended.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A decimal port the resolver would not wrap around (99999 is no port).
bool validPort(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto number = base::parseDecimal(port);
  return number && *number <= 65535;
}

}  // namespace

struct HttpServer::Impl {
  Impl(Dispatcher d, TransportOptions o)
      : dispatch(std::move(d)),
        options(std::move(o)),
        ioThreads(options.ioThreads != 0 ? options.ioThreads : std::max(1u, std::thread::hardware_concurrency())),
        contexts(makeContexts(ioThreads)),
        ioc(*contexts.front()),
        acceptor(ioc) {
    for (auto& c : contexts) keepRunning.emplace_back(c->get_executor());
  }

  // Each network thread runs a context of its own, and each connection
  // lives on one of them: its steps never wait for a lock another thread
  // holds, nor hop between threads. The listener's context hands new
  // connections round, one context after the other.
  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  void stopContexts() {
    for (auto& c : contexts) c->stop();
  }

  Dispatcher dispatch;
  TransportOptions options;
  unsigned ioThreads;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  asio::io_context& ioc;  // the listener's
  // Contexts without connections keep running until stopped.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  // Destroyed before the io_context: tasks that never ran hold suspended
  // connections, which must go while their sockets' context still exists.
  Workers workers;
  tcp::acceptor acceptor;
  std::optional<asio::signal_set> signals;
  std::vector<std::thread> threads;
  std::mutex lifeMu;
  bool running = false;
  bool background = false;
  bool stopped = false;     // shutdown has begun
  bool allEnded = false;    // and every handler has ended

  // Runs f on a worker thread and resumes the caller on its own executor
  // with the result (or f's exception). The caller waits on a timer that
  // the worker cancels through the caller's context, so the caller has
  // suspended before it can be woken, and the worker owns nothing of it.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> offload(F& f) {
    using R = std::invoke_result_t<F&>;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    std::optional<R> result;
    std::exception_ptr error;
    workers.post([&f, &done, &result, &error, executor] {
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(executor, [&done] { done.cancel(); });
    });
    co_await done.async_wait(kAwait);
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  // Serves one request whose headers are in; false when the connection
  // must not be used again (closed, upgraded or broken).
  asio::awaitable<bool> serveOne(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::empty_body>& header, bool& upgraded);
  asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, Response resp, const Request& req, bool keepAlive);
  asio::awaitable<void> runStream(beast::tcp_stream stream, const Request& req, EventStream es);

  bool shutdown(std::optional<std::chrono::milliseconds> grace);
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  asio::steady_timer backoff(ioc);
  for (size_t turn = 0;; ++turn) {
    asio::io_context& home = *contexts[turn % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(home, kAwait);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(20));
      co_await backoff.async_wait(kAwait);
      continue;
    }
    keepFromChildren(socket);
    // Answers go out whole in one write; nothing is gained by holding back
    // the end of a large one until the client acknowledges the rest.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(home, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool upgraded = false;
  try {
    for (bool first = true;; first = false) {
      // Between requests a connection may stay idle as long as it likes;
      // the header limit starts with the next request's first bytes.
      if (!first && buffer.size() == 0) {
        stream.expires_never();
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kAwait);
        if (ec) break;
        buffer.commit(n);
      }
      http::request_parser<http::empty_body> header;
      header.header_limit(kHeaderLimit);
      // Whether the body is read, and how much of it, is decided once the
      // route is known (serveOne).
      header.body_limit(boost::none);
      // Usually the whole header came with the first bytes: then it is
      // parsed as it is, without a timer or another read.
      beast::error_code ec;
      if (buffer.size() != 0) {
        buffer.consume(header.put(buffer.data(), ec));
        if (ec == http::error::need_more) ec = {};
      }
      if (!ec && !header.is_header_done()) {
        stream.expires_after(options.headerTimeout);
        std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, header, kAwait);
        stream.expires_never();
      }
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await asio::async_write(stream, asio::buffer(kHeaderTooLarge), kAwait);
        } else if (isMalformed(ec)) {
          co_await asio::async_write(stream, asio::buffer(kBadRequest), kAwait);
        }
        break;
      }
      if (!co_await serveOne(stream, buffer, header, upgraded)) break;
    }
  } catch (const std::exception&) {
    // A handler that throws loses its connection, nothing more.
  }
  if (upgraded) co_return;
  // Closing with unread request bytes would reset the connection and could
  // destroy the answer just written; so the sending side is shut first and
  // what the client still sends is read and dropped, briefly.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::milliseconds(500));
  char scratch[16384];
  for (size_t dropped = 0; dropped < kLingerLimit;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    dropped += n;
  }
  stream.socket().close(ignored);
}

asio::awaitable<bool> HttpServer::Impl::serveOne(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 http::request_parser<http::empty_body>& header, bool& upgraded) {
  const auto& msg = header.get();
  bool keepAlive = msg.keep_alive();
  Headers fields;
  for (const auto& f : msg) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  auto made = Request::make(std::string(msg.method_string()), std::string(msg.target()), std::move(fields));
  if (!made) {
    co_await asio::async_write(stream, asio::buffer(kBadRequest), kAwait);
    co_return false;
  }
  Request req = std::move(*made);
  req.version = static_cast<int>(msg.version());
  const bool expectsContinue = beast::iequals(msg[http::field::expect], "100-continue");

  Dispatch decision = dispatch(req);
  if (auto* chosen = std::get_if<const Endpoint*>(&decision); chosen != nullptr && (*chosen)->precheck) {
    if (auto refused = (*chosen)->precheck(req)) decision = std::move(*refused);
  }
  const Endpoint* const* endpoint = std::get_if<const Endpoint*>(&decision);

  if (!header.is_done()) {
    if (endpoint != nullptr && (*endpoint)->readsBody && req.method == "POST") {
      std::optional<uint64_t> limit = (*endpoint)->bodyLimit;
      if (!limit && !(*endpoint)->precheck) limit = kUncheckedBodyLimit;
      auto tooLarge = [&]() -> asio::awaitable<bool> {
        co_await writeResponse(stream, errorResponse(413, "request_body_too_large"), req, false);
        co_return false;
      };
      // A body declared too large is refused before it is sent.
      if (const auto length = header.content_length(); limit && length && *length > *limit) {
        co_return co_await tooLarge();
      }
      if (expectsContinue) co_await asio::async_write(stream, asio::buffer(kContinue), kAwait);
      http::request_parser<http::string_body> body(std::move(header));
      body.body_limit(limit ? boost::optional<uint64_t>(*limit) : boost::none);
      // The body must keep coming: a client that stops sending it loses the
      // connection after the stall limit instead of holding it for good.
      beast::error_code ec;
      while (!ec && !body.is_done()) {
        stream.expires_after(options.bodyStall);
        std::tie(ec, std::ignore) = co_await http::async_read_some(stream, buffer, body, kAwait);
        stream.expires_never();
      }
      if (ec == http::error::body_limit) co_return co_await tooLarge();
      if (ec) co_return false;
      req.body = std::move(body.get().body());
    } else if (const auto length = header.content_length();
               expectsContinue || (length && *length > kDrainLimit)) {
      // A body nobody will read (a refused request, or a route that takes
      // none) that is large or not yet sent: the answer goes out at once,
      // without reading it, and the connection closes after.
      keepAlive = false;
    } else {
      http::request_parser<http::buffer_body> drain(std::move(header));
      drain.body_limit(boost::none);
      char scratch[8192];
      uint64_t dropped = 0;
      while (!drain.is_done()) {
        if (dropped > kDrainLimit) {
          keepAlive = false;
          break;
        }
        drain.get().body().data = scratch;
        drain.get().body().size = sizeof scratch;
        auto [ec, n] = co_await http::async_read_some(stream, buffer, drain, kAwait);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return false;
        dropped += sizeof scratch - drain.get().body().size;
      }
    }
  }

  Reply reply;
  if (auto* answer = std::get_if<Response>(&decision)) {
    reply = std::move(*answer);
  } else if ((*endpoint)->runsInline) {
    reply = (*endpoint)->handler(req);
  } else {
    auto call = [&] { return (*endpoint)->handler(req); };
    reply = co_await offload(call);
  }

  if (auto* answer = std::get_if<Response>(&reply)) {
    co_return co_await writeResponse(stream, std::move(*answer), req, keepAlive);
  }
  if (auto* poll = std::get_if<LongPoll>(&reply)) {
    asio::steady_timer timer(stream.get_executor());
    const auto deadline = Clock::now() + poll->wait;
    std::optional<Response> answer;
    while (Clock::now() < deadline) {
      answer = co_await offload(poll->poll);
      if (answer) break;
      timer.expires_after(poll->interval);
      co_await timer.async_wait(kAwait);
    }
    if (!answer) answer = poll->expire();
    co_return co_await writeResponse(stream, std::move(*answer), req, keepAlive);
  }
  upgraded = true;
  co_await runStream(std::move(stream), req, std::move(std::get<EventStream>(reply)));
  co_return false;
}

namespace {

bool trimmable(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::string> responseHead(const Response& resp, int version, bool& keepAlive) {
  // What the general path would refuse or rewrite is left to it.
  const int status = resp.status;
  const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  const bool streamed = static_cast<bool>(resp.pieces);
  if (status < 100 || status > 999 || (bodyless && (!resp.body.empty() || streamed)) ||
      (version != 10 && version != 11)) {
    return std::nullopt;
  }
  for (const auto& [name, value] : resp.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Date")) {
      return std::nullopt;
    }
  }
  // A body of unknown length goes in chunks; an HTTP/1.0 client knows no
  // chunks, and its body ends where the connection does.
  if (streamed && version == 10) keepAlive = false;
  std::string head;
  head.reserve(192);
  head.append(version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  head.append(std::to_string(status));
  head.push_back(' ');
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  head.append(reason.data(), reason.size());
  head.append("\r\n");
  for (const auto& [name, value] : resp.headers) {
    if (beast::iequals(name, "Connection")) {
      if (beast::iequals(value, "close")) keepAlive = false;
      continue;
    }
    std::string_view v = value;
    while (!v.empty() && trimmable(v.front())) v.remove_prefix(1);
    while (!v.empty() && trimmable(v.back())) v.remove_suffix(1);
    head.append(name).append(": ").append(v).append("\r\n");
  }
  head.append("Date: ").append(httpDate()).append("\r\n");
  if (version == 11 && !keepAlive) head.append("Connection: close\r\n");
  if (version == 10 && keepAlive) head.append("Connection: keep-alive\r\n");
  if (!streamed) {
    head.append("Content-Length: ").append(std::to_string(resp.body.size())).append("\r\n\r\n");
  } else if (version == 11) {
    head.append("Transfer-Encoding: chunked\r\n\r\n");
  } else {
    head.append("\r\n");
  }
  return head;
}

namespace {

// Writes the buffers whole, in slices of at most kSendSlice bytes, each of
// which the client must take within the stall limit: a client that stops
// reading loses its connection instead of holding the answer for good.
template <class Buffers>
asio::awaitable<bool> sendAll(beast::tcp_stream& stream, const Buffers& buffers, std::chrono::milliseconds stall) {
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) != 0) {
    stream.expires_after(stall);
    auto [ec, n] = co_await asio::async_write(stream, beast::buffers_prefix(kSendSlice, rest), kAwait);
    stream.expires_never();
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> HttpServer::Impl::writeResponse(beast::tcp_stream& stream, Response resp, const Request& req,
                                                      bool keepAlive) {
  const auto stall = options.sendStall;
  if (auto head = responseHead(resp, req.version, keepAlive)) {
    // A HEAD answer carries the length the body would have, and no body.
    const size_t bodySize = req.method == "HEAD" ? 0 : resp.body.size();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(*head), asio::buffer(resp.body.data(), bodySize)};
    if (!resp.pieces) co_return co_await sendAll(stream, buffers, stall) && keepAlive;
    // A body made while it goes out: the head, then each piece as it is
    // made (on a worker: making it reads files), then the end.
    const bool chunked = req.version == 11;
    if (!co_await sendAll(stream, std::array{asio::buffer(*head)}, stall)) co_return false;
    if (req.method == "HEAD") co_return keepAlive;
    std::string piece = std::move(resp.body);
    for (;;) {
      if (!piece.empty()) {
        std::string size;
        if (chunked) size = fmt::format("{:x}\r\n", piece.size());
        const std::array<asio::const_buffer, 3> chunk{asio::buffer(size), asio::buffer(piece),
                                                      asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
        if (!co_await sendAll(stream, chunk, stall)) co_return false;
      }
      auto next = co_await offload(resp.pieces);
      // Cut short: without the last chunk the client knows the body is
      // incomplete.
      if (!next) co_return false;
      if (next->empty()) break;
      piece = std::move(*next);
    }
    if (chunked && !co_await sendAll(stream, std::array{asio::buffer("0\r\n\r\n", 5)}, stall)) co_return false;
    co_return keepAlive;
  }
  if (resp.pieces) {
    // The general writer takes the body whole.
    auto collect = [&resp] { return resp.wholeBody(); };
    if (!co_await offload(collect)) co_return false;
  }
  http::response<http::string_body> res;
  res.version(static_cast<unsigned>(req.version));
  res.result(static_cast<unsigned>(resp.status));
  for (auto& [name, value] : resp.headers) {
    if (beast::iequals(name, "Connection")) {
      if (beast::iequals(value, "close")) keepAlive = false;
      continue;
    }
    res.insert(name, value);
  }
  res.set(http::field::date, httpDate());
  res.keep_alive(keepAlive);
  res.body() = std::move(resp.body);
  res.prepare_payload();
  // A HEAD answer carries the length the body would have, and no body.
  if (req.method == "HEAD") res.body().clear();
  stream.expires_after(stall);
  auto [ec, n] = co_await http::async_write(stream, res, kAwait);
  stream.expires_never();
  co_return !ec && keepAlive;
}

namespace {

// One text message, in frames; false when the connection broke or the
// client stopped taking a message that holds more than kStreamBacklog.
asio::awaitable<bool> sendMessage(websocket::stream<beast::tcp_stream>& ws, std::string_view message) {
  beast::tcp_stream& lowest = beast::get_lowest_layer(ws);
  for (size_t sent = 0; sent < message.size();) {
    const size_t n = std::min(kStreamFrame, message.size() - sent);
    if (message.size() - sent > kStreamBacklog) {
      lowest.expires_after(kStreamStall);
    } else {
      lowest.expires_never();
    }
    auto [ec, written] =
        co_await ws.async_write_some(sent + n == message.size(), asio::buffer(message.data() + sent, n), kAwait);
    lowest.expires_never();
    if (ec) co_return false;
    sent += n;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::runStream(beast::tcp_stream stream, const Request& req, EventStream es) {
  http::request<http::empty_body> upgrade;
  upgrade.method_string(req.method);
  upgrade.target(req.target);
  upgrade.version(static_cast<unsigned>(req.version));
  for (const auto& [name, value] : req.headers) upgrade.insert(name, value);

  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  auto close = [&ws] {
    // No close frame: the stream just ends, as its clients expect.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  // On a request that is no proper upgrade, accept answers it with its own
  // error response.
  auto [ec] = co_await ws.async_accept(upgrade, kAwait);
  if (ec) {
    close();
    co_return;
  }
  ws.text(true);
  asio::steady_timer timer(ws.get_executor());
  auto next = Clock::now() + es.interval;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(kAwait);
    StreamTick tick = co_await offload(es.tick);
    if (!tick.message.empty()) {
      const bool sent = co_await sendMessage(ws, tick.message);
      if (!sent) break;
    }
    if (tick.end) break;
    if (tick.more) {
      next = Clock::now();
      continue;
    }
    next += es.interval;
    for (const auto now = Clock::now(); next <= now;) next += es.interval;
  }
  close();
}

bool HttpServer::Impl::shutdown(std::optional<std::chrono::milliseconds> grace) {
  const auto deadline = grace ? std::optional(Clock::now() + *grace) : std::nullopt;
  bool first = false;
  {
    std::lock_guard lock(lifeMu);
    if (allEnded) return true;
    first = !stopped;
    stopped = true;
  }
  if (first) {
    stopContexts();
    for (auto& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    // Nothing runs on the network threads any more: the listener can close
    // at once, so the port is free and new clients are refused rather than
    // left waiting for an answer that never comes.
    beast::error_code ignored;
    acceptor.close(ignored);
    if (options.onStop) options.onStop();
  }
  const bool ended = workers.stop(deadline);
  std::lock_guard lock(lifeMu);
  allEnded = ended;
  return ended;
}

HttpServer::HttpServer(Dispatcher dispatch, TransportOptions options)
    : impl_(std::make_unique<Impl>(std::move(dispatch), std::move(options))) {}

HttpServer::~HttpServer() {
  // A handler still running after an earlier shutdown gave up on it uses
  // the server's context; the owner is about to end the process instead.
  if (!impl_->shutdown(std::nullopt)) (void)impl_.release();
}

bool HttpServer::shutdown(std::optional<std::chrono::milliseconds> grace) { return impl_->shutdown(grace); }

base::Status HttpServer::listen() {
  const std::string& address = impl_->options.listen;
  auto refused = [&](std::string_view why) {
    return base::failf("listen tcp {}: address {}: {}", address, address, why);
  };
  auto split = splitHostPort(address);
  if (!split) return refused(describe(split.error()));
  if (!split->port) return refused("missing port in address");
  if (!validPort(*split->port)) return refused("invalid port");
  tcp::resolver resolver(impl_->ioc);
  beast::error_code ec;
  auto results = resolver.resolve(split->host, *split->port, tcp::resolver::passive, ec);
  if (ec) return base::failf("listen tcp {}: lookup {}: {}", address, split->host, ec.message());
  // The wildcard host prefers the dual-stack socket; a named host prefers
  // IPv4, as "localhost" usually means 127.0.0.1 to clients.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  std::stable_sort(endpoints.begin(), endpoints.end(), [&](const tcp::endpoint& a, const tcp::endpoint& b) {
    const bool preferV6 = split->host.empty();
    return (a.address().is_v6() == preferV6) && (b.address().is_v6() != preferV6);
  });
  std::string firstError;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::acceptor& acceptor = impl_->acceptor;
    beast::error_code err;
    acceptor.open(endpoint.protocol(), err);
    if (err) {
      if (firstError.empty()) firstError = "socket: " + err.message();
      continue;
    }
    keepFromChildren(acceptor);
#ifdef _WIN32
    // There SO_REUSEADDR would let a second server take the same port
    // silently; exclusive use makes it fail to bind, as elsewhere.
    using exclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, static_cast<int>(SO_EXCLUSIVEADDRUSE)>;
    acceptor.set_option(exclusiveAddressUse(true), err);
#else
    acceptor.set_option(asio::socket_base::reuse_address(true), err);
#endif
    if (endpoint.address().is_v6() && split->host.empty()) acceptor.set_option(asio::ip::v6_only(false), err);
    acceptor.bind(endpoint, err);
    if (!err) acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (!err) return {};
    if (firstError.empty()) firstError = "bind: " + err.message();
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (firstError.empty()) firstError = "no address to listen on";
  return base::failf("listen tcp {}: {}", address, firstError);
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void HttpServer::start() {
  {
    std::lock_guard lock(impl_->lifeMu);
    if (impl_->running || impl_->stopped) return;
    impl_->running = true;
    impl_->background = true;
  }
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  for (auto& c : impl_->contexts) impl_->threads.emplace_back([&c] { c->run(); });
}

void HttpServer::serve(bool stopOnSignals) {
  {
    std::lock_guard lock(impl_->lifeMu);
    if (impl_->running || impl_->stopped) return;
    impl_->running = true;
  }
  if (stopOnSignals) {
    impl_->signals.emplace(impl_->ioc, SIGINT, SIGTERM);
    impl_->signals->async_wait([this](const beast::error_code& ec, int) {
      if (!ec) impl_->stopContexts();
    });
  }
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  for (size_t i = 1; i < impl_->contexts.size(); ++i) {
    impl_->threads.emplace_back([c = impl_->contexts[i].get()] { c->run(); });
  }
  impl_->ioc.run();
}

void HttpServer::stop() {
  impl_->stopContexts();
  // Joining from a network thread would wait for itself; that caller only
  // asks, and the owner of serve() finishes the job.
  if (!impl_->background) return;
  for (const auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) return;
  }
  impl_->shutdown(std::nullopt);
}

}  // namespace plr::bridge
