// The "bridge" command family: serve the bridge, or show and change the
// stored automation mode.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ops/context.h"

namespace plr::bridge {

inline constexpr std::string_view kBridgeUsage =
    "usage: plr bridge serve [--listen=127.0.0.1:7810] [--token-file <path>|--token=<token>|--open] | "
    "plr bridge token | plr bridge mode show|heartbeat [minutes]|event|enable|disable";
inline constexpr std::string_view kBridgeModeUsage =
    "usage: plr bridge mode show|heartbeat [minutes]|event|enable|disable";

base::Status cmdBridge(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

// For callers that run the server in-process (tests): learn the bound port
// once listening, and stop the server through a cancellation instead of a
// signal.
struct ServeControl {
  std::function<void(uint16_t port)> onListening;
  base::Context stop;
  // Whether out stands for the person's terminal, where the cockpit
  // address may carry the bridge's own token.
  bool terminal = false;
};

// Serves until SIGINT or SIGTERM (or control->stop), then returns success;
// start-up failures and a failure to listen are returned.
base::Status cmdBridgeServe(const ops::appContext& ctx, const ops::Args& args, std::ostream& out,
                            const ServeControl* control = nullptr);
// Prints the token a bridge started with the same environment and no
// --token= uses: SOLVANE_OS_V3_BRIDGE_TOKEN, else the bridge's own (made
// when there is none yet).
base::Status cmdBridgeToken(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status cmdBridgeMode(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

}  // namespace plr::bridge
