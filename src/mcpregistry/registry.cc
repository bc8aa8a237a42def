/*
 * Builds the list of modules that can be started, from a JSON registry file named in the
 * environment and from module files in a few directories. Discover drives the work: readRegistry
 * decodes the whole file first, the directory scan adds only names not yet taken, and entries
 * without a binary path are merged last as extra approval rules. withDefaults fills empty fields,
 * partly from built-in tables matched on the lower-cased name. Find runs a full discovery and
 * picks one module from it, and writeModule writes a module as JSON.
 */
#include "mcpregistry/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/env.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode_case.h"
#include "platform/platform.h"

namespace plr::mcpregistry {

namespace json = base::json;

namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The length test must come first: without it the unsigned subtraction would wrap for a short
  // name and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Decodes one entry of "installed" (an object or null). Every known key is
// optional and null counts as absent; any other wrongly typed value is an
// error naming the key. An entry whose binary_path is empty decodes fine:
// the caller keeps only its approval keys.
base::Result<Module> decodeEntry(const json::value& v) {
  Module m;
  // A null entry yields an empty module, which the caller then treats as an entry without a binary
  // path.
  if (v.is_null()) return m;
  const json::object& obj = v.get_object();
  auto wrongType = [](std::string_view key, std::string_view want) {
    return base::failf("{} must be {}", base::quote(key), want);
  };
  // Each key is paired with the field it fills, so a new string key needs only a new pair here.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"binary_path", &m.binaryPath},
                            {"description", &m.description},
                            {"category", &m.category},
                            {"ui_kind", &m.uiKind},
                            {"ui_token_policy", &m.uiTokenPolicy},
                            {"open_url", &m.openURL}}) {
    const json::value* f = base::findField(obj, key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return wrongType(key, "a string");
    *field = std::string(f->get_string());
  }
  for (auto [key, field] : {std::pair<const char*, std::vector<std::string>*>{"modes", &m.modes},
                            {"approval_actions", &m.approvalActions},
                            {"start_args", &m.startArgs}}) {
    const json::value* f = base::findField(obj, key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_array()) return wrongType(key, "a list of strings");
    for (const json::value& item : f->get_array()) {
      if (!item.is_string()) return wrongType(key, "a list of strings");
      field->emplace_back(item.get_string());
    }
  }
  // "*" alone, or a list of names, where "*" among them also means all.
  if (const json::value* f = base::findField(obj, "secret_arguments"); f != nullptr && !f->is_null()) {
    constexpr std::string_view want = "\"*\" or a list of strings";
    if (f->is_string()) {
      // A string other than "*" is refused rather than taken as a single name.
      if (f->get_string() != "*") return wrongType("secret_arguments", want);
      // Stored as a one-item list, so "*" and ["*"] decode to the same value.
      m.secretArguments = {"*"};
    } else if (f->is_array()) {
      for (const json::value& item : f->get_array()) {
        if (!item.is_string()) return wrongType("secret_arguments", want);
        m.secretArguments.emplace_back(item.get_string());
      }
    } else {
      return wrongType("secret_arguments", want);
    }
  }
  if (const json::value* f = base::findField(obj, "requires_approval"); f != nullptr && !f->is_null()) {
    if (!f->is_bool()) return wrongType("requires_approval", "true or false");
    m.requiresApproval = f->get_bool();
  }
  if (const json::value* f = base::findField(obj, "env"); f != nullptr && !f->is_null()) {
    if (!f->is_object()) return wrongType("env", "an object of strings");
    for (const auto& kv : f->get_object()) {
      // Unlike the keys above, null here does not mean absent: the variable is kept with an empty
      // value.
      if (kv.value().is_null()) {
        m.env[std::string(kv.key())] = "";
      } else if (kv.value().is_string()) {
        m.env[std::string(kv.key())] = std::string(kv.value().get_string());
      } else {
        return base::failf("\"env\": {} must be a string", base::quote(kv.key()));
      }
    }
  }
  // A time limit that cannot be used costs only itself, where it is used.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"request_timeout_sec", &m.requestTimeoutSec},
                            {"init_timeout_sec", &m.initTimeoutSec}}) {
    const json::value* f = base::findField(obj, key);
    // The value is kept as JSON text whatever its kind, so 30 becomes the text 30 and even an
    // object does not fail the entry.
    if (f != nullptr && !f->is_null()) *field = base::encodeCompact(*f);
  }
  return m;
}

