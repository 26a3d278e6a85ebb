#!/usr/bin/python3
"""A small HTTP(S) server on loopback for tests.

Listens on 127.0.0.1 on a free port, prints the port on its first line and
serves until it is killed. What it answers comes from a JSON file of routes
(--routes), keyed by path (query included, exactly as requested):

  {"/status/404": {"status": 404},
   "/latin1": {"headers": [["Content-Type", "text/plain; charset=ISO-8859-1"]],
               "body": "Gr\u00fc\u00dfe", "charset": "iso-8859-1"},
   "/secret": {"digest": "user:pass", "body": "in"},
   "/stall": {"stall": true}}

A route may give: status (200), reason (the standard phrase), headers (a map,
or a list of name and value pairs), body (a text, sent encoded with charset, default
utf-8) or body_hex (raw bytes), digest ("user:password": demand HTTP digest
authentication first), stall (send the status line, the headers and part of
the body, then nothing more).

Answers of its own:
  /echo          a JSON record of the request: method, path, headers (pairs in
                 the order received, names as sent) and body (UTF-8 text)
  http://...     a request in proxy form (absolute URL): the text
                 "proxy <method> <url>", so tests see that a proxy was used
  anything else  404

--tls CERT KEY serves HTTPS with that certificate.
"""

import argparse
import hashlib
import http.server
import json
import ssl
import sys
import time


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    routes = {}

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", headers=(), reason=None):
        self.send_response(status, reason)
        for name, value in headers:
            self.send_header(name, value)
        if not any(n.lower() == "content-length" for n, _ in headers):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def digest_ok(self, credentials):
        user, password = credentials.split(":", 1)
        realm, nonce = "tests", "dcd98b7102dd2f0e8b11d0f600bfb0c093"
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Digest "):
            fields = {}
            for part in auth[7:].split(","):
                key, _, value = part.strip().partition("=")
                fields[key] = value.strip('"')
            ha1 = md5(f"{user}:{realm}:{password}")
            ha2 = md5(f"{self.command}:{fields.get('uri', '')}")
            expected = md5(f"{ha1}:{nonce}:{fields.get('nc')}:{fields.get('cnonce')}:auth:{ha2}")
            if fields.get("username") == user and fields.get("response") == expected:
                return True
        self.answer(401, b"no", [("WWW-Authenticate",
                                  f'Digest realm="{realm}", qop="auth", nonce="{nonce}", algorithm=MD5')])
        return False

    def handle_any(self):
        data = self.body()
        if self.path.startswith("http://"):
            text = f"proxy {self.command} {self.path}".encode()
            self.answer(200, text, [("Content-Type", "text/plain")])
            return
        if self.path == "/echo":
            record = {"method": self.command, "path": self.path,
                      "headers": [[n, v] for n, v in self.headers.items()],
                      "body": data.decode("utf-8", "replace")}
            self.answer(200, json.dumps(record).encode(), [("Content-Type", "application/json")])
            return
        route = self.routes.get(self.path)
        if route is None:
            self.answer(404, b"no such route")
            return
        if "digest" in route and not self.digest_ok(route["digest"]):
            return
        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        else:
            body = route.get("body", "").encode(route.get("charset", "utf-8"))
        headers = route.get("headers", [])
        headers = list(headers.items()) if isinstance(headers, dict) else [tuple(h) for h in headers]
        if route.get("stall"):
            self.send_response(route.get("status", 200))
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            time.sleep(3600)
        self.answer(route.get("status", 200), body, headers, route.get("reason"))

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    if args.routes:
        with open(args.routes, encoding="utf-8") as f:
            Handler.routes = json.load(f)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
