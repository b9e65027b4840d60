#!/usr/bin/env python3
"""A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests (standard library only).

Usage: http_test_server.py --log requests.jsonl [--tls CERT KEY]

Prints "PORT <n>" once it listens. Every request is logged as one JSON object per line:
  {"method", "path", "query", "headers": [[name, value], ...] (as received), "body", "sni"}
Paths:
  /echo                 200, the logged record as JSON
  /cookies              200 with three Set-Cookie headers
  /status/<n>           status n, body "failure <n>", one Set-Cookie
  /slow/<ms>            waits ms milliseconds, then 200
  /gzip                 a gzip-encoded body
  /redirect             302 to /echo with a Set-Cookie
  /goto/<n>?to=<url>    status n with Location <url> and a Set-Cookie
  /loop                 302 to /loop, for ever
  /large/<n>            n bytes of body
  /hangup               reads the request, then closes the connection without a reply
  /nul-header           200 whose header holds a NUL byte
"""

import argparse
import gzip
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()
SNI = {"last": None}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KestrovaTest/1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def record(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body,
            "sni": SNI["last"],
        }
        with LOG_LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        return entry

    def reply(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def serve(self):
        entry = self.record()
        parts = entry["path"].strip("/").split("/")
        if parts[0] == "echo":
            self.reply(200, json.dumps(entry), [("Content-Type", "application/json")])
        elif parts[0] == "cookies":
            self.reply(200, "ok", [("Set-Cookie", "first=1; Path=/; HttpOnly"),
                                   ("Set-Cookie", "second=a=b; Secure"),
                                   ("Set-Cookie", "third=")])
        elif parts[0] == "status":
            code = int(parts[1])
            self.reply(code, "failure %d" % code, [("Set-Cookie", "failed=%d; Path=/" % code)])
        elif parts[0] == "slow":
            time.sleep(int(parts[1]) / 1000.0)
            self.reply(200, "late")
        elif parts[0] == "gzip":
            self.reply(200, gzip.compress(b"unpacked body"), [("Content-Encoding", "gzip")])
        elif parts[0] == "redirect":
            self.reply(302, "", [("Location", "/echo"), ("Set-Cookie", "hop=1; Path=/")])
        elif parts[0] == "goto":
            target = urllib.parse.parse_qs(entry["query"])["to"][0]
            self.reply(int(parts[1]), "moved", [("Location", target), ("Set-Cookie", "hop=%s; Path=/" % parts[1])])
        elif parts[0] == "loop":
            self.reply(302, "", [("Location", "/loop")])
        elif parts[0] == "large":
            self.reply(200, b"x" * int(parts[1]))
        elif parts[0] == "hangup":
            self.close_connection = True
        elif parts[0] == "nul-header":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Note: a\x00b\r\nContent-Length: 2\r\n\r\nok")
        else:
            self.reply(404, "no such path")

    do_GET = do_POST = do_PUT = do_DELETE = serve


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

        def remember_sni(_sock, name, _ctx):
            SNI["last"] = name

        context.sni_callback = remember_sni
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
