"""Shared by the Python benchmarks that drive the real program through its bridge and time its
commands beside other work.

- `Program`: `norvanta --headless` on a temporary data directory, its bridge on a free port.
- `timed_call`, `Timings`, `Poller` (one caller, a pause between calls) and `IntervalPoller` (a call
  started every interval whether the last has answered or not, as the pages' timers do).
- `Origin` (a local nginx with bench/proxy/nginx.conf.in) and `start_wrk` (wrk through the proxy,
  bench/proxy/load.lua).
- `compare`: the same scenario run with BENCH_BASE_BIN ("before", when set; several builds separated
  by ':' are run in turn) and then NORVANTA_BIN ("this"), each on a store of its own, and one table
  of all with the ratio this / before when there is one build before.

Every process a benchmark starts through `start_process` is stopped on exit, also on SIGINT or
SIGTERM. BENCH_KEEP=1 keeps the temporary directories.
"""

import atexit
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROXY_TOOLS = os.path.join(ROOT, "bench", "proxy")
DEV_BATCH = 50_000  # events per generate_dev_test_data call
DB_NAME = "norvanta.sqlite3"


def setting(name, default):
    """A number from the environment (BENCH_EVENTS=5000), or the default."""
    text = os.environ.get(name)
    return default if text is None or text == "" else type(default)(text)


# --- processes, stopped on exit -------------------------------------------------------------

_started = []


def start_process(args, **options):
    process = subprocess.Popen(args, **options)
    _started.append(process)
    return process


