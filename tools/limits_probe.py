#!/usr/bin/env python3
"""Measures nivralicserver at its limits, on loopback only; each probe starts
its own daemon and stops it again.

    python3 tools/limits_probe.py build/app/nivralicserver refuse   # 20,000 attempts at the ceiling
    python3 tools/limits_probe.py build/app/nivralicserver idle     # idle connections ended by the time-out
    python3 tools/limits_probe.py build/app/nivralicserver texts    # page and log size with oversized texts
    python3 tools/limits_probe.py build/app/nivralicserver reload   # accepting while 5,000 files arrive

refuse runs twice: with the open-file limit the machine gives, and under a
soft and hard limit of 1,024 (as under systemd's default).
"""
import asyncio
import json
import os
import re
import resource
import sys
import tempfile
import time

from nivra_daemon import Daemon, acquire_body, read_response, request_bytes

def start_daemon(binary, extra_ini="", wrapper=()):
    """A daemon with one unlimited license for product P."""
    workdir = tempfile.mkdtemp(prefix="nivra-probe-")
    os.mkdir(f"{workdir}/licenses")
    with open(f"{workdir}/licenses/p.lic", "w") as f:
        json.dump({"licenses": [{"id": "P-1", "product": "P", "version": "1", "count": 0}]}, f)
    daemon = Daemon(binary, workdir, extra_ini, wrapper)
    daemon.wait_listening()
    daemon.dir = workdir
    return daemon


# Connections that say nothing (the daemon takes them in a second after they
# open), or that begin a request, as a client does at once.
async def open_many(port, count, parallel=100, first_bytes=b""):
    connections = []
    semaphore = asyncio.Semaphore(parallel)

    async def one():
        async with semaphore:
            try:
                connection = await asyncio.open_connection("127.0.0.1", port)
                connection[1].write(first_bytes)
                connections.append(connection)
            except OSError:
                pass
    await asyncio.gather(*(one() for _ in range(count)))
    return connections


# A close with bytes unread reaches the client as a reset.
async def closed_by_server(connection, seconds):
    try:
        return await asyncio.wait_for(connection[0].read(), seconds) == b""
    except ConnectionResetError:
        return True
    except (asyncio.TimeoutError, OSError):
        return False


