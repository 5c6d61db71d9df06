"""Two builds side by side on the acquire rows, with the client naming its
user and host: a denied acquire and an acquire then close, each with a new
connection per request (wrk, 50 clients), in alternating rounds; medians.

    python3 bench/identity_compare.py BEFORE_BINARY AFTER_BINARY [--rounds N] [--seconds S]

Both binaries get the same license directory and run at once, so whatever
else the machine does weighs on both columns alike. Needs wrk."""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from nivra_daemon import Daemon  # noqa: E402

LICENSE = {"licenses": [{"id": "BENCH-FREE", "product": "Bench Free", "version": "1", "count": 0,
                         "runType": "Floating", "pricingType": "", "issueDate": "", "expirationDate": ""}]}
ROWS = (("denied acquire", "Bench None"), ("acquire then close", "Bench Free"))


def wrk_script(work, product):
    body = json.dumps({"protocol": "1", "product": product, "version": "1", "releaseDate": "",
                       "sessionToken": "bench", "user": "bench-user", "host": "bench-host"})
    path = os.path.join(work, product.replace(" ", "_") + ".lua")
    with open(path, "w") as f:
        f.write(f'wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\nwrk.body = \'{body}\'\n')
    return path


def wrk(port, script, seconds):
    out = subprocess.run(["wrk", "-t2", "-c50", f"-d{seconds}s", "--latency", "-H", "Connection: close", "-s", script,
                          f"http://127.0.0.1:{port}/licenses/acquire"], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    return rate, float(p99.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[p99.group(2)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=8)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        daemons = {}
        for label, binary in (("before", args.before), ("after", args.after)):
            folder = os.path.join(work, label)
            os.makedirs(os.path.join(folder, "licenses"))
            with open(os.path.join(folder, "licenses", "bench.lic"), "w") as f:
                json.dump(LICENSE, f)
            daemons[label] = Daemon(binary, folder)
            if not daemons[label].wait_listening():
                sys.exit(f"identity_compare: {binary} does not listen")
        results = {}
        try:
            for name, product in ROWS:
                script = wrk_script(work, product)
                for _ in range(args.rounds):
                    for label, daemon in daemons.items():
                        results.setdefault((name, label), []).append(wrk(daemon.port, script, args.seconds))
        finally:
            for daemon in daemons.values():
                daemon.stop()
    print("| row (50 clients, new connection per request, identity sent) | before | after | after/before |")
    print("|---|---|---|---|")
    for name, _ in ROWS:
        rate = {label: statistics.median(r for r, _ in results[(name, label)]) for label in ("before", "after")}
        p99 = {label: statistics.median(p for _, p in results[(name, label)]) for label in ("before", "after")}
        print(f"| {name} | {rate['before']:,.0f}/s, p99 {p99['before']:.1f} ms | {rate['after']:,.0f}/s, "
              f"p99 {p99['after']:.1f} ms | {rate['after'] / rate['before'] * 100:.0f} % |")


if __name__ == "__main__":
    main()
