// Workforce routes and the chat-completions gateway ("new-api").
#include "base/env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "bridge/server.h"
#include "platform/platform.h"

namespace plr::bridge {

namespace json = boost::json;

namespace {

constexpr std::string_view kRoutesFile = "workforce_model_routes.json";

base::Error topLevelTypeError(const json::value& got, std::string_view record) {
  return base::Error(fmt::format("json: cannot decode {} into {}", base::jsonKindName(got), record));
}

}  // namespace

base::Result<workforceRoutes> decodeRoutes(std::string_view text) {
  auto parsed = base::parseJson(text);
  if (!parsed) return base::fail(parsed.error());
  workforceRoutes out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return base::fail(topLevelTypeError(*parsed, "workforceRoutes"));
  const json::object& obj = parsed->get_object();
  if (auto st = base::readInt(obj, "schema_version", out.SchemaVersion); !st) return base::fail(st.error());
  if (auto st = base::readString(obj, "owner", out.Owner); !st) return base::fail(st.error());
  if (auto st = base::readString(obj, "visibility", out.Visibility); !st) return base::fail(st.error());
  auto routes = base::readObject(obj, "routes");
  if (!routes) return base::fail(routes.error());
  if (*routes == nullptr) return out;
  for (const auto& kv : **routes) {
    workforceRoute route;
    if (!kv.value().is_null()) {
      if (!kv.value().is_object()) return base::fail(base::typeError("routes", kv.value(), "workforceRoute"));
      const json::object& r = kv.value().get_object();
      for (auto [key, field] : {std::pair<const char*, std::string*>{"route_key", &route.RouteKey},
                                {"provider", &route.Provider},
                                {"model", &route.Model},
                                {"notes", &route.Notes}}) {
        if (auto st = base::readString(r, key, *field); !st) return base::fail(st.error());
      }
    }
    out.Routes[std::string(kv.key())] = std::move(route);
  }
  return out;
}

std::string resolveRoutesPath(const std::string& home) {
  const std::string relative = platform::joinPath({"configs", kRoutesFile});
  std::vector<std::string> candidates;
  if (std::string env = base::envValue("SOLVANE_OS_V3_WORKFORCE_ROUTES"); !env.empty()) {
    candidates.push_back(std::move(env));
  }
  candidates.push_back(relative);
  if (!home.empty()) {
    candidates.push_back(platform::joinPath({platform::dirName(platform::dirName(home)), "configs", kRoutesFile}));
  }
  for (const std::string& path : candidates) {
    if (platform::statKind(path) != platform::FileKind::kMissing) return path;
  }
  return relative;
}

std::string chatRequestBody(std::string_view routeKey, std::string_view prompt) {
  base::JsonWriter w;
  w.beginObject();
  w.key("messages");
  w.beginArray();
  w.beginObject();
  w.field("content", prompt);
  w.field("role", "user");
  w.endObject();
  w.endArray();
  w.key("metadata");
  w.beginObject();
  w.field("route_key", routeKey);
  w.field("source", "plr-bridge");
  w.endObject();
  w.field("model", routeKey);
  w.field("temperature", 0);
  w.endObject();
  return w.take();
}

std::string chatCompletionsURL(std::string_view baseURL) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  return std::string(baseURL) + "/v1/chat/completions";
}