def stop_process(process, patience=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(patience)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _stop_started():
    for process in reversed(_started):
        stop_process(process)


def _leave(signum, _frame):
    sys.exit(128 + signum)


atexit.register(_stop_started)
signal.signal(signal.SIGTERM, _leave)
signal.signal(signal.SIGINT, _leave)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def work_directory(name):
    path = tempfile.mkdtemp(prefix=f"norvanta-{name}.")
    os.chmod(path, 0o755)
    return path


def remove_work(path):
    if os.environ.get("BENCH_KEEP") == "1":
        print(f"  .. kept {path}", file=sys.stderr)
    else:
        shutil.rmtree(path, ignore_errors=True)


# --- the program and its bridge ---------------------------------------------------------------


class BridgeError(RuntimeError):
    pass


class Program:
    """The program under test, headless, with its bridge on a free port and its store in `work`."""

    def __init__(self, binary, work):
        self.data = os.path.join(work, "data")
        os.makedirs(self.data, exist_ok=True)
        self.db_path = os.path.join(self.data, DB_NAME)
        self.errors = open(os.path.join(work, "norvanta.err"), "w+")
        env = dict(os.environ, NORVANTA_DATA_DIR=self.data, NORVANTA_BRIDGE_PORT="0")
        self.process = start_process([binary, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=self.errors)
        self.port = self._bridge_port()

    def _bridge_port(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.errors.seek(0)
            found = re.search(r"http://127\.0\.0\.1:(\d+)", self.errors.read())
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.errors.seek(0)
        raise BridgeError(f"the program gave no bridge address: {self.errors.read()[-500:]}")

    def request(self, command, args=None, timeout=900):
        """(HTTP status, parsed answer) of one command on a connection of its own."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("POST", "/api/" + command, json.dumps({} if args is None else args),
                         {"Content-Type": "application/json"})
            answer = conn.getresponse()
            text = answer.read()
        finally:
            conn.close()
        try:
            return answer.status, json.loads(text) if text else None
        except ValueError:
            return answer.status, text

    def call(self, command, args=None, timeout=900):
        status, answer = self.request(command, args, timeout)
        if status != 200:
            raise BridgeError(f"{command} answered {status}: {str(answer)[:300]}")
        return answer

    def stop(self):
        stop_process(self.process, patience=30)
        self.errors.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def create_session(program, name, events=0):
    """A new session holding `events` development events made through the capture sink."""
    session = program.call("create_session", {"name": name})["id"]
    if events:
        program.call("set_dev_test_data_enabled", {"enabled": True})
    left = events
    while left > 0:
        step = min(left, DEV_BATCH)
        program.call("generate_dev_test_data", {"sessionId": session, "count": step})
        left -= step
    return session


def traffic_page(session_id, limit=200):
    """The Traffic page's first page of a session: unfiltered, newest first."""
    return {"args": {"session_id": session_id, "filter_text": "", "sort_field": "timestamp",
                     "sort_direction": "desc", "offset": 0, "limit": limit}}


def start_proxy(program, session_id):
    """Starts the proxy on a free port recording into the session; its port."""
    status = program.call("start_proxy", {"port": 0, "sessionId": session_id, "enableHttpsInspection": False})
    return int(status["address"].rsplit(":", 1)[1])


# --- timing -----------------------------------------------------------------------------------


class Timings:
    """The answers' times of one kind of call (seconds), and how many failed."""

    def __init__(self):
        self.seconds = []
        self.failed = 0
        self.lock = threading.Lock()

    def add(self, seconds, ok=True):
        with self.lock:
            self.seconds.append(seconds)
            self.failed += not ok

    def median_ms(self):
        return statistics.median(self.seconds) * 1000 if self.seconds else float("nan")

    def max_ms(self):
        return max(self.seconds) * 1000 if self.seconds else float("nan")

    def over(self, seconds):
        return sum(s > seconds for s in self.seconds)


def timed_call(program, command, args=None, timings=None):
    """Calls the command; its time in seconds (also added to `timings`). A failed call counts as one."""
    started = time.monotonic()
    try:
        ok = program.request(command, args)[0] == 200
    except (OSError, http.client.HTTPException):
        ok = False
    seconds = time.monotonic() - started
    if timings is not None:
        timings.add(seconds, ok)
    return seconds


class Poller(threading.Thread):
    """Runs `action` again and again, `pause` seconds apart, until stopped (the last one finishes)."""

    def __init__(self, action, pause):
        super().__init__(daemon=True)
        self.action, self.pause = action, pause
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.action()
            self.done.wait(self.pause)

    def stop(self):
        self.done.set()
        self.join()


def polling(program, command, args, pause, timings):
    return Poller(lambda: timed_call(program, command, args, timings), pause)


class IntervalPoller(threading.Thread):
    """Starts a call every `interval` seconds without waiting for the last to answer, as a page's
    timer does (at most `most` waiting at once); stop() waits for those in flight."""

    def __init__(self, program, command, args, interval, timings, most=200):
        super().__init__(daemon=True)
        self.program, self.command, self.args = program, command, args
        self.interval, self.timings = interval, timings
        self.slots = threading.BoundedSemaphore(most)
        self.calls = []
        self.done = threading.Event()

    def _one(self):
        try:
            timed_call(self.program, self.command, self.args, self.timings)
        finally:
            self.slots.release()

    def run(self):
        next_at = time.monotonic()
        while not self.done.is_set():
            if self.slots.acquire(blocking=False):
                call = threading.Thread(target=self._one, daemon=True)
                call.start()
                self.calls.append(call)
            next_at += self.interval
            self.done.wait(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.done.set()
        self.join()
        for call in self.calls:
            call.join()


def at_once(program, calls):
    """Sends every (command, args) at the same moment; the time until the last has answered.
    Raises when one of them failed."""
    timings = Timings()
    started = time.monotonic()
    threads = [threading.Thread(target=timed_call, args=(program, command, args, timings)) for command, args in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if timings.failed:
        raise BridgeError(f"{timings.failed} of {len(calls)} calls sent at once failed")
    return time.monotonic() - started


class Background(threading.Thread):
    """Runs `work()` in a thread; finish() waits for it and gives its value (or raises its error),
    and `.seconds` is then its time."""

    def __init__(self, work):
        super().__init__(daemon=True)
        self.work, self.seconds, self.result, self.error = work, None, None, None
        self.start()

    def run(self):
        started = time.monotonic()
        try:
            self.result = self.work()
        except Exception as error:  # handed to the thread that waits for it
            self.error = error
        self.seconds = time.monotonic() - started

    def finish(self):
        self.join()
        if self.error is not None:
            raise self.error
        return self.result


# --- an origin and wrk through the proxy ------------------------------------------------------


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


class LogSize(threading.Thread):
    """The largest size of the write-ahead log beside `db_path`, sampled every `every` seconds;
    stop() gives it in MiB."""

    def __init__(self, db_path, every=0.1):
        super().__init__(daemon=True)
        self.path, self.every, self.largest = db_path + "-wal", every, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(self.every):
            try:
                self.largest = max(self.largest, os.path.getsize(self.path))
            except OSError:
                pass

    def stop(self):
        self.done.set()
        self.join()
        return self.largest / (1024 * 1024)


class Origin:
    """nginx serving a 128-byte file at /small from `work` (the proxy benchmark's configuration)."""

    def __init__(self, work):
        os.makedirs(os.path.join(work, "www"), exist_ok=True)
        os.makedirs(os.path.join(work, "nginx-temp"), exist_ok=True)
        with open(os.path.join(work, "www", "small"), "w") as f:
            f.write("x" * 128)
        key, cert = os.path.join(work, "origin-key.pem"), os.path.join(work, "origin-cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.port = free_port()
        with open(os.path.join(PROXY_TOOLS, "nginx.conf.in")) as f:
            conf = f.read().replace("@DIR@", work).replace("@PORT@", str(self.port))
        conf = conf.replace("@TLS_PORT@", str(free_port()))
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(conf)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = start_process([nginx, "-p", work, "-c", os.path.join(work, "nginx.conf"), "-e",
                                      os.path.join(work, "nginx-error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{self.port}/small"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("nginx did not answer")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        stop_process(self.process)


def start_wrk(proxy_port, target_url, clients, seconds, out_path):
    """wrk with `clients` keep-alive connections through the proxy (absolute-form targets)."""
    out = open(out_path, "w")
    return start_process(["wrk", "-t2", f"-c{clients}", f"-d{seconds}s", "--timeout", "30s", "-s",
                          os.path.join(PROXY_TOOLS, "load.lua"), f"http://127.0.0.1:{proxy_port}", "--",
                          target_url], stdout=out, stderr=subprocess.STDOUT)


def wrk_result(out_path):
    """The numbers of load.lua's RESULT line."""
    with open(out_path) as f:
        line = next((l for l in f if l.startswith("RESULT ")), None)
    if line is None:
        raise RuntimeError(f"wrk printed no result: {open(out_path).read()[-500:]}")
    return {key: int(value) for key, value in re.findall(r"(\w+)=(\d+)", line)}


# --- before and this, side by side ------------------------------------------------------------


def builds():
    """(name, program) of each build to measure: the builds of BENCH_BASE_BIN first when set (several
    separated by ':', oldest first)."""
    this = os.environ.get("NORVANTA_BIN", os.path.join(ROOT, "build", "norvanta"))
    base = os.environ.get("BENCH_BASE_BIN", "")
    earlier = [path for path in base.split(":") if path]
    names = ["before"] if len(earlier) == 1 else [f"before{n + 1}" for n in range(len(earlier))]
    chosen = list(zip(names, earlier)) + [("this", this)]
    for _, binary in chosen:
        if not os.access(binary, os.X_OK):
            sys.exit(f"no program at {binary} (bash scripts/build.sh)")
    return chosen


def _label(label, unit):
    return f"{label} ({unit})" if unit in ("ms", "s") else label


def _shown(value, unit):
    if isinstance(value, str):
        return value
    if value != value:  # NaN: nothing was measured
        return "-"
    return f"{value:.0f}" if unit in ("ms", "") else f"{value:.2f}"


def compare(name, scenario):
    """Runs scenario(program_path, work_dir) -> [(label, value, unit)] for each build and prints
    one table: the label, each build's value, and this / before where both are numbers."""
    runs = []
    for build, binary in builds():
        print(f"  .. {build}: {binary}", file=sys.stderr, flush=True)
        work = work_directory(name)
        try:
            runs.append((build, scenario(binary, work)))
        finally:
            remove_work(work)
    width = max(len(_label(label, unit)) for label, _, unit in runs[0][1]) + 2
    names = [build for build, _ in runs]
    ratio = len(runs) == 2
    print(f"{'':{width}}" + "".join(f"{n:>12}" for n in names) + (f"{'this/before':>13}" if ratio else ""))
    for index, (label, _, unit) in enumerate(runs[0][1]):
        values = [rows[index][1] for _, rows in runs]
        line = f"{_label(label, unit):{width}}" + "".join(f"{_shown(v, unit):>12}" for v in values)
        if ratio and all(isinstance(v, (int, float)) for v in values) and values[0] > 0:
            line += f"{values[1] / values[0]:>13.2f}"
        print(line)
    print(f"load average at the end: {' '.join(open('/proc/loadavg').read().split()[:3])}")
