#!/usr/bin/python3
"""Measures how long the daemon takes to stop (SIGTERM) or restart (SIGHUP)
with many open connections, half of them idle and half holding a seat.

    /usr/bin/python3 tools/bench_shutdown.py [build/app/nivralicserver] [connections]
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/app/nivralicserver"
connections = int(sys.argv[2]) if len(sys.argv) > 2 else 500


def start_daemon(folder):
    licenses = os.path.join(folder, "licenses")
    os.makedirs(licenses, exist_ok=True)
    with open(os.path.join(licenses, "bench.lic"), "w") as f:
        json.dump({"licenses": [{"id": "B", "product": "Bench", "version": "1", "count": 0}]}, f)
    ini = os.path.join(folder, "bench.ini")
    with open(ini, "w") as f:
        f.write(f"host=127.0.0.1\nport=0\nlicenseDirectory={licenses}\n")
    daemon = subprocess.Popen([binary, "-c", ini], stderr=subprocess.PIPE, text=True)
    for line in daemon.stderr:
        match = re.search(r'"Listening on 127\.0\.0\.1:(\d+)"', line)
        if match:
            return daemon, int(match.group(1))
    raise SystemExit("daemon did not start")


def open_connections(port):
    body = json.dumps({"protocol": "1", "product": "Bench", "version": "1.0",
                       "releaseDate": "2026-01-01", "sessionToken": "t"}).encode()
    request = b"POST /licenses/acquire HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    sockets = []
    for i in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        if i % 2:
            s.sendall(request)
            s.recv(4096)
        sockets.append(s)
    return sockets


def measure(sig, done):
    with tempfile.TemporaryDirectory() as folder:
        daemon, port = start_daemon(folder)
        sockets = open_connections(port)
        started = time.monotonic()
        daemon.send_signal(sig)
        for line in daemon.stderr:
            if done(line):
                break
        elapsed = time.monotonic() - started
        daemon.terminate()
        daemon.wait()
        for s in sockets:
            s.close()
        return elapsed


stop = measure(signal.SIGTERM, lambda line: False)
restart = measure(signal.SIGHUP, lambda line: "Listening on" in line)
print(f"{connections} connections: stop {stop:.2f} s, restart {restart:.2f} s")
