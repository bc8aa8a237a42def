#!/usr/bin/python3
"""End-to-end smoke set for the Windows build: plr.exe under Wine, driven the
way a person and the cockpit drive it, on a fresh temporary home.

Usage: smoke.py <plr.exe> <solvane-mcp-fixture.exe> <source dir>

Run by scripts/test-windows.sh inside its Wine setup (WINEPREFIX, a
persistent wineserver). Every check compares exact text; the first mismatch
stops the set with what was expected and what came, and the exit status is 1.
Processes the set starts are ended before it returns.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

PLR, FIXTURE, SOURCE = (os.path.abspath(a) for a in sys.argv[1:4])
STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
TOKEN = "smoke-token"


class Mismatch(Exception):
    pass


def expect(what, want, got):
    if want != got:
        raise Mismatch(f"{what}:\n  want {want!r}\n  got  {got!r}")


def expect_match(what, pattern, got):
    m = re.fullmatch(pattern, got, re.S)
    if m is None:
        raise Mismatch(f"{what}:\n  want match of {pattern!r}\n  got  {got!r}")
    return m


def eventually(what, test, seconds=20):
    deadline = time.monotonic() + seconds
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Mismatch(f"{what}: not within {seconds} s")
        time.sleep(0.1)


def windows_path(path):
    # Wine's drive Z: is the Unix root.
    return "Z:" + path.replace("/", "\\")


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="plr-windows-smoke-")
        self.work = os.path.join(self.root, "work")
        self.home = os.path.join(self.root, "home")
        self.host = os.path.join(self.root, "host")
        os.makedirs(os.path.join(self.home, "bin"))
        os.makedirs(os.path.join(self.root, "mods"))
        shutil.copytree(os.path.join(SOURCE, "configs"), os.path.join(self.work, "configs"))
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith(("SOLVANE_", "PLR_FIXTURE_")):
                del self.env[name]
        self.env.update({
            "SOLVANE_OS_V3_HOME": windows_path(self.home),
            "SOLVANE_OS_HOST_HOME": windows_path(self.host),
            "SOLVANE_OS_V3_NO_HOST_MCP": "1",
        })
        self.background = []

    def plr(self, *args, env=None, timeout=60):
        full = dict(self.env, **(env or {}))
        # Standard error goes to a file, not a pipe: under Wine every process
        # that plr.exe starts inherits plr.exe's Unix standard error, whatever
        # handles it was given, so a module left running in the background
        # would hold the pipe open and reading it would never end.
        with tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine", PLR, *args], cwd=self.work, env=full, stdout=subprocess.PIPE, stderr=err,
                               timeout=timeout)
            err.seek(0)
            r.stderr = err.read()
        return r

    def ok(self, *args, env=None):
        """Runs plr.exe and returns its standard output; it must succeed."""
        r = self.plr(*args, env=env)
        if r.returncode != 0:
            raise Mismatch(f"plr {' '.join(args)}: exit {r.returncode}\n  stdout {r.stdout!r}\n  stderr {r.stderr!r}")
        return r.stdout.decode()

    def fails(self, args, message, env=None):
        r = self.plr(*args, env=env)
        expect(f"plr {' '.join(args)}: exit status", 1, r.returncode)
        expect(f"plr {' '.join(args)}: standard error", "plr: " + message + "\n", r.stderr.decode())

    def start(self, *args, env=None):
        """Starts plr.exe in the background; its output lines are collected."""
        full = dict(self.env, **(env or {}))
        p = subprocess.Popen(["wine", PLR, *args], cwd=self.work, env=full, stdout=subprocess.PIPE,
                             stderr=tempfile.TemporaryFile())
        p.lines = []

        def collect():
            for line in p.stdout:
                p.lines.append(line.decode())

        threading.Thread(target=collect, daemon=True).start()
        self.background.append(p)
        return p

    def install(self, name):
        path = os.path.join(self.home, "bin", f"solvane-mcp-{name}.exe")
        shutil.copy(FIXTURE, path)
        return path

    def events(self, run_id):
        return [line.split("\t") for line in self.ok("events", run_id).splitlines()]

    def close(self):
        for p in self.background:
            if p.poll() is None:
                p.kill()
            p.wait()


def processes_named(*fragments):
    """Unix processes (Wine runs each Windows process as one) whose command
    line holds one of fragments."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if any(fragment.encode() in line for fragment in fragments):
            found.append(int(pid))
    return found


