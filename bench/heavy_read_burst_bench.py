#!/usr/bin/env python3
"""A burst of heavy reads, and long reads back to back beside quick reads, measured from outside
through the bridge, for several builds in one run.

Each build gets a store of its own holding a session of BENCH_EVENTS development events (default
50,000) and another of BENCH_OTHER (default 3,000). Three phases:
  - "burst alone": 26 heavy reads sent at once (two Performance opens of ten reads each, two
    `analyze_session`, two `ask_ai_assistant` questions, two `compare_sessions`): the time until
    the last answered;
  - "burst beside quick work": the same burst while `list_sessions` and the Traffic list of the
    other session are polled and the proxy is stopped and started again, BENCH_POLL seconds apart
    (default 0.1);
  - "long reads back to back": `analyze_session` and `get_performance_summary` on the large
    session, one after the other for BENCH_SECONDS (default 20), while the same quick calls are
    polled and BENCH_CLIENTS clients (default 32) record a 32 KiB file through the proxy (wrk and
    nginx; left out when either is missing).
For each it prints the time taken, each polled call's median and longest answer, the write-ahead
log's largest size seen (sampled every 0.1 s) and, while recording, the exchanges stored per second.

Usage: python3 bench/heavy_read_burst_bench.py
Settings (environment):
  NORVANTA_BIN    the program (default build/norvanta)
  BENCH_BASE_BIN  another build, run first and printed beside it ("before")
  BENCH_EVENTS, BENCH_OTHER, BENCH_POLL, BENCH_SECONDS, BENCH_CLIENTS as above
  BENCH_KEEP      1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import os
import shutil
import time

from bridge_bench import (Origin, Program, at_once, compare, create_session, setting, start_proxy, start_wrk, stop_process,
                          timed_call, wrk_result)
from heavy_reads_bench import beside as polled_beside, performance_reads

EVENTS = setting("BENCH_EVENTS", 50_000)
OTHER = setting("BENCH_OTHER", 3_000)
POLL = setting("BENCH_POLL", 0.1)
SECONDS = setting("BENCH_SECONDS", 20.0)
CLIENTS = setting("BENCH_CLIENTS", 32)
POLLED = ["list_sessions", "list_traffic_events", "stop_proxy", "start_proxy"]


def burst(program, analysed, other):
    question = {"question": "Why is this session slow?", "sessionId": analysed, "requestId": None}
    reads = performance_reads(analysed)
    return (reads + reads + [("analyze_session", {"sessionId": analysed})] * 2 +
            [("ask_ai_assistant", question)] * 2 +
            [("compare_sessions", {"sessionA": analysed, "sessionB": other})] * 2)


def beside(program, heavy, other, recording):
    return polled_beside(program, heavy, other, recording, POLLED, POLL)


def rows_of(phase, seconds, timings, log_mib):
    rows = [(f"{phase}: took", seconds, "s")]
    for command, t in timings.items():
        rows.append((f"  {command} median", t.median_ms(), "ms"))
        rows.append((f"  {command} longest", t.max_ms(), "ms"))
    rows.append(("  log largest (MiB)", log_mib, ""))
    rows.append(("  failed calls", sum(t.failed for t in timings.values()), ""))
    return rows


def back_to_back(program, analysed):
    end = time.monotonic() + SECONDS
    rounds = 0
    while time.monotonic() < end:
        program.call("analyze_session", {"sessionId": analysed})
        program.call("get_performance_summary", {"query": {"session_id": analysed, "since": None, "until": None}})
        rounds += 1
    return rounds


def scenario(binary, work):
    rows = []
    with Program(binary, work) as program:
        analysed = create_session(program, "analysed", EVENTS)
        other = create_session(program, "other", OTHER)
        recording = create_session(program, "recording")
        start_proxy(program, recording)
        time.sleep(3)  # the listing's indexes catch up before anything is timed
        calls = burst(program, analysed, other)
        seconds, timings, log_mib = beside(program, lambda: at_once(program, calls), other, None)
        rows += rows_of("burst alone", seconds, timings, log_mib)
        seconds, timings, log_mib = beside(program, lambda: at_once(program, calls), other, recording)
        rows += rows_of("burst beside quick work", seconds, timings, log_mib)

        wrk = origin = None
        if shutil.which("wrk") and shutil.which("nginx"):
            origin = Origin(work)
            with open(os.path.join(work, "www", "big"), "w") as f:
                f.write("x" * 32 * 1024)
            timed_call(program, "stop_proxy")
            port = start_proxy(program, recording)
            wrk = start_wrk(port, origin.url.replace("/small", "/big"), CLIENTS, int(SECONDS) + 5,
                            os.path.join(work, "wrk.out"))
            time.sleep(2)
        rounds = []
        seconds, timings, log_mib = beside(program, lambda: rounds.append(back_to_back(program, analysed)), other,
                                           None)
        rows += rows_of("long reads back to back", seconds, timings, log_mib)
        rows.append(("  analyze + summary rounds", rounds[0] if rounds else 0, ""))
        if wrk:
            wrk.wait()
            result = wrk_result(os.path.join(work, "wrk.out"))
            rows.append(("  recorded exchanges/s", result["requests"] / (result["duration_us"] / 1e6), ""))
            rows.append(("  recording client longest (ms)", result["max_us"] / 1000, ""))
            stop_process(origin.process)
    return rows


if __name__ == "__main__":
    print(f"heavy reads of {EVENTS} events: a burst of 26, and long reads back to back for {SECONDS} s")
    compare("heavy-read-burst", scenario)
