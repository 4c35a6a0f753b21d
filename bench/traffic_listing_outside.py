#!/usr/bin/env python3
"""The traffic listing measured from outside, through the real program's bridge.

Starts `norvanta --headless` on a temporary data directory and a free port, stores 1,000,000
development events in one session and 1,000 in another through `generate_dev_test_data`, then lists
each of 21 cases over every session and eight within one session twice, and times the second
answer: right after the last write, and again once the capture writer has gone idle (its search
indexes caught up). Prints both columns in milliseconds.

Usage: python3 bench/traffic_listing_outside.py [--events N] [--bin build/norvanta] [--keep DIR]
`--keep DIR` stores into DIR and reuses a store already there (no generation: only the idle column
then means anything). Loopback only; the program it starts is stopped on exit.
"""
import argparse
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

CASES = [
    # name, session (A/None), filter text, body text, sort, direction
    ("no filter", None, "", "", "timestamp", "desc"),
    ("session only", "A", "", "", "timestamp", "desc"),
    ("status:404", None, "status:404", "", "timestamp", "desc"),
    ("method:post", None, "method:post", "", "timestamp", "desc"),
    ("host:norvanta", None, "host:norvanta", "", "timestamp", "desc"),
    ("size:13", None, "size:13", "", "timestamp", "desc"),
    ("slow:800", None, "slow:800", "", "timestamp", "desc"),
    ("error:true", None, "error:true", "", "timestamp", "desc"),
    ("free text checkout", None, "checkout", "", "timestamp", "desc"),
    ("rare word, no match", None, "zzqqxx", "", "timestamp", "desc"),
    ("body text", None, "", "seq\":4242}", "timestamp", "desc"),
    ("session+status+text", "A", "status:500 checkout", "", "timestamp", "desc"),
    ("by method", None, "", "", "method", "desc"),
    ("by status", None, "", "", "status", "desc"),
    ("by size", None, "", "", "size", "desc"),
    ("by duration", None, "", "", "duration", "desc"),
    ("by host", None, "", "", "host", "asc"),
    ("checkout by duration", None, "checkout", "", "duration", "desc"),
    ("checkout by size", None, "checkout", "", "size", "desc"),
    ("checkout by status", None, "checkout", "", "status", "desc"),
    ("error:true by duration", None, "error:true", "", "duration", "desc"),
    # The interface lists within a session: the large one, and the small one beside it.
    ("A: checkout", "A", "checkout", "", "timestamp", "desc"),
    ("A: error:true", "A", "error:true", "", "timestamp", "desc"),
    ("A: status:404", "A", "status:404", "", "timestamp", "desc"),
    ("A: checkout by duration", "A", "checkout", "", "duration", "desc"),
    ("A: checkout by size", "A", "checkout", "", "size", "desc"),
    ("A: checkout by status", "A", "checkout", "", "status", "desc"),
    ("B: checkout", "B", "checkout", "", "timestamp", "desc"),
    ("B: checkout by duration", "B", "checkout", "", "duration", "desc"),
]


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bridge:
    def __init__(self, port):
        self.port = port

    def call(self, command, args, timeout=900):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        body = json.dumps(args)
        conn.request("POST", f"/api/{command}", body, {"Content-Type": "application/json"})
        answer = conn.getresponse()
        text = answer.read()
        conn.close()
        if answer.status != 200:
            sys.exit(f"{command} answered {answer.status}: {text[:300]!r}")
        return json.loads(text)


def list_case(bridge, sessions, case):
    _, session, text, body, sort, direction = case
    args = {"session_id": sessions.get(session) if session else None, "filter_text": text, "sort_field": sort,
            "sort_direction": direction, "offset": 0, "limit": 100, "body_search_text": body or None}
    started = time.perf_counter()
    page = bridge.call("list_traffic_events", {"args": args})
    return (time.perf_counter() - started) * 1000, page["total"]