async def lease(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(request_bytes("POST", "/licenses/acquire", acquire_body("P", "1.0")))
    _, answer = await read_response(reader)
    writer.close()
    return json.loads(answer)["result"]


async def refuse(binary, wrapper, label, per_second=None):
    daemon = start_daemon(binary, wrapper=wrapper)
    ceiling = int(re.search(r"Serving at most (\d+) connections", daemon.log()).group(1))
    held = await open_many(daemon.port, ceiling, first_bytes=b"GET")
    # Every held connection taken in: one thread each, besides the main one.
    end = time.monotonic() + 60
    while daemon.status("Threads") < ceiling + 1 and time.monotonic() < end:
        await asyncio.sleep(0.2)
    cpu_before, began = daemon.cpu_seconds(), time.monotonic()
    refused = 0
    for round_number in range(20000 // 500):
        if per_second:
            await asyncio.sleep(max(0.0, began + round_number * 500 / per_second - time.monotonic()))
        batch = await open_many(daemon.port, 500, first_bytes=b"GET")
        results = await asyncio.gather(*(closed_by_server(c, 5) for c in batch))
        refused += sum(results)
        for _, writer in batch:
            writer.close()
    elapsed = time.monotonic() - began
    cpu = (daemon.cpu_seconds() - cpu_before) / elapsed * 100
    threads_at_ceiling = daemon.status("Threads") - 1
    held.pop()[1].close()
    freed, granted = time.monotonic(), False
    while not granted and time.monotonic() - freed < 10:
        try:
            granted = await lease(daemon.port)
        except (OSError, asyncio.IncompleteReadError, AttributeError):
            await asyncio.sleep(0.01)
    regained = time.monotonic() - freed
    alive = daemon.process.poll() is None
    for _, writer in held:
        writer.close()
    logged = len(re.findall(r"Connection limit of \d+ reached", daemon.log()))
    code = daemon.stop()
    pace = f"{per_second}/s" if per_second else "as fast as they come"
    print(f"refuse ({label}, {pace}): ceiling {ceiling}, {len(held) + 1} held, {threads_at_ceiling} served, 20000 attempts in {elapsed:.1f} s, {refused} closed at once, "
          f"daemon CPU {cpu:.0f} % of a core, alive {alive}, refusal log lines {logged}, "
          f"lease granted {granted} {regained * 1000:.0f} ms after a connection freed up, exit {code}")


async def idle(binary):
    daemon = start_daemon(binary, extra_ini="requestTimeout=5\n")
    before = (daemon.status("Threads"), daemon.descriptors())
    held = await open_many(daemon.port, 10000)
    await asyncio.sleep(1)
    peak = (daemon.status("Threads"), daemon.descriptors())
    began = time.monotonic()
    ended = sum(await asyncio.gather(*(closed_by_server(c, 30) for c in held)))
    elapsed = time.monotonic() - began
    end = time.monotonic() + 20
    while (daemon.status("Threads"), daemon.descriptors()) > before and time.monotonic() < end:
        await asyncio.sleep(0.2)
    after = (daemon.status("Threads"), daemon.descriptors())
    for _, writer in held:
        writer.close()
    print(f"idle: {len(held)} connections, threads/descriptors before {before}, with them {peak}, "
          f"{ended} ended by the server within {elapsed:.1f} s, after {after}, exit {daemon.stop()}")


async def texts(binary):
    daemon = start_daemon(binary)
    request = request_bytes("POST", "/licenses/acquire", acquire_body("P", "1." + "9" * 60000))
    holders = []
    for _ in range(1000):
        reader, writer = await asyncio.open_connection("127.0.0.1", daemon.port)
        writer.write(request)
        await read_response(reader)
        holders.append((reader, writer))
    reader, writer = await asyncio.open_connection("127.0.0.1", daemon.port)
    began = time.monotonic()
    writer.write(b"GET / HTTP/1.1\r\n\r\n")
    page = await reader.read(-1)
    fetch = time.monotonic() - began
    log_before = os.path.getsize(daemon.log_path)
    path = "/" + "p" * 60000
    for _ in range(100):
        r, w = await asyncio.open_connection("127.0.0.1", daemon.port)
        w.write(f"GET {path} HTTP/1.1\r\n\r\n".encode())
        await r.read(-1)
        w.close()
    log_per_request = (os.path.getsize(daemon.log_path) - log_before) / 100
    for _, w in holders:
        w.close()
    print(f"texts: page with 1000 leases of 60,000-character versions {len(page) / 1024:.0f} KiB in "
          f"{fetch * 1000:.0f} ms; log per request for a 60,000-character path {log_per_request:.0f} bytes; "
          f"exit {daemon.stop()}")


async def reload(binary):
    daemon = start_daemon(binary)
    staging = tempfile.mkdtemp(prefix="nivra-staging-")
    for i in range(5000):
        with open(f"{staging}/f{i}.lic", "w") as f:
            json.dump({"licenses": [{"id": f"F{i}", "product": "Q", "version": "1", "count": 1}]}, f)
    mover = asyncio.get_running_loop().run_in_executor(
        None, lambda: [os.rename(f"{staging}/f{i}.lic", f"{daemon.dir}/licenses/f{i}.lic") for i in range(5000)])
    worst = 0
    end = time.monotonic() + 8
    while time.monotonic() < end:
        began = time.monotonic()
        reader, writer = await asyncio.open_connection("127.0.0.1", daemon.port)
        writer.write(b"GET /static/stats/img/favicon.ico HTTP/1.1\r\n\r\n")
        await reader.read(-1)
        worst = max(worst, time.monotonic() - began)
        writer.close()
        await asyncio.sleep(0.02)
    await mover
    reloads = daemon.log().count("License directory contents changed, reloading")
    loaded = re.findall(r"License directory loaded: (\d+) licenses", daemon.log())[-1]
    print(f"reload: 5000 files moved in; slowest answer meanwhile {worst * 1000:.0f} ms; {reloads} reloads; "
          f"{loaded} licenses loaded; exit {daemon.stop()}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary, probe = sys.argv[1], sys.argv[2]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if probe == "refuse":
        asyncio.run(refuse(binary, ("prlimit", "--nofile=1024:1024"), "open files 1,024"))
        asyncio.run(refuse(binary, (), "the machine's limit"))
        asyncio.run(refuse(binary, (), "the machine's limit", per_second=1000))
    elif probe == "idle":
        asyncio.run(idle(binary))
    elif probe == "texts":
        asyncio.run(texts(binary))
    elif probe == "reload":
        asyncio.run(reload(binary))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
