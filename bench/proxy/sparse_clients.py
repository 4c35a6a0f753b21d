#!/usr/bin/env python3
"""Sparse clients for bench/session_work_bench.sh: beside a busy load, pairs of clients that each
send one small request through the proxy every 50 ms, one on a new connection each time and one on
a connection kept alive. Each MOMENT starts a pair that many seconds before the command: the
first pair at once, and DIR/go is made when the command is due (the bench waits for it, so that a
slow start of the interpreter moves the command, not the moments). Until DIR/stop exists (each
client then finishes its request in flight) it prints one line per request:
"<moment> <new|kept> <start, ms since the epoch> <wait ms>[ failed]".

Usage: sparse_clients.py PROXY_PORT TARGET_URL DIR MOMENT...
"""
import os
import socket
import sys
import threading
import time

from http_head import read_head

INTERVAL = 0.05
TIMEOUT = 60

lock = threading.Lock()


def read_response(sock):
    """Reads one response with a Content-Length body; False when the connection ended first."""
    data = read_head(sock)
    if data is None:
        return False
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        body += chunk
    return True


def client(port, target, stop_file, moment, kept):
    host = target.split("/")[2]
    close = b"" if kept else b"Connection: close\r\n"
    request = b"GET " + target.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + close + b"\r\n"
    kind = "kept" if kept else "new"
    sock = None
    next_at = time.monotonic()
    while not os.path.exists(stop_file):
        started_wall = time.time()
        started = time.monotonic()
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(request)
            answered = read_response(sock)
        except OSError:
            answered = False
        waited = (time.monotonic() - started) * 1000
        with lock:
            print(f"{moment} {kind} {started_wall * 1000:.0f} {waited:.1f}" + ("" if answered else " failed"), flush=True)
        if not kept or not answered:
            if sock is not None:
                sock.close()
            sock = None
        next_at += INTERVAL
        time.sleep(max(0.0, next_at - time.monotonic()))
        next_at = max(next_at, time.monotonic())
    if sock is not None:
        sock.close()


def main():
    port, target, directory = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    stop_file = os.path.join(directory, "stop")
    moments = sorted((float(m) for m in sys.argv[4:]), reverse=True)
    began = time.monotonic()
    threads = []
    for moment in moments + [0.0]:
        time.sleep(max(0.0, began + moments[0] - moment - time.monotonic()))
        if moment == 0.0:
            open(os.path.join(directory, "go"), "w").close()
            break
        for kept in (False, True):
            thread = threading.Thread(target=client, args=(port, target, stop_file, moment, kept))
            thread.start()
            threads.append(thread)
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()
