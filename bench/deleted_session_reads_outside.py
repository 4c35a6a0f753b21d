#!/usr/bin/env python3
"""Reads right after a delete, from outside, through the real programs' bridges.

For each program given (old and new in one run, taking turns try by try), on a temporary data
directory and a free port: each try stores a session with EVENTS development events, then a
WebSocket connection with two messages captured through the plain proxy from a small local echo
origin, a gRPC call with a message stored beside its handshake event (as another tool stores them:
the proxy captures no gRPC), and a journey whose steps name the handshake and a development event.
It calls `delete_session` and at once reads: the connection, its messages, the session's gRPC
calls and the call itself, the journey's summary, the events and a body. It prints, per program
and read, in how many tries the read still showed something of the deleted session.

Usage: python3 bench/deleted_session_reads_outside.py [--tries 20] [--events 5000] PROGRAM...
Loopback only; the programs and the origin it starts are stopped on exit.
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "proxy"))
from http_head import read_head  # noqa: E402

answered = lambda status, body: status == 200  # noqa: E731
some = lambda status, body: status == 200 and bool(body)  # noqa: E731
# The reads after a delete: the command, its arguments from what a try prepared, and whether the
# answer shows something of the deleted session.
READS = [
    ("get_ws_connection", lambda t: [{"id": t["connection"]}], answered),
    ("list_ws_messages", lambda t: [{"connectionId": t["connection"], "limit": 100, "offset": 0}], some),
    ("list_grpc_sessions", lambda t: [{"sessionId": t["session"], "limit": 100}], some),
    ("get_grpc_session", lambda t: [{"id": t["call"]}], answered),
    ("list_grpc_messages", lambda t: [{"grpcSessionId": t["call"], "limit": 100, "offset": 0}], some),
    ("get_journey_summary", lambda t: [{"id": t["journey"]}], lambda status, body: status == 200 and body["request_count"] > 0),
    ("get_traffic_event", lambda t: [{"id": event} for event in (t["handshake"], t["event"])], answered),
    ("load_traffic_body", lambda t: [{"id": event, "part": "response"} for event in (t["handshake"], t["event"])], answered),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_frame(conn, buffered):
    def exact(n):
        while len(buffered) < n:
            more = conn.recv(65536)
            if not more:
                raise EOFError
            buffered.extend(more)
        out = bytes(buffered[:n])
        del buffered[:n]
        return out
    first, second = exact(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", exact(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", exact(8))[0]
    mask = exact(4) if second & 0x80 else None
    payload = exact(length)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return first, payload


def frame(first, payload, masked):
    head = struct.pack(">BB", first, (0x80 if masked else 0) | len(payload))
    return head + (b"\0\0\0\0" if masked else b"") + payload


def echo_origin(listener):
    """Answers each WebSocket handshake and sends every frame back; a close ends the connection."""
    def serve(conn):
        with conn:
            data = read_head(conn)
            if data is None:
                return
            head, rest = data.split(b"\r\n\r\n", 1)
            key = next(l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            buffered = bytearray(rest)
            while True:
                try:
                    first, payload = read_frame(conn, buffered)
                except (EOFError, OSError):
                    return
                conn.sendall(frame(first, payload, False))
                if first & 0x0F == 8:
                    return
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def websocket_through(proxy_port, origin_port):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as conn:
        key = base64.b64encode(os.urandom(16))
        conn.sendall(f"GET http://127.0.0.1:{origin_port}/ws HTTP/1.1\r\nHost: 127.0.0.1:{origin_port}\r\n"
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n".encode()
                     + b"Sec-WebSocket-Key: " + key + b"\r\n\r\n")
        data = read_head(conn)
        assert data and b" 101 " in data.split(b"\r\n", 1)[0], data
        buffered = bytearray(data.split(b"\r\n\r\n", 1)[1])
        for text in (b"hello", b"again"):
            conn.sendall(frame(0x81, text, True))
            read_frame(conn, buffered)
        conn.sendall(frame(0x88, struct.pack(">H", 1000), True))
        read_frame(conn, buffered)


class Program:
    def __init__(self, binary, work):
        self.binary = binary
        self.data = tempfile.mkdtemp(prefix="data.", dir=work)
        self.port = free_port()
        env = dict(os.environ, NORVANTA_DATA_DIR=self.data, NORVANTA_BRIDGE_PORT=str(self.port))
        self.err = open(os.path.join(self.data, "stderr.log"), "w")
        self.process = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=self.err)
        deadline = time.time() + 30
        while True:
            try:
                self.call("list_sessions", {}, timeout=2)
                break
            except OSError:
                if time.time() > deadline:
                    sys.exit(f"{binary} did not answer")
                time.sleep(0.1)
        self.db = next(os.path.join(self.data, f) for f in os.listdir(self.data) if f.endswith((".db", ".sqlite3")))
        self.call("set_dev_test_data_enabled", {"enabled": True})

    def call(self, command, args, timeout=300):
        """The status and the parsed answer."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request("POST", f"/api/{command}", json.dumps(args), {"Content-Type": "application/json"})
        answer = conn.getresponse()
        text = answer.read()
        conn.close()
        return answer.status, json.loads(text) if text else None

    def ok(self, command, args):
        status, body = self.call(command, args)
        if status != 200:
            sys.exit(f"{command} answered {status}: {body}")
        return body

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def plant_grpc(db_path, event_id):
    """A call with one message on the handshake's event, written by a connection of its own."""
    call_id, message_id = str(uuid.uuid4()), str(uuid.uuid4())
    db = sqlite3.connect(db_path, timeout=30)
    with db:
        db.execute("INSERT INTO grpc_sessions (id, traffic_event_id, service, method, call_kind, started_at) "
                   "VALUES (?, ?, 'shop.Orders', 'Get', 'UNARY', '2026-01-01T00:00:00Z')", (call_id, event_id))
        db.execute("INSERT INTO grpc_messages (id, grpc_session_id, direction, sequence, timestamp, body_kind, "
                   "body_bytes, body_size) VALUES (?, ?, 'CLIENT_TO_SERVER', 0, '2026-01-01T00:00:00Z', 'LOADED', "
                   "x'0801', 2)", (message_id, call_id))
    db.close()
    return call_id


