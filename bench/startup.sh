#!/usr/bin/env bash
# Whole-process start-up of `plr help` and `plr runs` on an empty home
# against a program that does nothing. Prints medians and ratios.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plr="${PLR:-$root/build/default/plr}"
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$root"
export SOLVANE_OS_V3_HOME="$tmp/home"
hyperfine -N --warmup 30 --runs "${RUNS:-500}" --export-json "$tmp/h.json" \
  /bin/true "$plr help" "$plr runs" >/dev/null 2>&1
/usr/bin/python3 - "$tmp/h.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
floor = res[0]["median"]
for r in res:
    print(f"{r['command']:<40} median {r['median']*1000:7.2f} ms  ratio {r['median']/floor:5.2f}")
PY
