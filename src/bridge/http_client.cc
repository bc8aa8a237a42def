/*
 * Sends one blocking HTTP POST and returns the status and a body limited in size, or an error that
 * names the redacted address. The public method builds the request, starts a coroutine on a
 * private event loop and runs that loop on the calling thread. The coroutine resolves, connects,
 * does the TLS handshake for https, then writes and reads. A timer and a cancellation hook share
 * the call state with it: they set a flag and close the socket, and the flag later decides which
 * error is reported.
 */
#include "bridge/http_client.h"

// The Windows build has no TLS library (Debian has no OpenSSL for MinGW):
// there the gateway is reached over http only, and an https address is a
// clear error instead of a silent fallback.
#ifndef _WIN32
#define PLR_GATEWAY_TLS 1
#include <openssl/ssl.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#ifdef PLR_GATEWAY_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#ifdef PLR_GATEWAY_TLS
#include <boost/beast/ssl.hpp>
#endif
#include <optional>

#include "base/quote.h"

namespace plr::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
#ifdef PLR_GATEWAY_TLS
namespace ssl = asio::ssl;
#endif
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each step can add
// its own prefix.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One call: its own event loop on the calling thread, so calls share
// nothing and may run at the same time.
struct Call {
  // The loop comes first because the resolver, timer and streams are built on it and must be
  // destroyed before it.
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  asio::steady_timer deadline{ioc};
  std::optional<beast::tcp_stream> plain;
#ifdef PLR_GATEWAY_TLS
  // Declared before the stream that uses it, and so destroyed after it.
  std::optional<ssl::context> tlsContext;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
#endif
  bool timedOut = false;
  bool cancelled = false;

#ifdef PLR_GATEWAY_TLS
  // Needs one of the two streams to exist, which the post method ensures before the loop runs.
  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
#else
  beast::tcp_stream& lowest() { return *plain; }
#endif

  // Cancels a pending lookup and closes the socket, so whichever step is waiting ends with an
  // error. It must run on the loop's thread.
  void abort() {
    resolver.cancel();
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }
};

// Whole seconds are shortened: 30000 ms gives "30s", while 1500 ms stays "1500ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

