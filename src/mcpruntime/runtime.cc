#include "mcpruntime/runtime.h"

#include <climits>
#include <cstdio>
#include <utility>

#include "base/strings.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::mcpruntime {

namespace {

constexpr std::string_view kNoncePlaceholder = "{nonce}";

// How much later than its record's start time a process may appear to have
// started and still count as the one that was started: the record is written
// just after the start, and the system keeps start times coarsely.
constexpr int64_t kStartSlackNanos = 2'000'000'000;

// Process ids are reused: an id recorded for a module that has since exited
// may now belong to an unrelated program, which must be neither reported as
// the module nor killed. A process that started after its record was written
// cannot be the one the record describes.
bool isRecordedProcess(const processRecord& r) {
  if (!processAlive(r.pid)) return false;
  auto started = platform::processStartTime(static_cast<int>(r.pid));
  if (!started) {
    // Without a start time the liveness answer is all there is.
    return processAlive(r.pid);
  }
  return *started <= r.startedAt.unixNanos() + kStartSlackNanos;
}

void writeStatusFields(base::JsonWriter& w, const Status& s) {
  w.field("name", s.name);
  w.field("installed", s.installed);
  w.field("running", s.running);
  if (s.pid != 0) w.field("pid", s.pid);
  w.fieldIfNotEmpty("binary", s.binary);
  w.fieldIfNotEmpty("open_url", s.openURL);
  w.fieldIfNotEmpty("nonce", s.nonce);
  w.field("started_at", base::formatRFC3339Nano(s.startedAt));
}

// Best effort, as a record that cannot be removed is found stale again.
void removeFile(const std::string& path) {
  if (platform::statKind(path) != platform::FileKind::kDirectory) (void)platform::removeAll(path);
}

}  // namespace

Manager NewManager(std::string root) { return Manager(std::move(root)); }

std::string safeName(std::string_view name) {
  std::string out;
  for (char c : base::trimSpace(name)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += c;
    }
  }
  return out.empty() ? "unknown" : out;
}

base::Result<std::string> newNonce() {
  unsigned char bytes[16];
  if (auto st = platform::secureRandom(bytes, sizeof bytes); !st) return base::fail(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string effectiveOpenURL(std::string_view nonce, const mcpregistry::Module& module) {
  std::string url = base::trimmed(module.openURL);
  if (url.empty() || nonce.empty()) return url;
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = url.find(kNoncePlaceholder, pos);
    if (hit == std::string::npos) break;
    out.append(url, pos, hit - pos);
    out += nonce;
    pos = hit + kNoncePlaceholder.size();
  }
  out.append(url, pos);
  return out;
}

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return platform::processRunning(static_cast<int>(pid));
}

std::string encodeRecord(const processRecord& r) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.field("name", r.name);
  w.field("pid", r.pid);
  w.field("binary", r.binary);
  w.fieldIfNotEmpty("open_url", r.openURL);
  w.fieldIfNotEmpty("nonce", r.nonce);
  w.field("started_at", base::formatRFC3339Nano(r.startedAt));
  w.endObject();
  return w.take() + "\n";
}

base::Result<processRecord> decodeRecord(std::string_view text) {
  auto doc = base::parseJson(text);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) return base::fail(base::typeError("record", *doc, "object"));
  const base::json::object& obj = doc->get_object();
  processRecord r;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &r.name},
                            {"binary", &r.binary},
                            {"open_url", &r.openURL},
                            {"nonce", &r.nonce}}) {
    if (auto st = base::readString(obj, key, *field); !st) return base::fail(st.error());
  }
  if (auto st = base::readInt(obj, "pid", r.pid); !st) return base::fail(st.error());
  std::string started;
  if (auto st = base::readString(obj, "started_at", started); !st) return base::fail(st.error());
  if (!started.empty()) {
    auto t = base::parseRFC3339(started);
    if (!t) return base::fail(t.error());
    r.startedAt = *t;
  }
  return r;
}

std::string Manager::runDir() const { return platform::joinPath({root_, "run"}); }

std::string Manager::recordPath(std::string_view name) const {
  return platform::joinPath({runDir(), "mcp-" + safeName(name) + ".json"});
}

std::string Manager::logPath(std::string_view name) const {
  return platform::joinPath({runDir(), "mcp-" + safeName(name) + ".log"});
}

Manager::RecordLookup Manager::readRecord(std::string_view name) const {
  auto text = platform::readFile(recordPath(name));
  if (!text) return {};
  auto record = decodeRecord(*text);
  if (!record) return {};
  if (record->name.empty()) record->name = std::string(name);
  const bool present = record->pid > 0;
  return {std::move(*record), present};
}

