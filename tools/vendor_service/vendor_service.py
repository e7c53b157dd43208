#!/usr/bin/env python3
"""Local vendor service: a real HTTP(S) server on 127.0.0.1 for tests and demos.

Usage:
    python3 vendor_service.py [--root DIR] [--port N] [--https [--cert-out FILE]] [--host H]
                              [--verbose] [--stop-on-stdin-eof]

--port 0 (the default) picks a free port. The first line on stdout is
"LISTENING <base-url>", for example "LISTENING http://127.0.0.1:43125"; nothing
else is printed there. SIGTERM or SIGINT ends the server with exit code 0; so
does the end of standard input with --stop-on-stdin-eof, which lets a parent
stop the server even when "python3" is a wrapper that does not pass signals on.
--https makes a self-signed certificate (CN and subjectAltName = the host,
plus DNS:localhost) with the openssl program; its files live in a temporary
folder only until the TLS context has loaded them. --cert-out FILE keeps a copy of
that certificate (PEM) at FILE, written before the LISTENING line, for clients that
are to trust it as their CA.

Endpoints
---------
GET  /api/version           the configured answer; by default
                            {"code":0,"data":{"minVersion":"2.0","downloadUrl":""}}
POST /api/client-log        the configured answer; by default {"code":0}
GET  /download/file?name=N&size=S
                            S bytes (default 1024), byte i being i % 251, type
                            application/octet-stream, with
                            Content-Disposition: attachment; filename*=UTF-8''<N encoded>
                            (no Content-Disposition when name is absent)
GET  /redirect?to=URL&status=302
                            a redirect (301, 302, 303, 307 or 308) to URL
GET  /echo-page?title=T     a small HTML page whose <title> and <h1> are T
GET  anything else          a file of --root (default: the site folder beside this
                            script). The path is percent-decoded as UTF-8. A folder
                            serves its index.html (a folder address without the
                            trailing "/" is redirected to it); there are no
                            listings. "..", NUL, backslashes, bad UTF-8 and any
                            path resolving outside the root answer 404. Paths
                            under /client/ that the root lacks come from the
                            built-in site, so test roots need not copy the demo UI.
Every answer carries Content-Length (unless a fault says otherwise) and
Cache-Control: no-store. Connections are HTTP/1.1 keep-alive.

Recording
---------
Every request outside /__control/ is recorded, in arrival order, as
{"seq": order number from 1, "time": ms since the epoch, "method",
 "path": request target as sent (query included, not decoded),
 "decodedPath": percent-decoded path without query,
 "headers": {lower-case name: value, repeated names joined with ", "},
 "rawHeaders": [[name as sent, value], ...],
 "body": body as UTF-8 text (bad bytes replaced), "bodyBase64": body in base64}.

Control API (JSON in and out; success is {"code":0,...}, a bad call answers 400
with {"code":1,"error":"..."}). Paths given to the control API are compared
after percent-decoding and without query, so "/a/b%20c.dll" and "/a/b c.dll"
are the same path.
GET  /__control/health              {"code":0,"status":"ok"}
POST /__control/reset               clears fault rules, records, request counts and
                                    configured answers (built-in answers come back)
POST /__control/answer              {"path", "status" (200), "body" text or "bodyBase64",
                                    "contentType" ("application/json"), "headers" {}}:
                                    a fixed answer for that path, any method; it
                                    takes the place of the file or built-in endpoint
POST /__control/fault               {"path", "rules": [rule, ...]}: replaces the rules
                                    of that path (an empty list clears them) and
                                    restarts its request count
GET  /__control/requests?path=P     {"code":0,"requests":[record, ...]}; all records
                                    when path is absent

Fault rules
-----------
Each request to a path raises that path's count (1 for the first request after
the rules were set or after a reset). The first rule that matches the count is
applied; the others are ignored for that request:
  "nth": k               matches only the k-th request
  "from": k, "times": m  matches requests k .. k+m-1 ("from" alone: k and all later,
                         "times" alone: the first m); a rule with none of the three
                         matches every request
A rule without action keys lets its requests through untouched (useful before a
later catch-all rule). Actions, applied in this order, may be combined:
  "delayMs": t           wait t ms before anything is sent
  "dropConnection": true close the connection without sending a byte
  "status": code         answer with this status instead; the body is "body" /
                         "bodyBase64" when given, else "<code> <reason>\\n" as text;
                         the normal answer's headers are dropped
  "body" / "bodyBase64"  without "status": replace the body, keep the status and headers
  "contentType", "headers": {..}
                         override the Content-Type / add or replace headers
  "stallAfterBytes": n, "stallMs": m, "close": bool
                         send the first n body bytes, sleep m ms, then send the rest,
                         or close the connection when "close" is true
  "dripMs": m            send the body (what the rules above leave of it) one byte
                         every m ms: a slow link whose data never stops moving
  "truncateAfterBytes": n
                         announce the full Content-Length, send only n body bytes, close
  "extraBytes": n        after the body send n more bytes ("#") than the announced
                         Content-Length, then close
  "noContentLength": true
                         send no Content-Length; the body (with any extra bytes) ends
                         when the connection closes
"""

