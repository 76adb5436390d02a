#!/usr/bin/python3
"""A registration-server stand-in for tests and the demo.

Answers the CORS preflight and the POST of the automatic and the manual registration paths, and records
every request (method, path, headers, body) as one JSON line in the record file.

  regserver.py --record FILE [--bind ADDR] [--port 13579] [--status 200] [--no-allow-origin]
               [--silent | --redirect URL]

--silent records each request and never answers it (the connection stays open); --redirect answers the
POST with a 307 to URL, after a normal preflight.
"""
import argparse
import http.server
import json
import socketserver
import sys
import threading
import time

PATHS = ("/api/umir/sys/register/Automatic", "/api/umir/sys/register/Manual")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True, help="file that receives one JSON line per request")
    ap.add_argument("--bind", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=13579)
    ap.add_argument("--status", type=int, default=200, help="status of the answer to the POST")
    ap.add_argument("--no-allow-origin", action="store_true",
                    help="answer the POST without access-control-allow-origin")
    ap.add_argument("--silent", action="store_true", help="never answer, keeping the connection open")
    ap.add_argument("--redirect", metavar="URL", help="answer the POST with a 307 to URL")
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            sys.stderr.write("regserver: " + (fmt % a) + "\n")

        def record(self, body):
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
            }
            with lock, open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

        def answer(self, status, allow_origin=True, extra=()):
            self.send_response(status)
            if allow_origin:
                self.send_header("access-control-allow-origin", self.headers.get("origin") or "*")
            for k, v in extra:
                self.send_header(k, v)
            body = b"" if status == 204 else b"{}"
            if body:
                self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def read_body(self):
            n = int(self.headers.get("content-length") or 0)
            return self.rfile.read(n) if n else b""

        def hold(self):
            while True:
                time.sleep(60)

        def do_OPTIONS(self):
            self.record(self.read_body())
            if args.silent:
                self.hold()
            if self.path not in PATHS:
                return self.answer(404, allow_origin=False)
            self.answer(204, extra=(("access-control-allow-headers", "content-type"),
                                    ("access-control-allow-methods", "POST")))

        def do_POST(self):
            self.record(self.read_body())
            if args.silent:
                self.hold()
            if self.path not in PATHS:
                return self.answer(404)
            if args.redirect:
                return self.answer(307, extra=(("location", args.redirect),))
            self.answer(args.status, allow_origin=not args.no_allow_origin)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    srv = Server((args.bind, args.port), Handler)
    sys.stderr.write("regserver: listening on %s:%d\n" % (args.bind, args.port))
    sys.stderr.flush()
    srv.serve_forever()


if __name__ == "__main__":
    main()
