#include "mcpregistry/registry.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace plr::mcpregistry {

namespace json = base::json;

namespace {

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A string list field that must be an array of strings when present.
base::Status readList(const json::object& obj, std::string_view key, std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> list;
  if (auto st = base::readStringList(obj, key, list); !st) return st;
  if (list) out = std::move(*list);
  return {};
}

base::Status readEnv(const json::object& obj, std::map<std::string, std::string>& out) {
  auto env = base::readObject(obj, "env");
  if (!env) return base::fail(env.error());
  if (*env == nullptr) return {};
  for (const auto& kv : **env) {
    if (kv.value().is_null()) {
      out[std::string(kv.key())] = "";
    } else if (kv.value().is_string()) {
      out[std::string(kv.key())] = std::string(kv.value().get_string());
    } else {
      return base::fail(base::typeError("env", kv.value(), "string"));
    }
  }
  return {};
}

// Decodes one entry of "installed". An entry whose binary_path is empty
// decodes fine and is dropped by the caller.
base::Result<Module> decodeEntry(const json::value& v) {
  Module m;
  if (v.is_null()) return m;
  if (!v.is_object()) return base::fail(base::typeError("installed", v, "object"));
  const json::object& obj = v.get_object();
  for (auto [key, field] : {std::pair<const char*, std::string*>{"binary_path", &m.binaryPath},
                            {"description", &m.description},
                            {"category", &m.category},
                            {"ui_kind", &m.uiKind},
                            {"ui_token_policy", &m.uiTokenPolicy},
                            {"open_url", &m.openURL}}) {
    if (auto st = base::readString(obj, key, *field); !st) return base::fail(st.error());
  }
  for (auto [key, field] : {std::pair<const char*, std::vector<std::string>*>{"modes", &m.modes},
                            {"approval_actions", &m.approvalActions},
                            {"start_args", &m.startArgs}}) {
    if (auto st = readList(obj, key, *field); !st) return base::fail(st.error());
  }
  if (auto st = base::readBool(obj, "requires_approval", m.requiresApproval); !st) return base::fail(st.error());
  if (auto st = readEnv(obj, m.env); !st) return base::fail(st.error());
  for (auto [key, field] : {std::pair<const char*, std::string*>{"request_timeout_sec", &m.requestTimeoutSec},
                            {"init_timeout_sec", &m.initTimeoutSec}}) {
    if (const json::value* v = base::findField(obj, key); v != nullptr && !v->is_null()) *field = base::encodeCompact(*v);
  }
  return m;
}

}  // namespace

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

std::vector<Module> readRegistry(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return {};
  auto doc = base::parseJson(*text);
  if (!doc || !doc->is_object()) return {};
  auto installed = base::readObject(doc->get_object(), "installed");
  if (!installed || *installed == nullptr) return {};

  // One bad value anywhere makes the whole file unusable, so decode every
  // entry before keeping any.
  std::vector<Module> modules;
  for (const auto& kv : **installed) {
    auto m = decodeEntry(kv.value());
    if (!m) return {};
    if (m->binaryPath.empty()) continue;
    m->name = std::string(withoutModulePrefix(kv.key()));
    m->source = path;
    modules.push_back(std::move(*m));
  }
  for (Module& m : modules) m = withDefaults(std::move(m));
  return modules;
}

std::string inferCategory(std::string_view name) {
  static const std::pair<std::string_view, std::vector<std::string_view>> kTable[] = {
      {"device", {"ssh", "pty", "xpra", "fs-walk", "fs-actions", "computeruse", "browseruse-headless"}},
      {"communication", {"tts", "voice", "calendar", "ingest-email", "telegram-bot"}},
      {"knowledge", {"rss", "wiki", "library", "docparse", "knowledge", "websearch", "wikipedia"}},
      {"media", {"image", "vision", "ui2json", "media-workflow-runner"}},
      {"execution", {"trace", "subcli", "harness", "project", "workflow", "brainstorm", "miniapp-builder"}},
      {"security", {"keybox", "devices"}},
  };
  for (const auto& [category, names] : kTable) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::string(category);
  }
  return "utility";
}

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
  for (const auto& [module, actions] : kTable) {
    if (module == name) return actions;
  }
  return {};
}

Module withDefaults(Module m) {
  if (m.category.empty()) m.category = inferCategory(m.name);
  if (m.modes.empty()) m.modes = {"manual", "agent"};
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
  if (std::string registry = base::envValue("SOLVANE_OS_MODULE_REGISTRY"); !registry.empty()) {
    for (Module& m : readRegistry(registry)) {
      std::string name = m.name;
      byName.insert_or_assign(std::move(name), std::move(m));
    }
  }
  // The first source that names a module wins: the registry, then the
  // directories in order, then file names in byte order within one.
  for (const std::string& dir : candidateDirs(home)) {
    auto entries = platform::listDir(dir);
    if (!entries) continue;
    // Only module files take part in the precedence, so order just those.
    std::vector<std::pair<std::string, std::string>> files;  // file name, module name
    for (platform::DirEntry& e : *entries) {
      std::string name;
      if (e.kind == platform::FileKind::kDirectory || !moduleNameFromFile(e.name, name)) continue;
      files.emplace_back(std::move(e.name), std::move(name));
    }
    std::sort(files.begin(), files.end());
    for (auto& [file, name] : files) {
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
  for (auto& [name, m] : byName) modules.push_back(withDefaults(std::move(m)));
  return modules;
}

base::Result<FindResult> Find(const std::string& home, std::string_view name) {
  const std::string want(withoutModulePrefix(base::trimSpace(name)));
  auto modules = Discover(home);
  if (!modules) return base::fail(modules.error());
  for (Module& m : *modules) {
    if (m.name == want) return FindResult{std::move(m), true};
  }
  return FindResult{};
}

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
