#!/bin/sh
# Times module discovery over 1,000 files (100 modules) plus a 100-entry
# registry file, and prints it as ratios against floors measured in the same
# run: readdir of the same directory, and readdir plus reading the registry.
#
# usage: bench/discover.sh [build directory]   (default build/default)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build/default"}
bin="$build/bench/discover_bench"
if [ ! -x "$bin" ]; then
  echo "discover.sh: $bin not found; build the discover_bench target first" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
median = {b["run_name"]: b["real_time"] for b in doc["benchmarks"] if b.get("aggregate_name") == "median"}
discover = median["BM_Discover"]
for floor in ("BM_FloorReaddir", "BM_FloorReaddirAndRegistry"):
    print(f"Discover / {floor[8:]}: {discover / median[floor]:.1f}x "
          f"({discover / 1000:.1f} us vs {median[floor] / 1000:.1f} us, medians of 10, interleaved)")
PY
