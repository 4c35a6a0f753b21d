#!/usr/bin/env python3
"""Clients that misbehave against the real program's browser bridge, measured from outside.

1. Refused arguments: `import_har` with a 150 MB array as `harJson`, `add_grpc_descriptor`
   with a 100 MB `rawBytes` array whose last element is 256, `send_composer_request` whose
   request carries a 150 MB array as its body's text, and, within the default 2 MiB limit,
   `create_rule` whose rule's name is an array of 690,000 empty arrays and `import_rules` whose
   file's rule holds the same as its id. Each must be refused; the figures are the
   peak resident memory the call adds to the program (VmHWM, reset through
   /proc/<pid>/clear_refs just before the call, minus VmRSS at that moment) beside the body size,
   and the time from the first byte sent to the whole answer.
2. Slow readers: a session whose HAR export is several MB is exported to four clients that never
   read and four that read about 30 KB/s. Meanwhile `list_sessions`, `list_traffic_events` and
   `get_traffic_event` are asked every half second; the figure is the slowest answer of each. At
   the end every export must have ended whole or as a failed (cut-short) transfer.
3. A trickled body: one byte every 2 s to `list_sessions`; the figure is when the 408 came.

Usage: python3 bench/bridge_clients_bench.py
Settings (environment):
  NORVANTA_BIN        the program (default build/norvanta)
  BENCH_SLOW_SECONDS  how long the slow readers read slowly (default 90)
  BENCH_HAR_MB        size of the bodies in the exported session (default 6)
Loopback only; the program it starts is stopped on exit.
"""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("NORVANTA_BIN", os.path.join(ROOT, "build", "norvanta"))
SLOW_SECONDS = float(os.environ.get("BENCH_SLOW_SECONDS", "90"))
HAR_MB = int(os.environ.get("BENCH_HAR_MB", "6"))
MB = 1000 * 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def request_bytes(port, command, body):
    head = (f"POST /api/{command} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def call(port, command, args=None, timeout=300):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    body = json.dumps(args if args is not None else {})
    conn.request("POST", "/api/" + command, body, {"Content-Type": "application/json"})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def timed_call(port, command, args=None):
    start = time.monotonic()
    status, _ = call(port, command, args)
    return status, time.monotonic() - start


class Program:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="norvanta-bridge-clients.")
        self.port = free_port()
        env = dict(os.environ, NORVANTA_BRIDGE_PORT=str(self.port), NORVANTA_DATA_DIR=self.dir)
        self.process = subprocess.Popen([BIN, "--headless"], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if call(self.port, "list_sessions", timeout=2)[0] == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("the program did not answer")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        subprocess.run(["rm", "-rf", self.dir], check=False)


def refused_argument(program, command, body):
    pid = program.process.pid
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets the high-water mark to the current size
    before = status_kb(pid, "VmRSS")
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", program.port)) as s:
        # The answer may come before the body is all sent (and the rest is then read and dropped
        # by the program for a while, or refused): the body goes from a thread of its own.
        def send():
            try:
                s.sendall(request_bytes(program.port, command, body))
            except OSError:
                pass
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        answer = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            answer += piece
            if b"\r\n\r\n" in answer:
                head, _, rest = answer.partition(b"\r\n\r\n")
                length = [int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                if length and len(rest) >= length[0]:
                    break
        seconds = time.monotonic() - start
        sender.join(timeout=60)
    peak = status_kb(pid, "VmHWM")
    head, _, text = answer.partition(b"\r\n\r\n")
    added = (peak - before) * 1024
    print(f"  {command}: {len(body) / MB:.0f} MB body, {head.split(b' ')[1].decode()} "
          f"{text.decode(errors='replace')[:120]}")
    print(f"    peak memory added {added / MB:.0f} MB = {added / len(body):.2f}x the body, answered after {seconds:.2f} s")
    return added / len(body)


def measure_refusals():
    print("Refused arguments (peak resident memory added):")
    program = Program()
    try:
        har = b"[" + b"0," * (75 * MB - 1) + b"0]"
        ratios = [refused_argument(program, "import_har", b'{"harJson":' + har + b"}")]
        raw = b"[" + b"7," * (50 * MB - 1) + b"256]"
        ratios.append(refused_argument(program, "add_grpc_descriptor",
                                       b'{"name":"a.proto","kind":"PROTO","rawBytes":' + raw + b"}"))
        request = (b'{"request":{"id":"00000000-0000-4000-8000-000000000001","method":"POST",'
                   b'"url":"http://127.0.0.1:9/","query_params":[],"headers":[],"cookies":[],'
                   b'"body":{"mode":"JSON","text":' + har + b'},"auth":{"mode":"NONE"},"proxy_mode":"DIRECT",'
                   b'"follow_redirects":true,"timeout_ms":1000,"environment_id":null},"environment":null}')
        ratios.append(refused_argument(program, "send_composer_request", request))
        nested = b"[" + b"[]," * 690_000 + b"[]]"
        ratios.append(refused_argument(program, "create_rule", b'{"rule":{"name":' + nested + b"}}"))
        ratios.append(refused_argument(program, "import_rules",
                                       b'{"export":{"version":1,"rules":[{"name":"r","id":' + nested + b"}]}}"))
        return max(ratios)
    finally:
        program.stop()


def har_document(entries, size):
    body = base64.b64encode(os.urandom(size)).decode()
    entry = {
        "startedDateTime": "2024-01-02T03:04:05.250Z", "time": 1,
        "request": {"method": "GET", "url": "https://bench.example/x", "httpVersion": "HTTP/1.1", "cookies": [],
                    "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
        "response": {"status": 200, "statusText": "OK", "httpVersion": "HTTP/1.1", "cookies": [], "headers": [],
                     "content": {"size": size, "mimeType": "application/octet-stream", "text": body,
                                 "encoding": "base64"},
                     "redirectURL": "", "headersSize": -1, "bodySize": size},
        "cache": {}, "timings": {"send": 0, "wait": 1, "receive": 0}}
    return json.dumps({"log": {"version": "1.2", "creator": {"name": "bench", "version": "1"},
                               "entries": [entry] * entries}})


class ExportReader(threading.Thread):
    """One export over a raw socket with a small receive window; reads at `rate` bytes/s (0: never)."""

    def __init__(self, port, session_id, rate, until):
        super().__init__(daemon=True)
        self.rate, self.until = rate, until
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        self.sock.connect(("127.0.0.1", port))
        body = json.dumps({"sessionId": session_id, "sanitize": False}).encode()
        self.sock.sendall(request_bytes(port, "export_session_har", body))
        self.received = b""
        self.outcome = None

    def run(self):
        if self.rate:
            while time.monotonic() < self.until:
                self.sock.settimeout(5)
                try:
                    piece = self.sock.recv(min(4096, int(self.rate / 4)))
                except socket.timeout:
                    continue
                if not piece:
                    break
                self.received += piece
                time.sleep(len(piece) / self.rate)
        else:
            time.sleep(max(0, self.until - time.monotonic()))
        self.sock.settimeout(120)
        try:
            while True:
                piece = self.sock.recv(1 << 20)
                if not piece:
                    break
                self.received += piece
                if self.received.endswith(b"\r\n0\r\n\r\n"):
                    break
        except OSError as error:
            self.outcome = f"failed ({error})"
        self.sock.close()
        if self.outcome is None:
            self.outcome = "whole" if self.received.endswith(b"\r\n0\r\n\r\n") else "failed (cut short)"


def measure_slow_readers():
    print(f"Slow readers: 4 exports never read, 4 read at 30 KB/s for {SLOW_SECONDS:.0f} s, then all read out:")
    program = Program()
    try:
        status, data = call(program.port, "import_har", {"harJson": har_document(HAR_MB, MB)})
        assert status == 200, data[:200]
        session = json.loads(data)["session"]
        session_id, event_id = session["id"], session["traffic_event_ids"][0]
        until = time.monotonic() + SLOW_SECONDS
        readers = [ExportReader(program.port, session_id, 0, until) for _ in range(4)]
        readers += [ExportReader(program.port, session_id, 30_000, until) for _ in range(4)]
        for reader in readers:
            reader.start()
        listing = {"args": {"session_id": session_id, "filter_text": "", "sort_field": "timestamp",
                            "sort_direction": "asc", "offset": 0, "limit": 100}}
        asks = [("list_sessions", {}), ("list_traffic_events", listing), ("get_traffic_event", {"id": event_id})]
        slowest = {name: 0.0 for name, _ in asks}
        failures = 0
        while time.monotonic() < until:
            for name, args in asks:
                status, seconds = timed_call(program.port, name, args)
                failures += status != 200
                slowest[name] = max(slowest[name], seconds)
            time.sleep(0.5)
        for reader in readers:
            reader.join(timeout=300)
        for name, seconds in slowest.items():
            print(f"  {name}: slowest answer {seconds * 1000:.0f} ms")
        print(f"  failed answers: {failures}")
        kinds = ["never read"] * 4 + ["30 KB/s"] * 4
        for kind, reader in zip(kinds, readers):
            print(f"  export ({kind}): {reader.outcome}, {len(reader.received) / MB:.1f} MB received")
        return max(slowest.values())
    finally:
        program.stop()


def measure_trickle():
    print("A body trickled at 1 byte every 2 s (list_sessions, 2 MiB limit):")
    program = Program()
    try:
        sock = socket.create_connection(("127.0.0.1", program.port))
        sock.sendall(f"POST /api/list_sessions HTTP/1.1\r\nHost: 127.0.0.1:{program.port}\r\n"
                     f"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{{".encode())
        start = time.monotonic()
        sock.settimeout(2)
        answer = b""
        while time.monotonic() - start < 120:
            try:
                piece = sock.recv(4096)
                if not piece:
                    break
                answer += piece
            except socket.timeout:
                try:
                    sock.sendall(b" ")
                except OSError:
                    break
        seconds = time.monotonic() - start
        print(f"  answered {answer.split(b' ')[1].decode() if answer else 'nothing'} and closed after {seconds:.1f} s "
              f"(deadline 10.5 s)")
    finally:
        program.stop()


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit(f"bridge_clients_bench: no program at {BIN}")
    measure_refusals()
    measure_slow_readers()
    measure_trickle()


if __name__ == "__main__":
    main()