# ---- runs, events, watch, worker, approve ----

def runs_and_watch(w):
    out = w.ok("run", "fix the build")
    m = expect_match("plr run", r"(run_\d{8}_\d{6}_\d{9})\ncreated: use `plr watch \1` to follow progress\n", out)
    run_id = m.group(1)
    expect("plr runs", f"{run_id}\tstep.started\tfix the build\n", w.ok("runs"))
    created = w.ok("events", run_id)
    expect_match("plr events", f"{STAMP}\t{run_id}\trun.created\t-\tfix the build\n"
                 f"{STAMP}\t{run_id}\tagent.selected\t-\tMain orchestrator selected.\n"
                 f"{STAMP}\t{run_id}\tstep.started\t-\t"
                 r"Task accepted\. Waiting for ReAct loop or approval-gated execution\.\n", created)

    # watch prints what is there, then what a second process appends, and
    # ends at the run's end.
    watch = w.start("watch", run_id)
    eventually("watch prints the log", lambda: len(watch.lines) >= 3)
    expect("watch, first lines", created, "".join(watch.lines))
    expect("plr worker once", f"worker.once {run_id}\n", w.ok("worker", "once", run_id))
    watch.wait(timeout=30)
    expect("watch exit status", 0, watch.returncode)
    types = [line.split("\t")[2] for line in watch.lines]
    expect("watch, event types", ["run.created", "agent.selected", "step.started", "agent.thinking", "tool.call",
                                  "tool.result", "tool.result", "step.completed", "run.completed"], types)
    expect("watch, all lines", w.ok("events", run_id), "".join(watch.lines))

    deploy = w.ok("run", "deploy the site").splitlines()[0]
    w.ok("worker", "once", deploy)
    approval = f"apr_{deploy}_111"
    expect("last event of a deployment", ["approval.required", "approval-gate"], w.events(deploy)[-1][2:4])
    expect("plr approve", f"approved {approval}\n", w.ok("approve", approval))
    expect("event after the grant", ["approval.granted", "approval-gate", "Approval granted."], w.events(deploy)[-1][2:])
    # Names Windows would fold together or refuse stay refused.
    w.fails(["events", deploy + "."], f'events: invalid run id "{deploy}."')
    w.fails(["approve", f"apr_{deploy}._111"], "approvals: invalid approval id")
    w.fails(["events", "a*b"], 'events: invalid run id "a*b"')


# ---- tool calls through the gate ----

def tool_calls(w):
    w.install("wiki")
    w.install("keybox")
    wire = os.path.join(w.root, "wire.log")
    env = {"PLR_FIXTURE_LOG": windows_path(wire)}
    expect("direct call", '{"k":"v"}\n', w.ok("mcp", "call", "wiki", "echo", '{"k": "v"}', env=env))
    expect("shortcut call", "first\nsecond\n", w.ok("wiki", "call", "mixed", env=env))

    # A number no double holds and a key order the encoder would change:
    # the held call is replayed with the text it was given.
    args = '{"z": 1e400, "a": "\\ud800"}'
    direct = w.ok("mcp", "call", "wiki", "echo", args, env=env)
    # The fixture's own JSON library reads 1e400 as infinity and the lone
    # surrogate as U+FFFD when it echoes them back.
    expect("direct call, unusual arguments", '{"z":Infinity,"a":"\ufffd"}\n', direct)
    held = w.ok("keybox", "call", "echo", args, env=env)
    m = expect_match("held call", r"approval_required\t(apr_(run_mcp_keybox_\d+)_\d+)\n", held)
    approval, run_id = m.group(1), m.group(2)
    w.fails(["mcp", "resume", approval], "approval has not been granted")
    resumed = w.ok("approve", approval, "--resume", env=env)
    # The module answers the replayed call as it answered the direct one.
    expect("approve --resume", f"approved {approval}\n{direct}", resumed)
    expect("held run", ["mcp.call.requested", "approval.required", "approval.granted", "mcp.call.resumed",
                        "mcp.call.completed"], [e[2] for e in w.events(run_id)])
    with open(wire, encoding="utf-8") as f:
        calls = [line for line in f.read().splitlines() if '"tools/call"' in line]
    expect("calls the modules received", 4, len(calls))
    for i in (2, 3):
        expect_match("arguments sent, direct and replayed", r'.*"arguments":\{"z":1e400,"a":"\\ud800"\},"_meta":\{"progressToken":\d+\}\}.*',
                     calls[i])

    # A module path with a drive is a path, and its failure says why.
    missing = windows_path(os.path.join(w.root, "mods", "solvane-mcp-gone.exe"))
    registry = os.path.join(w.root, "registry.json")
    with open(registry, "w") as f:
        json.dump({"installed": {"gone": {"binary_path": missing}}}, f)
    w.fails(["mcp", "call", "gone", "echo"], f"mcp: spawn {missing}: No such file or directory",
            env={"SOLVANE_OS_MODULE_REGISTRY": windows_path(registry)})


