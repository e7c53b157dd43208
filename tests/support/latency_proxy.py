#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that puts a round-trip time in front of one upstream.

Usage:
    python3 latency_proxy.py --upstream PORT --rtt-ms N [--port P] [--max-seconds S]
                             [--down-mbit R] [--stop-on-stdin-eof]

Every byte is delivered RTT/2 after it arrived, in each direction, and a new
connection pays one more RTT before its first byte reaches the upstream (the
handshake a real link would cost). Bytes keep their order; bandwidth is not
limited, unless --down-mbit gives the link's rate toward the client: all connections
then share R Mbit/s, as on one access line. TLS passes through untouched, so an HTTPS upstream is reached with its
own certificate.

The first line on stdout is "LISTENING <port>". The proxy ends by itself after
--max-seconds (default 900), on SIGTERM/SIGINT, or at the end of standard input
with --stop-on-stdin-eof. It listens on 127.0.0.1 only.
"""

import argparse
import asyncio
import signal
import sys
import time

CHUNK = 65536


class Link:
    """The rate of one direction, shared by all connections: each piece leaves the line
    when the ones before it have."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.free_at = 0.0

    def departure(self, size, ready):
        start = max(ready, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at


class Pipe:
    """One direction of one connection: reads, holds each piece until its time, writes."""

    def __init__(self, reader, writer, delay, not_before, link=None):
        self.reader = reader
        self.writer = writer
        self.delay = delay
        self.not_before = not_before
        self.link = link
        self.queue = asyncio.Queue()

    async def read_side(self):
        try:
            while True:
                data = await self.reader.read(CHUNK)
                now = time.monotonic()
                if self.link and data:
                    now = self.link.departure(len(data), now)
                due = max(now + self.delay, self.not_before)
                await self.queue.put((due, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await self.queue.put((time.monotonic(), b""))

    async def write_side(self):
        try:
            while True:
                due, data = await self.queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.writer.write(data)
                await self.writer.drain()
        except (ConnectionError, OSError):
            return


async def close(writer):
    try:
        writer.close()
        await writer.wait_closed()
    except (ConnectionError, OSError):
        pass


async def handle(client_reader, client_writer, upstream_port, rtt, down):
    try:
        await relay(client_reader, client_writer, upstream_port, rtt, down)
    except asyncio.CancelledError:
        # The proxy is ending; its connections end with it.
        pass


async def relay(client_reader, client_writer, upstream_port, rtt, down):
    opened = time.monotonic()
    try:
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)
    except OSError:
        await close(client_writer)
        return
    half = rtt / 2.0
    # The client's first bytes wait for the handshake: one RTT, then half of one on the way.
    outbound = Pipe(client_reader, up_writer, half, opened + rtt + half)
    inbound = Pipe(up_reader, client_writer, half, 0.0, down)
    tasks = [asyncio.ensure_future(t) for t in
             (outbound.read_side(), outbound.write_side(), inbound.read_side(), inbound.write_side())]
    # The upstream's end ends the connection (once everything before it was delivered).
    await tasks[3]
    for task in tasks:
        task.cancel()
    await close(up_writer)
    await close(client_writer)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--rtt-ms", type=float, required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--max-seconds", type=float, default=900.0)
    parser.add_argument("--down-mbit", type=float, default=0.0)
    parser.add_argument("--stop-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    rtt = args.rtt_ms / 1000.0
    down = Link(args.down_mbit * 1e6 / 8) if args.down_mbit > 0 else None
    server = await asyncio.start_server(
        lambda r, w: handle(r, w, args.upstream, rtt, down), "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print("LISTENING %d" % port, flush=True)

    loop = asyncio.get_running_loop()
    stop = loop.create_future()

    def finish():
        if not stop.done():
            stop.set_result(None)

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, finish)
    loop.call_later(args.max_seconds, finish)
    if args.stop_on_stdin_eof:
        def on_stdin():
            if not sys.stdin.buffer.read1(4096):
                loop.remove_reader(sys.stdin.fileno())
                finish()
        loop.add_reader(sys.stdin.fileno(), on_stdin)

    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