import argparse
import base64
import hashlib
import html
import ipaddress
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote

HERE = os.path.dirname(os.path.abspath(__file__))
BUILTIN_SITE = os.path.join(HERE, "site")
CONTROL_PREFIX = "/__control/"
MAX_GENERATED_BYTES = 512 * 1024 * 1024

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".htm": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".json": "application/json",
    ".txt": "text/plain; charset=utf-8",
    ".zip": "application/zip",
    ".png": "image/png",
    ".jpg": "image/jpeg",
    ".svg": "image/svg+xml",
    ".ico": "image/x-icon",
}
TEXT_TYPE = "text/plain; charset=utf-8"
JSON_TYPE = "application/json"


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False).encode("utf-8")


def path_key(path):
    """The form under which faults, answers and record filters name a path."""
    return unquote(path.split("?", 1)[0].split("#", 1)[0], errors="replace")


class Reply:
    """One answer before it is put on the wire."""

    def __init__(self, status, body=b"", content_type=TEXT_TYPE, headers=None):
        self.status = status
        self.body = body
        self.headers = {"Content-Type": content_type}
        self.headers.update(headers or {})

    @classmethod
    def json(cls, value, status=200):
        return cls(status, json_bytes(value), JSON_TYPE)

    @classmethod
    def text(cls, status, text):
        return cls(status, text.encode("utf-8"), TEXT_TYPE)

    def copy(self):
        return Reply(self.status, self.body, self.headers["Content-Type"],
                     {k: v for k, v in self.headers.items() if k != "Content-Type"})


def default_answers():
    return {
        "/api/version": Reply.json({"code": 0, "data": {"minVersion": "2.0", "downloadUrl": ""}}),
        "/api/client-log": Reply.json({"code": 0}),
    }


# ---------------------------------------------------------------- validation

COUNT_KEYS = ("nth", "from", "times")
INT_KEYS = ("delayMs", "stallAfterBytes", "stallMs", "truncateAfterBytes", "extraBytes", "dripMs")
BOOL_KEYS = ("dropConnection", "close", "noContentLength")
TEXT_KEYS = ("body", "bodyBase64", "contentType")
RULE_KEYS = set(COUNT_KEYS + INT_KEYS + BOOL_KEYS + TEXT_KEYS + ("status", "headers"))


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def decode_body(source):
    """Body bytes of a rule or answer ("body" text or "bodyBase64"), or None."""
    if "bodyBase64" in source:
        return base64.b64decode(source["bodyBase64"], validate=True)
    if "body" in source:
        return source["body"].encode("utf-8")
    return None


def check_headers(headers):
    if not isinstance(headers, dict) or not all(
            isinstance(k, str) and isinstance(v, str) for k, v in headers.items()):
        return "headers must map names to strings"
    return None


def check_rule(rule):
    if not isinstance(rule, dict):
        return "a rule must be an object"
    unknown = set(rule) - RULE_KEYS
    if unknown:
        return "unknown rule keys: " + ", ".join(sorted(unknown))
    for key in COUNT_KEYS:
        if key in rule and (not is_int(rule[key]) or rule[key] < (0 if key == "times" else 1)):
            return key + " must be a positive integer"
    for key in INT_KEYS:
        if key in rule and (not is_int(rule[key]) or rule[key] < 0):
            return key + " must be a non-negative integer"
    for key in BOOL_KEYS:
        if key in rule and not isinstance(rule[key], bool):
            return key + " must be true or false"
    for key in TEXT_KEYS:
        if key in rule and not isinstance(rule[key], str):
            return key + " must be a string"
    if "status" in rule and (not is_int(rule["status"]) or not 100 <= rule["status"] <= 599):
        return "status must be an HTTP status code"
    if "headers" in rule:
        return check_headers(rule["headers"])
    try:
        decode_body(rule)
    except ValueError:
        return "bodyBase64 is not base64"
    return None


