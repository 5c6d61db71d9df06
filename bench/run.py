"""Runs the benchmark: the daemon and nginx side by side on 127.0.0.1, wrk for
the new-connection rows, leaseload for the lease rows. Prints the table and
writes it, with the machine and the date, into docs/performance.md.

Called by bench/run.sh, which installs and builds what it needs."""
import datetime
import json
import os
import platform
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from nivra_daemon import Daemon, acquire_body, free_port, request_bytes  # noqa: E402

BUILD = os.path.join(HERE, "..", "build-bench")
# BENCH_DAEMON: another build of the daemon, for a before/after.
DAEMON = os.environ.get("BENCH_DAEMON") or os.path.join(BUILD, "app", "nivralicserver")
LEASELOAD = os.path.join(BUILD, "leaseload")
LIBRARYLOAD = os.path.join(BUILD, "libraryload")
LIBRARY_LEASES = int(os.environ.get("BENCH_LIBRARY_LEASES", "10000"))
STYLE_SHEET = "/usr/share/javascript/bootstrap/css/bootstrap.min.css"
STYLE_PATH = "/static/stats/css/bootstrap.min.css"
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
LEASES = int(os.environ.get("BENCH_LEASES", "9500"))

LICENSES = {"version": "1.0", "licenses": [
    {"id": "BENCH-HELD", "product": "Bench Held", "version": "1", "issueDate": "2026-01-01",
     "expirationDate": "", "pricingType": "Site", "runType": "Floating", "count": 200000},
    {"id": "BENCH-FREE", "product": "Bench Free", "version": "1", "issueDate": "2026-01-01",
     "expirationDate": "", "pricingType": "Site", "runType": "Floating", "count": 0},
    {"id": "BENCH-ONE", "product": "Bench One", "version": "1", "issueDate": "2026-01-01",
     "expirationDate": "", "pricingType": "Site", "runType": "Floating", "count": 1}]}
WAITERS = int(os.environ.get("BENCH_WAITERS", "10000"))
MANY_LEASES = int(os.environ.get("BENCH_MANY_LEASES", "100000"))
SOAK_LEASES = int(os.environ.get("BENCH_SOAK_LEASES", "100000"))
SOAK_SECONDS = int(os.environ.get("BENCH_SOAK_SECONDS", "600"))
SOAK_DROPS = int(os.environ.get("BENCH_SOAK_DROPS", "100"))
# Connections one loopback source address carries to one port, with room.
PORTS_PER_SOURCE = 25000

NGINX_CONF = """worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 20000; }}
http {{
    access_log off;
    include /etc/nginx/mime.types;
    client_body_temp_path {work}/nginx-body;
    server {{
        listen 127.0.0.1:{port} backlog=4096{tls};
        location = /licenses/acquire {{ default_type text/json; return 200 '{denial}'; }}
        location /static/ {{ alias {work}/static/; }}
    }}
}}
"""


def service_environment():
    """The environment the packaged service gives the daemon."""
    env = dict(os.environ)
    with open(os.path.join(HERE, "..", "packaging", "nivralicserver.service.in")) as f:
        for line in f:
            if line.startswith("Environment="):
                name, value = line.strip().split("=", 1)[1].split("=", 1)
                env[name] = value
    return env


def start_daemon(work, extra_ini=""):
    daemon = Daemon(DAEMON, work, extra_ini, env=service_environment())
    if not daemon.wait_listening():
        sys.exit("bench: the daemon did not start:\n" + daemon.log())
    return daemon


def exchange(port, method, path, body=b""):
    """One request on a new connection; the answer's body, read to the close."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request_bytes(method, path, body))
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return answer.split(b"\r\n\r\n", 1)[1]


def denial_body(port):
    """The daemon's own denial, for nginx to answer with."""
    return exchange(port, "POST", "/licenses/acquire", acquire_body("Bench None", "1")).decode()


# nginx with the daemon's certificate and no resumption either: every new
# connection is a full handshake on both sides.
NGINX_TLS = """ ssl;
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets off;
        ssl_session_cache off"""


def start_nginx(work, denial, certificate=None):
    os.makedirs(os.path.join(work, "static", "stats", "css"), exist_ok=True)
    shutil.copy(STYLE_SHEET, os.path.join(work, "static", "stats", "css"))
    tls = NGINX_TLS.format(certificate=certificate[0], key=certificate[1]) if certificate else ""
    for path in (work, os.path.join(work, "static"), os.path.join(work, "static", "stats"),
                 os.path.join(work, "static", "stats", "css")):
        os.chmod(path, 0o755)
    return run_nginx(work, lambda port: NGINX_CONF.format(work=work, port=port, denial=quoted(denial), tls=tls))


