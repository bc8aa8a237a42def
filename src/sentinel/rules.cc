/*
 * Turns JSON text into a checked Config. Load reads a file and hands its text to Parse, which
 * decodes the top-level fields and passes each rule object to decodeRule. The first step that
 * fails ends the work with its error, so a caller gets a whole Config or none.
 */
#include "sentinel/rules.h"

#include "base/json.h"
#include "platform/platform.h"

namespace plr::sentinel {

namespace json = boost::json;
using base::fail;

namespace {

// Fields that are absent keep the defaults r came with. Metric, operator and severity are stored
// as read, with no list of allowed values applied.
base::Status decodeRule(const json::object& obj, Rule& r) {
  if (auto st = base::readString(obj, "id", r.ID); !st) return st;
  if (auto st = base::readBool(obj, "enabled", r.Enabled); !st) return st;
  if (auto st = base::readString(obj, "metric", r.Metric); !st) return st;
  if (auto st = base::readString(obj, "operator", r.Operator); !st) return st;
  if (auto st = base::readDouble(obj, "threshold", r.Threshold); !st) return st;
  if (auto st = base::readString(obj, "severity", r.Severity); !st) return st;
  if (auto st = base::readBool(obj, "wake_react_loop", r.WakeReActLoop); !st) return st;
  return base::readString(obj, "task", r.Task);
}

}  // namespace

base::Result<Config> Parse(std::string_view text) {
  auto v = base::parseJson(text);
  if (!v) return fail(v.error());
  Config c;
  if (v->is_object()) {
    const json::object& obj = v->get_object();
    if (auto st = base::readInt(obj, "schema_version", c.SchemaVersion); !st) return fail(st.error());
    if (auto st = base::readInt(obj, "interval_seconds", c.IntervalSeconds); !st) return fail(st.error());
    // A missing or null "rules" means no rules; another type that is not a list is an error.
    if (const json::value* rules = base::findField(obj, "rules"); rules != nullptr && !rules->is_null()) {
      if (!rules->is_array()) return fail(base::typeError("rules", *rules, "list of rules"));
      for (const json::value& rv : rules->get_array()) {
        // A null entry still adds this default, disabled rule, so Rules has one element for each
        // array element.
        Rule r;
        if (rv.is_object()) {
          if (auto st = decodeRule(rv.get_object(), r); !st) return fail(st.error());
        } else if (!rv.is_null()) {
          return fail(base::typeError("rules", rv, "rule object"));
        }
        c.Rules.push_back(std::move(r));
      }
    }
  } else if (!v->is_null()) {
    return fail(base::typeError("sentinel rules", *v, "object"));
  }
  // This also catches a missing interval and a null document, since both leave the default 0 in
  // place.
  if (c.IntervalSeconds <= 0) return fail("sentinel: interval_seconds must be positive");
  return c;
}

base::Result<Config> Load(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return fail(text.error());
  return Parse(*text);
}

}  // namespace plr::sentinel
