#!/usr/bin/env python3
"""Soak and fault run of nivralicserver, on loopback only, bounded in count
and time, stopping by itself.

Many leases heartbeat while license files are rewritten in place, replaced,
deleted and re-created every second; some clients vanish without closing,
idle connections come and go, and SIGHUP arrives twice. Checked from outside
throughout and at the end:
  - no license ever has more holders than its count (a holder counts from its
    grant until its connection ends; an excess must persist over two samples
    100 ms apart to count, as the client learns of a release a moment after
    the server made it);
  - the daemon never dies, and every lease ends with its release line;
  - threads and descriptors return to their starting level once the clients
    are gone, and resident memory stays within 128 MiB of where it started;
  - a sanitizer build of the daemon reports nothing (--sanitized).

    python3 tools/soak.py build/app/nivralicserver                 # long run
    python3 tools/soak.py build/app/nivralicserver --leases 200 --seconds 20 --idle 300
"""
import argparse
import asyncio
import json
import os
import random
import re
import resource
import signal
import sys
import tempfile
import time

from nivra_daemon import Daemon, acquire_body, read_response, request_bytes

PRODUCT = "Soak"


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--leases", type=int, default=2000, help="concurrent lease clients")
    parser.add_argument("--seconds", type=int, default=180, help="length of the load")
    parser.add_argument("--interval", type=float, default=2.0, help="seconds between heartbeats")
    parser.add_argument("--idle", type=int, default=10000, help="idle connections opened over the run")
    parser.add_argument("--licenses", type=int, default=10, help="license files, one license each")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--journal", action="store_true", help="run with the usage journal on")
    parser.add_argument("--sanitized", action="store_true",
                        help="the daemon runs under a sanitizer: its memory figure means nothing, its reports fail the run")
    return parser.parse_args()


def license_text(index, count, expiry):
    return json.dumps({"version": "1.0", "licenses": [{
        "id": f"SOAK-{index}", "product": PRODUCT, "version": f"{index}.", "count": count,
        "issueDate": "2026-01-01", "expirationDate": expiry, "pricingType": "Subscription", "runType": "Floating"}]})