// The module name matching of the built-in tables: letter case does not
// count, so a file named for KeyBox gets keybox's approval actions.
std::string foldName(std::string_view name) { return base::toLowerUnicode(name); }

}  // namespace

// Sets name only when it returns true. The prefix followed by pty.exe gives pty, while the same
// file with .bak added is refused before the .exe ending is looked at.
bool moduleNameFromFile(std::string_view fileName, std::string& name) {
  // Editor backups and half-written downloads sit beside real modules.
  for (std::string_view junk : {"~", ".tmp", ".bak"}) {
    if (hasSuffix(fileName, junk)) return false;
  }
  std::string_view stem = fileName;
  if (hasSuffix(stem, ".exe")) stem.remove_suffix(4);
  if (!stem.starts_with(kModulePrefix)) return false;
  name = std::string(stem.substr(kModulePrefix.size()));
  return true;
}

// The order of the result is the order of precedence in Discover. Nothing checks here that a
// directory exists, since Discover passes over those it cannot list. The setting tested below
// drops only the profile directory; the portable and home ones stay.
std::vector<std::string> candidateDirs(const std::string& home) {
  std::vector<std::string> dirs;
  if (std::string portable = base::envValue("SOLVANE_OS_PORTABLE_ROOT"); !portable.empty()) {
    dirs.push_back(platform::joinPath({portable, "bin", "windows-amd64"}));
  }
  if (!home.empty()) dirs.push_back(platform::joinPath({home, "bin"}));
  if (base::envValue("SOLVANE_OS_V3_NO_HOST_MCP") == "1") return dirs;
  if (std::string profile = platform::profileDir(); !profile.empty()) {
    dirs.push_back(platform::joinPath({profile, ".solvane-os", "bin"}));
  }
  return dirs;
}

// Any failure rejects the file as a whole, and the error carries the path, plus the entry's key
// when one entry is to blame. The returned modules have their defaults filled in; the overlays do
// not.
base::Result<RegistryFile> readRegistry(const std::string& path) {
  auto problem = [&path](const base::Error& e) { return base::fail(e.wrap("module registry " + path)); };
  auto text = platform::readFile(path);
  if (!text) {
    if (text.error().isNotFound()) {
      return problem(base::Error("SOLVANE_OS_MODULE_REGISTRY names a file that does not exist"));
    }
    return problem(text.error());
  }
  // The check is given the label and the path itself, so its error is passed on without the prefix
  // that problem adds.
  if (auto st = platform::checkOwnFile("module registry", path); !st) return base::fail(st.error());
  // JSON has no place for a leading byte order mark, so it is removed before parsing.
  auto doc = base::parseJson(base::withoutBOM(*text));
  if (!doc) return problem(doc.error());
  if (!doc->is_object()) {
    return problem(base::Error(fmt::format("want an object with \"installed\", got {}", base::jsonKindName(*doc))));
  }
  const json::value* installed = base::findField(doc->get_object(), "installed");
  if (installed == nullptr) return problem(base::Error("missing \"installed\""));
  if (!installed->is_object()) {
    return problem(base::Error(fmt::format("\"installed\" must be an object, got {}", base::jsonKindName(*installed))));
  }

  // One bad value anywhere makes the whole file unusable, so decode every
  // entry before keeping any.
  RegistryFile file;
  for (const auto& kv : installed->get_object()) {
    if (!kv.value().is_object() && !kv.value().is_null()) {
      return problem(base::Error(
          fmt::format("entry {} must be an object, got {}", base::quote(kv.key()), base::jsonKindName(kv.value()))));
    }
    auto m = decodeEntry(kv.value());
    if (!m) return problem(m.error().wrap("entry " + base::quote(kv.key())));
    // Keys may be written with or without the module prefix; both spellings lead to the same name.
    m->name = std::string(withoutModulePrefix(kv.key()));
    if (m->binaryPath.empty()) {
      // Nothing to start, but its approval keys still hold for a module of
      // that name found elsewhere.
      Module overlay;
      // Overlays do not go through withDefaults, so they hold only what the entry spelled out. The
      // entry's other keys, such as env and start_args, are dropped.
      overlay.name = std::move(m->name);
      overlay.requiresApproval = m->requiresApproval;
      overlay.approvalActions = std::move(m->approvalActions);
      overlay.secretArguments = std::move(m->secretArguments);
      file.approvalOverlays.push_back(std::move(overlay));
      continue;
    }
    m->source = path;
    file.modules.push_back(std::move(*m));
  }
  for (Module& m : file.modules) m = withDefaults(std::move(m));
  return file;
}

