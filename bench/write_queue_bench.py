#!/usr/bin/env python3
"""The write queue from outside, through the bridge: writes behind another program's lock, and
writes behind a save that carries a large body.

1. Behind another program's lock: another program (a Python sqlite3 connection to the same
   database file) holds BEGIN IMMEDIATE for BENCH_LOCK seconds (default 8); meanwhile BENCH_WRITES
   quick writes (default 12) are sent BENCH_GAP seconds apart (default 0.3), each on a connection
   of its own, in turn `set_ui_layout`, `set_traffic_notes`, `set_traffic_tags`, `rename_session`
   and `save_composer_environment`. It prints each write's time from its sending to its answer:
   the longest, how many took more than 5.5 s (target: none; the busy timeout is 5 s), and how
   many answered busy and how many were stored.
2. Behind a large save: `save_composer_request` of a request whose raw text body is BENCH_BODY_MIB
   MiB (default 150), and, from its sending until it has answered, `set_ui_layout` again and again
   (0.1 s apart); then the same with a BENCH_DELETE_BODY_MIB MiB save (default 100) and
   `delete_session` of one small session after another. It prints the small writes' longest and
   median answer and how many took over 1 s (target: none), and the large saves' own time.

Usage: python3 bench/write_queue_bench.py
Settings (environment):
  NORVANTA_BIN           the program (default build/norvanta)
  BENCH_BASE_BIN         another build, run first and printed beside it ("before")
  BENCH_LOCK             seconds the other program holds the write lock (default 8)
  BENCH_WRITES           writes sent behind it (default 12)
  BENCH_GAP              seconds between them (default 0.3)
  BENCH_BODY_MIB         body of the save that set_ui_layout follows (default 150)
  BENCH_DELETE_BODY_MIB  body of the save that delete_session follows (default 100)
  BENCH_KEEP             1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import http.client
import json
import sqlite3
import threading
import time
import uuid

from bridge_bench import Background, Program, Timings, compare, create_session, setting, timed_call, traffic_page

LOCK = setting("BENCH_LOCK", 8.0)
WRITES = setting("BENCH_WRITES", 12)
GAP = setting("BENCH_GAP", 0.3)
BODY_MIB = setting("BENCH_BODY_MIB", 150)
DELETE_BODY_MIB = setting("BENCH_DELETE_BODY_MIB", 100)


def hold_write_lock(db_path, seconds, held):
    """Another program's write transaction: takes the lock, says so, keeps it `seconds`."""
    connection = sqlite3.connect(db_path, timeout=30, isolation_level=None)
    try:
        connection.execute("BEGIN IMMEDIATE")
        held.set()
        time.sleep(seconds)
        connection.execute("COMMIT")
    finally:
        connection.close()


def write_args(kind, n, session, event, env_id):
    return {
        "set_ui_layout": {"key": "bench", "value": str(n)},
        "set_traffic_notes": {"id": event, "notes": f"note {n}"},
        "set_traffic_tags": {"id": event, "tags": [{"name": f"t{n}"}]},
        "rename_session": {"id": session, "newName": f"renamed {n}"},
        "save_composer_environment": {"environment": {"id": env_id, "name": "bench", "variables": [
            {"name": "user", "value": str(n), "secret": False}]}},
    }[kind]


def writes_behind_a_lock(program):
    session = create_session(program, "subject", 5)
    event = program.call("list_traffic_events", traffic_page(session, 1))["events"][0]["id"]
    env_id = str(uuid.uuid4())
    kinds = ["set_ui_layout", "set_traffic_notes", "set_traffic_tags", "rename_session", "save_composer_environment"]
    held = threading.Event()
    holder = Background(lambda: hold_write_lock(program.db_path, LOCK, held))
    held.wait(30)
    outcomes = []  # (seconds, status, answer)

    def one(kind, n):
        started = time.monotonic()
        status, answer = program.request(kind, write_args(kind, n, session, event, env_id))
        outcomes.append((time.monotonic() - started, status, answer))

    writes = []
    for n in range(WRITES):
        writes.append(Background(lambda kind=kinds[n % len(kinds)], n=n: one(kind, n)))
        time.sleep(GAP)
    for write in writes:
        write.finish()
    holder.finish()
    busy = sum(status != 200 and "locked" in json.dumps(answer) for _, status, answer in outcomes)
    stored = sum(status == 200 for _, status, _ in outcomes)
    return [(f"behind a {LOCK:.0f} s lock: longest write", max(s for s, _, _ in outcomes) * 1000, "ms"),
            ("  writes over 5.5 s", sum(s > 5.5 for s, _, _ in outcomes), ""),
            ("  answered busy", busy, ""),
            ("  stored", stored, ""),
            ("  other failures", len(outcomes) - busy - stored, "")]


def large_request(mib):
    return {"id": str(uuid.uuid4()), "method": "POST", "url": "http://127.0.0.1:1/upload", "query_params": [],
            "headers": [], "cookies": [], "body": {"mode": "RAW_TEXT", "text": "x" * (mib * 1024 * 1024)},
            "auth": {"mode": "NONE", "token": None, "username": None, "password": None},
            "proxy_mode": "DIRECT", "follow_redirects": True, "timeout_ms": 30000, "environment_id": None}


def post_save(program, mib):
    """save_composer_request of a request with a `mib` MiB body: (status, seconds)."""
    body = json.dumps({"name": "large", "description": None, "tags": [], "request": large_request(mib)}).encode()
    conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=900)
    started = time.monotonic()
    try:
        conn.request("POST", "/api/save_composer_request", body, {"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        return response.status, time.monotonic() - started
    finally:
        conn.close()


def writes_during_save(program, mib, small_calls):
    """Sends the large save and, from the moment it is sent until it has answered, small writes one
    after another, 0.1 s apart, each the (command, args) `small_calls()` gives. Their Timings and the save's
    (status, seconds)."""
    small = Timings()
    save = Background(lambda: post_save(program, mib))
    while save.is_alive():
        command, args = small_calls()
        timed_call(program, command, args, small)
        time.sleep(0.1)
    return small, save.finish()


def writes_behind_a_large_save(program):
    layout, (layout_status, layout_save) = writes_during_save(
        program, BODY_MIB, lambda: ("set_ui_layout", {"key": "bench", "value": str(uuid.uuid4())}))
    # Each session to delete is made just before (that write is not timed).
    delete, (delete_status, delete_save) = writes_during_save(
        program, DELETE_BODY_MIB, lambda: ("delete_session", {"id": create_session(program, "doomed")}))
    return [(f"set_ui_layout during a {BODY_MIB} MiB save: longest", layout.max_ms(), "ms"),
            ("  median", layout.median_ms(), "ms"),
            ("  over 1 s", layout.over(1.0), ""),
            ("  failed", layout.failed, ""),
            (f"  the save (answered {layout_status})", layout_save * 1000, "ms"),
            (f"delete_session during a {DELETE_BODY_MIB} MiB save: longest", delete.max_ms(), "ms"),
            ("  median", delete.median_ms(), "ms"),
            ("  over 1 s", delete.over(1.0), ""),
            ("  failed", delete.failed, ""),
            (f"  the save (answered {delete_status})", delete_save * 1000, "ms")]


def scenario(binary, work):
    with Program(binary, work) as program:
        return writes_behind_a_lock(program) + writes_behind_a_large_save(program)


if __name__ == "__main__":
    print(f"write queue: {WRITES} writes {GAP} s apart behind a {LOCK:.0f} s lock of another program; "
          f"small writes behind {BODY_MIB} and {DELETE_BODY_MIB} MiB saves")
    compare("write-queue-bench", scenario)
