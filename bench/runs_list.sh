#!/usr/bin/env bash
# GET /api/runs on a home of many finished runs (RUNS, default 10,000, five
# events each), each figure against a peer measured in the same run:
#  1. answers per second under wrk (-t2 -c10) against nginx serving the
#     same answer as a file;
#  2. one request after a line was appended to one run, against one request
#     with nothing changed and against `plr runs` (which reads every log,
#     as every request did before the bridge kept its summaries).
# Needs wrk, nginx and curl, and plr built:
#   BUILD=build/default bench/runs_list.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/static_nginx.sh
source "$root/bench/static_nginx.sh"
build="${BUILD:-$root/build/default}"
plr="$build/plr"
runs="${RUNS:-10000}"
duration="${DURATION:-10s}"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[ -x "$plr" ] || { echo "build plr in $build first" >&2; exit 1; }

tmp="$(mktemp -d)"
chmod 755 "$tmp"
cleanup() {
  [ -n "${bridge_pid:-}" ] && kill "$bridge_pid" 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

export SOLVANE_OS_V3_HOME="$tmp/home"
unset SOLVANE_OS_V3_BRIDGE_TOKEN SOLVANE_OS_V3_NEWAPI_BASE_URL SOLVANE_OS_V3_NEWAPI_KEY
/usr/bin/python3 - "$SOLVANE_OS_V3_HOME" "$runs" <<'PY'
import json, os, sys
home, runs = sys.argv[1], int(sys.argv[2])
types = ["run.created", "step.started", "tool.result", "step.completed", "run.completed"]
for r in range(runs):
    run = f"run_20250301_000000_{r:09d}"
    os.makedirs(f"{home}/runs/{run}", exist_ok=True)
    with open(f"{home}/runs/{run}/events.jsonl", "w") as f:
        for i, t in enumerate(types):
            e = {"id": f"evt_{1740839103000000000 + i}", "run_id": run, "type": t,
                 "agent_id": "main-orchestrator", "message": f"task {r}: tidy the build logs" if i == 0 else f"step {i}",
                 "created_at": f"2025-03-01T14:25:{i:02d}.{r:09d}Z"}
            f.write(json.dumps(e, separators=(",", ":")) + "\n")
PY

cd "$root"
bport=27820
nport=27821
"$plr" bridge serve --listen="127.0.0.1:$bport" --open >"$tmp/bridge.out" 2>&1 &
bridge_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$bport/api/ping" >/dev/null && break; sleep 0.1; done

mkdir -p "$tmp/www/api"
curl -sf "http://127.0.0.1:$bport/api/runs" >"$tmp/www/api/runs"
start_static_nginx "$tmp" "$nport"
cmp -s <(curl -sf "http://127.0.0.1:$nport/api/runs") <(curl -sf "http://127.0.0.1:$bport/api/runs") ||
  { echo "nginx and the bridge do not answer the same bytes" >&2; exit 1; }

rate() { wrk -t2 -c10 -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
size=$(stat -c %s "$tmp/www/api/runs")
echo "== GET /api/runs, $runs runs ($size bytes), wrk -t2 -c10 -d$duration"
b=$(rate "http://127.0.0.1:$bport/api/runs")
n=$(rate "http://127.0.0.1:$nport/api/runs")
/usr/bin/python3 -c "b,n=float('$b'),float('$n'); print(f'bridge {b:8.1f} req/s, nginx {n:8.1f} req/s: nginx/bridge time ratio {n/b:.2f} (goal: at most 5)')"

echo "== one request: after an append to one run, unchanged, and plr runs"
/usr/bin/python3 - "$SOLVANE_OS_V3_HOME" "$bport" "$plr" <<'PY'
import json, subprocess, sys, time, urllib.request
home, port, plr = sys.argv[1], sys.argv[2], sys.argv[3]
url = f"http://127.0.0.1:{port}/api/runs"
def get():
    t = time.perf_counter()
    body = urllib.request.urlopen(url).read()
    return time.perf_counter() - t, body
def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]
unchanged, appended, full = [], [], []
for i in range(15):
    unchanged.append(get()[0])
    run = f"run_20250301_000000_{i:09d}"
    line = {"id": f"evt_{1740839200000000000 + i}", "run_id": run, "type": "note.added",
            "message": "appended", "created_at": "2025-03-01T15:00:00Z"}
    with open(f"{home}/runs/{run}/events.jsonl", "a") as f:
        f.write(json.dumps(line, separators=(",", ":")) + "\n")
    took, body = get()
    appended.append(took)
    assert body.count(b'"note.added"') == i + 1, "the appended line is not in the next answer"
    t = time.perf_counter()
    subprocess.run([plr, "runs"], check=True, stdout=subprocess.DEVNULL)
    full.append(time.perf_counter() - t)
a, u, f = median(appended), median(unchanged), median(full)
print(f"median of 15: after an append {a*1000:.1f} ms, unchanged {u*1000:.1f} ms, plr runs {f*1000:.1f} ms")
print(f"after an append / unchanged = {a/u:.2f} (goal: about 1); after an append / plr runs = {a/f:.2f}")
PY
