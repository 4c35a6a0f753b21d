#!/usr/bin/env python3
"""The Traffic list polled during a Duplicate, measured from outside through the bridge.

A session of BENCH_EVENTS development events (default 100,000, made through the capture sink) is
duplicated twice: first alone, then while the Traffic page's unfiltered first page of another
session (BENCH_OTHER events, default 3,000) is asked for every BENCH_POLL seconds (default 0.1;
like the page's timer, a call goes out whether the last has answered or not) and
`get_proxy_status` is called BENCH_POLL seconds after each answer. Between the two a single
listing of the other session shows what the first copy left to the next listing. It prints the
listings' and the status calls' median and longest answer (and how many listings took over 1 s,
counting those still open when the copy ended until they answer), and the polled Duplicate's time
against its time alone. What it shows: whether a listing of one session does another command's
work (indexing the copy) and so piles up behind it. Target: every listing and `get_proxy_status`
within 1 s; the polled Duplicate within 1.5 times its time alone.

Usage: python3 bench/listing_during_duplicate_bench.py
Settings (environment):
  NORVANTA_BIN    the program (default build/norvanta)
  BENCH_BASE_BIN  another build, run first and printed beside it ("before")
  BENCH_EVENTS    events in the duplicated session (default 100000)
  BENCH_OTHER     events in the listed session (default 3000)
  BENCH_POLL      seconds between listings, and between status calls (default 0.1)
  BENCH_KEEP      1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import time

from bridge_bench import (BridgeError, IntervalPoller, Program, Timings, compare, create_session, polling, setting,
                          timed_call, traffic_page)

EVENTS = setting("BENCH_EVENTS", 100_000)
OTHER = setting("BENCH_OTHER", 3_000)
POLL = setting("BENCH_POLL", 0.1)


def duplicate(program, source, name):
    """Duplicates the session and checks the copy's count; the seconds it took."""
    started = time.monotonic()
    copy = program.call("duplicate_session", {"id": source, "name": name})
    seconds = time.monotonic() - started
    if copy["metadata"]["request_count"] != EVENTS:
        raise BridgeError(f"the copy counts {copy['metadata']['request_count']} events, not {EVENTS}")
    return seconds


def scenario(binary, work):
    with Program(binary, work) as program:
        source = create_session(program, "source", EVENTS)
        other = create_session(program, "other", OTHER)
        time.sleep(3)  # the listing's indexes catch up before anything is timed
        timed_call(program, "list_traffic_events", traffic_page(other))
        alone = duplicate(program, source, "copy alone")
        after_copy = timed_call(program, "list_traffic_events", traffic_page(other))
        time.sleep(2)

        listings, statuses = Timings(), Timings()
        pollers = [IntervalPoller(program, "list_traffic_events", traffic_page(other), POLL, listings),
                   polling(program, "get_proxy_status", None, POLL, statuses)]
        for poller in pollers:
            poller.start()
        time.sleep(0.5)
        polled = duplicate(program, source, "copy polled")
        for poller in pollers:
            poller.stop()
        return [
            ("Duplicate alone", alone, "s"),
            ("first listing of the other session after it", after_copy * 1000, "ms"),
            ("Duplicate while the listing is polled", polled, "s"),
            ("  polled / alone (target 1.5 at most)", polled / alone, "x"),
            ("  listings", len(listings.seconds), ""),
            ("  listing median", listings.median_ms(), "ms"),
            ("  listing longest", listings.max_ms(), "ms"),
            ("  listings over 1 s", listings.over(1.0), ""),
            ("  get_proxy_status median", statuses.median_ms(), "ms"),
            ("  get_proxy_status longest", statuses.max_ms(), "ms"),
            ("  failed calls", listings.failed + statuses.failed, ""),
        ]


if __name__ == "__main__":
    print(f"the Traffic listing ({OTHER} events) polled every {POLL} s during a Duplicate of {EVENTS} events")
    compare("listing-duplicate-bench", scenario)
