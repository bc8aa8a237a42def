/*
 * Parses the text pieces of an HTTP request and builds replies, without touching a socket.
 * Request::make splits the request target into authority, decoded path and raw query; the query
 * stays encoded and is parsed anew on each query() call. host() takes the target's authority
 * before the Host header. The address checks expect a host as splitHostPort gives it, without port
 * or brackets. Malformed input comes back as nullopt, an unexpected value or an error Result;
 * parseQuery instead skips the bad pair.
 */
#include "bridge/http_types.h"

#include <cctype>

#include "base/json.h"
#include "base/strings.h"

namespace plr::bridge {

namespace {

// Gives 0 to 15, or -1 for anything but a hex digit, which unescape turns into a refusal.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass and does not scan its output again, so "%2541" becomes "%41" and not
// "A". One malformed escape refuses the whole string. "%00" is accepted and puts a zero byte into
// the result.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: for "%4", i is 0 and the size 2, so 2 >= 2 refuses
      // it before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Eats one decimal part and one dot per round from the front of s, and succeeds only when the text
// ends right after the fourth part.
bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t digits = 0;
    int value = 0;
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits])) != 0) {
      value = value * 10 + (s[digits] - '0');
      // The cap of three digits also keeps value at 999 or less, so a long run of digits cannot
      // overflow it.
      if (++digits > 3) return false;
    }
    // A leading zero would read as octal to some parsers; refuse it as the
    // standard resolvers now do.
    if (digits == 0 || value > 255 || (digits > 1 && s[0] == '0')) return false;
    ++parts;
    s.remove_prefix(digits);
    if (s.empty()) return parts == 4;
    // A dot after the fourth part is refused here ("1.2.3.4."); one after an earlier part leads to
    // a round with no digits, which fails above.
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

// Counts the written 16-bit groups and notes whether "::" was seen; the two together decide at the
// end. Brackets are not accepted.
bool isIPv6(std::string_view s) {
  // A zone such as "%eth0" is cut off unread, but it must not be empty.
  if (const size_t zone = s.find('%'); zone != std::string_view::npos) {
    if (zone + 1 == s.size()) return false;
    s = s.substr(0, zone);
  }
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  // A leading "::" is taken before the loop, which expects each round to begin with a group. "::"
  // alone is the all-zero address, and a single leading colon is refused.
  if (s.starts_with("::")) {
    compressed = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && std::isxdigit(static_cast<unsigned char>(s[n])) != 0) ++n;
    if (n < s.size() && s[n] == '.') {
      // An IPv4 tail counts as two groups and must end the address.
      if (!isIPv4(s)) return false;
      groups += 2;
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    // "::" may appear once and may end the address ("1::"); a single colon at the end may not
    // ("1:").
    if (!s.empty() && s[0] == ':') {
      if (compressed) return false;
      compressed = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    // isalnum is undefined for negative values, which a plain char above 0x7F can have; the shift
    // below needs the unsigned form too.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

// "a=1&b&c=%zz&a=2" gives (a, 1), (b, empty), (a, 2): a key without "=" is kept, and so are
// duplicates.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    // Moves past the pair before any check, so that each continue below still makes progress.
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first "=" and before decoding, so "a=b=c" has the value "b=c" and an encoded
    // "%3D" never separates.
    const size_t eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Only splits: neither the text inside the brackets nor the port is checked to be an address or a
// number.
std::expected<HostPort, HostPortError> splitHostPort(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(HostPortError::missingBracket);
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::unexpected(HostPortError::junkAfterBracket);
  } else {
    const size_t colon = text.find(':');
    // Without brackets a second colon leaves it unclear where the port starts, as in "::1", so
    // such text is refused.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected(HostPortError::tooManyColons);
    }
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  // Here rest is empty or starts with a colon, which keeps "host" (no port) apart from "host:"
  // (empty port).
  if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
  return out;
}

std::string_view describe(HostPortError err) {
  switch (err) {
    case HostPortError::missingBracket:
      return "missing ']' in address";
    case HostPortError::junkAfterBracket:
      return "missing port in address";
    case HostPortError::tooManyColons:
      return "too many colons in address";
  }
  return "malformed address";
}

// A bare "::1" fails to split and so comes back unchanged, which is the wanted host; "[::1]:80"
// gives "::1".
std::string stripPort(std::string_view hostport) {
  const auto parts = splitHostPort(hostport);
  return parts ? parts->host : std::string(hostport);
}

bool isIPLiteral(std::string_view host) { return isIPv4(host) || isIPv6(host); }

bool isLoopbackHost(std::string_view host) {
  if (base::equalFoldAscii(host, "localhost")) return true;
  if (isIPv4(host)) return host.starts_with("127.");
  if (startsWithFold(host, "::ffff:") && isIPv4(host.substr(7))) return host.substr(7).starts_with("127.");
  return host == "::1" || host == "0:0:0:0:0:0:0:1";
}

base::Result<Request> Request::make(std::string method, std::string target, Headers headers, std::string body) {
  Request r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  r.body = std::move(body);
  // rest is a view into target, so target must not be moved until the last piece has been copied
  // out.
  std::string_view rest = target;
  if (startsWithFold(rest, "http://") || startsWithFold(rest, "https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    const size_t end = rest.find_first_of("/?");
    r.targetHost_ = std::string(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  } else if (!rest.starts_with('/')) {
    return base::failf("invalid request target {}", target);
  }
  // The split comes before decoding, so an encoded question mark stays in the path: "/a%3Fb?c=1"
  // gives path "/a?b" and rawQuery "c=1".
  const size_t q = rest.find('?');
  auto path = unescapePath(rest.substr(0, q));
  if (!path) return base::failf("invalid escape in request path {}", target);
  r.path = std::move(*path);
  if (q != std::string_view::npos) r.rawQuery = std::string(rest.substr(q + 1));
  r.target = std::move(target);
  return r;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalFoldAscii(k, name)) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& kv : headers) {
    if (base::equalFoldAscii(kv.first, name)) return true;
  }
  return false;
}

std::optional<std::string> Request::query(std::string_view name) const {
  if (rawQuery.empty()) return std::nullopt;
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::string Request::host() const { return targetHost_.empty() ? header("Host") : targetHost_; }

// Drains pieces into body and returns a copy. If a piece fails, body keeps what was appended
// before it and pieces stays set.
base::Result<std::string> Response::wholeBody() {
  while (pieces) {
    auto piece = pieces();
    if (!piece) return base::fail(piece.error());
    // The empty piece marks the end; clearing the function ends the loop and lets a second call
    // return the same body.
    if (piece->empty()) pieces = nullptr;
    body += *piece;
  }
  return body;
}

void Response::setHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (base::equalFoldAscii(k, name)) {
      // Replaces the first match in place, keeping its position and the spelling of its name;
      // further headers of that name are left as they are.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalFoldAscii(k, name)) return v;
  }
  return {};
}

void writeJSON(Response& w, int status, const boost::json::value& v) {
  w.status = status;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = base::encodeIndented(v);
}

void writeJSONDocument(Response& w, int status, std::string doc) {
  w.status = status;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = std::move(doc);
  w.body.push_back('\n');
}

Response errorResponse(int status, std::string_view message) {
  Response w;
  writeJSON(w, status, boost::json::object{{"error", message}});
  return w;
}

}  // namespace plr::bridge
