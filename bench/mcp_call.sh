#!/usr/bin/env bash
# One tool call to the fixture module through executeMCPToolRaw, as ratios
# against floors measured in the same run: the same module driven by a
# minimal client (the goal is at most 1.2), and the official MCP TypeScript
# SDK's stdio client doing initialize, call and close (timed inside a warm
# node process). The SDK comparison needs node and tests/fixtures/sdk/setup.sh.
#
# usage: bench/mcp_call.sh [build directory] [runs]   (default build/default, 300)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/default}"
runs="${2:-300}"
bench="$build/bench/mcp_call_bench"
fixture="$build/tests/fixtures/solvane-mcp-fixture"
for f in "$bench" "$fixture"; do
  [[ -x "$f" ]] || { echo "mcp_call.sh: $f not found; build mcp_call_bench first" >&2; exit 1; }
done
"$bench" "$runs"
sdk="$root/tests/fixtures/sdk"
if ! command -v node >/dev/null || [[ ! -d "$sdk/node_modules/@modelcontextprotocol/sdk" ]]; then
  echo "TypeScript SDK client: skipped (needs node and tests/fixtures/sdk/setup.sh)"
  exit 0
fi
# Alternate the two so that both meet the same machine.
ours=() theirs=()
for _ in 1 2 3; do
  ours+=("$("$bench" "$((runs / 3))" --print-ours-ms)")
  theirs+=("$(node "$root/bench/mcp_sdk_client.mjs" "$sdk" "$fixture" "$((runs / 3))")")
done
/usr/bin/python3 - "${ours[*]}" "${theirs[*]}" <<'PY'
import statistics, sys
ours = statistics.median(map(float, sys.argv[1].split()))
theirs = statistics.median(map(float, sys.argv[2].split()))
print(f"TypeScript SDK client (initialize, call, close)       median {theirs:6.3f} ms  "
      f"ratio SDK / executeMCPToolRaw {theirs / ours:.2f}")
PY