def quoted(text):
    """text inside one of nginx's single-quoted strings."""
    return text.replace("'", "\\'")


def run_nginx(work, configuration):
    """nginx in the foreground on a free port, with configuration(port)."""
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(configuration(port))
    process = subprocess.Popen(["nginx", "-c", conf, "-g", "daemon off;"])
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    sys.exit("bench: nginx did not start")


def stop_nginx(process):
    process.send_signal(signal.SIGQUIT)
    process.wait(30)


def worker_of(master):
    """The pid of nginx's one worker, a child of master."""
    for _ in range(100):
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if parent == master:
                return int(entry)
        time.sleep(0.05)
    sys.exit("bench: nginx has no worker")


def wrk(port, path, clients, lua=None, scheme="http"):
    """Requests per second, p99 in ms and failures (connect errors, time-outs,
    non-2xx answers) of one wrk run with a new connection per request."""
    command = ["wrk", "-t2", f"-c{clients}", f"-d{SECONDS}s", "--latency", "-H", "Connection: close"]
    if lua:
        command += ["-s", lua]
    out = subprocess.run(command + [f"{scheme}://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                         check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)]
    failed = 0
    errors = re.search(r"connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if errors:
        failed += int(errors.group(1)) + int(errors.group(4))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        failed += int(non2xx.group(1))
    return {"rate": rate, "p99_ms": p99_ms, "failed": failed}


def leaseload(*args, tls=False):
    env = dict(os.environ, LEASELOAD_TLS="1") if tls else None
    out = subprocess.run([LEASELOAD, *map(str, args)], capture_output=True, text=True, timeout=600, env=env)
    if out.returncode != 0:
        sys.exit("bench: leaseload failed: " + out.stderr)
    return {row["phase"]: row for row in map(json.loads, out.stdout.splitlines())}


def machine():
    with open("/proc/cpuinfo") as f:
        model = re.search(r"model name\s*:\s*(.*)", f.read())
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    wrk_version = subprocess.run(["wrk", "-v"], capture_output=True, text=True).stdout.split("\n")[0]
    return (f"{os.cpu_count()} cores ({model.group(1) if model else platform.processor()}), "
            f"Linux {platform.release()}; {nginx}; {wrk_version.strip()}")


def measure(work):
    lua = os.path.join(work, "deny.lua")
    with open(lua, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                f"wrk.body = '{acquire_body('Bench None', '1').decode()}'\n")
    daemon = start_daemon(work)
    denial = denial_body(daemon.port)
    nginx, nginx_port = start_nginx(work, denial)
    rows = {}
    try:
        for clients in (50, 200):
            rows[f"deny{clients}"] = (wrk(daemon.port, "/licenses/acquire", clients, lua),
                                      wrk(nginx_port, "/licenses/acquire", clients, lua))
        rows["css"] = (wrk(daemon.port, STYLE_PATH, 50), wrk(nginx_port, STYLE_PATH, 50))
    finally:
        stop_nginx(nginx)
    rows["cycles"] = leaseload("cycles", daemon.port, 50, SECONDS, "Bench Free", "1")["cycles"]
    rows.update(measure_held(daemon))
    rows["held_nginx"] = measure_held_beside_nginx(work)
    rows["many"] = measure_many_leases(work)
    rows["tls"] = measure_tls(work, lua, denial)
    rows["journal"] = measure_journal(work)
    rows["cluster"] = measure_cluster(work)
    rows["policy"] = measure_policy(work)
    rows["queue"] = measure_queue(work)
    rows["library"] = measure_library(work)
    return rows


def measure_held(daemon):
    """LEASES leases held with 5 s heartbeats, then a restart (SIGHUP) with
    them held, then a stop (SIGTERM); the daemon is gone afterwards."""
    held = leaseload("hold", daemon.port, LEASES, 5, SECONDS, daemon.process.pid, "restart")
    releases_restart = daemon.log().count("Release seat from license 'BENCH-HELD'")
    if not daemon.wait_listening():
        sys.exit("bench: the daemon did not come back after SIGHUP")
    stopped = leaseload("hold", daemon.port, LEASES, 5, 2, daemon.process.pid, "stop")
    daemon.process.wait(60)
    releases = daemon.log().count("Release seat from license 'BENCH-HELD'")
    return {"held": held, "stop": stopped["stop"], "releases": (releases_restart, releases - releases_restart)}


# Answers the lease rows' requests with the daemon's own bytes: the grant at
# the acquire path, the heartbeat answer at the heartbeats' path. Connections
# stay open as long as the daemon's held leases do.
NGINX_HELD_CONF = """worker_processes 1;
worker_rlimit_nofile 40000;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 30000; }}
http {{
    access_log off;
    keepalive_timeout 600s;
    keepalive_requests 1000000;
    client_body_temp_path {work}/nginx-body;
    server {{
        listen 127.0.0.1:{port} backlog=4096{tls};
        location = /licenses/acquire {{ default_type text/json; return 200 '{grant}'; }}
        location = / {{ default_type text/json; return 200 '{heartbeat}'; }}
    }}
}}
"""


def read_answer(connection):
    """One answer's body, by its Content-Length."""
    def more():
        chunk = connection.recv(65536)
        if not chunk:
            sys.exit("bench: the daemon closed the connection before its answer ended")
        return chunk

    data = b""
    while b"\r\n\r\n" not in data:
        data += more()
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?i)\r\nContent-Length: (\d+)", head).group(1))
    while len(body) < length:
        body += more()
    return body


def lease_answers(port, certificate=None):
    """The daemon's own grant and heartbeat answer to leaseload's requests."""
    with socket.create_connection(("127.0.0.1", port)) as plain:
        s = plain
        if certificate:
            context = ssl.create_default_context(cafile=certificate[0])
            s = context.wrap_socket(plain, server_hostname="127.0.0.1")
        s.sendall(request_bytes("POST", "/licenses/acquire", acquire_body("Bench Held", "1", "bench")))
        grant = read_answer(s)
        s.sendall(request_bytes("POST", "/", b'{"heartbeat":true}'))
        heartbeat = read_answer(s)
    return grant.decode(), heartbeat.decode()


def measure_held_beside_nginx(work, certificate=None):
    """LEASES leases held with 5 s heartbeats by a fresh daemon, then the same
    traffic to nginx's one worker answering the same bytes: CPU, memory per
    connection and heartbeat latency of each. Over TLS with certificate."""
    daemon = start_daemon(work, tls_ini(certificate) if certificate else "")
    try:
        grant, heartbeat = lease_answers(daemon.port, certificate)
        mine = leaseload("hold", daemon.port, LEASES, 5, SECONDS, daemon.process.pid, "only", tls=bool(certificate))
    finally:
        daemon.stop()
    tls = NGINX_TLS.format(certificate=certificate[0], key=certificate[1]) if certificate else ""
    nginx, port = run_nginx(work, lambda port: NGINX_HELD_CONF.format(
        work=work, port=port, grant=quoted(grant), heartbeat=quoted(heartbeat), tls=tls))
    try:
        theirs = leaseload("hold", port, LEASES, 5, SECONDS, worker_of(nginx.pid), "only", tls=bool(certificate))
    finally:
        stop_nginx(nginx)
    return mine, theirs


def leases_possible(wanted):
    """wanted, or as many as the hard open-file limit lets each end hold;
    raising that limit needs CAP_SYS_RESOURCE."""
    import resource
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard - 1000)
    if limit < wanted:
        print(f"bench: {limit:,} leases instead of {wanted:,}: the hard open-file limit is {hard:,}",
              file=sys.stderr)
    return limit, ("prlimit", f"--nofile={limit + 1000}:{limit + 1000}") if limit + 1000 > hard else ()


def measure_many_leases(work):
    """MANY_LEASES leases held by one daemon with 5 s heartbeats, from several
    loopback source addresses."""
    leases, wrapper = leases_possible(MANY_LEASES)
    daemon = Daemon(DAEMON, work, "", wrapper=wrapper, env=service_environment())
    if not daemon.wait_listening():
        sys.exit("bench: the daemon did not start:\n" + daemon.log())
    try:
        out = subprocess.run([*wrapper, LEASELOAD, "hold", str(daemon.port), str(leases), "5", str(SECONDS),
                              str(daemon.process.pid), "only"], capture_output=True, text=True, timeout=900,
                             env=dict(os.environ, LEASELOAD_SOURCES=str(leases // PORTS_PER_SOURCE + 1)))
    finally:
        daemon.stop()
    if out.returncode != 0:
        sys.exit("bench: leaseload failed: " + out.stderr)
    rows = {row["phase"]: row for row in map(json.loads, out.stdout.splitlines())}
    # leaseload fails the run when the daemon ends a lease while it measures.
    rows["lost"] = leases - rows["leases"]["leases"]
    rows["sources"] = leases // PORTS_PER_SOURCE + 1
    return rows


def soak(work):
    """SOAK_LEASES resumable leases, every seat of their license, held for
    SOAK_SECONDS while SOAK_DROPS connections a second are dropped and
    resumed and one seat more is asked for every second. Not a row of the
    table: BENCH_ONLY=soak runs it alone."""
    leases, wrapper = leases_possible(SOAK_LEASES)
    with open(os.path.join(work, "licenses", "soak.lic"), "w") as f:
        json.dump({"version": "1.0", "licenses": [
            {"id": "BENCH-SOAK", "product": "Bench Soak", "version": "1", "issueDate": "2026-01-01",
             "expirationDate": "", "pricingType": "Site", "runType": "Floating",
             "count": leases}]}, f)
    daemon = Daemon(DAEMON, work, "", wrapper=wrapper, env=service_environment())
    if not daemon.wait_listening():
        sys.exit("bench: the daemon did not start:\n" + daemon.log())
    try:
        out = subprocess.run([*wrapper, LEASELOAD, "soak", str(daemon.port), str(leases), "5", str(SOAK_SECONDS),
                              str(daemon.process.pid), str(SOAK_DROPS)], capture_output=True, text=True,
                             timeout=SOAK_SECONDS + 900,
                             env=dict(os.environ, LEASELOAD_SOURCES=str(leases // PORTS_PER_SOURCE + 1)))
        alive = daemon.process.poll() is None
    finally:
        daemon.stop()
    rows = {row["phase"]: row for row in map(json.loads, out.stdout.splitlines())}
    rows["daemon_survived"] = alive
    rows["passed"] = out.returncode == 0 and alive
    if not rows["passed"]:
        print(out.stderr[-2000:], file=sys.stderr)
    return rows


def measure_library(work):
    """One process holding LIBRARY_LEASES leases through the client library."""
    daemon = start_daemon(work)
    try:
        out = subprocess.run([LIBRARYLOAD, f"127.0.0.1:{daemon.port}", "Bench Held", "1", str(LIBRARY_LEASES),
                              str(max(SECONDS, 20))], capture_output=True, text=True, timeout=600)
    finally:
        daemon.stop()
    if out.returncode != 0:
        sys.exit("bench: libraryload failed: " + out.stderr)
    return json.loads(out.stdout)


def hundred_rules():
    """A policy of 100 rules that every request of the benchmark passes through."""
    lines = ["GROUP design " + " ".join(f"designer{i}" for i in range(20)),
             "HOST_GROUP lab " + " ".join(f"lab-{i}" for i in range(20))]
    lines += [f"DENY * USER intruder{i}" for i in range(40)]
    lines += [f"DENY product:Bench* NET 10.{i}.0.0/16" for i in range(40)]
    lines += ["DENY * HOST_GROUP lab", "MAX 1000 * USER", "MAX 1000 * HOST", "MAX 5000 product:Bench* GROUP design"]
    lines += [f"RESERVE 1 license:OTHER-{i} USER designer{i}" for i in range(14)]
    return "\n".join(lines) + "\n"


def measure_policy(work):
    """Acquire then close with a 100-rule policy and without, one after the other."""
    path = os.path.join(work, "bench.policy")
    with open(path, "w") as f:
        f.write(hundred_rules())
    results = {}
    for name, ini in (("none", ""), ("policy", f"policyFile={path}\n")):
        daemon = start_daemon(work, ini)
        results[name] = leaseload("cycles", daemon.port, 50, SECONDS, "Bench Free", "1")["cycles"]
        daemon.stop()
    return results


def measure_queue(work):
    """CPU of the daemon while WAITERS clients wait in line for one seat, then
    the time from the seat's release to the first waiter's grant."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, WAITERS + 1000)), hard))
    # The line of one license is as long as the waiters.
    daemon = start_daemon(work, f"maxQueueLength={WAITERS}\n")
    holder = socket.create_connection(("127.0.0.1", daemon.port))
    holder.sendall(request_bytes("POST", "/licenses/acquire", acquire_body("Bench One", "1")))
    holder.recv(65536)
    body = json.loads(acquire_body("Bench One", "1"))
    body["wait"] = 600
    waiters = []
    for _ in range(WAITERS):
        waiter = socket.create_connection(("127.0.0.1", daemon.port))
        waiter.sendall(request_bytes("POST", "/licenses/acquire", json.dumps(body).encode()))
        waiters.append(waiter)
    deadline = time.time() + 120
    while daemon.log().count("Waiting in line") < WAITERS and time.time() < deadline:
        time.sleep(0.2)
    queued = daemon.log().count("Waiting in line")
    before, start = daemon.cpu_seconds(), time.time()
    time.sleep(SECONDS)
    cpu_percent = 100 * (daemon.cpu_seconds() - before) / (time.time() - start)
    threads = int(daemon.status("Threads"))
    # The first in line is whichever the daemon queued first: the first to hear.
    poller = select.poll()
    for waiter in waiters:
        poller.register(waiter, select.POLLIN)
    released = time.time()
    holder.close()
    ready = poller.poll(10000)
    grant_ms = (time.time() - released) * 1000
    answer = socket.socket(fileno=os.dup(ready[0][0])).recv(65536) if ready else b""
    granted = b'"result":true' in answer.replace(b" ", b"")
    for waiter in waiters:
        waiter.close()
    daemon.stop()
    return {"queued": queued, "cpu_percent": cpu_percent, "threads": threads, "granted": granted, "grant_ms": grant_ms}


def bench_certificate(work):
    """A P-256 certificate for 127.0.0.1 and its key."""
    certificate = (os.path.join(work, "tls.pem"), os.path.join(work, "tls.key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", certificate[1], "-out", certificate[0], "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], capture_output=True, check=True)
    return certificate


def tls_ini(certificate):
    """The daemon's ini lines for serving over TLS with certificate."""
    return f"tlsCertificate={certificate[0]}\ntlsKey={certificate[1]}\n"


def measure_tls(work, lua, denial):
    """Denied acquire over TLS on new connections, beside nginx with the same
    certificate (P-256)."""
    certificate = bench_certificate(work)
    daemon = start_daemon(work, tls_ini(certificate))
    nginx, nginx_port = start_nginx(work, denial, certificate)
    try:
        rows = (wrk(daemon.port, "/licenses/acquire", 50, lua, "https"),
                wrk(nginx_port, "/licenses/acquire", 50, lua, "https"))
    finally:
        stop_nginx(nginx)
    daemon.stop()
    return rows, measure_held_beside_nginx(work, certificate)


def measure_tls_held(work):
    """The TLS row's held leases alone, beside nginx."""
    return measure_held_beside_nginx(work, bench_certificate(work))


def measure_journal(work):
    """The lease rows again with the usage journal on, and its size per event."""
    database = os.path.join(work, "usage.db")
    daemon = start_daemon(work, f"usageDatabase={database}\n")
    cycles = leaseload("cycles", daemon.port, 50, SECONDS, "Bench Free", "1")["cycles"]
    held = leaseload("hold", daemon.port, LEASES, 5, SECONDS, daemon.process.pid, "stop")
    daemon.process.wait(60)
    counts = subprocess.run(["sqlite3", database, "SELECT (SELECT COUNT(*) FROM sessions) * 2 + "
                             "(SELECT COUNT(*) FROM denials) + (SELECT COUNT(*) FROM reloads)"],
                            capture_output=True, text=True, check=True).stdout
    size = sum(os.path.getsize(database + suffix) for suffix in ("", "-wal") if os.path.exists(database + suffix))
    return {"cycles": cycles, "heartbeat_p99_ms": held["held"]["heartbeats"]["p99_ms"],
            "events": int(counts), "bytes_per_million": size * 1_000_000 / max(1, int(counts))}


def start_etcd(work, members=3):
    """A three-member etcd cluster on loopback, as the cluster test runs it."""
    ports = [(free_port(), free_port()) for _ in range(members)]
    initial = ",".join(f"m{i}=http://127.0.0.1:{peer}" for i, (_, peer) in enumerate(ports))
    processes = []
    for i, (client, peer) in enumerate(ports):
        log = open(os.path.join(work, f"etcd-m{i}.log"), "w")
        processes.append(subprocess.Popen(
            ["etcd", "--name", f"m{i}", "--data-dir", os.path.join(work, f"etcd-m{i}"),
             "--listen-client-urls", f"http://127.0.0.1:{client}", "--advertise-client-urls", f"http://127.0.0.1:{client}",
             "--listen-peer-urls", f"http://127.0.0.1:{peer}", "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer}",
             "--initial-cluster", initial, "--initial-cluster-state", "new"], stdout=log, stderr=log))
    endpoints = ",".join(f"http://127.0.0.1:{client}" for client, _ in ports)
    for _ in range(100):
        if subprocess.run(["etcdctl", f"--endpoints={endpoints}", "put", "/bench/ready", "1"],
                          capture_output=True).returncode == 0:
            return processes, endpoints
        time.sleep(0.2)
    sys.exit("bench: etcd did not start")


def metric(port, name):
    text = exchange(port, "GET", "/metrics")
    match = re.search(rb"^" + re.escape(name.encode()) + rb" (\S+)$", text, re.M)
    return float(match.group(1)) if match else 0.0


def timed_while(port, path, work_function):
    """Runs work_function while another thread asks port for path every 50 ms;
    its result, and the answer times in ms (p50, p99, max)."""
    import threading
    times = []
    done = threading.Event()

    def ask():
        while not done.is_set():
            start = time.monotonic()
            exchange(port, "GET", path)
            times.append((time.monotonic() - start) * 1000)
            done.wait(0.05)

    asker = threading.Thread(target=ask)
    asker.start()
    try:
        result = work_function()
    finally:
        done.set()
        asker.join()
    times.sort()
    return result, {"p50_ms": times[len(times) // 2], "p99_ms": times[min(len(times) - 1, len(times) * 99 // 100)],
                    "max_ms": times[-1], "count": len(times)}


def measure_cluster(work):
    """Acquire then close on a license with a limit, alone and in cluster mode
    (three etcd members on this machine), and the etcd requests per grant;
    then in cluster mode with a policy, with /metrics asked meanwhile (a load
    balancer's health check)."""
    rows = {}
    daemon = start_daemon(work)
    rows["alone"] = leaseload("cycles", daemon.port, 50, SECONDS, "Bench Held", "1")["cycles"]
    rows["alone1"] = leaseload("cycles", daemon.port, 1, SECONDS, "Bench Held", "1")["cycles"]
    daemon.stop()
    etcd, endpoints = start_etcd(work)
    try:
        daemon = start_daemon(work, f"clusterEndpoints={endpoints}\nnodeName=bench\n")
        end = time.monotonic() + 10
        while "joined the cluster" not in daemon.log() and time.monotonic() < end:
            time.sleep(0.05)
        before = metric(daemon.port, "nivralic_etcd_request_duration_seconds_count")
        rows["cluster"] = leaseload("cycles", daemon.port, 50, SECONDS, "Bench Held", "1")["cycles"]
        requests = metric(daemon.port, "nivralic_etcd_request_duration_seconds_count") - before
        rows["requests_per_grant"] = requests / max(1, rows["cluster"]["grants"])
        rows["cluster1"] = leaseload("cycles", daemon.port, 1, SECONDS, "Bench Held", "1")["cycles"]
        daemon.stop()
        policy = os.path.join(work, "cluster.policy")
        with open(policy, "w") as f:
            f.write(hundred_rules())
        daemon = start_daemon(work, f"clusterEndpoints={endpoints}\nnodeName=bench-policy\npolicyFile={policy}\n")
        end = time.monotonic() + 10
        while "joined the cluster" not in daemon.log() and time.monotonic() < end:
            time.sleep(0.05)
        rows["cluster_policy"], rows["metrics_meanwhile"] = timed_while(
            daemon.port, "/metrics", lambda: leaseload("cycles", daemon.port, 50, SECONDS, "Bench Held", "1")["cycles"])
        daemon.stop()
    finally:
        for process in etcd:
            process.terminate()
            process.wait(30)
    return rows


def held_beside_nginx(pair, how="", goal="≤ 1.3× nginx's CPU, ≤ 3 KiB per lease"):
    """A held leases' row, the daemon beside nginx given the same traffic."""
    def cell(side):
        held, leases = side["held"], side["leases"]
        return (f"{held['daemon_cpu_percent']:.1f} % of a core, {leases['resident_kib_per_lease']:.1f} KiB resident "
                f"per connection, heartbeat p99 {held['heartbeats']['p99_ms']:.2f} ms")

    mine, theirs = pair
    ratio = mine["held"]["daemon_cpu_percent"] / max(0.05, theirs["held"]["daemon_cpu_percent"])
    return (f"| {mine['leases']['leases']:,} held leases {how + ' ' if how else ''}beside nginx: the same acquires "
            f"and heartbeats (every 5 s), answered with the same bytes | {cell(mine)} ({ratio:.1f}× nginx's CPU) | "
            f"{cell(theirs)} | {goal} |")


def table(rows):
    def pct(a, b):
        return f"{100 * a / b:.0f} %"

    def wrk_row(what, pair, goal):
        mine, theirs = pair
        return (f"| {what} | {mine['rate']:,.0f}/s ({pct(mine['rate'], theirs['rate'])}), p99 {mine['p99_ms']:.1f} ms, "
                f"{mine['failed']} failed | {theirs['rate']:,.0f}/s, p99 {theirs['p99_ms']:.1f} ms, "
                f"{theirs['failed']} failed | {goal} |")

    held, page = rows["held"]["held"], rows["held"]["status_page"]
    cycles = rows["cycles"]
    restart, stop = rows["held"]["restart"], rows["stop"]
    journal = rows["journal"]
    cluster = rows["cluster"]
    leases = rows["held"]["leases"]
    lines = [
        "| what | daemon | nginx | goal |",
        "|---|---|---|---|",
        wrk_row("denied acquire, one request per new connection, 50 clients", rows["deny50"], "≥ 50 % of nginx"),
        wrk_row("same, 200 clients", rows["deny200"], "0 failed, p99 < 15 ms"),
        wrk_row("style sheet (static file), 50 clients", rows["css"], "≥ 50 % of nginx"),
        wrk_row("denied acquire over TLS, a full handshake per request (P-256, no resumption on either), 50 clients",
                rows["tls"][0], "≥ 70 % of nginx"),
        held_beside_nginx(rows["tls"][1], "over TLS (TLS 1.3, P-256)", "p99 < 2 ms, ≤ 12 KiB per lease"),
        f"| acquire then close, 50 clients | {cycles['per_second']:,.0f} cycles/s, p99 {cycles['p99_ms']:.1f} ms, "
        f"{cycles['failed']} failed | — | ≥ 8,000/s |",
        f"| {leases['leases']:,} leases, heartbeats every 5 s | heartbeat p99 {held['heartbeats']['p99_ms']:.2f} ms "
        f"(max {held['heartbeats']['max_ms']:.1f} ms), daemon {held['daemon_cpu_percent']:.1f} % of a core, "
        f"{leases['resident_kib_per_lease']:.1f} KiB resident per lease | — | p99 < 2 ms, < 10 % of a core, "
        f"≤ 32 KiB per lease |",
        held_beside_nginx(rows["held_nginx"]),
        f"| {rows['many']['leases']['leases']:,} leases on one daemon, heartbeats every 5 s, from "
        f"{rows['many']['sources']} loopback address{'es' if rows['many']['sources'] > 1 else ''} | heartbeat p99 "
        f"{rows['many']['held']['heartbeats']['p99_ms']:.2f} ms (max {rows['many']['held']['heartbeats']['max_ms']:.1f} "
        f"ms), daemon {rows['many']['held']['daemon_cpu_percent']:.1f} % of a core, "
        f"{rows['many']['leases']['resident_kib_per_lease']:.1f} KiB resident per lease, {rows['many']['lost']} lost "
        f"| — | p99 < 2 ms, 0 lost |",
        f"| status page with {leases['leases']:,} clients listed ({page['page_bytes'] // 1024} KiB) | "
        f"{page['page']['p50_ms']:.0f} ms median, {page['page']['max_ms']:.0f} ms max; heartbeat p99 "
        f"{page['heartbeats']['p99_ms']:.2f} ms meanwhile, daemon {page['daemon_cpu_percent']:.0f} % of a core | — | "
        f"< 50 ms, heartbeats unaffected |",
        f"| stop / restart with {leases['leases']:,} leases | {stop['done_ms'] / 1000:.2f} s / "
        f"{restart['done_ms'] / 1000:.2f} s; releases logged {rows['releases'][1]:,} / {rows['releases'][0]:,} | — | "
        f"< 1 s, every release logged |",
        f"| usage journal on: acquire then close, 50 clients | {journal['cycles']['per_second']:,.0f} cycles/s "
        f"({pct(journal['cycles']['per_second'], cycles['per_second'])} of off) | — | within 10 % of off |",
        f"| usage journal on: {leases['leases']:,} leases | heartbeat p99 {journal['heartbeat_p99_ms']:.2f} ms "
        f"(off: {held['heartbeats']['p99_ms']:.2f} ms) | — | within 10 % of off |",
        f"| usage journal size | {journal['bytes_per_million'] / 1048576:,.0f} MiB per million events "
        f"({journal['events']:,} events written) | — | — |",
        f"| acquire then close, a limited license, 50 clients, alone | {cluster['alone']['per_second']:,.0f} "
        f"cycles/s, p50 {cluster['alone']['p50_ms']:.1f} ms, p99 {cluster['alone']['p99_ms']:.1f} ms | — | — |",
        f"| same in cluster mode (three etcd members on this machine) | {cluster['cluster']['per_second']:,.0f} "
        f"cycles/s ({pct(cluster['cluster']['per_second'], cluster['alone']['per_second'])} of alone), p50 "
        f"{cluster['cluster']['p50_ms']:.1f} ms, p99 {cluster['cluster']['p99_ms']:.1f} ms, "
        f"{cluster['cluster']['failed']} failed; {cluster['requests_per_grant']:.2f} etcd requests per grant and "
        f"release | — | — |",
        f"| acquire then close, a limited license, 1 client: alone / cluster mode | "
        f"{cluster['alone1']['per_second']:,.0f} / {cluster['cluster1']['per_second']:,.0f} cycles/s, p50 "
        f"{cluster['alone1']['p50_ms']:.2f} / {cluster['cluster1']['p50_ms']:.2f} ms, p99 "
        f"{cluster['alone1']['p99_ms']:.2f} / {cluster['cluster1']['p99_ms']:.2f} ms | — | — |",
        f"| same in cluster mode with a policy of 100 rules, 50 clients; `/metrics` asked every 50 ms meanwhile | "
        f"{cluster['cluster_policy']['per_second']:,.0f} cycles/s, p50 {cluster['cluster_policy']['p50_ms']:.1f} ms, "
        f"p99 {cluster['cluster_policy']['p99_ms']:.1f} ms, {cluster['cluster_policy']['failed']} failed; `/metrics` "
        f"p50 {cluster['metrics_meanwhile']['p50_ms']:.1f} ms, p99 {cluster['metrics_meanwhile']['p99_ms']:.1f} ms, "
        f"max {cluster['metrics_meanwhile']['max_ms']:.1f} ms | — | `/metrics` unaffected by etcd's round trips |",
        f"| acquire then close, 50 clients, with a policy of 100 rules / without (one after the other) | "
        f"{rows['policy']['policy']['per_second']:,.0f} / {rows['policy']['none']['per_second']:,.0f} cycles/s "
        f"({pct(rows['policy']['policy']['per_second'], rows['policy']['none']['per_second'])}), p99 "
        f"{rows['policy']['policy']['p99_ms']:.1f} / {rows['policy']['none']['p99_ms']:.1f} ms | — | "
        f"within 10 % of none |",
        f"| {rows['queue']['queued']:,} clients waiting in line for one seat | daemon "
        f"{rows['queue']['cpu_percent']:.2f} % of a core and {rows['queue']['threads']:,} threads while they wait; "
        f"first in line "
        f"{'granted' if rows['queue']['granted'] else 'NOT granted'} {rows['queue']['grant_ms']:.1f} ms after the "
        f"seat was given back | — | no CPU while waiting |",
        f"| client library: {rows['library']['leases']:,} leases in one process, heartbeats every 5 s | library "
        f"{rows['library']['cpu_percent']:.2f} % of a core, {rows['library']['resident_kib_per_lease']:.2f} KiB "
        f"resident per lease, {rows['library']['held']:,} held at the end; first grant "
        f"{rows['library']['first_grant_ms']:.1f} ms after start, all in {rows['library']['acquire_all_s']:.1f} s | — | "
        f"< 2 % of a core, < 4 KiB per lease |",
    ]
    return "\n".join(lines)


def main():
    if os.geteuid() != 0 and not os.access("/usr/sbin/nginx", os.X_OK):
        sys.exit("bench: nginx is missing; run bench/run.sh")
    with tempfile.TemporaryDirectory(prefix="nivra-bench-") as work:
        os.makedirs(os.path.join(work, "licenses"))
        with open(os.path.join(work, "licenses", "bench.lic"), "w") as f:
            json.dump(LICENSES, f)
        only = {"cluster": measure_cluster, "library": measure_library, "held_nginx": measure_held_beside_nginx,
                "queue": measure_queue, "many": measure_many_leases, "soak": soak,
                "held": lambda work: measure_held(start_daemon(work)), "tls_held": measure_tls_held}.get(os.environ.get("BENCH_ONLY"))
        if only:
            # For a before/after of these rows alone: printed, not written.
            print(json.dumps(only(work), indent=1))
            return
        rows = measure(work)
    text = table(rows)
    print(text)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    results = (f"Measured {stamp} by `sh bench/run.sh` ({SECONDS} s per row) on "
               f"{machine()}.\nThe daemon ran with the packaged service's environment "
               f"({service_environment().get('GLIBC_TUNABLES', 'none')}).\n"
               f"The daemon and nginx (one worker) ran side by side in the same run; wrk's read "
               f"errors against the daemon are not failures: it answers a denial with \"Keep-Alive\" and then "
               f"closes, as clients expect, so wrk reconnects.\n\n{text}")
    write_results(os.path.join(HERE, "..", "docs", "performance.md"), results)


BEGIN_MARK = "<!-- bench/run.py writes between these marks -->\n"
END_MARK = "\n<!-- end of bench/run.py's results -->"


def write_results(path, results):
    """Replaces what lies between the page's two marks with results."""
    with open(path) as f:
        page = f.read()
    start = page.index(BEGIN_MARK) + len(BEGIN_MARK)
    end = page.index(END_MARK, start)
    with open(path, "w") as f:
        f.write(page[:start] + results + page[end:])


if __name__ == "__main__":
    main()
