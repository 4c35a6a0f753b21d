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
  BENCH_BUILDS    name=program pairs, comma separated (default: this=build/norvanta; missing
                  programs are skipped), e.g. before=../old/build/norvanta,this=build/norvanta
  BENCH_EVENTS, BENCH_OTHER, BENCH_POLL, BENCH_SECONDS, BENCH_CLIENTS as above
  BENCH_KEEP      1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import os
import shutil
import sys
import threading
import time

from bridge_bench import (ROOT, Background, BridgeError, Origin, Poller, Program, Timings, at_once, create_session, polling,
                          remove_work, setting, start_proxy, start_wrk, stop_process, timed_call, traffic_page,
                          work_directory, wrk_result)
from heavy_reads_bench import performance_reads

EVENTS = setting("BENCH_EVENTS", 50_000)
OTHER = setting("BENCH_OTHER", 3_000)
POLL = setting("BENCH_POLL", 0.1)
SECONDS = setting("BENCH_SECONDS", 20.0)
CLIENTS = setting("BENCH_CLIENTS", 32)
POLLED = ["list_sessions", "list_traffic_events", "stop_proxy", "start_proxy"]


def chosen_builds():
    text = os.environ.get("BENCH_BUILDS", "")
    if text:
        pairs = [item.split("=", 1) for item in text.split(",") if item]
    else:
        pairs = [["this", os.path.join(ROOT, "build", "norvanta")]]
    found = [(name, path) for name, path in pairs if os.access(path, os.X_OK)]
    for name, path in pairs:
        if (name, path) not in found:
            print(f"  .. {name}: no program at {path}, left out", file=sys.stderr)
    return found


class LogSize(threading.Thread):
    """The largest size of the write-ahead log beside `db_path`, sampled every 0.1 s."""

    def __init__(self, db_path):
        super().__init__(daemon=True)
        self.path = db_path + "-wal"
        self.largest = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.1):
            try:
                self.largest = max(self.largest, os.path.getsize(self.path))
            except OSError:
                pass

    def stop(self):
        self.done.set()
        self.join()
        return self.largest / (1024 * 1024)


def burst(program, analysed, other):
    question = {"question": "Why is this session slow?", "sessionId": analysed, "requestId": None}
    reads = performance_reads(analysed)
    return (reads + reads + [("analyze_session", {"sessionId": analysed})] * 2 +
            [("ask_ai_assistant", question)] * 2 +
            [("compare_sessions", {"sessionA": analysed, "sessionB": other})] * 2)


def beside(program, heavy, other, recording):
    """Polls the quick calls while heavy() runs: (heavy's seconds, {call: Timings}, largest log MiB)."""
    timings = {command: Timings() for command in POLLED}

    def restart():
        timed_call(program, "stop_proxy", None, timings["stop_proxy"])
        timed_call(program, "start_proxy", {"port": 0, "sessionId": recording, "enableHttpsInspection": False},
                   timings["start_proxy"])

    pollers = [polling(program, "list_sessions", None, POLL, timings["list_sessions"]),
               polling(program, "list_traffic_events", traffic_page(other), POLL, timings["list_traffic_events"])]
    if recording:
        pollers.append(Poller(restart, POLL))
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


def main():
    builds = chosen_builds()
    if not builds:
        sys.exit("no program to measure")
    print(f"heavy reads of {EVENTS} events: a burst of 26, and long reads back to back for {SECONDS} s")
    runs = []
    for name, binary in builds:
        print(f"  .. {name}: {binary}", file=sys.stderr, flush=True)
        work = work_directory("heavy-read-burst")
        try:
            runs.append((name, scenario(binary, work)))
        finally:
            remove_work(work)
    width = max(len(label) for label, _, _ in runs[0][1]) + 8
    print(f"{'':{width}}" + "".join(f"{name:>12}" for name, _ in runs))
    for index, (label, _, unit) in enumerate(runs[0][1]):
        shown = []
        for _, rows in runs:
            value = rows[index][1]
            shown.append("-" if value != value else (f"{value:.2f}" if unit == "s" or "MiB" in label
                                                     else f"{value:.0f}"))
        text = f"{label} ({unit})" if unit else label
        print(f"{text:{width}}" + "".join(f"{v:>12}" for v in shown))
    print(f"load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}")


if __name__ == "__main__":
    main()
