/*
 * Answers a request path from a table of patterns, searched linearly. The path is cleaned first;
 * when cleaning changed it, or when just its slash-ended form is registered, the reply is a 301 to
 * the better path. Otherwise an exact pattern wins over a prefix, and the 404 comes last.
 * Registration and lookup share the table without a lock, so registration has to be over before
 * other threads route requests.
 */
#include "bridge/mux.h"

namespace plr::bridge {

namespace {

// Lexical cleaning of a rooted path: the path of a URL always uses "/".
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // At i == p.size() find gives npos and elem is empty, so a path ending in "/" yields one last
  // empty element, which is dropped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    if (elem == "..") {
      // At the root there is nothing to pop: "/a/../../b" pushes a, pops it, ignores the second
      // ".." and ends as "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view elem : parts) {
    out.push_back('/');
    out.append(elem);
  }
  return out.empty() ? "/" : out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string statusText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

}  // namespace

std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (!p.starts_with('/')) rooted.push_back('/');
  rooted.append(p);
  std::string out = cleanRooted(rooted);
  // cleanRooted has lost the trailing slash, and with it the prefix match: "/a/b/../" comes back
  // as "/a" and becomes "/a/" here, while "/a/b/.." stays "/a".
  if (rooted.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Response redirectResponse(const Request& r, std::string location, int status) {
  Response w;
  w.status = status;
  w.setHeader("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
  if (r.method == "GET") w.body = "<a href=\"" + htmlEscape(location) + "\">" + statusText(status) + "</a>.\n\n";
  return w;
}

Response notFoundResponse() {
  Response w;
  w.status = 404;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = "404 page not found\n";
  return w;
}

void ServeMux::handle(std::string pattern, Endpoint endpoint) {
  // Duplicates are not refused: both stay in the table, and lookups return the one registered
  // first.
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(pattern), std::move(endpoint)}));
}

std::vector<std::string> ServeMux::patterns() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e->pattern);
  return out;
}

const Endpoint* ServeMux::endpoint(std::string_view pattern) const {
  const Entry* e = exact(pattern);
  return e == nullptr ? nullptr : &e->endpoint;
}

const ServeMux::Entry* ServeMux::exact(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e->pattern == path) return e.get();
  }
  return nullptr;
}

const ServeMux::Entry* ServeMux::match(std::string_view path) const {
  if (const Entry* e = exact(path)) return e;
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (e->pattern.ends_with('/') && path.starts_with(e->pattern) &&
        (best == nullptr || e->pattern.size() > best->pattern.size())) {
      best = e.get();
    }
  }
  return best;
}

Dispatch ServeMux::route(const Request& r) const {
  const std::string path = cleanURLPath(r.path);
  auto withQuery = [&](const std::string& p) {
    // r.path is decoded, so it is escaped again; rawQuery goes in as it came.
    std::string location = escapePath(p);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    return location;
  };
  // "/tree" when only "/tree/" is registered.
  if (!path.ends_with('/') && exact(path) == nullptr && exact(path + "/") != nullptr) {
    // Tested before the plain cleaning redirect, so "/api//events" reaches "/api/events/" in one
    // hop instead of two.
    return redirectResponse(r, withQuery(path + "/"), 301);
  }
  if (path != r.path) return redirectResponse(r, withQuery(path), 301);
  if (const Entry* e = match(path)) return &e->endpoint;
  return notFoundResponse();
}

}  // namespace plr::bridge
