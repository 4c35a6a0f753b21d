#!/usr/bin/env python3
"""The write-ahead log and the quick reads beside full capture and long work, from outside.

32 keep-alive clients (wrk) record a 32 KiB file from a local nginx through the proxy while:
  1. `analyze_session` and the Performance summary of a session of BENCH_EVENTS development events
     (default 50,000) run back to back for BENCH_SECONDS (default 60);
  2. two Duplicates of that session and an import of a HAR document of BENCH_IMPORT entries (default
     20,000) run at once, until all three have answered.
Meanwhile `list_traffic_events` (the recording session's first page, as the Traffic list polls it),
`list_sessions` and `get_proxy_status` are each called again and again, BENCH_POLL seconds apart
(default 0.2), and the log file's size is sampled every 0.2 s. For each phase it prints the largest
log file, each quick read's median and longest answer, the longest a recording client waited for
one exchange, the exchanges stored per second, and the calls and exchanges that failed.
Targets: the Traffic list and `list_sessions` each within 1 s, no recording client waits a second,
the log under 1.5 GiB.

Usage: python3 bench/log_beside_capture_bench.py
Settings (environment):
  NORVANTA_BIN    the program (default build/norvanta)
  BENCH_BASE_BIN  another build, run first and printed beside it ("before")
  BENCH_EVENTS    events in the analysed and copied session (default 50000)
  BENCH_SECONDS   seconds of long reads beside capture (default 60)
  BENCH_IMPORT    entries of the imported HAR document (default 20000)
  BENCH_POLL      pause between one poller's calls in seconds (default 0.2)
  BENCH_KEEP      1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import json
import os
import signal
import time

from bridge_bench import (Background, LogSize, Origin, Program, Timings, compare, create_session, polling,
                          setting, start_proxy, start_wrk, traffic_page, wrk_result)

EVENTS = setting("BENCH_EVENTS", 50_000)
SECONDS = setting("BENCH_SECONDS", 60)
IMPORTED = setting("BENCH_IMPORT", 20_000)
POLL = setting("BENCH_POLL", 0.2)
CLIENTS = 32
POLLED = ["list_traffic_events", "list_sessions", "get_proxy_status"]


def har_text(entries):
    """A HAR document of `entries` small GET exchanges, each its own URL."""
    listed = []
    for i in range(entries):
        listed.append({
            "startedDateTime": "2024-01-02T03:04:05.250Z", "time": 1,
            "request": {"method": "GET", "url": f"https://import.example/item/{i}", "httpVersion": "HTTP/1.1",
                        "cookies": [], "headers": [], "queryString": [], "headersSize": -1, "bodySize": 0},
            "response": {"status": 200, "statusText": "OK", "httpVersion": "HTTP/1.1", "cookies": [], "headers": [],
                         "content": {"size": 64, "mimeType": "text/plain", "text": "y" * 64},
                         "redirectURL": "", "headersSize": -1, "bodySize": 64},
            "cache": {}, "timings": {"send": 0, "wait": 1, "receive": 0}})
    return json.dumps({"log": {"version": "1.2", "creator": {"name": "bench", "version": "1"}, "entries": listed}})


def stored(program, session):
    return program.call("get_session", {"id": session})["metadata"]["request_count"]


def beside_capture(program, work, label, recording, proxy_port, origin_url, heavy):
    """Runs heavy() beside 32 recording clients and the pollers; the phase's rows."""
    timings = {command: Timings() for command in POLLED}
    args = {"list_traffic_events": traffic_page(recording), "list_sessions": None, "get_proxy_status": None}
    log = LogSize(program.db_path, 0.2)
    log.start()
    wrk_out = os.path.join(work, f"wrk-{label}.out")
    wrk = start_wrk(proxy_port, origin_url, CLIENTS, 3600, wrk_out)
    time.sleep(1)  # connected and busy
    before = stored(program, recording)
    pollers = [polling(program, command, args[command], POLL, timings[command]) for command in POLLED]
    for poller in pollers:
        poller.start()
    started = time.monotonic()
    work_done = Background(heavy)
    work_done.finish()
    took = time.monotonic() - started
    for poller in pollers:
        poller.stop()
    after = stored(program, recording)
    time.sleep(1)  # an exchange still held back when the work ends is counted with its wait
    wrk.send_signal(signal.SIGINT)  # wrk prints its result on SIGINT
    wrk.wait(30)
    log_mib = log.stop()
    result = wrk_result(wrk_out)
    errors = sum(result.get(k, 0) for k in ("connect_errors", "read_errors", "write_errors", "status_errors",
                                            "timeouts"))
    rows = [(f"{label}: took", took, "s"), ("  log file largest (MiB)", log_mib, "")]
    for command in POLLED:
        rows.append((f"  {command} median", timings[command].median_ms(), "ms"))
        rows.append((f"  {command} longest", timings[command].max_ms(), "ms"))
    rows += [("  recording client longest wait", result["max_us"] / 1000, "ms"),
             ("  stored per second", (after - before) / took, ""),
             ("  failed calls, failed exchanges", f"{sum(t.failed for t in timings.values())}, {errors}", "")]
    return rows


def scenario(binary, work):
    har = har_text(IMPORTED)
    with Origin(work) as origin, Program(binary, work) as program:
        with open(os.path.join(work, "www", "file32k"), "w") as f:
            f.write("z" * 32768)
        origin_url = origin.url.replace("/small", "/file32k")
        analysed = create_session(program, "analysed", EVENTS)
        recording = create_session(program, "recording")
        proxy_port = start_proxy(program, recording)
        time.sleep(3)  # the listing's indexes catch up before anything is timed
        query = {"session_id": analysed, "since": None, "until": None}

        def long_reads():
            deadline = time.monotonic() + SECONDS
            while time.monotonic() < deadline:
                program.call("analyze_session", {"sessionId": analysed})
                program.call("get_performance_summary", {"query": query})

        def copies_and_import():
            calls = [Background(lambda n=n: program.call("duplicate_session", {"id": analysed, "name": f"copy {n}"}))
                     for n in (1, 2)]
            calls.append(Background(lambda: program.call("import_har", {"harJson": har, "targetSessionId": None,
                                                                       "sessionName": "imported"})))
            for call in calls:
                call.finish()

        rows = beside_capture(program, work, "long reads", recording, proxy_port, origin_url, long_reads)
        rows += beside_capture(program, work, "2 Duplicates + import", recording, proxy_port, origin_url,
                               copies_and_import)
        return rows


if __name__ == "__main__":
    print(f"the log and the quick reads beside {CLIENTS} clients recording 32 KiB (polled every {POLL} s)")
    compare("log-beside-capture-bench", scenario)
