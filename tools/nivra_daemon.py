"""The daemon as the tool scripts run it: on loopback, with a configuration
of its own in a work directory, its log in a file, and its threads,
descriptors and CPU time read from /proc; and the few protocol helpers the
scripts' clients share."""
import json
import os
import re
import signal
import socket
import subprocess
import time

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Daemon:
    """Starts the binary on workdir/licenses; extra_ini adds lines to its
    configuration and wrapper runs it through a command such as prlimit."""

    def __init__(self, binary, workdir, extra_ini="", wrapper=(), env=None):
        self.port = free_port()
        ini = os.path.join(workdir, "daemon.ini")
        with open(ini, "w") as f:
            f.write(f"host=127.0.0.1\nport={self.port}\nlicenseDirectory={workdir}/licenses\n{extra_ini}")
        self.log_path = os.path.join(workdir, "daemon.log")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([*wrapper, binary, "-c", ini], stdout=log, stderr=subprocess.STDOUT,
                                            env=env)

    def wait_listening(self, seconds=10):
        end = time.monotonic() + seconds
        while "Listening on" not in self.log() and time.monotonic() < end:
            time.sleep(0.05)
        return "Listening on" in self.log()

    def alive(self):
        return self.process.poll() is None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def status(self, field):
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(re.search(rf"^{field}:\s+(\d+)", f.read(), re.M).group(1))

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(60)


def request_bytes(method, path, body=b""):
    return f"{method} {path} HTTP/1.1\r\nHost: tools\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body


def acquire_body(product, version, token="t"):
    return json.dumps({"protocol": "1", "product": product, "version": version, "releaseDate": "",
                       "sessionToken": token}).encode()


async def read_response(reader):
    """The head and the body of one answer, by Content-Length or up to the close."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    if length:
        return head, await reader.readexactly(int(length.group(1)))
    return head, await reader.read()
