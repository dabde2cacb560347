#!/usr/bin/env python3
"""A stand-in for the monitoring server's web application, on loopback only.

Serves http and https (a self-signed certificate made with openssl at start)
on ports the system picks, then prints one line:
    server PID HTTP_PORT HTTPS_PORT SHA256_OF_CERT CERT_FILE
and serves until it is killed or the process --parent names has ended.

The first path segment picks the behaviour; the rest must be
/hvapi/api.json (doubled slash included where the case says so).
"""
import argparse
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

API = "/hvapi/api.json"
HEADERS = [("Content-Type", "application/json; charset=utf-8"),
           ("Connection", "keep-alive"),
           ("Cache-control", "no-cache"),
           ("Accept-Charset", "utf-8")]


def doc(*elements):
    return json.dumps({"api": list(elements)}).encode()


BODIES = {
    "ok9": doc({"name": "hvSrv", "ver": "9.2.1"}, {"name": "other", "ver": "1.0.0"}),
    "ok10": doc({"name": "hvSrv", "ver": "10.0.0"}),
    "one": doc({"name": "hvSrv", "ver": "9.0.0"}),
    "second": doc({"ver": "9.0.0.4"}, {"name": "hvSrv"}),
    "other": doc({"name": "hvWeb", "ver": "9.0.0"}),
    "caps": doc({"name": "HVSRV", "ver": "9.0.0"}),
    "noname": doc({"ver": "9.0.0"}, {"name": ""}),
    "noapi": b'{"version":"9.0.0"}',
    "apiobject": b'{"api":{"name":"hvSrv","ver":"9.0.0"}}',
    "old": doc({"name": "hvSrv", "ver": "8.9.9"}),
    "short": doc({"name": "hvSrv", "ver": "9.1"}),
    "numver": b'{"api":[{"name":"hvSrv","ver":9}]}',
    "notjson": b"<html><body>It works</body></html>",
    "scalar": b"9",
    "empty": b"",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    http_port = 0
    https_port = 0

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("/", 2)
        case = parts[1] if len(parts) > 1 else ""
        rest = "/" + parts[2] if len(parts) > 2 else ""
        try:
            self.serve(case, rest)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def serve(self, case, rest):
        if case in BODIES and rest == API:
            return self.send_body(200, BODIES[case])
        if case == "slash":  # the base address ended in '/'
            return self.send_body(200 if rest == "/" + API else 404, BODIES["ok9"])
        if case == "headers":  # the request headers byte for byte, names as sent
            got = [(k, v) for k, v in self.headers.items()]
            missing = [h for h in HEADERS if h not in got]
            if "Authorization" in self.headers or "Cookie" in self.headers:
                missing.append(("Authorization", "none"))
            return self.send_body(200 if not missing else 400,
                                  BODIES["ok9"] if not missing else repr(got).encode())
        if case == "s201":
            return self.send_body(201, BODIES["ok9"])
        if case == "s404":
            return self.send_body(404, BODIES["ok9"])
        if case.startswith("hop"):  # hopN: N redirects before the description
            n = int(case[3:])
            if n == 0:
                return self.send_body(200, BODIES["ok9"])
            self.send_response(302)
            self.send_header("Location", "/hop%d%s" % (n - 1, API))
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if case in ("tohttps", "tohttp"):  # across to the other server, same case
            port, scheme = ((Handler.https_port, "https") if case == "tohttps"
                            else (Handler.http_port, "http"))
            self.send_response(302)
            self.send_header("Location", "%s://127.0.0.1:%d/ok9%s" % (scheme, port, API))
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if case == "big":  # a valid description padded past 16 MiB
            body = b'{"api":[{"name":"hvSrv","ver":"9.0.0"}],"pad":"' + b"x" * (17 << 20) + b'"}'
            return self.send_body(200, body)
        if case == "bigstream":  # the same without a length: the bound stops the read
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b'{"api":[{"name":"hvSrv","ver":"9.0.0"}],"pad":"')
            chunk = b"x" * 65536
            for _ in range(17 * 16 + 1):
                self.wfile.write(chunk)
            return self.wfile.write(b'"}')
        if case == "cut":  # announces more than it sends
            return self.send_body(200, BODIES["ok9"][:20], length=len(BODIES["ok9"]))
        if case == "stall":  # never answers
            time.sleep(120)
            return
        if case == "drip":  # the body one byte at a time, forever
            self.send_response(200)
            self.end_headers()
            for _ in range(1200):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.1)
            return
        if case == "garbage":
            self.wfile.write(b"NOT HTTP AT ALL\r\n\r\n" + BODIES["ok9"])
            return
        if case == "hugestatus":
            self.wfile.write(b"HTTP/1.1 200 " + b"O" * (4 << 20) + b"\r\n\r\n" + BODIES["ok9"])
            return
        self.send_body(404, b"{}")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest().upper()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parent", type=int, default=0)
    parser.add_argument("--address", default="127.0.0.1")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="webapp-")
    try:
        cert, key, digest = make_certificate(folder)
        plain = Server((args.address, 0), Handler)
        secure = Server((args.address, 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        Handler.http_port = plain.server_address[1]
        Handler.https_port = secure.server_address[1]
        for s in (plain, secure):
            threading.Thread(target=s.serve_forever, daemon=True).start()
        print("server %d %d %d %s %s" % (os.getpid(), plain.server_address[1],
                                         secure.server_address[1], digest, cert), flush=True)
        while True:
            time.sleep(0.5)
            if args.parent:
                try:
                    os.kill(args.parent, 0)
                except OSError:
                    break
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