def measure(bridge, sessions):
    out = []
    for case in CASES:
        list_case(bridge, sessions, case)  # first answer: warms the statement and page caches
        ms, total = list_case(bridge, sessions, case)
        out.append((ms, total))
    return out


def index_marks(db_path):
    sql = ("SELECT (SELECT MAX(rowid) FROM requests), (SELECT last_row FROM traffic_list_mark), "
           "(SELECT last_rowid FROM request_url_search_mark), (SELECT last_rowid FROM request_body_search_mark), "
           "(SELECT MAX(rowid) FROM responses), (SELECT last_rowid FROM response_body_search_mark)")
    done = subprocess.run(["sqlite3", "-readonly", db_path, sql], capture_output=True, text=True)
    return done.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=1_000_000)
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "norvanta"))
    parser.add_argument("--keep")
    options = parser.parse_args()

    data = options.keep or tempfile.mkdtemp(prefix="norvanta-listing-outside.")
    os.makedirs(data, exist_ok=True)
    reuse = os.path.exists(os.path.join(data, "norvanta.db")) or any(f.endswith(".sqlite3") for f in os.listdir(data))
    port = free_port()
    env = dict(os.environ, NORVANTA_DATA_DIR=data, NORVANTA_BRIDGE_PORT=str(port))
    err = open(os.path.join(data, "norvanta.err"), "w")
    program = subprocess.Popen([options.bin, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=err)
    try:
        bridge = Bridge(port)
        deadline = time.time() + 20
        while True:
            try:
                bridge.call("list_sessions", {}, timeout=2)
                break
            except (ConnectionError, OSError):
                if time.time() > deadline:
                    sys.exit("the bridge did not answer")
                time.sleep(0.1)
        db_path = next(os.path.join(data, f) for f in os.listdir(data) if f.endswith((".db", ".sqlite3", ".sqlite")))
        sessions = {}
        if reuse:
            listed = bridge.call("list_sessions", {})
            by_name = {s["metadata"]["name"]: s["id"] for s in listed}
            sessions = {"A": by_name.get("A"), "B": by_name.get("B")}
        else:
            bridge.call("set_dev_test_data_enabled", {"enabled": True})
            sessions["A"] = bridge.call("create_session", {"name": "A"})["id"]
            sessions["B"] = bridge.call("create_session", {"name": "B"})["id"]
            started = time.time()
            left = options.events
            while left > 0:
                step = min(left, 50_000)
                bridge.call("generate_dev_test_data", {"sessionId": sessions["A"], "count": step})
                left -= step
            bridge.call("generate_dev_test_data", {"sessionId": sessions["B"], "count": 1000})
            print(f"generated {options.events} + 1000 events in {time.time() - started:.0f} s", flush=True)
        print(f"marks right after (requests, listing, urls, request bodies; responses, response bodies): {index_marks(db_path)}",
              flush=True)
        after_write = measure(bridge, sessions)
        print(f"marks after the first round: {index_marks(db_path)}", flush=True)
        # Idle: wait until every mark has reached the newest row (or two minutes).
        deadline = time.time() + 120
        while time.time() < deadline:
            marks = index_marks(db_path).split("|")
            if len(marks) == 6 and len(set(marks[:4])) == 1 and marks[4] == marks[5]:
                break
            time.sleep(1)
        time.sleep(1)
        print(f"marks when idle: {index_marks(db_path)}", flush=True)
        idle = measure(bridge, sessions)
        print(f"{'case':28} {'total':>9} {'after write':>12} {'idle':>8}")
        for case, (ms_a, total_a), (ms_i, total_i) in zip(CASES, after_write, idle):
            flag = "" if total_a == total_i else "  (total changed)"
            print(f"{case[0]:28} {total_i:>9} {ms_a:>10.1f}ms {ms_i:>6.1f}ms{flag}")
        print(f"load: {open('/proc/loadavg').read().split()[:3]}")
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()


if __name__ == "__main__":
    main()