template <class Stream>
asio::awaitable<base::Result<HttpAnswer>> exchange(Call& call, Stream& stream,
                                                   const http::request<http::string_body>& req, size_t maxBody) {
  auto [wec, written] = co_await http::async_write(stream, req, kAwait);
  if (wec) co_return base::fail("write: " + wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Turns off the parser's own limit, which would report an oversized body as an error. The loop
  // below cuts it at the cap instead.
  parser.body_limit(boost::none);
  auto [hec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
  if (hec) {
    // The text is left empty because the caller replaces it with the cancellation or timeout
    // message.
    if (call.timedOut || call.cancelled) co_return base::fail("");
    co_return base::fail(hec == http::error::end_of_stream ? std::string("EOF") : "read: " + hec.message());
  }
  // The body is read up to the cap; a failure on the way (a dropped
  // connection, the time limit) leaves what arrived as the answer.
  while (!parser.is_done() && parser.get().body().size() < maxBody) {
    auto [bec, m] = co_await http::async_read_some(stream, buffer, parser, kAwait);
    if (bec) break;
  }
  HttpAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  answer.body = std::move(parser.get().body());
  // The last read can overshoot: with a cap of 10 and 8 bytes held, 5 more make 13, and the
  // surplus 3 are dropped.
  if (answer.body.size() > maxBody) answer.body.resize(maxBody);
  co_return answer;
}

asio::awaitable<base::Result<HttpAnswer>> run(Call& call, const ParsedURL& url,
                                              const http::request<http::string_body>& req, size_t maxBody) {
  auto [rec, endpoints] = co_await call.resolver.async_resolve(url.host, url.port, kAwait);
  if (rec) co_return base::failf("dial tcp: lookup {}: {}", url.host, rec.message());
  auto [cec, endpoint] = co_await call.lowest().async_connect(endpoints, kAwait);
  if (cec) co_return base::failf("dial tcp {}:{}: connect: {}", url.host, url.port, cec.message());
#ifndef PLR_GATEWAY_TLS
  co_return co_await exchange(call, *call.plain, req, maxBody);
#else
  if (!call.tls) co_return co_await exchange(call, *call.plain, req, maxBody);

  // A host name goes out as the server name for virtual hosting; a literal
  // address needs none.
  beast::error_code notLiteral;
  // Just the error code is used: it is set when the host is a name and not an IP address.
  asio::ip::make_address(url.host, notLiteral);
  if (notLiteral && !SSL_set_tlsext_host_name(call.tls->native_handle(), url.host.c_str())) {
    co_return base::fail("tls: cannot set server name");
  }
  // Has to be set before the handshake, which runs it to match the certificate against the host.
  call.tls->set_verify_callback(ssl::host_name_verification(url.host));
  auto [tec] = co_await call.tls->async_handshake(ssl::stream_base::client, kAwait);
  if (tec) co_return base::fail("tls: " + tec.message());
  co_return co_await exchange(call, *call.tls, req, maxBody);
#endif
}

}  // namespace

base::Result<HttpAnswer> HttpClient::post(const std::string& url, const Headers& headers, const std::string& body,
                                          const base::Context& cancel) const {
  const std::string shown = base::quote(redactedURL(url));
  auto failed = [&](std::string_view why) { return base::failf("Post {}: {}", shown, why); };
  auto parsed = parseURL(url);
  if (!parsed) return failed(parsed.error().message());

  http::request<http::string_body> req{http::verb::post, parsed->target, 11};
  req.set(http::field::host, parsed->hostHeader);
  // Setting replaces a field of the same name, so a caller's Host header wins over the one above,
  // and of two equal names the last stays.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Comes after the body is assigned, because it derives Content-Length from it.
  req.prepare_payload();

  Call call;
  if (parsed->scheme == "https") {
#ifndef PLR_GATEWAY_TLS
    return failed("https is not available in this build (no TLS library); use an http address");
#else
    call.tlsContext.emplace(ssl::context::tls_client);
    call.tlsContext->set_default_verify_paths();
    call.tlsContext->set_verify_mode(ssl::verify_peer);
    call.tls.emplace(call.ioc, *call.tlsContext);
#endif
  } else {
    call.plain.emplace(call.ioc);
  }

  std::optional<base::Result<HttpAnswer>> result;
  // The coroutine holds references to the call, the address and the request. They stay valid
  // because this function does not return before the loop has finished.
  asio::co_spawn(call.ioc, run(call, *parsed, req, options_.maxBody),
                 [&](std::exception_ptr error, base::Result<HttpAnswer> r) {
                   result = error ? base::fail("internal error") : std::move(r);
                   // A pending timer would keep the loop running, so a fast answer would still
                   // take the whole timeout.
                   call.deadline.cancel();
                 });
  call.deadline.expires_after(options_.timeout);
  call.deadline.async_wait([&](const beast::error_code& ec) {
    // An error here means the timer was cancelled because the result is already in.
    if (ec) return;
    call.timedOut = true;
    call.abort();
  });
  auto registration = cancel.onCancel([&] {
    // Posting moves the work to the loop's thread, so the flags and the socket are not touched
    // from the thread that cancels.
    asio::post(call.ioc, [&] {
      call.cancelled = true;
      call.abort();
    });
  });
  call.ioc.run();

  if (!result) return failed("internal error");
  // Whatever step the limit or the cancellation broke, that is the cause.
  if (!*result && call.cancelled) return failed("request canceled");
  if (!*result && call.timedOut) return failed("request timed out after " + durationText(options_.timeout));
  if (!*result) return failed(result->error().message());
  // An answer whose body was cut short by the timeout or a cancellation also ends here, since the
  // checks above apply to failed results.
  return std::move(*result);
}

}  // namespace plr::bridge