def rule_matches(rule, count):
    if "nth" in rule:
        return count == rule["nth"]
    first = rule.get("from", 1)
    if count < first:
        return False
    return "times" not in rule or count < first + rule["times"]


def apply_rule(rule, reply):
    """The reply after the rule's status, body and header replacements."""
    reply = reply.copy()
    body = decode_body(rule)
    if "status" in rule:
        status = rule["status"]
        if body is None:
            try:
                phrase = HTTPStatus(status).phrase
            except ValueError:
                phrase = ""
            body = ("%d %s\n" % (status, phrase)).encode("utf-8")
        reply = Reply(status, body, TEXT_TYPE)
    elif body is not None:
        reply.body = body
    if "contentType" in rule:
        reply.headers["Content-Type"] = rule["contentType"]
    reply.headers.update(rule.get("headers", {}))
    return reply


# ---------------------------------------------------------------- state

class ServiceState:
    """Records, fault rules and answers, shared by all request threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.records = []
            self.seq = 0
            self.faults = {}
            self.counts = {}
            self.answers = default_answers()

    def set_faults(self, path, rules):
        with self.lock:
            self.faults[path] = rules
            self.counts[path] = 0

    def set_answer(self, path, reply):
        with self.lock:
            self.answers[path] = reply

    def requests(self, path=None):
        with self.lock:
            return [r for r in self.records if path is None or r["decodedPath"] == path]

    def admit(self, method, target, header_items, body):
        """Records a request; returns (matching fault rule or None, configured answer or None)."""
        key = path_key(target)
        headers = {}
        for name, value in header_items:
            lower = name.lower()
            headers[lower] = headers[lower] + ", " + value if lower in headers else value
        with self.lock:
            self.seq += 1
            self.records.append({
                "seq": self.seq,
                "time": int(time.time() * 1000),
                "method": method,
                "path": target,
                "decodedPath": key,
                "headers": headers,
                "rawHeaders": [[n, v] for n, v in header_items],
                "body": body.decode("utf-8", errors="replace"),
                "bodyBase64": base64.b64encode(body).decode("ascii"),
            })
            count = self.counts.get(key, 0) + 1
            self.counts[key] = count
            rule = next((r for r in self.faults.get(key, []) if rule_matches(r, count)), None)
            answer = self.answers.get(key)
            return rule, (answer.copy() if answer else None)


# ---------------------------------------------------------------- HTTP

class VendorHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; on a kept-alive connection Nagle's
    # algorithm would hold the body back until the client's delayed acknowledgement
    # (about 40 ms per answer), which real servers avoid the same way.
    disable_nagle_algorithm = True
    server_version = "VendorService/1.0"
    timeout = 120  # idle keep-alive connections give their thread back eventually

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("[vendor] %s %s\n" % (self.address_string(), format % args))

    def do_GET(self):
        self.dispatch()

    do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_GET

    # -- request side

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0:
            raise ValueError("negative length")
        return self.rfile.read(length)

    def dispatch(self):
        try:
            body = self.read_body()
        except ValueError:
            self.send_error(400, "Bad request body")
            return
        target = self.path
        path, _, query = target.partition("?")
        path = path.split("#", 1)[0]
        if path.startswith(CONTROL_PREFIX):
            self.send_reply(self.control(path[len(CONTROL_PREFIX):], query, body))
            return
        state = self.server.state
        rule, answer = state.admit(self.command, target, list(self.headers.items()), body)
        rule = rule or {}
        if rule.get("delayMs"):
            time.sleep(rule["delayMs"] / 1000.0)
        if rule.get("dropConnection"):
            self.close_connection = True
            return
        reply = answer or self.route(path, query)
        if rule:
            reply = apply_rule(rule, reply)
        self.send_reply(reply, rule)

    def route(self, path, query):
        params = parse_qs(query, keep_blank_values=True)
        if path == "/download/file":
            return self.download_file(params)
        if path == "/redirect":
            return self.redirect(params)
        if path == "/echo-page":
            title = html.escape(params.get("title", ["echo"])[0])
            page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title></head>"
                    "<body><h1>%s</h1></body></html>" % (title, title))
            return Reply(200, page.encode("utf-8"), CONTENT_TYPES[".html"])
        if self.command not in ("GET", "HEAD"):
            return Reply.text(405, "method not allowed\n")
        return self.static_file(path, query)

    def download_file(self, params):
        try:
            size = int(params.get("size", ["1024"])[0])
        except ValueError:
            return Reply.text(400, "size must be a number\n")
        if not 0 <= size <= MAX_GENERATED_BYTES:
            return Reply.text(400, "size out of range\n")
        pattern = bytes(range(251))
        body = (pattern * (size // len(pattern) + 1))[:size]
        headers = {}
        if "name" in params:
            headers["Content-Disposition"] = (
                "attachment; filename*=UTF-8''" + quote(params["name"][0], safe=""))
        return Reply(200, body, "application/octet-stream", headers)

    def redirect(self, params):
        to = params.get("to", [""])[0]
        try:
            status = int(params.get("status", ["302"])[0])
        except ValueError:
            status = 0
        if not to or status not in (301, 302, 303, 307, 308):
            return Reply.text(400, "need to=<url> and a redirect status\n")
        return Reply(status, b"", TEXT_TYPE, {"Location": to})

    def static_file(self, path, query):
        not_found = Reply.text(404, "not found\n")
        try:
            decoded = unquote(path, encoding="utf-8", errors="strict")
        except UnicodeDecodeError:
            return not_found
        parts = decoded.split("/")
        if "\x00" in decoded or "\\" in decoded or ".." in parts:
            return not_found
        parts = [p for p in parts if p not in ("", ".")]
        roots = [self.server.root]
        if parts and parts[0] == "client" and self.server.root != BUILTIN_SITE:
            roots.append(BUILTIN_SITE)
        for root in roots:
            real_root = os.path.realpath(root)
            target = os.path.realpath(os.path.join(real_root, *parts))
            if target != real_root and not target.startswith(real_root + os.sep):
                return not_found
            if os.path.isdir(target):
                if not path.endswith("/"):
                    location = path + "/" + ("?" + query if query else "")
                    return Reply(301, b"", TEXT_TYPE, {"Location": location})
                target = os.path.join(target, "index.html")
            if os.path.isfile(target):
                try:
                    with open(target, "rb") as f:
                        body = f.read()
                except OSError:
                    return not_found
                content_type = CONTENT_TYPES.get(os.path.splitext(target)[1].lower(),
                                                 "application/octet-stream")
                # A strong validator, as a real server sends: a client resuming a cut
                # transfer names it in If-Range.
                etag = '"%s"' % hashlib.sha256(body).hexdigest()
                return Reply(200, body, content_type, {"ETag": etag})
        return not_found

    # -- control API

    def control(self, name, query, body):
        state = self.server.state
        if name == "health":
            return Reply.json({"code": 0, "status": "ok"})
        if name == "requests":
            path = parse_qs(query).get("path", [None])[0]
            return Reply.json({"code": 0,
                               "requests": state.requests(path_key(path) if path else None)})
        if self.command != "POST":
            return Reply.json({"code": 1, "error": "unknown control call"}, 404)
        if name == "reset":
            state.reset()
            return Reply.json({"code": 0})
        try:
            request = json.loads(body.decode("utf-8"))
        except ValueError:
            return self.control_error("body is not JSON")
        if not isinstance(request, dict) or not isinstance(request.get("path"), str) \
                or not request["path"].startswith("/"):
            return self.control_error("path must be a string starting with /")
        key = path_key(request["path"])
        if name == "fault":
            rules = request.get("rules")
            if not isinstance(rules, list):
                return self.control_error("rules must be a list")
            for rule in rules:
                error = check_rule(rule)
                if error:
                    return self.control_error(error)
            state.set_faults(key, rules)
            return Reply.json({"code": 0})
        if name == "answer":
            status = request.get("status", 200)
            content_type = request.get("contentType", JSON_TYPE)
            headers = request.get("headers", {})
            if not is_int(status) or not 100 <= status <= 599:
                return self.control_error("status must be an HTTP status code")
            if not isinstance(content_type, str) or check_headers(headers):
                return self.control_error("contentType and headers must be strings")
            try:
                answer_body = decode_body(request)
            except (ValueError, TypeError, AttributeError):
                return self.control_error("body must be text, bodyBase64 base64")
            state.set_answer(key, Reply(status, answer_body or b"", content_type, headers))
            return Reply.json({"code": 0})
        return Reply.json({"code": 1, "error": "unknown control call"}, 404)

    @staticmethod
    def control_error(message):
        return Reply.json({"code": 1, "error": message}, 400)

    # -- response side

    def send_reply(self, reply, rule=None):
        rule = rule or {}
        body = reply.body
        no_length = rule.get("noContentLength", False)
        extra = rule.get("extraBytes", 0)
        truncate = rule.get("truncateAfterBytes")
        stall = rule.get("stallAfterBytes")
        try:
            self.send_response(reply.status)
            if not no_length:
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
            headers = dict(reply.headers)
            headers.setdefault("Cache-Control", "no-store")
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            if self.command == "HEAD":
                return
            end = len(body) if truncate is None else min(truncate, len(body))
            start = 0
            if stall is not None:
                start = min(stall, end)
                self.wfile.write(body[:start])
                time.sleep(rule.get("stallMs", 0) / 1000.0)
                if rule.get("close"):
                    self.close_connection = True
                    return
            if rule.get("dripMs"):
                for offset in range(start, end):
                    self.wfile.write(body[offset:offset + 1])
                    self.wfile.flush()
                    time.sleep(rule["dripMs"] / 1000.0)
            else:
                self.wfile.write(body[start:end])
            if truncate is not None:
                self.close_connection = True
                return
            if extra:
                self.wfile.write(b"#" * extra)
            if extra or no_length:
                self.close_connection = True
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True


class VendorServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, root, tls_context=None, verbose=False):
        super().__init__(address, VendorHandler)
        self.root = root
        self.tls_context = tls_context
        self.verbose = verbose
        self.state = ServiceState()

    def finish_request(self, request, client_address):
        if self.tls_context is None:
            super().finish_request(request, client_address)
            return
        # The handshake runs here, in the connection's own thread, so a silent
        # client cannot hold up the accept loop.
        try:
            request.settimeout(10)
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except OSError:
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def make_tls_context(host, cert_out=None):
    try:
        ipaddress.ip_address(host)
        alt_names = "subjectAltName=IP:%s,DNS:localhost" % host
    except ValueError:
        alt_names = "subjectAltName=DNS:%s,DNS:localhost" % host
    with tempfile.TemporaryDirectory(prefix="vendor-tls-") as folder:
        key = os.path.join(folder, "key.pem")
        cert = os.path.join(folder, "cert.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "7", "-subj", "/CN=" + host,
             "-addext", alt_names],
            check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if cert_out:
            shutil.copyfile(cert, cert_out + ".partial")
            os.replace(cert_out + ".partial", cert_out)
    return context


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local vendor service for tests and demos.")
    parser.add_argument("--root", default=BUILTIN_SITE, help="folder served as the site")
    parser.add_argument("--port", type=int, default=0, help="port, 0 picks a free one")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--https", action="store_true", help="serve TLS with a self-signed cert")
    parser.add_argument("--cert-out", help="with --https: where to put a copy of the certificate (PEM)")
    parser.add_argument("--verbose", action="store_true", help="log requests to stderr")
    parser.add_argument("--stop-on-stdin-eof", action="store_true",
                        help="end when standard input reaches its end (the parent went away)")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    if not os.path.isdir(root):
        parser.error("root folder does not exist: " + root)
    try:
        tls_context = make_tls_context(args.host, args.cert_out) if args.https else None
    except (OSError, subprocess.CalledProcessError, ssl.SSLError) as error:
        sys.stderr.write("cannot make the TLS certificate: %s\n" % error)
        return 2
    server = VendorServer((args.host, args.port), root, tls_context, args.verbose)

    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    signal.signal(signal.SIGINT, lambda *_: stopping.set())
    if args.stop_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read1(4096):
                pass
            stopping.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                              daemon=True)
    worker.start()
    scheme = "https" if tls_context else "http"
    sys.stdout.write("LISTENING %s://%s:%d\n" % (scheme, args.host, server.server_address[1]))
    sys.stdout.flush()
    while not stopping.is_set():
        time.sleep(0.1)
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
