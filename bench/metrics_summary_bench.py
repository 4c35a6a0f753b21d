#!/usr/bin/env python3
"""The footer's whole-store summary beside writes, measured from outside through the bridge.

A store of BENCH_EVENTS development events (default 200,000, made through the capture sink) is
asked for `get_metrics_summary` (the whole store) every BENCH_POLL seconds (default 0.25) for
BENCH_SECONDS (default 60), each call started on time without waiting for the last, as the page's
footer asks. Meanwhile two writers run in a loop: small quick writes (`set_traffic_notes` and
`set_ui_layout`, one after the other) and capture (`generate_dev_test_data` of BENCH_BATCH events,
default 20, through the capture writer as the proxy's exchanges go). It prints the summary's median
and longest answer, how many took over 100 ms and over 300 ms, and how many events were stored
meanwhile. Target: median under 100 ms, longest under 300 ms.

Usage: python3 bench/metrics_summary_bench.py
Settings (environment):
  NORVANTA_BIN    the program (default build/norvanta)
  BENCH_BASE_BIN  another build, run first and printed beside it ("before")
  BENCH_EVENTS    events stored before the polling (default 200000)
  BENCH_SECONDS   seconds of polling (default 60)
  BENCH_POLL      seconds between the summary's calls (default 0.25)
  BENCH_BATCH     events per capture step meanwhile (default 20)
  BENCH_KEEP      1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import time

from bridge_bench import IntervalPoller, Poller, Program, Timings, compare, create_session, setting, timed_call

EVENTS = setting("BENCH_EVENTS", 200_000)
SECONDS = setting("BENCH_SECONDS", 60.0)
POLL = setting("BENCH_POLL", 0.25)
BATCH = setting("BENCH_BATCH", 20)


def scenario(binary, work):
    with Program(binary, work) as program:
        stored = create_session(program, "stored", EVENTS)
        recording = create_session(program, "recording")
        first = program.call("list_traffic_events", {"args": {"session_id": stored, "filter_text": "",
                                                              "sort_field": "timestamp", "sort_direction": "desc",
                                                              "offset": 0, "limit": 1}})
        event_id = first["events"][0]["id"] if isinstance(first, dict) else first[0]["id"]
        time.sleep(3)  # the listing's indexes catch up before anything is timed
        warm = Timings()
        timed_call(program, "get_metrics_summary", {"sessionId": None}, warm)
        before = program.call("get_metrics_summary", {"sessionId": None})["total_requests"]

        summary, writes, captures = Timings(), Timings(), Timings()
        notes = [0]

        def quick_writes():
            notes[0] += 1
            timed_call(program, "set_traffic_notes", {"id": event_id, "notes": f"note {notes[0]}"}, writes)
            timed_call(program, "set_ui_layout", {"key": "bench", "value": f"{{\"n\":{notes[0]}}}"}, writes)

        writers = [Poller(quick_writes, 0.05),
                   Poller(lambda: timed_call(program, "generate_dev_test_data",
                                             {"sessionId": recording, "count": BATCH}, captures), 0.05)]
        for writer in writers:
            writer.start()
        poller = IntervalPoller(program, "get_metrics_summary", {"sessionId": None}, POLL, summary)
        poller.start()
        time.sleep(SECONDS)
        poller.stop()
        for writer in writers:
            writer.stop()
        after = program.call("get_metrics_summary", {"sessionId": None})["total_requests"]
        return [
            ("first summary after start", warm.max_ms(), "ms"),
            ("summary calls", len(summary.seconds), ""),
            ("summary median", summary.median_ms(), "ms"),
            ("summary longest", summary.max_ms(), "ms"),
            ("summary over 100 ms", summary.over(0.1), ""),
            ("summary over 300 ms", summary.over(0.3), ""),
            ("summary failed", summary.failed, ""),
            ("quick writes median", writes.median_ms(), "ms"),
            ("quick writes longest", writes.max_ms(), "ms"),
            ("events stored meanwhile", after - before, ""),
        ]


if __name__ == "__main__":
    print(f"get_metrics_summary over {EVENTS} events beside writes (every {POLL} s for {SECONDS} s)")
    compare("metrics-summary-bench", scenario)
