#!/usr/bin/env bash
# Readers of a run's log at 10,000, 100,000 and 1,000,000 events (about 300
# bytes a line, so up to about 300 MB): wall time and peak memory of
# `plr events`, `plr worker once` and `plr watch` (on a finished run, so it
# prints the log once and returns), against `cat` of the same file as the
# floor. Time should grow with the log (ratio to the 10,000-event run close
# to the size ratio) and memory stay flat (ratio close to 1).
# Then the CPU an idle `plr watch` uses on the largest run, and the bridge's
# memory before and after 20 GET /api/runs and one GET /api/events on a home
# that holds the largest run.
# SIZES="10000 100000" shortens the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plr="${PLR:-$root/build/default/plr}"
sizes="${SIZES:-10000 100000 1000000}"
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }
tmp="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
unset SOLVANE_OS_V3_BRIDGE_TOKEN SOLVANE_OS_V3_NEWAPI_BASE_URL SOLVANE_OS_V3_NEWAPI_KEY
export SOLVANE_OS_V3_HOME="$tmp/home"

# write_log <path> <events> <last type>
write_log() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import sys
path, n, last = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path, "w") as f:
    f.write('{"id":"evt_1740839103000000000","run_id":"r","type":"run.created","agent_id":"main-orchestrator",'
            '"message":"benchmark task","payload":{"source":"cli"},"created_at":"2025-03-01T14:25:03Z"}\n')
    chunk = []
    for i in range(1, n - 1):
        chunk.append('{"id":"evt_%d","run_id":"r","type":"tool.result","agent_id":"main-orchestrator",'
                     '"module_id":"event-store","message":"step %d: %s","payload":{"binary_path":'
                     '"/opt/solvane/bin/solvane-mcp-project","event_count":%d},"created_at":"2025-03-01T14:25:%02d.%09dZ"}\n'
                     % (1740839103000000000 + i, i, "x" * (20 + i % 60), i, i % 60, i % 1000000000))
        if len(chunk) == 10000:
            f.write("".join(chunk))
            chunk = []
    f.write("".join(chunk))
    f.write('{"id":"evt_1","run_id":"r","type":"%s","created_at":"2025-03-01T14:26:00Z"}\n' % last)
PY
}

# measure <label> <command...>: prints "<seconds> <peak KiB>" (median of 3)
measure() {
  local label="$1"; shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
    cat "$tmp/time"
  done | sort -n | sed -n 2p
}

declare -A secs mem
printf "%-10s %-12s %10s %12s\n" events command seconds "peak MiB"
for n in $sizes; do
  rm -rf "$tmp/home"
  mkdir -p "$tmp/home/runs/r"
  log="$tmp/home/runs/r/events.jsonl"
  write_log "$log" "$n" run.completed
  cp "$log" "$tmp/pristine"
  for cmd in cat events worker watch; do
    case "$cmd" in
      cat) read -r s m < <(measure cat cat "$log") ;;
      events) read -r s m < <(measure events "$plr" events r) ;;
      worker) read -r s m < <(measure worker "$plr" worker once r); cp "$tmp/pristine" "$log" ;;
      watch) read -r s m < <(measure watch "$plr" watch r) ;;
    esac
    secs[$n,$cmd]=$s
    mem[$n,$cmd]=$m
    printf "%-10s %-12s %10s %12.1f\n" "$n" "$cmd" "$s" "$(echo "$m / 1024" | bc -l)"
  done
  echo "log $(du -m "$log" | cut -f1) MB"
done

first="${sizes%% *}"
echo
echo "ratios against the $first-event run (time should follow the size, memory stay near 1):"
for n in $sizes; do
  [ "$n" = "$first" ] && continue
  for cmd in cat events worker watch; do
    printf "  %-8s x%-8s time %6.1f  memory %5.2f\n" "$cmd" "$((n / first))" \
      "$(echo "${secs[$n,$cmd]} / (${secs[$first,$cmd]} + 0.001)" | bc -l)" \
      "$(echo "${mem[$n,$cmd]} / ${mem[$first,$cmd]}" | bc -l)"
  done
done
last="${sizes##* }"
echo "against cat at $last events: events $(echo "${secs[$last,events]} / (${secs[$last,cat]} + 0.001)" | bc -l | cut -c1-5)x," \
  "worker $(echo "${secs[$last,worker]} / (${secs[$last,cat]} + 0.001)" | bc -l | cut -c1-5)x," \
  "watch $(echo "${secs[$last,watch]} / (${secs[$last,cat]} + 0.001)" | bc -l | cut -c1-5)x"

# An idle watch on the largest run, which has not ended: CPU seconds used in
# 10 seconds after it printed the log.
rm -rf "$tmp/home"
mkdir -p "$tmp/home/runs/r"
write_log "$tmp/home/runs/r/events.jsonl" "$last" step.started
cpu() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }
"$plr" watch r >"$tmp/watch.out" &
watcher=$!
lines=$((last))
for _ in $(seq 600); do [ "$(wc -l <"$tmp/watch.out")" -ge "$lines" ] && break; sleep 0.1; done
start=$(cpu "$watcher")
sleep 10
end=$(cpu "$watcher")
kill "$watcher"; wait "$watcher" 2>/dev/null || true
echo
echo "idle plr watch on $last events: $(echo "$end - $start" | bc -l) CPU seconds in 10 s"

# The bridge on a home that holds the largest run.
port=$((20000 + RANDOM % 20000))
"$plr" bridge serve "--listen=127.0.0.1:$port" --open >"$tmp/server.out" 2>&1 &
server=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/ping" >/dev/null && break; sleep 0.1; done
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$server/status"; }
before=$(rss)
for _ in $(seq 20); do curl -sf "http://127.0.0.1:$port/api/runs" >/dev/null; done
after=$(rss)
peakRuns=$(hwm)
curl -sf "http://127.0.0.1:$port/api/events/r" -o "$tmp/events.json"
sleep 1
afterEvents=$(rss)
peakEvents=$(hwm)
echo "bridge RSS: before $((before / 1024)) MiB, after 20 GET /api/runs $((after / 1024)) MiB" \
  "(peak $((peakRuns / 1024)) MiB, ratio after/before $(echo "$after / $before" | bc -l | cut -c1-4))"
echo "GET /api/events answer $(($(stat -c %s "$tmp/events.json") / 1048576)) MiB: peak $((peakEvents / 1024)) MiB," \
  "after $((afterEvents / 1024)) MiB"
