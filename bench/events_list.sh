#!/usr/bin/env bash
# `plr events` on one run of 100,000 events (about 30 MB) against
# `jq -c . file` and `cat file` on the same file. Prints medians and ratios.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plr="${PLR:-$root/build/default/plr}"
command -v hyperfine >/dev/null && command -v jq >/dev/null || { echo "needs hyperfine and jq" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$root"
export SOLVANE_OS_V3_HOME="$tmp/home"
mkdir -p "$tmp/home/runs/run_big"
log="$tmp/home/runs/run_big/events.jsonl"
/usr/bin/python3 - "$log" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for i in range(100000):
        e = {"id": f"evt_{1740839103000000000 + i}", "run_id": "run_big", "type": "tool.result",
             "agent_id": "main-orchestrator", "module_id": "event-store",
             "message": f"step {i}: " + "x" * (20 + i % 60),
             "payload": {"event_count": i, "binary_path": "/opt/solvane/bin/solvane-mcp-project"},
             "created_at": f"2025-03-01T14:25:{i % 60:02d}.{i:09d}Z"}
        f.write(json.dumps(e, separators=(",", ":")) + "\n")
PY
ls -l "$log" | awk '{printf "log size %.1f MB\n", $5/1e6}'
hyperfine -N --warmup 2 --runs "${RUNS:-10}" --export-json "$tmp/h.json" \
  "cat $log" "$plr events run_big" "jq -c . $log" --output=null >/dev/null 2>&1
/usr/bin/python3 - "$tmp/h.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
med = {r["command"].split()[0].rsplit("/", 1)[-1]: r["median"] for r in res}
for r in res:
    print(f"{r['command'].split()[0].rsplit('/',1)[-1]:<6} median {r['median']*1000:8.1f} ms")
print(f"plr events vs jq: jq takes {med['jq']/med['plr']:.1f} times as long")
print(f"plr events vs cat: ratio {med['plr']/med['cat']:.1f}")
PY