// Meant for matching overlays to modules; the map in Discover and the lookup in Find compare names
// with their letter case.
bool sameNameFolded(std::string_view a, std::string_view b) { return foldName(a) == foldName(b); }

// Can only tighten a module: a false flag in the overlay lowers nothing, and list entries are
// added at the end, without repeats, but not removed.
Module withApprovalKeys(Module m, const Module& overlay) {
  if (overlay.requiresApproval) m.requiresApproval = true;
  for (const std::string& action : overlay.approvalActions) {
    if (std::find(m.approvalActions.begin(), m.approvalActions.end(), action) == m.approvalActions.end()) {
      m.approvalActions.push_back(action);
    }
  }
  // Keeps the rule from withDefaults that a module with approval actions needs approval, also when
  // the actions came from the overlay alone.
  if (!m.approvalActions.empty()) m.requiresApproval = true;
  for (const std::string& name : overlay.secretArguments) {
    if (std::find(m.secretArguments.begin(), m.secretArguments.end(), name) == m.secretArguments.end()) {
      m.secretArguments.push_back(name);
    }
  }
  return m;
}

// Compares whole names after lower-casing, so KeyBox is "security" but KeyBox2 falls to "utility".
// Names added to the table must be in lower case or they will not match.
std::string inferCategory(std::string_view name) {
  static const std::pair<std::string_view, std::vector<std::string_view>> kTable[] = {
      {"device", {"ssh", "pty", "xpra", "fs-walk", "fs-actions", "computeruse", "browseruse-headless"}},
      {"communication", {"tts", "voice", "calendar", "ingest-email", "telegram-bot"}},
      {"knowledge", {"rss", "wiki", "library", "docparse", "knowledge", "websearch", "wikipedia"}},
      {"media", {"image", "vision", "ui2json", "media-workflow-runner"}},
      {"execution", {"trace", "subcli", "harness", "project", "workflow", "brainstorm", "miniapp-builder"}},
      {"security", {"keybox", "devices"}},
  };
  const std::string folded = foldName(name);
  for (const auto& [category, names] : kTable) {
    if (std::find(names.begin(), names.end(), folded) != names.end()) return std::string(category);
  }
  return "utility";
}

// Returns an empty list for a name outside the table, which leaves the approval flag in
// withDefaults as it was. Table names must be in lower case here too.
std::vector<std::string> inferApprovalActions(std::string_view name) {
  static const std::pair<std::string_view, std::vector<std::string>> kTable[] = {
      {"pty", {"run_shell"}},
      {"ssh", {"remote_shell", "remote_deploy"}},
      {"keybox", {"write_secret", "export_secret"}},
      {"workflow", {"run_workflow"}},
      {"fs-actions", {"write_files", "delete_files", "move_files"}},
      {"computeruse", {"control_desktop"}},
      {"telegram-bot", {"send_message", "start_autopoll"}},
      {"browseruse-headless", {"browser_automation"}},
  };
  const std::string folded = foldName(name);
  for (const auto& [module, actions] : kTable) {
    if (module == folded) return actions;
  }
  return {};
}

// Fills only empty fields, and the order matters: the actions are settled before the flag that
// depends on them, and uiKind before the token policy that reads it. Running it again on its own
// result changes nothing. An entry for pty with requires_approval false and no actions comes out
// with run_shell and the flag raised.
Module withDefaults(Module m) {
  if (m.category.empty()) m.category = inferCategory(m.name);
  if (m.modes.empty()) m.modes = {"manual", "agent"};
  // An empty list in the registry counts as absent, so it cannot switch off the built-in actions
  // of a known name.
  if (m.approvalActions.empty()) m.approvalActions = inferApprovalActions(m.name);
  // A module with approval actions always needs approval, even when its
  // registry entry says otherwise.
  if (!m.requiresApproval && !m.approvalActions.empty()) m.requiresApproval = true;
  if (m.description.empty()) m.description = "Local MCP module: " + m.name;
  if (m.uiKind.empty()) m.uiKind = m.openURL.empty() ? "none" : "bundled";
  if (m.uiTokenPolicy.empty()) m.uiTokenPolicy = m.uiKind == "user_supplied" ? "user_tokens_only" : "not_required";
  return m;
}

