#!/usr/bin/env bash
# Module routes of the bridge, each figure against a floor measured in the
# same run:
#  1. POST /api/mcp/call to the fixture module from 4 concurrent clients for
#     10 s, against 4 loops of `plr mcp call` processes run back to back for
#     the same time (both start one module process per call).
#  2. GET /api/health/check latency without a gateway (p50/p99 of 300
#     sequential requests), against GET /api/ping measured the same way.
# Needs `plr` and the fixture module built:
#   BUILD=build/default bench/bridge_modules.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${BUILD:-$root/build/default}" && pwd)"
plr="$build/plr"
fixture="$build/tests/fixtures/solvane-mcp-fixture"
seconds="${SECONDS_PER_SIDE:-10}"
clients="${CLIENTS:-4}"
[ -x "$plr" ] && [ -x "$fixture" ] || { echo "build plr and mcp_fixture in $build first" >&2; exit 1; }

tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home/bin" "$tmp/host"
ln -s "$fixture" "$tmp/home/bin/solvane-mcp-fixture"
export SOLVANE_OS_V3_HOME="$tmp/home"
export SOLVANE_OS_HOST_HOME="$tmp/host"
export SOLVANE_OS_V3_NO_HOST_MCP=1
export SOLVANE_OS_V3_MODEL_POLICY="$root/configs/model_policy.json"
export SOLVANE_OS_V3_WORKFORCE_ROUTES="$root/configs/workforce_model_routes.json"
unset SOLVANE_OS_HOME SOLVANE_OS_MODULE_REGISTRY SOLVANE_OS_PORTABLE_ROOT SOLVANE_OS_V3_MCP_APPROVED \
  SOLVANE_OS_V3_BRIDGE_TOKEN SOLVANE_OS_V3_NEWAPI_BASE_URL SOLVANE_OS_V3_NEWAPI_KEY PLR_FIXTURE_MODE

port=27830
"$plr" bridge serve "--listen=127.0.0.1:$port" --open >"$tmp/server.out" 2>&1 &
server_pid=$!

/usr/bin/python3 - "$plr" "$port" "$seconds" "$clients" <<'PY'
import http.client, json, statistics, subprocess, sys, threading, time

plr, port, seconds, clients = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])

def connect():
    for _ in range(100):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("GET", "/api/ping")
            c.getresponse().read()
            return c
        except OSError:
            time.sleep(0.1)
    sys.exit("bridge did not come up")

def bridge_loop(counts, errors, i, deadline):
    c = connect()
    body = json.dumps({"module": "fixture", "tool": "echo", "args": {"i": i}})
    want = json.dumps({"i": i}, separators=(",", ":"))
    while time.monotonic() < deadline:
        c.request("POST", "/api/mcp/call", body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        answer = r.read()
        if r.status == 200 and json.loads(answer)["output"] == [want]:
            counts[i] += 1
        else:
            if errors[i] == 0: print("bridge:", r.status, answer, file=sys.stderr)
            errors[i] += 1

def cli_loop(counts, errors, i, deadline):
    args = [plr, "mcp", "call", "fixture", "echo", json.dumps({"i": i})]
    want = json.dumps({"i": i}, separators=(",", ":")) + "\n"
    while time.monotonic() < deadline:
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode == 0 and p.stdout.decode() == want:
            counts[i] += 1
        else:
            if errors[i] == 0: print("cli:", p.returncode, p.stdout, p.stderr, file=sys.stderr)
            errors[i] += 1

def rate(loop):
    counts, errors = [0] * clients, [0] * clients
    start = time.monotonic()
    deadline = start + seconds
    threads = [threading.Thread(target=loop, args=(counts, errors, i, deadline)) for i in range(clients)]
    for t in threads: t.start()
    for t in threads: t.join()
    elapsed = time.monotonic() - start
    return sum(counts) / elapsed, sum(errors)

connect().close()
bridge_loop([0] * clients, [0] * clients, 0, time.monotonic() + 1)  # warm-up
b, berr = rate(bridge_loop)
c, cerr = rate(cli_loop)
print(f"== tool calls, {clients} concurrent clients, {seconds:.0f} s each")
print(f"POST /api/mcp/call: {b:7.1f} calls/s ({berr} errors)")
print(f"plr mcp call      : {c:7.1f} calls/s ({cerr} errors)")
print(f"ratio bridge/cli  : {b / c:.2f}")

def latencies(target, n=300):
    conn = connect()
    out = []
    for _ in range(n):
        t = time.perf_counter()
        conn.request("GET", target)
        r = conn.getresponse()
        r.read()
        out.append((time.perf_counter() - t) * 1000)
        if r.status != 200:
            sys.exit(f"{target}: status {r.status}")
    out.sort()
    return out[len(out) // 2], out[int(len(out) * 0.99) - 1]

hp50, hp99 = latencies("/api/health/check")
pp50, pp99 = latencies("/api/ping")
print("== GET /api/health/check without a gateway, 300 sequential requests")
print(f"health: p50 {hp50:.3f} ms, p99 {hp99:.3f} ms")
print(f"ping  : p50 {pp50:.3f} ms, p99 {pp99:.3f} ms")
print(f"ratio health/ping p50: {hp50 / pp50:.1f}")
PY
# Nothing the calls started may be left running.
left=$(pgrep -f "$tmp/home/bin/solvane-mcp-fixture" -d ' ' || true)
[ -z "$left" ] || { echo "module processes left behind: $left" >&2; exit 1; }