base::Result<std::string> decodeChatAnswer(std::string_view body) {
  auto wrapped = [](const base::Error& err) { return base::fail(base::wrapf(err, "decode new-api response")); };
  auto parsed = base::parseJson(body);
  if (!parsed) return wrapped(parsed.error());
  std::vector<std::string> contents;
  if (parsed->is_object()) {
    const json::value* choices = base::findField(parsed->get_object(), "choices");
    if (choices != nullptr && !choices->is_null()) {
      if (!choices->is_array()) return wrapped(base::typeError("choices", *choices, "list"));
      for (const json::value& choice : choices->get_array()) {
        std::string content;
        if (!choice.is_null()) {
          if (!choice.is_object()) return wrapped(base::typeError("choices", choice, "object"));
          auto message = base::readObject(choice.get_object(), "message");
          if (!message) return wrapped(message.error());
          if (*message != nullptr) {
            if (auto st = base::readString(**message, "content", content); !st) return wrapped(st.error());
          }
        }
        contents.push_back(std::move(content));
      }
    }
  } else if (!parsed->is_null()) {
    return wrapped(topLevelTypeError(*parsed, "workforceChatResponse"));
  }
  if (contents.empty()) return base::fail("new-api empty choices");
  return base::trimmed(contents.front());
}

base::Status bridgeServer::loadRoutes() {
  auto text = platform::readFile(routesPath);
  if (!text) return base::fail(text.error());
  auto decoded = decodeRoutes(*text);
  if (!decoded) return base::fail(decoded.error());
  std::unique_lock lock(routesMu);
  routes = std::move(*decoded);
  return {};
}

std::optional<workforceRoute> bridgeServer::routeFor(std::string_view routeKey) const {
  std::shared_lock lock(routesMu);
  auto it = routes.Routes.find(std::string(routeKey));
  if (it == routes.Routes.end()) return std::nullopt;
  return it->second;
}

bool bridgeServer::newAPIEnabled() const {
  return !base::trimSpace(newAPIBaseURL).empty() && !base::trimSpace(newAPIKey).empty();
}

base::Result<std::string> bridgeServer::invokeRouteModel(const base::Context& cancel, std::string_view routeKey,
                                                         std::string_view prompt) const {
  if (!newAPIEnabled()) return base::fail("new-api not configured");
  const std::string key = base::trimmed(routeKey);
  if (key.empty()) return base::fail("route_key required");
  const Headers headers = {
      {"authorization", "Bearer " + newAPIKey},
      {"content-type", "application/json"},
      {"x-plr-route-key", key},
  };
  auto answer = newAPIClient.post(chatCompletionsURL(newAPIBaseURL), headers, chatRequestBody(key, prompt), cancel);
  if (!answer) return base::fail(redactSecrets(answer.error().message()));
  if (answer->status >= 400) {
    return base::fail(redactSecrets(fmt::format("new-api http {}: {}", answer->status, base::trimSpace(answer->body))));
  }
  auto content = decodeChatAnswer(answer->body);
  if (!content) return base::fail(redactSecrets(content.error().message()));
  return redactSecrets(std::move(*content));
}

// ---- URLs ----

base::Result<ParsedURL> parseURL(std::string_view url) {
  ParsedURL out;
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return base::failf("unsupported protocol scheme {}", base::quote(""));
  out.scheme = base::toLowerAscii(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") {
    return base::failf("unsupported protocol scheme {}", base::quote(out.scheme));
  }
  std::string_view rest = url.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.hostHeader = std::string(authority);
  auto parts = splitHostPort(authority);
  if (!parts) return base::failf("invalid host in URL {}", base::quote(authority));
  out.host = std::move(parts->host);
  const std::string portText = parts->port.value_or("");
  if (out.host.empty()) return base::fail("no Host in request URL");
  for (const char ch : portText) {
    if (ch < '0' || ch > '9') return base::failf("invalid port {} after host", base::quote(portText));
  }
  out.port = portText.empty() ? (out.scheme == "https" ? "443" : "80") : std::string(portText);
  rest = rest.substr(0, rest.find('#'));
  if (!rest.starts_with('/')) out.target.push_back('/');
  out.target.append(rest);
  return out;
}

std::string redactedURL(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::string(url);
  const size_t start = colon + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user = authority.substr(0, at);
  const size_t pw = user.find(':');
  if (pw == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(user.substr(0, pw)) + ":xxxxx" +
         std::string(url.substr(start + at));
}

}  // namespace plr::bridge
