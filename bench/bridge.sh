#!/usr/bin/env bash
# The bridge under load, each figure against a floor measured in the same run:
#  1. GET /api/ping and GET /api/runs (100 runs) under wrk, 50 connections,
#     10 s each, against nginx serving static files of the same bytes, in
#     ROUNDS (default 5) alternating rounds; the median of their ratios.
#  2. 200 WebSocket streams open on one run: ping latency (p50/p99) against
#     no streams, and server memory per stream.
#  3. One stream on a run of 100,000 events: server CPU per tick against one
#     full read of the log.
# Needs wrk and nginx, and the bench targets built (PLR_BUILD_BENCH=ON):
#   BUILD=build/default bench/bridge.sh   (THROUGHPUT_ONLY=1: part 1 alone)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/static_nginx.sh
source "$root/bench/static_nginx.sh"
build="${BUILD:-$root/build/default}"
server="$build/bench/bridge_bench_server"
client="$build/bench/bridge_bench_client"
duration="${DURATION:-10s}"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[ -x "$server" ] && [ -x "$client" ] || { echo "build the bridge bench targets in $build first" >&2; exit 1; }

tmp="$(mktemp -d)"
chmod 755 "$tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

home="$tmp/home"
/usr/bin/python3 - "$home" <<'PY'
import json, os, sys
home = sys.argv[1]
def write(run, n, size=0):
    os.makedirs(f"{home}/runs/{run}", exist_ok=True)
    with open(f"{home}/runs/{run}/events.jsonl", "w") as f:
        for i in range(n):
            e = {"id": f"evt_{1740839103000000000 + i}", "run_id": run,
                 "type": "run.created" if i == 0 else "tool.result",
                 "agent_id": "main-orchestrator", "message": f"step {i} " + "x" * (size + i % 200),
                 "payload": {"event_count": i, "note": "y" * 20},
                 "created_at": f"2025-03-01T14:25:{i % 60:02d}.{i:09d}Z"}
            f.write(json.dumps(e, separators=(",", ":")) + "\n")
for r in range(100):
    write(f"run_20250301_000000_{r:09d}", 3)
PY

export SOLVANE_OS_V3_WORKFORCE_ROUTES="$root/configs/workforce_model_routes.json"
unset SOLVANE_OS_V3_BRIDGE_TOKEN SOLVANE_OS_V3_NEWAPI_BASE_URL SOLVANE_OS_V3_NEWAPI_KEY
bport=27810
nport=27811
"$server" "$home" "127.0.0.1:$bport" >"$tmp/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$bport/api/ping" >/dev/null && break; sleep 0.1; done

# nginx serves the bridge's own answers as static files.
mkdir -p "$tmp/www/api"
curl -sf "http://127.0.0.1:$bport/api/ping" >"$tmp/www/api/ping"
curl -sf "http://127.0.0.1:$bport/api/runs" >"$tmp/www/api/runs"
start_static_nginx "$tmp" "$nport"

rate() { wrk -t2 -c50 -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
# Bridge and nginx take turns, ROUNDS times each, so that what else the
# machine does weighs on both alike; the ratio is the median of the rounds'.
rounds="${ROUNDS:-5}"
echo "== throughput, wrk -t2 -c50 -d$duration, $rounds alternating rounds (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for route in ping runs; do
  figures=()
  for _ in $(seq "$rounds"); do
    b=$(rate "http://127.0.0.1:$bport/api/$route")
    n=$(rate "http://127.0.0.1:$nport/api/$route")
    figures+=("$b:$n")
  done
  size=$(stat -c %s "$tmp/www/api/$route")
  /usr/bin/python3 - "$route" "$size" "${figures[@]}" <<'PY'
import statistics, sys
route, size, pairs = sys.argv[1], sys.argv[2], [tuple(map(float, p.split(":"))) for p in sys.argv[3:]]
ratios = [b / n for b, n in pairs]
print(f"/api/{route} ({size} bytes): bridge {statistics.median(b for b, _ in pairs):9.0f} req/s, "
      f"nginx {statistics.median(n for _, n in pairs):9.0f} req/s, median ratio {statistics.median(ratios):.2f} "
      f"(rounds: {' '.join(f'{r:.2f}' for r in ratios)})")
PY
done
echo "   goal: ping ratio at least 1.0"
[ -z "${THROUGHPUT_ONLY:-}" ] || exit 0

/usr/bin/python3 - "$home" <<'PY'
import json, os, sys
home = sys.argv[1]
def write(run, n, size):
    os.makedirs(f"{home}/runs/{run}", exist_ok=True)
    with open(f"{home}/runs/{run}/events.jsonl", "w") as f:
        for i in range(n):
            e = {"id": f"evt_{1740839103000000000 + i}", "run_id": run, "type": "tool.result",
                 "agent_id": "main-orchestrator", "module_id": "event-store",
                 "message": f"step {i}: " + "x" * (size + i % 200),
                 "payload": {"event_count": i, "binary_path": "/opt/solvane/bin/solvane-mcp-project", "note": "y" * 20},
                 "created_at": f"2025-03-01T14:25:{i % 60:02d}.{i:09d}Z"}
            f.write(json.dumps(e, separators=(",", ":")) + "\n")
write("run_live", 2, 10)
write("run_big", 100000, 120)
PY
echo "== 200 streams on one run"
"$client" streams "$bport" "$server_pid" run_live 200
echo "== one stream on a run of 100,000 events ($(du -m "$home/runs/run_big/events.jsonl" | cut -f1) MB)"
"$client" tick-cpu "$bport" "$server_pid" "$home" run_big
