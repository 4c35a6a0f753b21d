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
2. Behind large saves, beside capture: BENCH_CLIENTS keep-alive wrk clients (default 32; 0: no
   capture) record through the proxy to a local nginx; then, for each size of BENCH_SAVE_MIB
   (default 40,100,150), `save_composer_request` of a request whose raw text body is that many MiB
   and, from its sending until it has answered, small writes one after another (0.1 s apart) in
   turn: `set_ui_layout`, `set_rule_enabled` of a rule no exchange matches, and `delete_session` of
   a small session made beforehand. It prints the small writes' longest and median answer, how many
   took over 1 s (target: none), each kind's longest, the save's own time and status, and the
   events recorded meanwhile. The save's arguments are built before the timing starts: building
   them holds the interpreter for seconds, which would show as a slow write.

Usage: python3 bench/write_queue_bench.py
Settings (environment):
  NORVANTA_BIN           the program (default build/norvanta)
  BENCH_BASE_BIN         another build, run first and printed beside it ("before"); several
                         separated by ':' (oldest first)
  BENCH_LOCK             seconds the other program holds the write lock (default 8)
  BENCH_WRITES           writes sent behind it (default 12)
  BENCH_GAP              seconds between them (default 0.3)
  BENCH_SAVE_MIB         sizes of the large saves, comma separated (default 40,100,150)
  BENCH_CLIENTS          recording clients beside them (default 32)
  BENCH_DOOMED           small sessions made for each save, to delete (default 40)
  BENCH_KEEP             1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import http.client
import json
import os
import sqlite3
import sys
import threading
import time
import uuid

from bridge_bench import (Background, Origin, Program, Timings, compare, create_session, hold_write_lock, setting,
                          start_proxy, start_wrk, stop_process, timed_call, traffic_page)

LOCK = setting("BENCH_LOCK", 8.0)
WRITES = setting("BENCH_WRITES", 12)
GAP = setting("BENCH_GAP", 0.3)
SAVE_MIB = [int(n) for n in setting("BENCH_SAVE_MIB", "40,100,150").split(",") if n]
CLIENTS = setting("BENCH_CLIENTS", 32)
DOOMED = setting("BENCH_DOOMED", 40)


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


def save_body(mib):
    """The arguments of save_composer_request of a request with a `mib` MiB body, as sent. Made before
    the small writes are timed: building them holds the interpreter for seconds, which would stall
    the timing thread too."""
    return json.dumps({"name": "large", "description": None, "tags": [], "request": large_request(mib)}).encode()


def post_save(program, mib, body):
    """Sends the save of `body`, reading its answer in pieces: (status, seconds)."""
    conn = http.client.HTTPConnection("127.0.0.1", program.port, timeout=900)
    started = time.monotonic()
    try:
        conn.request("POST", "/api/save_composer_request", body, {"Content-Type": "application/json"})
        response = conn.getresponse()
        beginning = response.read(300)
        while response.read(1 << 20):
            pass
        if response.status != 200:
            print(f"  .. the {mib} MiB save answered {response.status}: {beginning!r}", file=sys.stderr, flush=True)
        return response.status, time.monotonic() - started
    finally:
        conn.close()


def never_matching_rule():
    """A rule as the interface sends it, which no exchange of the capture matches."""
    return {"id": "00000000-0000-0000-0000-000000000000", "name": "bench toggle", "enabled": False, "priority": 0,
            "match_scope": "BOTH",
            "condition_group": {"logic": "MATCH_ALL", "conditions": [
                {"field": {"field": "PATH"}, "operator": "CONTAINS", "value": "/never-asked"}]},
            "actions": [{"type": "MOCK_RESPONSE", "spec": {"status": 204}}],
            "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z"}


def writes_during_save(program, mib, rule, doomed):
    """Sends the large save and, from the moment it is sent until it has answered, small writes one
    after another, 0.1 s apart, in turn `set_ui_layout`, `set_rule_enabled` of `rule` and
    `delete_session` of the next of the small sessions `doomed` (made beforehand). Their Timings, by
    command and all together, and the save's (status, seconds)."""
    kinds = ["set_ui_layout", "set_rule_enabled", "delete_session"]
    by_kind = {kind: Timings() for kind in kinds}
    every = Timings()
    body = save_body(mib)
    save = Background(lambda: post_save(program, mib, body))
    count = 0
    while save.is_alive():
        kind = kinds[count % len(kinds)]
        if kind == "delete_session" and not doomed:
            kind = "set_ui_layout"
        args = {"set_ui_layout": lambda: {"key": "bench", "value": str(uuid.uuid4())},
                "set_rule_enabled": lambda: {"id": rule, "enabled": count % 2 == 0},
                "delete_session": lambda: {"id": doomed.pop()}}[kind]()
        every.add(timed_call(program, kind, args, by_kind[kind]))
        count += 1
        time.sleep(0.1)
    return by_kind, every, save.finish()


def writes_behind_large_saves(program):
    rule = program.call("create_rule", {"rule": never_matching_rule()})["id"]
    rows = []
    for mib in SAVE_MIB:
        doomed = [create_session(program, f"doomed {n}", 3) for n in range(DOOMED)]
        by_kind, every, (status, seconds) = writes_during_save(program, mib, rule, doomed)
        rows += [(f"during a {mib} MiB save: longest small write", every.max_ms(), "ms"),
                 ("  median", every.median_ms(), "ms"),
                 ("  over 1 s", every.over(1.0), ""),
                 ("  failed", every.failed, "")]
        rows += [(f"  {kind} longest", timings.max_ms(), "ms") for kind, timings in by_kind.items()]
        rows += [("  the save", seconds * 1000, "ms"), ("  the save's status", status, "")]
    return rows


def writes_behind_large_saves_beside_capture(program, work):
    """The large saves while CLIENTS wrk clients record through the proxy (none: without capture)."""
    if CLIENTS == 0:
        return writes_behind_large_saves(program)
    with Origin(work) as origin:
        recording = create_session(program, "recording")
        proxy_port = start_proxy(program, recording)
        wrk_out = os.path.join(work, "wrk.out")
        wrk = start_wrk(proxy_port, origin.url, CLIENTS, 3600, wrk_out)
        try:
            time.sleep(1)
            rows = writes_behind_large_saves(program)
        finally:
            stop_process(wrk)
        return rows + [("events recorded meanwhile", len_of_session(program, recording), "")]


def len_of_session(program, session):
    connection = sqlite3.connect(program.db_path, timeout=30)
    try:
        return connection.execute("SELECT count(*) FROM traffic_events WHERE session_id = ?", (session,)).fetchone()[0]
    finally:
        connection.close()


def scenario(binary, work):
    with Program(binary, work) as program:
        return writes_behind_a_lock(program) + writes_behind_large_saves_beside_capture(program, work)


if __name__ == "__main__":
    print(f"write queue: {WRITES} writes {GAP} s apart behind a {LOCK:.0f} s lock of another program; "
          f"small writes behind saves of {', '.join(map(str, SAVE_MIB))} MiB beside {CLIENTS} recording clients")
    compare("write-queue-bench", scenario)
