#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for the download tests.

Prints "PORT <n>" on its first line, then serves until its standard input
closes (so it ends with the test process that started it).

Routes (GET and HEAD):
  /bytes/<n>/<name...>[?ct=TYPE]  n bytes of a fixed pattern (beginning with the PNG
                                  signature); Content-Type TYPE when given
  /status/<code>/<name...>        that status with a short text body
  /redirect/<rest...>             302 to /<rest...> (query kept)
  /stall/headers/<name...>        headers and 10 of 100000 bytes, then silence
  /stall/silent/<name...>         reads the request, then sends nothing
  /truncated/<name...>            promises 100000 bytes, sends 5000, closes
  /pair/<n>/<name...>             holds each request until two have arrived, then
                                  sends n bytes of a pattern seeded by arrival order
  /media/<anything...>/<file>     the file <file> of the media folder (argv[1])
"""
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

MEDIA_DIR = sys.argv[1] if len(sys.argv) > 1 else "."
STOP = threading.Event()

_pair_lock = threading.Lock()
_pair_count = 0
_pair_barrier = threading.Barrier(2)


# Bodies begin like a PNG picture, so the downloads take them for media.
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def pattern(n, seed=0):
    body = bytes((i * 31 + i // 251 + seed * 7) % 256 for i in range(n))
    return (PNG_SIGNATURE[:n] + body[len(PNG_SIGNATURE):]) if n else body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        # Clients that hang up early (time-outs, aborted transfers) are expected.
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_HEAD(self):
        self.handle_request(send_body=False)

    def do_GET(self):
        self.handle_request(send_body=True)

    def reply(self, code, body, content_type=None, send_body=True, extra=()):
        self.send_response(code)
        if content_type:
            self.send_header("Content-Type", content_type)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def handle_request(self, send_body):
        global _pair_count
        parts = urlsplit(self.path)
        segs = [unquote(s) for s in parts.path.split("/")[1:]]
        query = parse_qs(parts.query)
        kind = segs[0] if segs else ""
        try:
            if kind == "bytes":
                ct = query.get("ct", [None])[0]
                self.reply(200, pattern(int(segs[1])), ct, send_body)
            elif kind == "status":
                self.reply(int(segs[1]), b"status page\n", "text/plain", send_body)
            elif kind == "redirect":
                rest = parts.path[len("/redirect"):]
                target = rest + ("?" + parts.query if parts.query else "")
                self.reply(302, b"moved\n", "text/plain", send_body, [("Location", target)])
            elif kind == "stall":
                if segs[1] == "headers":
                    self.send_response(200)
                    self.send_header("Content-Type", "image/png")
                    self.send_header("Content-Length", "100000")
                    self.end_headers()
                    self.wfile.write(pattern(10))
                    self.wfile.flush()
                STOP.wait(60)
                self.close_connection = True
            elif kind == "truncated":
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.write(pattern(5000))
                self.wfile.flush()
                self.close_connection = True
            elif kind == "pair":
                with _pair_lock:
                    seed = _pair_count
                    _pair_count += 1
                try:
                    _pair_barrier.wait(timeout=20)
                except threading.BrokenBarrierError:
                    pass
                self.reply(200, pattern(int(segs[1]), seed), "image/png", send_body)
            elif kind == "media":
                path = os.path.join(MEDIA_DIR, os.path.basename(segs[-1]))
                with open(path, "rb") as f:
                    data = f.read()
                ct = "video/mp4" if path.endswith(".mp4") else "application/octet-stream"
                self.reply(200, data, ct, send_body)
            else:
                self.reply(404, b"no such route\n", "text/plain", send_body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except FileNotFoundError:
            self.reply(404, b"no such file\n", "text/plain", send_body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    finally:
        STOP.set()
        os._exit(0)


if __name__ == "__main__":
    main()