# ---- a module in the background ----

def background_module(w):
    binary = os.path.join(w.root, "mods", "solvane-mcp-bg.exe")
    shutil.copy(FIXTURE, binary)
    registry = os.path.join(w.root, "registry.json")
    with open(registry, "w") as f:
        json.dump({"installed": {"bg": {"binary_path": windows_path(binary), "ui_kind": "bundled",
                                        "open_url": "http://127.0.0.1:9/",
                                        "env": {"PLR_FIXTURE_MODE": "background"}}}}, f)
    env = {"SOLVANE_OS_MODULE_REGISTRY": windows_path(registry)}
    started = w.ok("mcp", "start", "bg", env=env)
    pid = expect_match("mcp start", r"bg\tpid=(\d+)\thttp://127\.0\.0\.1:9/\n", started).group(1)
    expect("mcp status", f"bg\trunning\tpid={pid}\thttp://127.0.0.1:9/\n", w.ok("mcp", "status", "bg", env=env))
    log = os.path.join(w.host, "run", "mcp-bg.log")

    def read_log():
        try:
            with open(log, encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    eventually("the module writes its log", lambda: "SOLVANE_OS_WINDOWS_SHELL=" in read_log())
    lines = read_log().splitlines()
    expect("the module's own line", f"fixture background pid={pid}", lines[0])
    for line in ("env SOLVANE_OS_CLI_SHELL=powershell", "env SOLVANE_OS_WINDOWS_SHELL=powershell",
                 f"env SOLVANE_OS_HOME={windows_path(w.host)}"):
        expect("the module's environment holds", line, line if line in lines else lines)
    expect("a second start", f"bg\tpid={pid}\thttp://127.0.0.1:9/\n", w.ok("mcp", "start", "bg", env=env))
    expect("mcp stop", f"bg\tstopped\tpid={pid}\n", w.ok("mcp", "stop", "bg", env=env))
    expect("mcp status after stop", "bg\tstopped\tpid=0\thttp://127.0.0.1:9/\n", w.ok("mcp", "status", "bg", env=env))
    eventually("the module is gone", lambda: not processes_named(binary, windows_path(binary)))
    expect("lifecycle events", ["mcp.started", "mcp.already_running", "mcp.stopped"],
           [e[2] for e in w.events("mcp-runtime") if e[3] == "bg"])


# ---- the bridge ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, method, path, body=None, token=TOKEN):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    if token:
        req.add_header("x-bridge-token", token)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class WebSocket:
    """The client side of RFC 6455, as much as a stream that only the server
    writes to needs."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                           f"x-bridge-token: {TOKEN}\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        expect("websocket upgrade status", "HTTP/1.1 101 Switching Protocols", lines[0])
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        expect("websocket accept key", accept.decode(), headers.get("sec-websocket-accept"))

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self):
        """The next whole text message; None when the server has closed."""
        data = b""
        try:
            while True:
                b0, b1 = self._take(2)
                expect("websocket frames from the server are unmasked", 0, b1 & 0x80)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(self._take(2), "big")
                elif n == 127:
                    n = int.from_bytes(self._take(8), "big")
                payload = self._take(n)
                opcode = b0 & 0x0F
                if opcode == 8:
                    return None
                if opcode in (0, 1):
                    data += payload
                    if b0 & 0x80:
                        return data.decode()
        except EOFError:
            return None

    def close(self):
        self.sock.close()


def bridge(w):
    port = free_port()
    # The token from a file, as the docs advise: a command line is readable by others.
    with open(os.path.join(w.work, "bridge-token.txt"), "w") as f:
        f.write(TOKEN + "\r\n")
    server = w.start("bridge", "serve", f"--listen=127.0.0.1:{port}", "--token-file", "bridge-token.txt")
    address = f"http://127.0.0.1:{port}"
    eventually("the bridge prints its lines", lambda: len(server.lines) >= 3)
    expect("bridge serve", [f"bridge listening on {address}\n", "bridge auth enabled (x-bridge-token)\n",
                            f"bridge cockpit on {address}/cockpit/\n"], server.lines)

    def ping():
        try:
            return http(port, "GET", "/api/ping")
        except OSError:
            return None

    status, body = eventually("the bridge answers", ping)
    expect("ping status", 200, status)
    expect_match("ping body", r'\{\n  "bridge": "plr",\n  "ok": true,\n  "timestamp": "' + STAMP + r'"\n\}\n', body)
    expect("ping without the token", (401, '{\n  "error": "unauthorized"\n}\n'), http(port, "GET", "/api/ping", token=""))

    status, body = http(port, "POST", "/api/run", {"task": "over http"})
    expect("POST /api/run status", 200, status)
    run_id = json.loads(body)["run_id"]
    expect_match("run id", r"run_\d{8}_\d{6}_\d{9}", run_id)
    listed = [line for line in w.ok("runs").splitlines() if line.startswith(run_id + "\t")]
    expect("the run from the command line", [f"{run_id}\tstep.started\tover http"], listed)
    status, body = http(port, "GET", f"/api/events/{run_id}")
    expect("GET /api/events status", 200, status)
    events = json.loads(body)["events"]
    expect("source of a run made over HTTP", "bridge", events[0]["payload"]["source"])

    ws = WebSocket(port, f"/api/ws/events/{run_id}")
    try:
        first = ws.message()
        expect("first stream message", {"done": False, "events": events, "next": 3}, json.loads(first))
        expect("stream message ends in a line feed", "\n", first[-1])
        w.ok("worker", "once", run_id)
        received = []
        while True:
            text = ws.message()
            if text is None:
                raise Mismatch(f"stream closed before the run's end; received {received!r}")
            message = json.loads(text)
            expect("stream message keys in order", sorted(message), list(message))
            if message.get("heartbeat"):
                expect("heartbeat", {"done": False, "events": [], "heartbeat": True, "next": 3 + len(received),
                                     "observed_count": 3 + len(received), "run_id": run_id}, message)
                continue
            received += message["events"]
            expect("stream position", 3 + len(received), message["next"])
            if message["done"]:
                break
        expect("streamed types", ["agent.thinking", "tool.call", "tool.result", "tool.result", "step.completed",
                                  "run.completed"], [e["type"] for e in received])
        expect("the stream ends with the run", None, ws.message())
    finally:
        ws.close()
    expect("the bridge still runs", None, server.poll())
    # Ctrl-C (Wine turns SIGINT into the console's Ctrl-C) ends serving.
    server.send_signal(signal.SIGINT)
    expect("bridge exit status after Ctrl-C", 0, server.wait(timeout=30))
    expect("bridge output at its end", 3, len(server.lines))


def main():
    w = World()
    failed = None
    steps = [runs_and_watch, tool_calls, background_module, bridge]
    try:
        for step in steps:
            began = time.monotonic()
            step(w)
            print(f"windows smoke: {step.__name__} ok ({time.monotonic() - began:.1f} s)", file=sys.stderr)
    except Exception as e:  # any failure of a step, reported with the step's name
        failed = f"{step.__name__}: {type(e).__name__}: {e}"
    finally:
        w.close()
        # Nothing the set started may outlive it: plr.exe and the module
        # copies in the temporary root, whichever way Wine names them.
        mine = (w.root, windows_path(w.root), PLR, windows_path(PLR))
        try:
            eventually("", lambda: not processes_named(*mine), seconds=10)
        except Mismatch:
            left = processes_named(*mine)
            if failed is None:
                failed = f"processes left running: {describe(left)}"
            for pid in left:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        shutil.rmtree(w.root, ignore_errors=True)
    if failed:
        print(f"windows smoke: FAILED in {failed}", file=sys.stderr)
        return 1
    print("windows smoke: all passed, nothing left running", file=sys.stderr)
    return 0


def describe(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            out.append(f"{pid} {line}")
        except OSError:
            out.append(str(pid))
    return "; ".join(out)


if __name__ == "__main__":
    sys.exit(main())
