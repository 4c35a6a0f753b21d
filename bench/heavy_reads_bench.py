#!/usr/bin/env python3
"""Quick commands beside heavy reads, measured from outside through the bridge.

A session of BENCH_EVENTS development events (default 50,000, made through the capture sink) is
read by heavy work, one kind at a time:
  - `analyze_session` on it;
  - the Performance page's ten reads, all at once, twice over (get_performance_summary,
    get_performance_timeseries, list_slow_requests, list_error_groups, list_endpoint_stats,
    list_host_stats, get_waterfall, get_critical_path, detect_retries, detect_duplicates: the page's
    loadAll);
  - two Performance opens (twenty reads) and two `ask_ai_assistant` questions about the session,
    all at once.
Meanwhile each of these is called again and again, BENCH_POLL seconds apart (default 0.1):
`get_proxy_status`, `list_sessions`, `list_traffic_events` (the first page of another session of
BENCH_OTHER events, default 3,000) and a `stop_proxy` / `start_proxy` pair. For each it prints the
median and the longest answer, and how long the heavy work took; a first phase with nothing heavy
running gives the usual figures. What it shows: whether one long read holds every other command.
Target: `list_sessions`, `get_proxy_status` and `stop_proxy` each within 1 s while any of it runs.

Usage: python3 bench/heavy_reads_bench.py
Settings (environment):
  NORVANTA_BIN    the program (default build/norvanta)
  BENCH_BASE_BIN  another build, run first and printed beside it ("before")
  BENCH_EVENTS    events in the analysed session (default 50000)
  BENCH_OTHER     events in the listed session (default 3000)
  BENCH_POLL      pause between one poller's calls in seconds (default 0.1)
  BENCH_IDLE      seconds of polling with nothing heavy running (default 3)
  BENCH_KEEP      1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import sys
import time

from bridge_bench import (Background, BridgeError, LogSize, Poller, Program, Timings, at_once, compare, create_session,
                          polling, setting, start_proxy, timed_call, traffic_page)

EVENTS = setting("BENCH_EVENTS", 50_000)
OTHER = setting("BENCH_OTHER", 3_000)
POLL = setting("BENCH_POLL", 0.1)
IDLE = setting("BENCH_IDLE", 3.0)
POLLED = ["get_proxy_status", "list_sessions", "list_traffic_events", "stop_proxy", "start_proxy"]


def performance_reads(session_id):
    """The ten reads the Performance page sends at once when it opens on a session."""
    query = {"session_id": session_id, "since": None, "until": None}
    return [
        ("get_performance_summary", {"query": query}),
        ("get_performance_timeseries", {"query": query, "bucketSeconds": 30}),
        ("list_slow_requests", {"query": query, "thresholdMs": None, "limit": 100}),
        ("list_error_groups", {"query": query, "groupBy": "STATUS", "limit": 50}),
        ("list_endpoint_stats", {"query": query, "sortBy": "COUNT", "limit": 50}),
        ("list_host_stats", {"query": query, "limit": 50}),
        ("get_waterfall", {"query": query, "limit": 500}),
        ("get_critical_path", {"query": query, "limit": 500}),
        ("detect_retries", {"query": query, "windowSeconds": 5, "limit": 50}),
        ("detect_duplicates", {"query": query, "limit": 50}),
    ]


def beside(program, heavy, other, recording, polled=POLLED, pause=POLL):
    """Polls the quick commands of `polled` every `pause` seconds while heavy() runs, the proxy
    stopped and started again when `recording` is given: (heavy's seconds, NaN when it failed,
    {command: Timings}, the write-ahead log's largest size in MiB)."""
    timings = {command: Timings() for command in polled}
    arguments = {"get_proxy_status": None, "list_sessions": None, "list_traffic_events": traffic_page(other)}

    def restart():
        timed_call(program, "stop_proxy", None, timings["stop_proxy"])
        timed_call(program, "start_proxy", {"port": 0, "sessionId": recording, "enableHttpsInspection": False},
                   timings["start_proxy"])

    pollers = [polling(program, command, arguments[command], pause, timings[command])
               for command in polled if command in arguments]
    if recording:
        pollers.append(Poller(restart, pause))
    log = LogSize(program.db_path)
    log.start()
    for poller in pollers:
        poller.start()
    time.sleep(0.3)
    work = Background(heavy)
    try:
        work.finish()
        seconds = work.seconds
    except BridgeError as error:  # printed, and shown as "-" in the table
        print(f"  .. heavy work failed: {error}", file=sys.stderr)
        seconds = float("nan")
    for poller in pollers:
        poller.stop()
    return seconds, timings, log.stop()


def scenario(binary, work):
    with Program(binary, work) as program:
        analysed = create_session(program, "analysed", EVENTS)
        other = create_session(program, "other", OTHER)
        recording = create_session(program, "recording")
        start_proxy(program, recording)
        time.sleep(3)  # the listing's indexes catch up before anything is timed
        reads = performance_reads(analysed)
        question = {"question": "Why is this session slow?", "sessionId": analysed, "requestId": None}
        phases = [
            ("nothing heavy", lambda: time.sleep(IDLE)),
            ("analyze_session", lambda: program.call("analyze_session", {"sessionId": analysed})),
            ("Performance reads twice over", lambda: (at_once(program, reads), at_once(program, reads))),
            ("2 opens + 2 questions", lambda: at_once(program, reads + reads + [("ask_ai_assistant", question)] * 2)),
        ]
        rows = []
        for phase, heavy in phases:
            seconds, timings, _ = beside(program, heavy, other, recording)
            rows.append((f"{phase}: took", seconds, "s"))
            for command in POLLED:
                rows.append((f"  {command} median", timings[command].median_ms(), "ms"))
                rows.append((f"  {command} longest", timings[command].max_ms(), "ms"))
            failed = sum(t.failed for t in timings.values())
            rows.append(("  failed calls", failed, ""))
        return rows


if __name__ == "__main__":
    print(f"quick commands beside heavy reads of {EVENTS} events (polled every {POLL} s)")
    compare("heavy-reads-bench", scenario)