base::Result<std::vector<Module>> Discover(const std::string& home) {
  std::map<std::string, Module> byName;
  std::vector<Module> overlays;
  if (std::string registry = base::envValue("SOLVANE_OS_MODULE_REGISTRY"); !registry.empty()) {
    auto file = readRegistry(registry);
    // A registry that is named but unusable ends discovery, so modules are not listed without the
    // approval rules it may hold.
    if (!file) return base::fail(file.error());
    for (Module& m : file->modules) {
      // The key is a copy because the module keeps its own name when it is moved into the map. If
      // two registry keys reduce to one name, the later entry replaces the earlier one.
      std::string name = m.name;
      byName.insert_or_assign(std::move(name), std::move(m));
    }
    overlays = std::move(file->approvalOverlays);
  }
  // The first source that names a module wins: the registry, then the
  // directories in order, then file names in byte order within one.
  for (const std::string& dir : candidateDirs(home)) {
    auto entries = platform::listDir(dir);
    // A directory that cannot be listed, for example because it does not exist, is skipped and
    // does not fail the search.
    if (!entries) continue;
    // Only module files take part in the precedence, so order just those.
    std::vector<std::pair<std::string, std::string>> files;  // file name, module name
    for (platform::DirEntry& e : *entries) {
      std::string name;
      if (e.kind == platform::FileKind::kDirectory || !moduleNameFromFile(e.name, name)) continue;
      files.emplace_back(std::move(e.name), std::move(name));
    }
    // Two files can give one module name: pty and pty.exe after the prefix both mean pty. The
    // shorter file name sorts first, so it is the one kept.
    std::sort(files.begin(), files.end());
    for (auto& [file, name] : files) {
      // The comparison respects letter case, so KeyBox and keybox from different files are listed
      // as two modules.
      if (byName.contains(name)) continue;
      Module m;
      m.name = name;
      m.binaryPath = platform::joinPath({dir, file});
      m.source = dir;
      byName.emplace(std::move(name), withDefaults(std::move(m)));
    }
  }
  std::vector<Module> modules;
  modules.reserve(byName.size());
  // The map keeps names in byte order already.
  for (auto& [name, m] : byName) {
    // Defaults must be in place before the overlays. An overlay's actions would otherwise make the
    // list non-empty and keep the built-in ones out; this way keybox with an overlay action x ends
    // with write_secret, export_secret and x.
    Module done = withDefaults(std::move(m));
    for (const Module& overlay : overlays) {
      // One overlay can apply to several modules whose names differ only in letter case, and has
      // no effect when no module matches.
      if (sameNameFolded(overlay.name, done.name)) done = withApprovalKeys(std::move(done), overlay);
    }
    modules.push_back(std::move(done));
  }
  return modules;
}

// Accepts a name with surrounding space or with the module prefix, but letter case must match. An
// unknown name gives an empty result, not an error; errors come only from discovery.
base::Result<FindResult> Find(const std::string& home, std::string_view name) {
  const std::string want(withoutModulePrefix(base::trimSpace(name)));
  auto modules = Discover(home);
  if (!modules) return base::fail(modules.error());
  for (Module& m : *modules) {
    if (m.name == want) return FindResult{std::move(m), true};
  }
  return FindResult{};
}

// Name, binary path and source are written even when empty; the fields after them appear only when
// they hold something, and requires_approval only when true. A reader must therefore take a
// missing requires_approval as false.
void writeModule(base::JsonWriter& w, const Module& m) {
  auto list = [&w](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    w.key(key);
    w.stringList(items);
  };
  w.beginObject();
  w.field("name", m.name);
  w.field("binary_path", m.binaryPath);
  w.field("source", m.source);
  w.fieldIfNotEmpty("description", m.description);
  w.fieldIfNotEmpty("category", m.category);
  list("modes", m.modes);
  if (m.requiresApproval) w.field("requires_approval", true);
  list("approval_actions", m.approvalActions);
  w.fieldIfNotEmpty("ui_kind", m.uiKind);
  w.fieldIfNotEmpty("ui_token_policy", m.uiTokenPolicy);
  list("start_args", m.startArgs);
  w.fieldIfNotEmpty("open_url", m.openURL);
  if (!m.env.empty()) {
    // std::map iterates in byte order, which is the order maps are written in.
    w.key("env");
    w.beginObject();
    for (const auto& [k, v] : m.env) w.field(k, v);
    w.endObject();
  }
  w.endObject();
}

}  // namespace plr::mcpregistry
