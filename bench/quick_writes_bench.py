#!/usr/bin/env python3
"""Quick writes from the interface, measured from outside through the bridge: their order when
another program holds the write lock, and their speed beside capture.

1. Saves in order: BENCH_TRIES tries (default 10) of two saves of one Composer environment, a
   variable typed as "An" and then "Ann" (one save per keystroke), the first made while another
   program (a Python sqlite3 connection to the same database file) holds the write lock with BEGIN
   IMMEDIATE for BENCH_LOCK seconds (default 1). The second follows the first by a gap that goes
   across the lock's time from try to try (0.05 to 0.95 of it with ten tries), since whether a
   later save overtakes a waiting one depends on when it comes. It prints how many tries ended with
   the second value stored, how many saves failed, and the longest save. Target: every try ends
   with the second value.
2. Beside capture: 32 keep-alive wrk clients through the proxy to a local nginx (every exchange
   stored), the Traffic page's listing of the recording session asked for every BENCH_LIST_POLL
   seconds (default 1.5, the page's timer), and for BENCH_SECONDS (default 30) quick writes one
   after another in turn: `rename_session`, `save_composer_environment`, `set_ui_layout`. It prints
   how many writes were made, their median and longest answer (all and by kind), the listing's, and
   the exchanges relayed per second. What it shows: whether a quick write waits on the program's own
   threads (and pauses) when no other program holds the lock.

Usage: python3 bench/quick_writes_bench.py
Settings (environment):
  NORVANTA_BIN     the program (default build/norvanta)
  BENCH_BASE_BIN   another build, run first and printed beside it ("before")
  BENCH_TRIES      tries of the two saves (default 10)
  BENCH_LOCK       seconds the other program holds the write lock (default 1)
  BENCH_SECONDS    seconds of quick writes beside capture (default 30)
  BENCH_CLIENTS    wrk clients (default 32)
  BENCH_LIST_POLL  seconds between listings (default 1.5)
  BENCH_KEEP       1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import os
import threading
import time
import uuid

from bridge_bench import (Background, IntervalPoller, Origin, Program, Timings, compare, create_session,
                          hold_write_lock, setting, start_proxy, start_wrk, timed_call, traffic_page, wrk_result)

TRIES = setting("BENCH_TRIES", 10)
LOCK = setting("BENCH_LOCK", 1.0)
SECONDS = setting("BENCH_SECONDS", 30.0)
CLIENTS = setting("BENCH_CLIENTS", 32)
LIST_POLL = setting("BENCH_LIST_POLL", 1.5)
WRITES = ["rename_session", "save_composer_environment", "set_ui_layout"]


def environment(env_id, value):
    return {"environment": {"id": env_id, "name": "bench", "variables": [{"name": "user", "value": value,
                                                                          "secret": False}]}}


def saves_in_order(program):
    env_id = str(uuid.uuid4())
    program.call("save_composer_environment", environment(env_id, ""))
    saves = Timings()
    second_won = 0
    for attempt in range(TRIES):
        first, second = f"An {attempt}", f"Ann {attempt}"
        held = threading.Event()
        holder = Background(lambda: hold_write_lock(program.db_path, LOCK, held))
        held.wait(30)
        saving = [Background(lambda: timed_call(program, "save_composer_environment", environment(env_id, first), saves))]
        time.sleep(LOCK * (attempt + 0.5) / TRIES)
        saving.append(Background(lambda: timed_call(program, "save_composer_environment", environment(env_id, second),
                                                    saves)))
        for save in saving + [holder]:
            save.finish()
        stored = next(e for e in program.call("list_composer_environments") if e["id"] == env_id)
        second_won += stored["variables"][0]["value"] == second
    return [(f"saves: tries ending with the second value", f"{second_won}/{TRIES}", ""),
            ("saves: failed", saves.failed, ""),
            ("saves: longest", saves.max_ms(), "ms")]


def writes_beside_capture(program, origin, work):
    recording = create_session(program, "recording")
    renamed = create_session(program, "renamed")
    env_id = str(uuid.uuid4())
    proxy_port = start_proxy(program, recording)
    wrk_out = os.path.join(work, "wrk.out")
    wrk = start_wrk(proxy_port, origin.url, CLIENTS, int(SECONDS) + 3, wrk_out)
    time.sleep(1)
    listings = Timings()
    poller = IntervalPoller(program, "list_traffic_events", traffic_page(recording), LIST_POLL, listings)
    poller.start()
    kinds = {kind: Timings() for kind in WRITES}
    every = Timings()
    count = 0
    ends = time.monotonic() + SECONDS
    while time.monotonic() < ends:
        kind = WRITES[count % len(WRITES)]
        args = {"rename_session": {"id": renamed, "newName": f"renamed {count}"},
                "save_composer_environment": environment(env_id, f"value {count}"),
                "set_ui_layout": {"key": "bench", "value": str(count)}}[kind]
        every.add(timed_call(program, kind, args, kinds[kind]))
        count += 1
    poller.stop()
    wrk.wait()
    result = wrk_result(wrk_out)
    rows = [(f"writes in {SECONDS:.0f} s", len(every.seconds), ""),
            ("  median", every.median_ms(), "ms"),
            ("  longest", every.max_ms(), "ms")]
    for kind in WRITES:
        rows.append((f"  {kind} median", kinds[kind].median_ms(), "ms"))
        rows.append((f"  {kind} longest", kinds[kind].max_ms(), "ms"))
    rows += [("  failed writes", sum(k.failed for k in kinds.values()), ""),
             ("listing median", listings.median_ms(), "ms"),
             ("listing longest", listings.max_ms(), "ms"),
             ("exchanges relayed/s", result["requests"] / (result["duration_us"] / 1e6), "")]
    return rows


def scenario(binary, work):
    with Program(binary, work) as program, Origin(work) as origin:
        return saves_in_order(program) + writes_beside_capture(program, origin, work)


if __name__ == "__main__":
    print(f"quick writes: two saves behind another program's lock ({TRIES} tries), and {SECONDS:.0f} s "
          f"beside {CLIENTS} recording clients")
    compare("quick-writes-bench", scenario)
