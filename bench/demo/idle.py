#!/usr/bin/env python3
"""Opens N connections through a SOCKS5 proxy to an echo server, checks each with one byte, holds
them idle for SECONDS while measuring the CPU time and memory of the given processes, then checks
each again. Prints one line per process and the connection counts.
   idle.py SOCKS_PORT TARGET_PORT N SECONDS NAME=PID..."""
import asyncio
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def open_one(socks, target, sem):
    async with sem:
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", socks), 60)
            w.write(b"\x05\x01\x00")
            if await asyncio.wait_for(r.readexactly(2), 60) != b"\x05\x00":
                raise OSError("no method")
            w.write(b"\x05\x01\x00\x01" + bytes([127, 0, 0, 1]) + target.to_bytes(2, "big"))
            reply = await asyncio.wait_for(r.readexactly(10), 60)
            if reply[1] != 0:
                raise OSError("refused")
            if not await ping(r, w):
                raise OSError("no echo")
            return (r, w)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return None


async def ping(r, w):
    try:
        w.write(b"x")
        await w.drain()
        return await asyncio.wait_for(r.readexactly(1), 60) == b"x"
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        return False


async def main():
    socks, target, n, seconds = (int(a) for a in sys.argv[1:5])
    procs = [a.split("=", 1) for a in sys.argv[5:]]
    sem = asyncio.Semaphore(32)
    t0 = time.monotonic()
    conns = [c for c in await asyncio.gather(*(open_one(socks, target, sem) for _ in range(n))) if c]
    print(f"opened {len(conns)} of {n} connections in {time.monotonic() - t0:.1f}s")
    before = {name: (cpu_seconds(pid), rss_mib(pid)) for name, pid in procs}
    start = time.monotonic()
    await asyncio.sleep(seconds)
    held = time.monotonic() - start
    for name, pid in procs:
        cpu = cpu_seconds(pid) - before[name][0]
        print(f"{name}: CPU {100 * cpu / held:.1f}% of a core while idle ({cpu:.2f}s in {held:.0f}s), "
              f"RSS {before[name][1]:.1f} -> {rss_mib(pid):.1f} MiB")
    sem = asyncio.Semaphore(64)

    async def check(c):
        async with sem:
            return await ping(*c)

    alive = sum(await asyncio.gather(*(check(c) for c in conns)))
    print(f"still working after the idle minute: {alive} of {len(conns)}")
    for _, w in conns:
        w.close()


asyncio.run(main())
