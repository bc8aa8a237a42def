#!/usr/bin/python3
"""Load for bench/bridge_load.sh against a running bridge, with asyncio.

  bridge_load.py gateway <port>
      a model gateway that takes connections and never answers
  bridge_load.py hold <port> <run id> <slow-header clients> <streams>
      keeps that many clients sending one header byte a second (each
      reconnects when the bridge drops it) and that many WebSocket streams
      reading; prints "ready" once all streams are open, and on SIGTERM the
      messages the streams received and how often slow clients were dropped
  bridge_load.py inflight <port> <tool calls> <health reports>
      keeps that many slow requests open until SIGTERM
  bridge_load.py probe <port> <run id> <rounds>
      median and worst latency of /api/ping, /api/runs, a long poll with
      timeout_sec=1 and the gap between two stream ticks, over the rounds
"""
import asyncio
import os
import signal
import statistics
import sys
import time


async def request(port, method, target, body=b""):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    head = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    writer.write(head + body)
    await writer.drain()
    data = await reader.read()
    writer.close()
    return data


async def open_stream(port, target):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write((f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(head.decode(errors="replace"))
    return reader, writer


async def next_message(reader):
    message = b""
    while True:
        h = await reader.readexactly(2)
        n = h[1] & 0x7F
        if n == 126:
            n = int.from_bytes(await reader.readexactly(2), "big")
        elif n == 127:
            n = int.from_bytes(await reader.readexactly(8), "big")
        message += await reader.readexactly(n)
        if h[0] & 0x80:
            return message


async def until_signal():
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()


async def gateway(port):
    held = []

    async def take(reader, writer):
        held.append(writer)
        await reader.read()

    server = await asyncio.start_server(take, "127.0.0.1", port, backlog=1024)
    print("ready", flush=True)
    async with server:
        await until_signal()


async def hold(port, run, slow, streams):
    counts = {"messages": 0, "dropped": 0}

    async def slow_client():
        while True:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(b"GET /api/ping HTTP/1.1\r\n")
                while True:
                    await asyncio.sleep(1)
                    writer.write(b"X")
                    await writer.drain()
                    if reader.at_eof():
                        break
            except (ConnectionError, OSError):
                pass
            counts["dropped"] += 1

    async def stream():
        reader, _ = await open_stream(port, f"/api/ws/events/{run}")
        opened.append(1)
        if len(opened) == streams:
            print("ready", flush=True)
        while True:
            await next_message(reader)
            counts["messages"] += 1

    opened = []
    tasks = [asyncio.create_task(slow_client()) for _ in range(slow)]
    tasks += [asyncio.create_task(stream()) for _ in range(streams)]
    await until_signal()
    print(f"stream messages {counts['messages']}, slow clients dropped {counts['dropped']} times", flush=True)


async def inflight(port, calls, reports):
    async def call():
        await request(port, "POST", "/api/mcp/call", b'{"module": "wiki", "tool": "echo"}')

    async def report():
        await request(port, "GET", "/api/health/check")

    tasks = [asyncio.create_task(call()) for _ in range(calls)]
    tasks += [asyncio.create_task(report()) for _ in range(reports)]
    await until_signal()


async def probe(port, run, rounds):
    times = {"ping": [], "runs": [], "long poll (1 s)": [], "stream tick gap (350 ms)": []}
    for _ in range(rounds):
        for name, target in (("ping", "/api/ping"), ("runs", "/api/runs"),
                             ("long poll (1 s)", f"/api/watch/{run}?since=1000&timeout_sec=1")):
            t = time.monotonic()
            answer = await asyncio.wait_for(request(port, "GET", target), 30)
            if not answer.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(answer[:200])
            times[name].append(time.monotonic() - t)
        reader, writer = await open_stream(port, f"/api/ws/events/{run}")
        await asyncio.wait_for(next_message(reader), 30)
        t = time.monotonic()
        await asyncio.wait_for(next_message(reader), 30)
        times["stream tick gap (350 ms)"].append(time.monotonic() - t)
        writer.close()
    for name, values in times.items():
        print(f"{name}: median {statistics.median(values) * 1000:.1f} ms, worst {max(values) * 1000:.1f} ms")


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what == "gateway":
        asyncio.run(gateway(port))
    elif what == "hold":
        asyncio.run(hold(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
    elif what == "inflight":
        asyncio.run(inflight(port, int(sys.argv[3]), int(sys.argv[4])))
    elif what == "probe":
        asyncio.run(probe(port, sys.argv[3], int(sys.argv[4])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
