#!/usr/bin/python3
"""Takes a seat, holds it, and gives it back, through the nivralic module;
prints what the C example prints, line for line.

    acquire.py [--wait S] [--hold S] [--idle S] [--user U] [--host H] [--ca FILE] SERVERS PRODUCT VERSION
"""
import argparse
import select
import sys
import threading
import time

import nivralic

ended = threading.Event()


def on_event(lease, event, name, message):
    what = {nivralic.RESUMED: "resumed", nivralic.ENDED: "ended"}.get(event, "lost")
    print(f"{what} {name}: {message}", flush=True)
    if event != nivralic.RESUMED:
        ended.set()


def hold(seconds):
    until = time.monotonic() + seconds if seconds >= 0 else None
    while not ended.is_set() and (until is None or time.monotonic() < until):
        if until is None:
            if select.select([sys.stdin], [], [], 0.1)[0] and not sys.stdin.buffer.read1(256):
                return
        else:
            ended.wait(0.1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wait", type=int, default=0)
    parser.add_argument("--hold", type=int, default=-1)
    parser.add_argument("--idle", type=int, default=-1)
    parser.add_argument("--user")
    parser.add_argument("--host")
    parser.add_argument("--ca")
    parser.add_argument("servers")
    parser.add_argument("product")
    parser.add_argument("version")
    arguments = parser.parse_args()
    try:
        client = nivralic.Client(arguments.servers or None, ca_file=arguments.ca)
    except nivralic.Error as error:
        print(f"no client: {error.message}", file=sys.stderr)
        return 1
    try:
        lease = client.acquire(arguments.product, arguments.version, user=arguments.user, host=arguments.host,
                               wait=arguments.wait, on_event=on_event)
    except nivralic.Error as error:
        retry = f" (retry after {error.retry_after} s)" if error.retry_after > 0 else ""
        print(f"denied {error.name}: {error.message}{retry}", flush=True)
        return 2 if error.code < 40 else 1
    print(f"granted {lease.id}", flush=True)
    if arguments.idle >= 0:
        lease.set_idle(arguments.idle)
    with lease:
        hold(arguments.hold)
        status = lease.status
    print(f"released {status or 'ok'}", flush=True)
    client.close()
    return 0 if status is None else 3


if __name__ == "__main__":
    sys.exit(main())
