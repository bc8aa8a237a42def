#!/usr/bin/env bash
# Peak memory of the bridge answering one GET /api/events for a run of
# 1,000,000 events (about 300 MB of log) against the same for a run of 10
# events, each on a bridge of its own. The answer is written while the log
# is read, so the ratio should stay near 1 (the goal is under 2). Also the
# time of the large answer against `cat` of its log.
# EVENTS=100000 shortens the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plr="${PLR:-$root/build/default/plr}"
large="${EVENTS:-1000000}"
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }
tmp="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
unset SOLVANE_OS_V3_BRIDGE_TOKEN SOLVANE_OS_V3_NEWAPI_BASE_URL SOLVANE_OS_V3_NEWAPI_KEY

write_log() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    chunk = []
    for i in range(n):
        chunk.append('{"id":"evt_%d","run_id":"r","type":"tool.result","agent_id":"main-orchestrator",'
                     '"module_id":"event-store","message":"step %d: %s","payload":{"binary_path":'
                     '"/opt/solvane/bin/solvane-mcp-project","event_count":%d},"created_at":"2025-03-01T14:25:%02d.%09dZ"}\n'
                     % (1740839103000000000 + i, i, "x" * (20 + i % 60), i, i % 60, i % 1000000000))
        if len(chunk) == 10000:
            f.write("".join(chunk))
            chunk = []
    f.write("".join(chunk))
PY
}

# peak <events>: "<peak KiB> <seconds> <answer bytes>" for one GET /api/events
peak() {
  export SOLVANE_OS_V3_HOME="$tmp/home$1"
  mkdir -p "$SOLVANE_OS_V3_HOME/runs/r"
  write_log "$SOLVANE_OS_V3_HOME/runs/r/events.jsonl" "$1"
  local port=$((20000 + RANDOM % 20000))
  "$plr" bridge serve "--listen=127.0.0.1:$port" --open >"$tmp/server.out" 2>&1 &
  server=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/ping" >/dev/null && break; sleep 0.1; done
  local start end
  start=$(date +%s.%N)
  curl -sf "http://127.0.0.1:$port/api/events/r" -o "$tmp/answer.json"
  end=$(date +%s.%N)
  echo "$(awk '/^VmHWM/ {print $2}' "/proc/$server/status") $(echo "$end - $start" | bc -l) $(stat -c %s "$tmp/answer.json")"
  kill "$server"; wait "$server" 2>/dev/null || true
  server=""
}

read -r smallPeak _ _ < <(peak 10)
read -r largePeak largeSecs largeBytes < <(peak "$large")
start=$(date +%s.%N)
cat "$tmp/home$large/runs/r/events.jsonl" >/dev/null
catSecs=$(echo "$(date +%s.%N) - $start" | bc -l)
echo "GET /api/events, 10 events: peak $((smallPeak / 1024)) MiB"
echo "GET /api/events, $large events ($((largeBytes / 1048576)) MiB answer): peak $((largePeak / 1024)) MiB," \
  "ratio $(echo "$largePeak / $smallPeak" | bc -l | cut -c1-4) (goal under 2)," \
  "$(echo "$largeSecs" | cut -c1-5) s, $(echo "$largeSecs / ($catSecs + 0.001)" | bc -l | cut -c1-5)x cat of the log"
