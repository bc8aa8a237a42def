/*
 * Turns policy text into a checked Policy and a Policy back into text. Load reads the file, checks
 * whose it is and hands the text to Parse, which decodes the JSON into a default Policy and then
 * runs Validate, so a Policy returned by either has passed both steps. Decoding refuses wrong
 * types, Validate refuses wrong values, and the first failure ends the work. Encode validates
 * nothing and writes members in its own fixed order, whatever order the input had.
 */
#include "models/policy.h"

#include "base/json.h"
#include "platform/platform.h"

namespace plr::models {

using base::fail;
namespace json = boost::json;

namespace {

// A missing key leaves the member's default, so an absent id gets through here as an empty string
// and is refused later by Validate. With several mistyped fields, the first in this order is the
// one reported.
base::Status decodeMainAgent(const json::object& obj, MainAgentPolicy& m) {
  if (auto st = base::readString(obj, "id", m.ID); !st) return st;
  if (auto st = base::readString(obj, "model", m.Model); !st) return st;
  if (auto st = base::readBool(obj, "locked", m.Locked); !st) return st;
  if (auto st = base::readString(obj, "profile", m.Profile); !st) return st;
  if (auto st = base::readString(obj, "profile_path", m.ProfilePath); !st) return st;
  if (auto st = base::readString(obj, "default_language", m.DefaultLanguage); !st) return st;
  return base::readStringList(obj, "roles", m.Roles);
}

base::Status decodeAgent(const json::object& obj, AgentPolicy& a) {
  if (auto st = base::readString(obj, "agent_id", a.AgentID); !st) return st;
  if (auto st = base::readString(obj, "model_tier", a.ModelTier); !st) return st;
  if (auto st = base::readString(obj, "mcp", a.MCP); !st) return st;
  return base::readStringList(obj, "allowed_actions", a.AllowedActions);
}

base::Status decodePolicy(const json::value& v, Policy& p) {
  // Success with p untouched: a document of just null then fails in Validate on its empty
  // ProviderSurface, not as a type error.
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(base::typeError("model policy", v, "object"));
  const json::object& obj = v.get_object();
  if (auto st = base::readInt(obj, "schema_version", p.SchemaVersion); !st) return st;
  if (auto st = base::readString(obj, "provider_surface", p.ProviderSurface); !st) return st;
  auto main = base::readObject(obj, "main_agent");
  if (!main) return fail(main.error());
  // The result has two layers: an error for a wrong type, and a null pointer when there is no
  // object to decode, which leaves the defaults in place.
  if (*main != nullptr) {
    if (auto st = decodeMainAgent(**main, p.MainAgent); !st) return st;
  }
  auto agents = base::readObject(obj, "module_agents");
  if (!agents) return fail(agents.error());
  if (*agents != nullptr) {
    // Collected aside and assigned once every entry has decoded. An empty object still sets
    // ModuleAgents, so Encode writes an object for it and null only when the key was absent.
    std::map<std::string, AgentPolicy> out;
    for (const auto& kv : **agents) {
      AgentPolicy a;
      // A null entry keeps its key with default members; other non-objects end decoding with an
      // error naming the key, such as module_agents.z.
      if (kv.value().is_object()) {
        if (auto st = decodeAgent(kv.value().get_object(), a); !st) return st;
      } else if (!kv.value().is_null()) {
        return fail(base::typeError("module_agents." + std::string(kv.key()), kv.value(), "object"));
      }
      out[std::string(kv.key())] = std::move(a);
    }
    p.ModuleAgents = std::move(out);
  }
  return {};
}

}  // namespace

// Comparisons are exact, so a trailing space or "EN" for "en" is refused. The order of checks
// decides which message a policy with several faults gets, and the tests depend on it.
base::Status Policy::Validate() const {
  if (ProviderSurface != "ai_workforce_only") return fail("models: provider_surface must be ai_workforce_only");
  if (MainAgent.Model != "minimax-2.5") return fail("models: main agent must be minimax-2.5");
  if (!MainAgent.Locked) return fail("models: main agent must be locked");
  if (MainAgent.ID.empty()) return fail("models: main agent id is required");
  if (!MainAgent.Profile.empty() && MainAgent.Profile != "private_assistant_default") {
    return fail("models: unsupported main agent profile");
  }
  if (!MainAgent.DefaultLanguage.empty() && MainAgent.DefaultLanguage != "en") {
    return fail("models: default main agent language must be en");
  }
  return {};
}

base::Result<Policy> Parse(std::string_view text) {
  auto v = base::parseJson(text);
  if (!v) return fail(v.error());
  Policy p;
  if (auto st = decodePolicy(*v, p); !st) return fail(st.error());
  if (auto st = p.Validate(); !st) return fail(st.error());
  return p;
}

base::Result<Policy> Load(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  // The policy decides which model agents run with: one that someone else
  // could have changed is not the user's.
  if (auto st = platform::checkOwnFile("model policy", path); !st) return fail(st.error());
  return Parse(*text);
}

std::string Encode(const Policy& p) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.field("schema_version", p.SchemaVersion);
  w.field("provider_surface", p.ProviderSurface);
  w.key("main_agent");
  w.beginObject();
  w.field("id", p.MainAgent.ID);
  w.field("model", p.MainAgent.Model);
  w.field("locked", p.MainAgent.Locked);
  // Left out when empty; Parse reads the absent key back as an empty string, so nothing is lost.
  w.fieldIfNotEmpty("profile", p.MainAgent.Profile);
  w.fieldIfNotEmpty("profile_path", p.MainAgent.ProfilePath);
  w.fieldIfNotEmpty("default_language", p.MainAgent.DefaultLanguage);
  w.key("roles");
  w.stringList(p.MainAgent.Roles);
  w.endObject();
  w.key("module_agents");
  if (!p.ModuleAgents) {
    w.null();
  } else {
    w.beginObject();
    for (const auto& [key, a] : *p.ModuleAgents) {
      w.key(key);
      w.beginObject();
      w.field("agent_id", a.AgentID);
      w.field("model_tier", a.ModelTier);
      w.field("mcp", a.MCP);
      w.key("allowed_actions");
      w.stringList(a.AllowedActions);
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

}  // namespace plr::models
