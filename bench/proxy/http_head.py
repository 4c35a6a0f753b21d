"""Reading an HTTP head from a socket, shared by the benchmarks' own origins and clients."""


def read_head(conn):
    """Reads up to the end of an HTTP head: the bytes read (the head and whatever followed it in
    the same reads), or None when the connection closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more:
            return None
        data += more
    return data
