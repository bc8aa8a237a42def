#!/usr/bin/env bash
# Whole-process time of `plr worker once` over a home whose bin/ holds 1,000
# files of which 100 are modules, plus a registry file with 100 entries,
# against `ls` of the same directory. Prints medians and the ratio.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
plr="${PLR:-$root/build/default/plr}"
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$root"
export SOLVANE_OS_V3_HOME="$tmp/home" SOLVANE_OS_V3_NO_HOST_MCP=1 SOLVANE_OS_MODULE_REGISTRY="$tmp/registry.json"
mkdir -p "$tmp/home/bin"
/usr/bin/python3 - "$tmp" <<'PY'
import json, os, sys
tmp = sys.argv[1]
for i in range(1000):
    name = f"solvane-mcp-mod{i:03d}" if i % 10 == 0 else f"other-file-{i:03d}.dat"
    path = os.path.join(tmp, "home", "bin", name)
    open(path, "w").write("#!/bin/sh\n")
    os.chmod(path, 0o755)
installed = {f"solvane-mcp-reg{i:03d}": {"binary_path": f"/opt/reg{i:03d}", "description": "registry module"} for i in range(100)}
json.dump({"installed": installed}, open(os.path.join(tmp, "registry.json"), "w"))
PY
run=$("$plr" run "plan the week" | head -1)
hyperfine -N --warmup 5 --runs "${RUNS:-100}" --export-json "$tmp/h.json" \
  "ls $tmp/home/bin" "$plr worker once $run" >/dev/null 2>&1
/usr/bin/python3 - "$tmp/h.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
floor = res[0]["median"]
for r in res:
    print(f"{r['command'].split()[0].rsplit('/',1)[-1]:<4} {' '.join(r['command'].split()[1:3]):<12} median {r['median']*1000:7.2f} ms  ratio {r['median']/floor:5.2f}")
PY
