#!/usr/bin/env bash
# Whole-process time of `plr mcp list` and `plr mcp status` with 50 installed
# modules (5 of them running, with a process record) against
# `plr help` on the same home. Prints medians and ratios.
#
# usage: bench/mcp_list.sh   (PLR=<binary> to pick another build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plr="${PLR:-$root/build/default/plr}"
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export SOLVANE_OS_V3_HOME="$tmp/home" SOLVANE_OS_HOST_HOME="$tmp/host" HOME="$tmp/profile"
mkdir -p "$tmp/home/bin" "$tmp/host/run" "$tmp/profile"
printf '#!/bin/sh\nexit 0\n' >"$tmp/module"
chmod 755 "$tmp/module"
for i in $(seq -w 1 50); do ln -s "$tmp/module" "$tmp/home/bin/solvane-mcp-mod$i"; done
# Records for five modules whose process is alive, so that status asks the
# system about each of them.
now="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
for i in 01 02 03 04 05; do
  sleep 600 &
  pids+=("$!")
  printf '{\n  "name": "mod%s",\n  "pid": %d,\n  "binary": "%s",\n  "started_at": "%s"\n}\n' \
    "$i" "$!" "$tmp/home/bin/solvane-mcp-mod$i" "$now" >"$tmp/host/run/mcp-mod$i.json"
done
cd "$root"
hyperfine -N --warmup 20 --runs "${RUNS:-300}" --export-json "$tmp/h.json" \
  "$plr help" "$plr mcp list" "$plr mcp status" >/dev/null 2>&1
/usr/bin/python3 - "$tmp/h.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
floor = res[0]["median"]
for r in res:
    print(f"{r['command'].split('/')[-1]:<24} median {r['median']*1000:7.2f} ms  ratio {r['median']/floor:5.2f}")
PY
