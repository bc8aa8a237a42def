#include "bridge/command.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/env.h"
#include "base/quote.h"
#include "base/strings.h"
#include "bridge/cockpit.h"
#include "bridge/server.h"
#include "bridge/token.h"
#include "bridge/transport.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::bridge {

namespace {

// How long handlers get to end once a signal asked the bridge to stop.
constexpr std::chrono::milliseconds kStopGrace{800};

// Whether the listen address names a host and a port from 1 to 65535 (0,
// any free port, only when the caller learns the port through
// onListening), and its parts; the error names what is wrong.
base::Result<HostPort> checkListenAddress(std::string_view listen, bool anyPort) {
  auto bad = [&](std::string_view why) {
    return base::failf("bridge listen address {}: {}; want host:port with a port from 1 to 65535, for example "
                       "127.0.0.1:7810",
                       base::quote(listen), why);
  };
  auto parts = splitHostPort(listen);
  if (!parts) {
    switch (parts.error()) {
      case HostPortError::missingBracket:
        return bad("missing ']' after the IPv6 host");
      case HostPortError::junkAfterBracket:
        return bad("missing port");
      case HostPortError::tooManyColons:
        return bad("an IPv6 host needs brackets, as in [::1]:7810");
    }
  }
  if (!parts->port) return bad("missing port");
  if (parts->host.empty()) return bad("missing host (0.0.0.0 or [::] means every interface)");
  const std::string_view port = *parts->port;
  if (port.empty()) return bad("missing port");
  if (port.find_first_not_of("0123456789") != std::string_view::npos) {
    return bad("port " + base::quote(port) + " is not a number");
  }
  const auto number = parseDecimal(port);
  if (!number || *number > 65535 || (*number == 0 && !anyPort)) {
    return bad("port " + std::string(port) + " is out of range");
  }
  return *parts;
}

constexpr std::string_view kTokenFileWithoutPath = "bridge --token-file needs the path of a file that holds the token";

// The token held in a file: its text less the white space around it (a
// trailing line feed among it). A file that cannot be read, or that holds
// nothing, is an error: it must never mean a bridge without a token.
base::Result<std::string> readTokenFile(const std::string& path) {
  if (base::trimSpace(path).empty()) return base::fail(std::string(kTokenFileWithoutPath));
  auto text = platform::readFile(path);
  if (!text) return base::fail(text.error().wrap("bridge token file " + path));
  std::string token = base::trimmed(*text);
  if (token.empty()) return base::failf("bridge token file {} is empty", path);
  return token;
}

std::vector<std::string> allowedOriginsFromEnv() {
  std::vector<std::string> out;
  for (const std::string& item : base::splitString(base::envValue("SOLVANE_OS_V3_BRIDGE_ALLOWED_ORIGINS"), ',')) {
    std::string origin = base::trimmed(item);
    if (!origin.empty()) out.push_back(std::move(origin));
  }
  return out;
}

}  // namespace

base::Status cmdBridge(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) return base::fail(std::string(kBridgeUsage));
  const ops::Args rest(args.begin() + 1, args.end());
  if (args[0] == "serve") return cmdBridgeServe(ctx, rest, out);
  if (args[0] == "mode") return cmdBridgeMode(ctx, rest, out);
  if (args[0] == "token") return cmdBridgeToken(ctx, rest, out);
  return base::failf("unknown bridge command {}", base::quote(args[0]));
}

