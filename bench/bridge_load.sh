#!/usr/bin/env bash
# The bridge under mixed load, each figure against the same bridge unloaded
# in the same run:
#  1. GET /api/ping under wrk with 1,000 connections, alone and again while
#     50 slow-header clients and 200 WebSocket streams are open: req/s as a
#     ratio of the unloaded rate (goal: at least 0.80), and p99.
#  2. Server memory with 200 open streams, per stream.
#  3. With 100 slow tool calls and 50 health reports waiting on a gateway
#     that never answers: latency of ping, runs, a one-second long poll and
#     the gap between stream ticks, against the same probes with nothing in
#     flight.
#  4. SIGTERM with all of that in flight: time to exit, and the exit status.
# Needs wrk, and plr and the fixture module built:
#   BUILD=build/default bench/bridge_load.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${BUILD:-$root/build/default}" && pwd)"
plr="$build/plr"
fixture="$build/tests/fixtures/solvane-mcp-fixture"
load="/usr/bin/python3 $root/bench/bridge_load.py"
duration="${DURATION:-10s}"
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
[ -x "$plr" ] && [ -x "$fixture" ] || { echo "build plr and mcp_fixture in $build first" >&2; exit 1; }
# About 1,500 connections at once: raise the descriptor limit as far as
# allowed (at most 65536).
hard="$(ulimit -Hn)"
if [[ $hard == unlimited || $hard -gt 65536 ]]; then hard=65536; fi
ulimit -n "$hard"

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for pid in $(pgrep -f "^$tmp/" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home/bin" "$tmp/host"
ln -s "$fixture" "$tmp/home/bin/solvane-mcp-wiki"
run=run_20250301_000000_000000001
/usr/bin/python3 - "$tmp/home" "$run" <<'PY'
import json, os, sys
home, run = sys.argv[1], sys.argv[2]
os.makedirs(f"{home}/runs/{run}", exist_ok=True)
with open(f"{home}/runs/{run}/events.jsonl", "w") as f:
    for i in range(3):
        e = {"id": f"evt_{1740839103000000000 + i}", "run_id": run, "type": "tool.result",
             "agent_id": "main-orchestrator", "message": f"step {i}", "payload": {},
             "created_at": f"2025-03-01T14:25:0{i}.000000000Z"}
        f.write(json.dumps(e, separators=(",", ":")) + "\n")
PY

gport=27840
bport=27841
$load gateway "$gport" >"$tmp/gateway.out" 2>&1 &
pids+=($!)

export SOLVANE_OS_V3_HOME="$tmp/home"
export SOLVANE_OS_HOST_HOME="$tmp/host"
export SOLVANE_OS_V3_NO_HOST_MCP=1
export SOLVANE_OS_V3_MODEL_POLICY="$root/configs/model_policy.json"
export SOLVANE_OS_V3_WORKFORCE_ROUTES="$root/configs/workforce_model_routes.json"
export SOLVANE_OS_V3_NEWAPI_BASE_URL="http://127.0.0.1:$gport"
export SOLVANE_OS_V3_NEWAPI_KEY=bench
export SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC=600
export PLR_FIXTURE_MODE=slow PLR_FIXTURE_DELAY_MS=600000
unset SOLVANE_OS_HOME SOLVANE_OS_MODULE_REGISTRY SOLVANE_OS_PORTABLE_ROOT SOLVANE_OS_V3_MCP_APPROVED \
  SOLVANE_OS_V3_BRIDGE_TOKEN
"$plr" bridge serve "--listen=127.0.0.1:$bport" --open >"$tmp/server.out" 2>&1 &
server=$!
pids+=("$server")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$bport/api/ping" >/dev/null && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2}' "/proc/$server/status"; }
ping_load() {
  wrk -t2 -c1000 -d"$duration" --latency "http://127.0.0.1:$bport/api/ping" |
    awk '/Requests\/sec/ {r=$2} /^ +99%/ {p=$2} END {print r, p}'
}

echo "== GET /api/ping, wrk -t2 -c1000 -d$duration"
read -r alone alone_p99 < <(ping_load)
rss0=$(rss)
$load hold "$bport" "$run" 50 200 >"$tmp/hold.out" 2>&1 &
hold=$!
pids+=("$hold")
for _ in $(seq 300); do grep -q ready "$tmp/hold.out" && break; sleep 0.1; done
sleep 1
rss1=$(rss)
read -r loaded loaded_p99 < <(ping_load)
kill "$hold"
wait "$hold" 2>/dev/null || true
/usr/bin/python3 -c "
a,l=float('$alone'),float('$loaded')
print(f'alone {a:9.0f} req/s, p99 $alone_p99')
print(f'with 50 slow-header clients and 200 streams {l:9.0f} req/s, p99 $loaded_p99, ratio {l/a:.2f} (goal 0.80)')
r0,r1=int('$rss0'),int('$rss1')
print(f'server memory: {r0/1024:.1f} MiB, with 200 streams {r1/1024:.1f} MiB, {(r1-r0)/200:.0f} KiB per stream')"
grep -v '^ready' "$tmp/hold.out" || true

echo "== probes with nothing in flight"
$load probe "$bport" "$run" 5
$load inflight "$bport" 100 50 >"$tmp/inflight.out" 2>&1 &
inflight=$!
pids+=("$inflight")
for _ in $(seq 600); do
  [ "$(pgrep -c -f "^$tmp/home/bin/solvane-mcp-wiki" || true)" -ge 100 ] && break
  sleep 0.1
done
echo "== probes with $(pgrep -c -f "^$tmp/home/bin/solvane-mcp-wiki" || true) slow tool calls and 50 health reports in flight"
$load probe "$bport" "$run" 5

echo "== SIGTERM with all of that in flight"
start=$(date +%s%N)
kill -TERM "$server"
status=0
wait "$server" || status=$?
end=$(date +%s%N)
echo "exit status $status after $(( (end - start) / 1000000 )) ms;" \
  "modules left: $(pgrep -c -f "^$tmp/home/bin/solvane-mcp-wiki" || true)"
