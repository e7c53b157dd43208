#!/usr/bin/env python3
"""Starts and stops local vendor services (and runs other host programs) for test programs that cannot start a host
program themselves (Windows programs under Wine). Listens on a free port of 127.0.0.1,
writes the port to --port-file, and answers:
  POST /start {"args": [...]}  -> {"id": n, "line": "<the service's first line>"}
  POST /stop  {"id": n}        -> {"stopped": true}
  POST /run   {"program": p, "args": [...]} -> {"exitCode": n, "output": "..."}
Every service ends with the launcher: their standard input closes with it."""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "vendor_service",
                       "vendor_service.py")
services = {}
lock = threading.Lock()
next_id = [1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, payload):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"{}")
        if self.path == "/start":
            process = subprocess.Popen([sys.executable, SERVICE] + [str(a) for a in request.get("args", [])],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            line = process.stdout.readline().decode("utf-8", "replace").strip()
            with lock:
                number = next_id[0]
                next_id[0] += 1
                services[number] = process
            # What the service prints later is not read; let it go nowhere.
            threading.Thread(target=lambda: process.stdout.read(), daemon=True).start()
            self.answer(200, {"id": number, "line": line})
        elif self.path == "/run":
            # A host program run to its end: its exit code and its merged output.
            done = subprocess.run([request["program"]] + [str(a) for a in request.get("args", [])],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=request.get("timeout", 120))
            self.answer(200, {"exitCode": done.returncode, "output": done.stdout.decode("utf-8", "replace")})
        elif self.path == "/stop":
            with lock:
                process = services.pop(request.get("id"), None)
            if process:
                process.stdin.close()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            self.answer(200, {"stopped": process is not None})
        else:
            self.answer(404, {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    options = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(options.port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(options.port_file + ".tmp", options.port_file)
    try:
        server.serve_forever()
    finally:
        for process in services.values():
            process.kill()


if __name__ == "__main__":
    main()
