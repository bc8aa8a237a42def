// The bridge as `plr bridge serve` runs it, on a home given on the command
// line, for bench/bridge.sh. Stops on SIGINT or SIGTERM.
//
//   bridge_bench_server <home> <host:port>
#include <iostream>
#include <memory>

#include "bridge/command.h"
#include "events/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bridge_bench_server <home> <host:port>\n";
    return 2;
  }
  auto store = plr::events::Store::New(argv[1]);
  if (!store) {
    std::cerr << store.error().message() << "\n";
    return 1;
  }
  plr::ops::appContext ctx;
  ctx.home = argv[1];
  ctx.eventStore = std::make_shared<const plr::events::Store>(std::move(*store));
  auto st = plr::bridge::cmdBridgeServe(ctx, {std::string("--listen=") + argv[2], "--open"}, std::cout);
  if (!st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  return 0;
}
