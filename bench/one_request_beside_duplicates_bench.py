#!/usr/bin/env python3
"""Commands about one request, and a small delete, while two Duplicates run; from outside.

A session of BENCH_EVENTS development events (default 50,000, made through the capture sink) is
duplicated twice at the same moment. From BENCH_DELAY seconds later (default 1), rounds on sessions
of three events made beforehand, two sessions a round: `generate_test_from_request`,
`generate_documentation_from_request` and `analyze_request` on a request of the one, its HAR export
(`export_session_har`) and `delete_session` of the other, all sent at once, BENCH_PAUSE seconds
(default 0.5) between the end of a round and the next, BENCH_ROUNDS rounds (default 3). A round
of the same with nothing else running gives the usual figures. It prints each command's median and
longest answer, the Duplicates' time and how many rounds began while both still ran. What it shows: whether
one-request commands and a delete's marking queue behind whole-session work. Target:
`delete_session`, `generate_test_from_request` and `analyze_request` each within 1 s.

Usage: python3 bench/one_request_beside_duplicates_bench.py
Settings (environment):
  NORVANTA_BIN    the program (default build/norvanta)
  BENCH_BASE_BIN  another build, run first and printed beside it ("before")
  BENCH_EVENTS    events in the duplicated session (default 50000)
  BENCH_ROUNDS    rounds while the Duplicates run (default 3)
  BENCH_DELAY     seconds from the Duplicates' start to the first round (default 1)
  BENCH_PAUSE     seconds between rounds (default 0.5)
  BENCH_KEEP      1 keeps the temporary directories
Loopback only; every process it starts is stopped on exit.
"""

import time

from bridge_bench import Background, Program, Timings, compare, create_session, setting, timed_call, traffic_page

EVENTS = setting("BENCH_EVENTS", 50_000)
ROUNDS = setting("BENCH_ROUNDS", 3)
DELAY = setting("BENCH_DELAY", 1.0)
PAUSE = setting("BENCH_PAUSE", 0.5)
COMMANDS = ["generate_test_from_request", "generate_documentation_from_request", "analyze_request",
            "export_session_har", "delete_session"]


def small_session(program, name):
    """A session of three events and the id of one of its requests."""
    session = create_session(program, name, 3)
    request = program.call("list_traffic_events", traffic_page(session, 3))["events"][0]["id"]
    return session, request


def one_round(program, used, deleted, timings):
    """The commands about a request of `used` and the delete of `deleted`, all sent at once, each
    timed on its own."""
    session, request = used
    calls = [("generate_test_from_request", {"requestId": request}),
             ("generate_documentation_from_request", {"requestId": request}),
             ("analyze_request", {"requestId": request}),
             ("export_session_har", {"sessionId": session, "sanitize": False}),
             ("delete_session", {"id": deleted[0]})]
    for call in [Background(lambda c=c, a=a: timed_call(program, c, a, timings[c])) for c, a in calls]:
        call.finish()


def scenario(binary, work):
    with Program(binary, work) as program:
        source = create_session(program, "source", EVENTS)
        smalls = [small_session(program, f"small {n}") for n in range(2 * (ROUNDS + 1))]
        rounds = list(zip(smalls[0::2], smalls[1::2]))
        time.sleep(3)  # the listing's indexes catch up before anything is timed
        alone = {command: Timings() for command in COMMANDS}
        one_round(program, *rounds[0], alone)

        beside = {command: Timings() for command in COMMANDS}
        copies = [Background(lambda n=n: program.call("duplicate_session", {"id": source, "name": f"copy {n}"}))
                  for n in range(2)]
        time.sleep(DELAY)
        while_both = 0
        for used, deleted in rounds[1:]:
            while_both += all(copy.is_alive() for copy in copies)
            one_round(program, used, deleted, beside)
            time.sleep(PAUSE)
        for copy in copies:
            copy.finish()
        rows = [("two Duplicates took", max(copy.seconds for copy in copies), "s"), ("rounds begun while both ran", while_both, "")]
        for command in COMMANDS:
            rows.append((f"{command} alone", alone[command].max_ms(), "ms"))
            rows.append((f"  beside: median", beside[command].median_ms(), "ms"))
            rows.append((f"  beside: longest", beside[command].max_ms(), "ms"))
        failed = sum(t.failed for t in alone.values()) + sum(t.failed for t in beside.values())
        rows.append(("failed calls", failed, ""))
        return rows


if __name__ == "__main__":
    print(f"one-request commands and a small delete beside two Duplicates of {EVENTS} events")
    compare("one-request-bench", scenario)