base::Status cmdBridgeServe(const ops::appContext& ctx, const ops::Args& args, std::ostream& out,
                            const ServeControl* control) {
  std::string listen = base::envValue("SOLVANE_OS_V3_BRIDGE_LISTEN");
  if (listen.empty()) listen = "127.0.0.1:7810";
  std::string token = base::envValue("SOLVANE_OS_V3_BRIDGE_TOKEN");
  // Served without any token only when asked for by name.
  bool open = false;
  // Whether the token in force was given on the command line.
  bool tokenInArgs = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("--listen=")) {
      listen = base::trimmed(std::string_view(arg).substr(9));
    } else if (arg.starts_with("--token=")) {
      token = base::trimmed(std::string_view(arg).substr(8));
      open = false;
      tokenInArgs = !token.empty();
    } else if (arg == "--token-file" || arg.starts_with("--token-file=")) {
      std::string path;
      if (arg == "--token-file") {
        if (i + 1 == args.size()) return base::fail(std::string(kTokenFileWithoutPath));
        path = args[++i];
      } else {
        path = std::string_view(arg).substr(13);
      }
      auto read = readTokenFile(path);
      if (!read) return base::fail(read.error());
      token = std::move(*read);
      open = false;
      tokenInArgs = false;
    } else if (arg == "--open") {
      token.clear();
      open = true;
      tokenInArgs = false;
    }
  }
  // /proc shows every process's arguments to every local user.
  if (tokenInArgs) {
    std::cerr << "plr: warning: a --token= given on the command line can be seen by other users of this machine; use "
                 "--token-file PATH or SOLVANE_OS_V3_BRIDGE_TOKEN instead\n";
  }
  if (listen.empty()) return base::fail("bridge listen address is required");
  auto parts = checkListenAddress(listen, control != nullptr && control->onListening);
  if (!parts) return base::fail(parts.error());
  const std::string& host = parts->host;
  // Without a token, every tool on this machine would answer to anyone who
  // can reach the address.
  if (open && !isLoopbackHost(host)) {
    return base::failf(
        "bridge listen address {} is not a loopback address: --open serves loopback addresses only; without it the "
        "bridge uses its token",
        listen);
  }

  auto server = std::make_unique<bridgeServer>(ctx);
  server->newAPIBaseURL = base::envValue("SOLVANE_OS_V3_NEWAPI_BASE_URL");
  server->newAPIKey = base::envValue("SOLVANE_OS_V3_NEWAPI_KEY");
  server->listenHost = host;
  server->allowedOrigins = allowedOriginsFromEnv();
  server->routesPath = resolveRoutesPath(ctx.home);
  if (auto st = server->loadRoutes(); !st) {
    return base::fail(base::wrapf(st.error(), "load workforce routes {}", server->routesPath));
  }
  // No token given: the bridge's own, so that not every local program
  // may use it.
  const bool ownToken = !open && token.empty();
  if (ownToken) {
    auto made = loadOrCreateToken(ctx.home);
    if (!made) return base::fail(made.error());
    token = std::move(*made);
  }
  server->token = token;
  if (auto st = server->loadMode(); !st) return st;
  {
    std::lock_guard lock(server->modeMu);
    server->applyModeLocked();
  }
  server->installRoutes();

  TransportOptions options{.listen = listen};
  // Stopping cancels what handlers wait on: gateway requests, and the
  // modules started for calls (which ends tool calls and SubCLI waits).
  // Modules started to run on their own are left running. A terminal
  // session goes on after the bridge and keeps starting modules.
  const bool ending = control == nullptr && !ctx.inSession;
  options.onStop = [srv = server.get(), ending] {
    srv->stopping.cancel();
    platform::terminateChildren(/*refuseNew=*/ending);
  };
  HttpServer http([srv = server.get()](const Request& r) { return srv->dispatch(r); }, std::move(options));
  // What the bridge prints while serving (the Telegram service's start and
  // stop lines among it) goes out at once, also into a file, so nothing is
  // lost when the process is killed.
  const auto outFlags = out.flags();
  const auto coutFlags = std::cout.flags();
  out << std::unitbuf;
  std::cout << std::unitbuf;
  struct RestoreFlags {
    std::ostream& out;
    std::ios::fmtflags outFlags, coutFlags;
    ~RestoreFlags() {
      out.flags(outFlags);
      std::cout.flags(coutFlags);
    }
  } restore{out, outFlags, coutFlags};
  // SIGINT or SIGTERM stops serving, also one that comes before serving
  // begins (serving then ends at once). A terminal session's own scopes see
  // the signal as well and decide what follows.
  std::optional<platform::InterruptScope> interrupts;
  if (control == nullptr) interrupts.emplace([&http](int) { http.stop(); });
  // Printed before the address is opened, so it shows even when that fails.
  out << "bridge listening on http://" << listen << "\n";
  if (!token.empty()) out << "bridge auth enabled (x-bridge-token)\n";
  if (open) out << "bridge open: no token, every program on this machine may use it (--open)\n";
  if (ownToken) out << "bridge token in " << tokenFilePath(ctx.home) << " (plr bridge token prints it)\n";
  // The address a person opens logs the browser in, through the fragment,
  // which a browser never sends on. It goes to the person's terminal only,
  // never into a log file others may read.
  const bool terminal = control != nullptr ? control->terminal : &out == &std::cout && platform::stdoutIsTerminal();
  out << "bridge cockpit on " << cockpitAddress(listen) << (ownToken && terminal ? "#token=" + token : "") << "\n";
  out.flush();
  if (auto st = http.listen(); !st) return st;
  // Set before any request is read: the port is the one bound, also when
  // the address named port 0.
  server->listenPort = http.port();
  if (control == nullptr) {
    http.serve(false);
    interrupts.reset();
    // A signal came. Whatever still runs had its work cancelled; if it has
    // not ended within the grace, the process ends without it rather than
    // keep the user waiting (nothing it started is left running). A
    // session cannot end: it waits for the handlers.
    if (!http.shutdown(kStopGrace)) {
      if (ctx.inSession) {
        http.shutdown(std::nullopt);
        return {};
      }
      out.flush();
      std::cout.flush();
      std::_Exit(0);
    }
    return {};
  }
  http.start();
  if (control->onListening) control->onListening(http.port());
  while (!control->stop.sleepUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
  }
  http.stop();
  return {};
}

base::Status cmdBridgeToken(const ops::appContext& ctx, const ops::Args&, std::ostream& out) {
  std::string token = base::envValue("SOLVANE_OS_V3_BRIDGE_TOKEN");
  if (token.empty()) {
    auto made = loadOrCreateToken(ctx.home);
    if (!made) return base::fail(made.error());
    token = std::move(*made);
  }
  out << token << "\n";
  return {};
}

base::Status cmdBridgeMode(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  bridgeServer server(ctx);
  if (auto st = server.loadMode(); !st) return st;
  std::lock_guard lock(server.modeMu);
  if (args.empty() || args[0] == "show") {
    out << encodeMode(server.mode);
    return {};
  }
  const std::string word = base::toLowerAscii(base::trimSpace(args[0]));
  automationMode changed = server.mode;
  if (word == "heartbeat") {
    changed.Mode = "heartbeat";
    changed.Enabled = true;
    if (args.size() > 1) {
      if (auto minutes = parseDecimal(args[1])) changed.HeartbeatMinutes = *minutes;
    }
  } else if (word == "event" || word == "event_triggered") {
    changed.Mode = "event_triggered";
    changed.Enabled = true;
  } else if (word == "enable") {
    changed.Enabled = true;
  } else if (word == "disable") {
    changed.Enabled = false;
  } else {
    return base::fail(std::string(kBridgeModeUsage));
  }
  server.mode = normalizeMode(std::move(changed));
  if (auto st = server.saveModeLocked(); !st) return st;
  out << encodeMode(server.mode);
  return {};
}

}  // namespace plr::bridge
