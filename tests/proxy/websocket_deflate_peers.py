#!/usr/bin/env python3
"""Real WebSocket peers that compress (permessage-deflate with context takeover), talking through
the proxy: a Debian python3-websockets echo server and client. The client's upgrade goes through
the proxy on one road: "absolute" (an absolute-form request line), "connect" (a CONNECT tunnel of
plain HTTP) or "tls" (a CONNECT tunnel that the proxy decrypts). It sends a fixed list of text
messages, checks that each comes back intact, and prints one JSON object:
{"extensions": the server's Sec-WebSocket-Extensions, "messages": [{"size", "text" or null}]}.
With --serve it only runs the echo server: it prints the server's port on a line of its own and
serves until it is stopped.
"""
import argparse
import asyncio
import json
import socket
import ssl
import sys

import websockets
from websockets.legacy.client import WebSocketClientProtocol

# 5, 11, 10,240 and 3,000 bytes, an 11 MiB message that compresses to a few KB, then 5 again.
SIZES = [5, 11, 10240, 3000, 11 * 1024 * 1024, 5]
SHOWN_UP_TO = 65536


def message_text(index, size):
    if size <= 11:
        return ("hello", "hello world", "", "", "", "bye!!")[index][:size]
    words = f"message {index} says hello to the recorder; "
    return (words * (size // len(words) + 1))[:size]


def absolute_form_protocol(authority):
    class AbsoluteForm(WebSocketClientProtocol):
        def write_http_request(self, path, headers):
            super().write_http_request(f"http://{authority}{path}", headers)

    return AbsoluteForm


def tunnel(proxy_port, authority):
    sock = socket.create_connection(("127.0.0.1", proxy_port))
    sock.sendall(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    reply = b""
    while not reply.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        if not byte:
            raise RuntimeError("the proxy closed the tunnel")
        reply += byte
    if not reply.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"CONNECT answered {reply!r}")
    return sock


async def echo(websocket):
    async for message in websocket:
        await websocket.send(message)


async def serve():
    async with websockets.serve(echo, "127.0.0.1", 0, compression="deflate", max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


async def main(args):
    if args.serve:
        await serve()
        return
    server_tls = None
    if args.road == "tls":
        server_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_tls.load_cert_chain(args.cert, args.key)
    async with websockets.serve(echo, "127.0.0.1", 0, compression="deflate", max_size=None, ssl=server_tls) as server:
        port = server.sockets[0].getsockname()[1]
        host = "localhost" if args.road == "tls" else "127.0.0.1"
        authority = f"{host}:{port}"
        options = {"compression": "deflate", "max_size": None}
        if args.road == "absolute":
            uri = f"ws://{authority}/echo"
            options["sock"] = socket.create_connection(("127.0.0.1", args.proxy_port))
            options["create_protocol"] = absolute_form_protocol(authority)
        elif args.road == "connect":
            uri = f"ws://{authority}/echo"
            options["sock"] = tunnel(args.proxy_port, authority)
        else:
            uri = f"wss://{authority}/echo"
            options["sock"] = tunnel(args.proxy_port, authority)
            options["ssl"] = ssl.create_default_context(cafile=args.ca_file)
            options["server_hostname"] = host
        sent = []
        async with websockets.connect(uri, **options) as client:
            extensions = client.response_headers.get("Sec-WebSocket-Extensions")
            for index, size in enumerate(SIZES):
                text = message_text(index, size)
                await client.send(text)
                if await client.recv() != text:
                    raise RuntimeError(f"message {index} did not come back intact")
                sent.append({"size": size, "text": text if size <= SHOWN_UP_TO else None})
    json.dump({"extensions": extensions, "messages": sent}, sys.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--proxy-port", type=int)
    parser.add_argument("--road", choices=["absolute", "connect", "tls"])
    parser.add_argument("--ca-file")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    asyncio.run(main(parser.parse_args()))
