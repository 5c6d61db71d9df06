"""Usage reports on a large journal: the daemon's memory (peak and kept after)
and the time for one and for 8 concurrent 800-day /usage.json reports, and
for a one-license report, on a journal of 500,000 sessions.

    python3 bench/usage_reports.py BINARY [--sessions N]

The journal is made once per run in a temporary folder, in the first schema
version, so the daemon also migrates it in place at start."""
import argparse
import concurrent.futures
import json
import os
import random
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from nivra_daemon import Daemon  # noqa: E402

DAY_MS = 86400000
FIRST_SCHEMA = """
CREATE TABLE runs(id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, stopped_at INTEGER,
 last_seen_at INTEGER NOT NULL, stop_kind TEXT);
CREATE TABLE sessions(id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL, lease INTEGER NOT NULL,
 license_id TEXT NOT NULL, product TEXT NOT NULL, version TEXT NOT NULL, client TEXT NOT NULL,
 granted_at INTEGER NOT NULL, released_at INTEGER, release_cause TEXT);
CREATE INDEX sessions_by_lease ON sessions(run_id, lease);
CREATE INDEX sessions_by_time ON sessions(granted_at);
CREATE TABLE denials(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, product TEXT NOT NULL,
 version TEXT NOT NULL, reason TEXT NOT NULL, client TEXT NOT NULL);
CREATE INDEX denials_by_time ON denials(at);
CREATE TABLE reloads(id INTEGER PRIMARY KEY, at INTEGER NOT NULL, licenses INTEGER NOT NULL,
 seats INTEGER NOT NULL);
PRAGMA user_version=1;
"""


def make_journal(path, sessions, end_ms):
    random.seed(7)
    db = sqlite3.connect(path)
    db.executescript(FIRST_SCHEMA)
    start_ms = end_ms - 800 * DAY_MS
    db.execute("INSERT INTO runs(id, started_at, stopped_at, last_seen_at, stop_kind) VALUES(1, ?, ?, ?, 'stopped')",
               (start_ms, end_ms, end_ms))
    rows = []
    for lease in range(sessions):
        granted = random.randrange(start_ms, end_ms - 3600000)
        license = f"LIC-{random.randrange(10)}"
        rows.append((lease, license, "Product " + license, "1", f"10.0.{random.randrange(8)}.{random.randrange(250)}",
                     granted, granted + random.randrange(60000, 8 * 3600000), "closed"))
    db.executemany("INSERT INTO sessions(run_id, lease, license_id, product, version, client, granted_at,"
                   " released_at, release_cause) VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.executemany("INSERT INTO denials(at, product, version, reason, client) VALUES(?, ?, '1', 'all_taken', ?)",
                   [(random.randrange(start_ms, end_ms), f"Product LIC-{random.randrange(10)}", "10.0.0.1")
                    for _ in range(sessions // 10)])
    db.commit()
    db.close()


def memory_kib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(value.split()[0])
    return values


def report(port, query):
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("GET", "/usage.json?" + query)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    if response.status == 200:
        json.loads(body)  # whole, not cut short
    return response.status, len(body)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--sessions", type=int, default=500000)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "licenses"))
        journal = os.path.join(work, "usage.db")
        end_ms = int(time.time() * 1000)
        make_journal(journal, arguments.sessions, end_ms)
        to_day = time.strftime("%Y-%m-%d", time.gmtime(end_ms / 1000))
        from_day = time.strftime("%Y-%m-%d", time.gmtime(end_ms / 1000 - 799 * 86400))
        whole = f"from={from_day}&to={to_day}"
        print(f"{arguments.sessions} sessions")
        # A daemon of its own for each row, so that each peak is that row's.
        for name, query, parallel in (("one 800-day report", whole, 1),
                                        ("8 concurrent 800-day reports", whole, 8),
                                        ("one-license 800-day report", whole + "&license=LIC-3", 1)):
            daemon = Daemon(arguments.binary, work, f"usageDatabase={journal}\nusageRetentionDays=1000\n")
            if not daemon.wait_listening(60):
                sys.exit("the daemon did not start:\n" + daemon.log())
            pid = daemon.process.pid
            at_start = memory_kib(pid)["VmRSS"]
            began = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                answers = list(pool.map(lambda _: report(daemon.port, query), range(parallel)))
            seconds = time.monotonic() - began
            memory = memory_kib(pid)
            statuses = ",".join(sorted({str(status) for status, _ in answers}))
            sizes = "/".join(sorted({f"{size / 1024:.0f}" for _, size in answers}))
            print(f"{name}: {seconds:.2f} s, status {statuses}, {sizes} KiB; "
                  f"daemon {at_start / 1024:.0f} MiB at start, peak {memory['VmHWM'] / 1024:.0f} MiB, "
                  f"kept {memory['VmRSS'] / 1024:.0f} MiB", flush=True)
            problems = [line for line in daemon.log().splitlines() if "rror" in line]
            if problems:
                print("  daemon:", *problems[:5], sep="\n    ")
            daemon.stop()


if __name__ == "__main__":
    main()