def prepare(program, origin_port, events, n):
    """A session with its events, a WebSocket connection, a gRPC call and a journey; what to read."""
    session = program.ok("create_session", {"name": f"try {n}"})["id"]
    program.ok("generate_dev_test_data", {"sessionId": session, "count": events})
    started = program.ok("start_proxy", {"port": 0, "sessionId": session, "enableHttpsInspection": False})
    proxy = int(started["address"].rsplit(":", 1)[1])
    websocket_through(proxy, origin_port)
    deadline = time.time() + 30
    while True:
        listed = program.ok("list_ws_connections", {"sessionId": session, "limit": 10})
        if listed and listed[0]["status"] in ("CLOSED", "FAILED") and listed[0]["message_count"] >= 4:
            break
        if time.time() > deadline:
            sys.exit(f"the WebSocket connection was not recorded: {listed}")
        time.sleep(0.05)
    program.ok("stop_proxy", {})
    connection = listed[0]
    handshake = connection["traffic_event_id"]
    page = program.ok("list_traffic_events", {"args": {"session_id": session, "filter_text": "", "sort_field": "timestamp",
                                                        "sort_direction": "desc", "offset": 0, "limit": 5}})
    event = next(e["id"] for e in page["events"] if e["id"] != handshake)
    call_id = plant_grpc(program.db, handshake)
    journey = program.ok("create_journey", {"name": f"try {n}"})["id"]
    for step in (handshake, event):
        program.ok("add_journey_step", {"journeyId": journey, "trafficEventId": step, "label": None})
    return {"session": session, "connection": connection["id"], "call": call_id, "journey": journey,
            "handshake": handshake, "event": event}


def reads_after_delete(program, t):
    """Deletes the session and reads at once; the reads that showed something of it."""
    status, body = program.call("delete_session", {"id": t["session"]})
    assert status == 200, body
    seen = set()
    for command, arguments, shows in READS:
        for args in arguments(t):
            if shows(*program.call(command, args)):
                seen.add(command)
    return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--events", type=int, default=5000)
    parser.add_argument("programs", nargs="+")
    options = parser.parse_args()
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    threading.Thread(target=echo_origin, args=(listener,), daemon=True).start()
    origin_port = listener.getsockname()[1]

    work = tempfile.mkdtemp(prefix="norvanta-deleted-reads.")
    programs = []
    try:
        programs = [Program(binary, work) for binary in options.programs]
        counts = [{read[0]: 0 for read in READS} for _ in programs]
        for n in range(options.tries):
            for program, count in zip(programs, counts):
                prepared = prepare(program, origin_port, options.events, n)
                for read in reads_after_delete(program, prepared):
                    count[read] += 1
        print(f"tries that still read the deleted session, of {options.tries} ({options.events} events each)")
        print(f"{'read':24}" + "".join(f"{os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(p.binary)))):>14}"
                                       for p in programs))
        for read, _, _ in READS:
            print(f"{read:24}" + "".join(f"{count[read]:>14}" for count in counts))
    finally:
        for program in programs:
            program.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