base::Status Manager::writeRecord(const processRecord& record) const {
  if (auto st = platform::mkdirAll(runDir(), platform::kPrivateDirMode); !st) return st;
  return platform::replaceFile(recordPath(record.name), encodeRecord(record), platform::kPrivateFileMode);
}

base::Result<Status> Manager::Status(const mcpregistry::Module& module) const {
  mcpruntime::Status s;
  s.name = module.name;
  s.installed = !module.binaryPath.empty();
  s.binary = module.binaryPath;
  s.openURL = effectiveOpenURL("", module);
  auto [record, present] = readRecord(module.name);
  if (!present) return s;
  s.pid = record.pid;
  s.nonce = record.nonce;
  s.startedAt = record.startedAt;
  s.openURL = record.openURL;
  s.running = isRecordedProcess(record);
  if (!s.running) removeFile(recordPath(module.name));
  return s;
}

base::Result<StartResult> Manager::Start(const std::vector<std::string>& extraEnv,
                                         const mcpregistry::Module& module) const {
  auto current = Status(module);
  if (!current) return base::fail(current.error());
  if (current->running) return StartResult{std::move(*current), true};
  if (module.binaryPath.empty()) return base::fail("mcp runtime: empty binary path");

  auto nonce = newNonce();
  if (!nonce) return base::fail(nonce.error());
  const std::string url = effectiveOpenURL(*nonce, module);

  std::vector<std::string> env = extraEnv;
  env.push_back("SOLVANE_MCP_LOCAL_UI=1");
  env.push_back("SOLVANE_MCP_LOCAL_NONCE=" + *nonce);
  if (!url.empty()) env.push_back("SOLVANE_MCP_OPEN_URL=" + url);
  for (const auto& [name, value] : module.env) {
    if (base::trimSpace(name).empty()) continue;
    env.push_back(name + "=" + value);
  }
  platform::ProcessSpec proc;
  proc.path = platform::startPath(module.binaryPath);
  if (proc.path.empty()) {
    return base::failf("start MCP {}: {}: {}", module.name, module.binaryPath, platform::kNotFoundInPath);
  }
  if (auto st = platform::checkOwnFile("module executable", proc.path); !st) return base::fail(st.error());
  proc.args = module.startArgs;
  proc.env = platform::childEnviron(env);

  if (auto st = platform::mkdirAll(runDir(), platform::kPrivateDirMode); !st) return base::fail(st.error());
  auto log = platform::openAppendFile(logPath(module.name), platform::kPrivateFileMode);
  if (!log) return base::fail(log.error());
  auto pid = platform::startDetached(proc, &*log);
  if (!pid) return base::fail(base::wrapf(pid.error(), "start MCP {}", module.name));

  processRecord record;
  record.name = module.name;
  record.pid = *pid;
  record.binary = module.binaryPath;
  record.openURL = url;
  record.nonce = *nonce;
  record.startedAt = base::Timestamp::fromUnixNanos(platform::nowUnixNanos());
  if (auto st = writeRecord(record); !st) {
    // Nobody could find the process again without its record.
    (void)platform::terminateProcess(*pid);
    return base::fail(st.error());
  }

  StartResult r;
  r.status.name = module.name;
  r.status.installed = true;
  r.status.running = true;
  r.status.pid = record.pid;
  r.status.binary = record.binary;
  r.status.openURL = record.openURL;
  r.status.nonce = record.nonce;
  r.status.startedAt = record.startedAt;
  return r;
}

base::Result<Status> Manager::Stop(std::string_view name) const {
  mcpruntime::Status s;
  auto [record, present] = readRecord(name);
  if (!present) {
    s.name = std::string(name);
    return s;
  }
  if (isRecordedProcess(record)) (void)platform::terminateProcess(static_cast<int>(record.pid));
  removeFile(recordPath(name));
  s.name = record.name;
  s.pid = record.pid;
  s.openURL = record.openURL;
  s.nonce = record.nonce;
  s.startedAt = record.startedAt;
  return s;
}

void writeStatus(base::JsonWriter& w, const Status& s) {
  w.beginObject();
  writeStatusFields(w, s);
  w.endObject();
}

void writeStartResult(base::JsonWriter& w, const StartResult& r) {
  w.beginObject();
  writeStatusFields(w, r.status);
  w.field("already_running", r.alreadyRunning);
  w.endObject();
}

}  // namespace plr::mcpruntime
