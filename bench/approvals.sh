#!/usr/bin/env bash
# `plr approvals` on a home of 10,000 runs, 100 of which hold a tool call
# waiting for approval, against `plr runs` on the same home (both read every
# run's log). Prints medians and the ratio.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plr="${PLR:-$root/build/default/plr}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$root"
export SOLVANE_OS_V3_HOME="$tmp/home" SOLVANE_OS_HOST_HOME="$tmp/host"
/usr/bin/python3 - "$tmp/home/runs" <<'PY'
import json, os, sys
runs = sys.argv[1]
def write(run, events):
    os.makedirs(os.path.join(runs, run), exist_ok=True)
    with open(os.path.join(runs, run, "events.jsonl"), "w") as f:
        for e in events:
            f.write(json.dumps(e, separators=(",", ":")) + "\n")
base = 1765836000000000000
for i in range(10000):
    t = base + i * 1000003
    stamp = f"2025-12-15T22:{(i // 60) % 60:02d}:{i % 60:02d}.{t % 10**9:09d}Z"
    if i % 100 == 0:
        run = f"run_mcp_keybox_{t}"
        args = {"name": f"key-{i}", "value": "v" * 40, "tags": ["deploy", "ci"]}
        write(run, [
            {"id": f"evt_{t}", "run_id": run, "type": "mcp.call.requested", "agent_id": "human",
             "module_id": "keybox", "message": "MCP call is waiting for human approval.",
             "payload": {"action": "write_secret", "args": args, "decided_by": "policy", "tool": "put_secret"},
             "created_at": stamp},
            {"id": f"evt_{t+1}", "run_id": run, "type": "approval.required", "agent_id": "main-orchestrator",
             "module_id": "approval-gate", "approval_id": f"apr_{run}_74",
             "message": "MCP call requires human approval before execution.",
             "payload": {"action": "mcp.keybox.write_secret", "decided_by": "policy", "status": "pending"},
             "created_at": stamp},
        ])
    else:
        run = f"run_20251215_22{(i // 60) % 60:02d}{i % 60:02d}_{t % 10**9:09d}"
        task = f"check the disks on host {i}"
        write(run, [
            {"id": f"evt_{t}", "run_id": run, "type": "run.created", "agent_id": "main-orchestrator",
             "message": task, "payload": {"source": "cli", "task": task}, "created_at": stamp},
            {"id": f"evt_{t+1}", "run_id": run, "type": "agent.selected", "agent_id": "main-orchestrator",
             "message": "Main agent locked.", "payload": {"model": "minimax-2.5"}, "created_at": stamp},
            {"id": f"evt_{t+2}", "run_id": run, "type": "step.started", "agent_id": "main-orchestrator",
             "message": "Run accepted by local event store.", "created_at": stamp},
            {"id": f"evt_{t+3}", "run_id": run, "type": "run.completed", "agent_id": "main-orchestrator",
             "message": "Run completed by deterministic worker placeholder.", "created_at": stamp},
        ])
PY
test "$("$plr" approvals | wc -l)" = 100 || { echo "expected 100 pending approvals" >&2; exit 1; }
# Alternating runs, so both commands meet the same machine load.
/usr/bin/python3 - "$plr" "${RUNS:-15}" <<'PY'
import statistics, subprocess, sys, time
plr, runs = sys.argv[1], int(sys.argv[2])
times = {"runs": [], "approvals": []}
for i in range(runs + 2):
    for word in times:
        start = time.perf_counter()
        subprocess.run([plr, word], stdout=subprocess.DEVNULL, check=True)
        if i >= 2:  # two warm-up rounds
            times[word].append(time.perf_counter() - start)
med = {w: statistics.median(t) for w, t in times.items()}
for w, m in med.items():
    print(f"plr {w:<9} median {m * 1000:8.1f} ms")
print(f"plr approvals vs plr runs: ratio {med['approvals'] / med['runs']:.2f}")
PY