class Run:
    def __init__(self, args, daemon, workdir):
        self.args = args
        self.daemon = daemon
        self.workdir = workdir
        # About one seat per client: even licenses a few short, so that their
        # clients race for seats, odd ones a few spare.
        share = max(4, args.leases // args.licenses)
        self.counts = {f"SOAK-{i}": share + (-3 if i % 2 == 0 else 3) for i in range(args.licenses)}
        self.holders = {license_id: set() for license_id in self.counts}
        self.deadline = time.monotonic() + args.seconds
        self.stats = dict(grants=0, denials=0, heartbeats=0, vanished=0, closed=0, ended_by_server=0,
                          idle_opened=0, samples=0, violations=0, reloads_made=0, hangups=0, daemon_died=0)
        self.random = random.Random(args.seed)

    def write_license(self, index, expiry="2027-06-30"):
        path = os.path.join(self.workdir, "licenses", f"soak-{index}.lic")
        with open(path, "w") as f:
            f.write(license_text(index, self.counts[f"SOAK-{index}"], expiry))

    async def lease_client(self, number):
        rng = random.Random(self.args.seed * 100003 + number)
        index = number % self.args.licenses
        body = acquire_body(PRODUCT, f"{index}.0", f"c{number}")
        await asyncio.sleep(rng.uniform(0, self.args.interval))
        while time.monotonic() < self.deadline:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.daemon.port)
            except OSError:
                await asyncio.sleep(0.5)
                continue
            license_id = None
            try:
                writer.write(request_bytes("POST", "/licenses/acquire", body))
                _, answer = await read_response(reader)
                reply = json.loads(answer)
                if not reply.get("result"):
                    self.stats["denials"] += 1
                    await asyncio.sleep(rng.uniform(0.5, 2))
                    continue
                license_id = reply["license"]["id"]
                self.holders[license_id].add(number)
                self.stats["grants"] += 1
                await self.hold(reader, writer, rng)
            except (OSError, asyncio.IncompleteReadError, ValueError):
                self.stats["ended_by_server"] += 1
            finally:
                if license_id:
                    self.holders[license_id].discard(number)
                writer.close()
            await asyncio.sleep(rng.uniform(0.1, 1))

    async def hold(self, reader, writer, rng):
        while time.monotonic() < self.deadline:
            # Between heartbeats, watch for the server ending the lease (a
            # restart does): the seat is no longer held from that moment.
            try:
                if not await asyncio.wait_for(reader.read(1), timeout=self.args.interval):
                    self.stats["ended_by_server"] += 1
                    return
            except asyncio.TimeoutError:
                pass
            fate = rng.random()
            if fate < 0.01:
                # Vanish: send nothing more; the server ends the lease at its
                # heartbeat time-out and closes, which read() then sees.
                self.stats["vanished"] += 1
                await reader.read()
                return
            if fate < 0.02:
                self.stats["closed"] += 1
                return
            writer.write(request_bytes("POST", "/", b'{"heartbeat": true}'))
            await read_response(reader)
            self.stats["heartbeats"] += 1

    async def idle_connections(self):
        # Every second a batch opens at once, stays a moment and goes.
        per_second = max(1, self.args.idle // max(1, self.args.seconds))

        async def batch(count):
            opened = await asyncio.gather(*(asyncio.open_connection("127.0.0.1", self.daemon.port)
                                            for _ in range(count)), return_exceptions=True)
            connections = [c for c in opened if not isinstance(c, BaseException)]
            self.stats["idle_opened"] += len(connections)
            await asyncio.sleep(self.random.uniform(0.5, 1.5))
            for _, writer in connections:
                writer.close()

        batches = []
        total = 0
        while time.monotonic() < self.deadline and total < self.args.idle:
            count = min(per_second, self.args.idle - total)
            batches.append(asyncio.ensure_future(batch(count)))
            total += count
            await asyncio.sleep(1)
        await asyncio.gather(*batches)

    async def churn_license_files(self):
        deleted = []
        while time.monotonic() < self.deadline:
            await asyncio.sleep(1)
            for index in deleted:
                self.write_license(index)
            deleted = []
            index = self.random.randrange(self.args.licenses)
            action = self.random.choice(("rewrite", "replace", "delete"))
            path = os.path.join(self.workdir, "licenses", f"soak-{index}.lic")
            if action == "rewrite":
                self.write_license(index, expiry=f"2027-0{self.random.randint(1, 9)}-15")
            elif action == "replace":
                temporary = os.path.join(self.workdir, f"soak-{index}.tmp")
                with open(temporary, "w") as f:
                    f.write(license_text(index, self.counts[f"SOAK-{index}"], "2028-01-01"))
                os.replace(temporary, path)
            else:
                os.remove(path)
                deleted.append(index)
            self.stats["reloads_made"] += 1

    async def hangups(self):
        for fraction in (0.35, 0.7):
            await asyncio.sleep(max(0, self.deadline - self.args.seconds * (1 - fraction) - time.monotonic()))
            self.daemon.signal(signal.SIGHUP)
            self.stats["hangups"] += 1

    async def watch(self):
        previous = set()
        while time.monotonic() < self.deadline + 5:
            await asyncio.sleep(0.1)
            self.stats["samples"] += 1
            excess = {lid for lid, who in self.holders.items() if len(who) > self.counts[lid]}
            persisting = excess & previous
            if persisting:
                self.stats["violations"] += 1
                print(f"soak: over the count: {sorted(persisting)}", file=sys.stderr)
            previous = excess
            if not self.daemon.alive():
                self.stats["daemon_died"] = 1
                return


async def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        await asyncio.sleep(0.2)
    return predicate()


async def soak(args):
    workdir = tempfile.mkdtemp(prefix="nivra-soak-")
    os.mkdir(os.path.join(workdir, "licenses"))
    daemon = Daemon(args.binary, workdir, f"usageDatabase={workdir}/usage.db\n" if args.journal else "")
    run = Run(args, daemon, workdir)
    for index in range(args.licenses):
        run.write_license(index)
    if not daemon.wait_listening():
        print(daemon.log(), file=sys.stderr)
        return 1
    await asyncio.sleep(1.5)  # the reload for the files written above
    start = dict(threads=daemon.status("Threads"), fds=daemon.descriptors(), rss=daemon.status("VmRSS"))

    tasks = [run.lease_client(n) for n in range(args.leases)]
    tasks += [run.idle_connections(), run.churn_license_files(), run.hangups(), run.watch()]
    began = time.monotonic()
    await asyncio.gather(*tasks)
    load_seconds = time.monotonic() - began

    # ThreadSanitizer starts a background thread of its own along the way.
    spare_threads = 1 if args.sanitized else 0
    settled = await wait_until(lambda: daemon.status("Threads") <= start["threads"] + spare_threads
                               and daemon.descriptors() <= start["fds"], 30) if daemon.alive() else False
    end = dict(threads=daemon.status("Threads"), fds=daemon.descriptors(), rss=daemon.status("VmRSS")) \
        if daemon.alive() else {}
    daemon.signal(signal.SIGTERM)
    exit_code = daemon.process.wait(30)
    log = daemon.log()
    acquired = log.count("Acquire seat from license")
    released = log.count("Release seat from license")

    print(f"soak: {args.leases} leases, {load_seconds:.0f} s, heartbeats every {args.interval} s")
    print("soak: " + ", ".join(f"{k} {v}" for k, v in run.stats.items()))
    print(f"soak: start {start}, end {end}, daemon exit {exit_code}")
    print(f"soak: acquire lines {acquired}, release lines {released}")
    failures = []
    if run.stats["violations"]:
        failures.append(f"{run.stats['violations']} samples with more holders than seats")
    if run.stats["daemon_died"] or exit_code != 0:
        failures.append(f"daemon died or exited with {exit_code}")
    if acquired != released:
        failures.append("a lease ended without its release line")
    if not settled:
        failures.append("threads or descriptors did not return to their starting level")
    # glibc keeps memory freed by thousands of threads in their arenas, so the
    # figure only catches gross leaks; LeakSanitizer finds the rest (--sanitized).
    if end and not args.sanitized and end["rss"] > start["rss"] + 128 * 1024:
        failures.append("resident memory grew by more than 128 MiB")
    if re.search(r"(ERROR|WARNING): \w+Sanitizer|runtime error:", log):
        failures.append("the daemon reported a sanitizer finding")
    for failure in failures:
        print(f"soak: FAILED: {failure}", file=sys.stderr)
    if failures:
        print(f"soak: daemon log kept in {daemon.log_path}", file=sys.stderr)
    return 1 if failures else 0


def main():
    args = parse_args()
    needed = args.leases + args.idle + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, needed), hard), hard))
    sys.exit(asyncio.run(soak(args)))


if __name__ == "__main__":
    main()
