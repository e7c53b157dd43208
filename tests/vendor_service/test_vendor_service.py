"""Tests of the local vendor service, run as a real server process on 127.0.0.1.

Run from the repository root: python3 -m unittest discover -s tests/vendor_service -v
"""

import base64
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "tools", "vendor_service", "vendor_service.py")


class ServerProcess:
    def __init__(self, root=None, https=False, cert_out=None):
        args = [sys.executable, SCRIPT, "--port", "0"]
        if root:
            args += ["--root", root]
        if https:
            args.append("--https")
        if cert_out:
            args += ["--cert-out", cert_out]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode("utf-8").strip()
        if not line.startswith("LISTENING "):
            self.proc.kill()
            raise RuntimeError("server did not start: %r" % line)
        self.base = line.split(" ", 1)[1]
        self.port = int(self.base.rsplit(":", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()


def pattern(size):
    return bytes(i % 251 for i in range(size))


class VendorServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vendor-test-")
        cls.root = os.path.join(cls.tmp, "root")
        files = {
            "page.html": b"<html>page</html>",
            "app.js": b"var x = 1;",
            "data.json": b'{"a": 1}',
            "pkg.zip": b"PK\x03\x04zip",
            "note.txt": "说明".encode("utf-8"),
            "icon.png": b"\x89PNG\r\n",
            "更新/b c.dll": b"store file",
            "download/velmora-ota.json": b'{"version": "2.40"}',
            "docs/readme.txt": b"docs",
        }
        for rel, content in files.items():
            path = os.path.join(cls.root, *rel.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        cls.files = files
        with open(os.path.join(cls.tmp, "secret.txt"), "wb") as f:
            f.write(b"secret")
        os.symlink(os.path.join(cls.tmp, "secret.txt"), os.path.join(cls.root, "escape.txt"))
        cls.server = ServerProcess(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp)

    def setUp(self):
        self.control("POST", "reset")

    # -- helpers

    def request(self, method, target, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def control(self, method, name, payload=None):
        body = json.dumps(payload).encode("utf-8") if payload is not None else None
        status, _, data = self.request(method, "/__control/" + name, body)
        return status, json.loads(data)

    def set_fault(self, path, rules):
        status, answer = self.control("POST", "fault", {"path": path, "rules": rules})
        self.assertEqual((status, answer["code"]), (200, 0), answer)

    def open_raw(self, target):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                      % target).encode("ascii"))
        return sock

    @staticmethod
    def read_until_closed(sock, data=b""):
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    @staticmethod
    def split_response(data):
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
        return int(lines[0].split()[1]), headers, body

    def assert_nothing_arrives_soon(self, sock):
        """The server holds back the rest: a short client time-out expires first."""
        sock.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            sock.recv(1)
        sock.settimeout(10)

    # -- static files

    def test_static_files_with_content_types(self):
        cases = [
            ("/page.html", "text/html; charset=utf-8"),
            ("/app.js", "text/javascript; charset=utf-8"),
            ("/data.json", "application/json"),
            ("/pkg.zip", "application/zip"),
            ("/note.txt", "text/plain; charset=utf-8"),
            ("/icon.png", "image/png"),
            ("/%E6%9B%B4%E6%96%B0/b%20c.dll", "application/octet-stream"),
            ("/download/velmora-ota.json?t=1700000000000", "application/json"),
        ]
        for target, content_type in cases:
            with self.subTest(target=target):
                status, headers, body = self.request("GET", target)
                rel = target.split("?")[0].lstrip("/")
                rel = "更新/b c.dll" if rel.startswith("%") else rel
                self.assertEqual(status, 200)
                self.assertEqual(body, self.files[rel])
                self.assertEqual(headers["Content-Type"], content_type)
                self.assertEqual(headers["Content-Length"], str(len(body)))

    def test_client_folder_falls_back_to_built_in_site(self):
        status, headers, body = self.request("GET", "/client/?t=1")
        self.assertEqual(status, 200)
        self.assertIn(b"demo.js", body)
        status, headers, body = self.request("GET", "/client/demo.js")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/javascript; charset=utf-8"))
        self.assertIn(b"qrc:///qtwebchannel/qwebchannel.js", body)
        status, headers, _ = self.request("GET", "/client?t=5")
        self.assertEqual((status, headers["Location"]), (301, "/client/?t=5"))

    def test_no_listing_and_missing_files(self):
        for target in ["/docs/", "/", "/nothing.txt", "/download/"]:
            with self.subTest(target=target):
                self.assertEqual(self.request("GET", target)[0], 404)

    def test_paths_cannot_leave_the_root(self):
        for target in ["/../secret.txt", "/docs/../../secret.txt", "/%2e%2e/secret.txt",
                       "/docs/%2E%2E/%2e%2E/secret.txt", "/..%2fsecret.txt", "/..%5csecret.txt",
                       "/escape.txt", "//" + os.path.join(self.tmp, "secret.txt").lstrip("/"),
                       "/%2F" + os.path.join(self.tmp, "secret.txt").lstrip("/").replace("/", "%2F"),
                       "/note.txt%00.html", "/%FF%FE.txt", "/%252e%252e/secret.txt"]:
            with self.subTest(target=target):
                status, _, body = self.request("GET", target)
                self.assertEqual(status, 404)
                self.assertNotIn(b"secret", body)

    # -- built-in endpoints

    def test_version_default_and_configured(self):
        status, headers, body = self.request("GET", "/api/version")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        self.assertEqual(json.loads(body),
                         {"code": 0, "data": {"minVersion": "2.0", "downloadUrl": ""}})
        answer = '{"code":0,"data":{"minVersion":"2.32","downloadUrl":"https://dl.example/x"}}'
        status, result = self.control("POST", "answer", {"path": "/api/version", "body": answer})
        self.assertEqual((status, result["code"]), (200, 0))
        self.assertEqual(self.request("GET", "/api/version")[2], answer.encode("utf-8"))
        self.control("POST", "answer", {"path": "/api/version", "status": 502, "body": "oops",
                                        "contentType": "text/plain"})
        status, headers, body = self.request("GET", "/api/version")
        self.assertEqual((status, headers["Content-Type"], body), (502, "text/plain", b"oops"))
        self.control("POST", "reset")
        self.assertEqual(json.loads(self.request("GET", "/api/version")[2])["data"]["minVersion"],
                         "2.0")

    def test_client_log_is_recorded_with_headers_and_body(self):
        self.request("GET", "/api/version")
        body = "==== [12-18 10:00:00.000] client log ====\n日志\r\n".encode("utf-8") + b"\xff"
        reason = base64.b64encode("上传".encode("utf-8")).decode("ascii")
        status, _, answer = self.request("POST", "/api/client-log?x=1", body, {
            "Authorization": "Bearer tok", "X-Reason": reason, "X-Client-Version": "2.31",
            "Content-Type": "text/plain; charset=utf-8"})
        self.assertEqual((status, json.loads(answer)), (200, {"code": 0}))

        status, result = self.control("GET", "requests?path=/api/client-log")
        self.assertEqual(status, 200)
        [record] = result["requests"]
        self.assertEqual(record["method"], "POST")
        self.assertEqual(record["path"], "/api/client-log?x=1")
        self.assertEqual(record["seq"], 2)
        self.assertEqual(record["headers"]["authorization"], "Bearer tok")
        self.assertEqual(record["headers"]["x-reason"], reason)
        self.assertEqual(record["headers"]["content-type"], "text/plain; charset=utf-8")
        self.assertIn(["X-Client-Version", "2.31"], record["rawHeaders"])
        self.assertEqual(base64.b64decode(record["bodyBase64"]), body)
        self.assertTrue(record["body"].startswith("==== [12-18"))
        self.assertIn("日志", record["body"])

        all_records = self.control("GET", "requests")[1]["requests"]
        self.assertEqual([r["path"] for r in all_records], ["/api/version", "/api/client-log?x=1"])

    def test_client_log_answer_is_configurable(self):
        self.control("POST", "answer", {"path": "/api/client-log", "body": '{"code":401}'})
        self.assertEqual(json.loads(self.request("POST", "/api/client-log", b"x")[2]),
                         {"code": 401})

    def test_download_with_content_disposition(self):
        status, headers, body = self.request(
            "GET", "/download/file?name=%E6%A0%87%E4%B9%A6%20v2.docx&size=1000")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Disposition"],
                         "attachment; filename*=UTF-8''%E6%A0%87%E4%B9%A6%20v2.docx")
        self.assertEqual(body, pattern(1000))
        status, headers, body = self.request("GET", "/download/file?size=0")
        self.assertEqual((status, body), (200, b""))
        self.assertNotIn("Content-Disposition", headers)

    def test_redirect(self):
        for query, expected in [("to=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1", 302),
                                ("to=/echo-page&status=307", 307)]:
            with self.subTest(query=query):
                status, headers, _ = self.request("GET", "/redirect?" + query)
                self.assertEqual(status, expected)
        self.assertEqual(self.request("GET", "/redirect?to=%2Fx")[1]["Location"], "/x")
        self.assertEqual(self.request("GET", "/redirect?to=/x&status=200")[0], 400)

    def test_echo_page(self):
        status, headers, body = self.request("GET", "/echo-page?title=%E5%A4%96%E9%83%A8%3Cb%3E")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn("<title>外部&lt;b&gt;</title>".encode("utf-8"), body)

    # -- faults

    def test_status_fault_and_body_replacement(self):
        cases = [
            ({"status": 503, "body": "busy"}, 503, b"busy"),
            ({"status": 404}, 404, b"404 Not Found\n"),
            ({"body": "other"}, 200, b"other"),
            ({"bodyBase64": base64.b64encode(b"\x00\x01").decode()}, 200, b"\x00\x01"),
        ]
        for rule, status, body in cases:
            with self.subTest(rule=rule):
                self.set_fault("/note.txt", [rule])
                got_status, headers, got_body = self.request("GET", "/note.txt")
                self.assertEqual((got_status, got_body), (status, body))
                self.assertEqual(headers["Content-Length"], str(len(body)))

    def test_rules_count_requests_per_path(self):
        cases = [
            ([{"nth": 2, "status": 500}], [200, 500, 200, 200]),
            ([{"from": 2, "times": 2, "status": 500}], [200, 500, 500, 200]),
            ([{"from": 3, "status": 500}], [200, 200, 500, 500]),
            ([{"times": 1, "status": 500}], [500, 200, 200, 200]),
            ([{"nth": 1}, {"status": 500}], [200, 500, 500, 500]),
        ]
        for rules, statuses in cases:
            with self.subTest(rules=rules):
                self.set_fault("/data.json", rules)
                self.assertEqual(self.request("GET", "/note.txt")[0], 200)  # other paths do not count
                self.assertEqual([self.request("GET", "/data.json?t=%d" % i)[0] for i in range(4)],
                                 statuses)

    def test_fault_path_is_compared_decoded(self):
        self.set_fault("/更新/b c.dll", [{"status": 500}])
        self.assertEqual(self.request("GET", "/%E6%9B%B4%E6%96%B0/b%20c.dll")[0], 500)
        records = self.control("GET", "requests?path=/%E6%9B%B4%E6%96%B0/b%20c.dll")[1]["requests"]
        self.assertEqual([r["path"] for r in records], ["/%E6%9B%B4%E6%96%B0/b%20c.dll"])

    def test_delay_holds_back_the_answer(self):
        self.set_fault("/api/version", [{"delayMs": 1500}])
        sock = self.open_raw("/api/version")
        with sock:
            self.assert_nothing_arrives_soon(sock)
            status, _, body = self.split_response(self.read_until_closed(sock))
        self.assertEqual((status, json.loads(body)["code"]), (200, 0))

    def test_stall_then_continue_or_close(self):
        size = 5000
        for close in (False, True):
            with self.subTest(close=close):
                self.set_fault("/download/file", [{"stallAfterBytes": 100, "stallMs": 1500,
                                                   "close": close}])
                sock = self.open_raw("/download/file?size=%d" % size)
                with sock:
                    data = b""
                    while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < 100:
                        data += sock.recv(65536)
                    self.assertEqual(len(data.partition(b"\r\n\r\n")[2]), 100)
                    self.assert_nothing_arrives_soon(sock)
                    status, headers, body = self.split_response(self.read_until_closed(sock, data))
                self.assertEqual(headers["content-length"], str(size))
                self.assertEqual(body, pattern(100) if close else pattern(size))

    def test_drip_sends_the_whole_body_slowly(self):
        size = 20
        self.set_fault("/download/file", [{"dripMs": 100}])
        started = time.monotonic()
        sock = self.open_raw("/download/file?size=%d" % size)
        with sock:
            status, headers, body = self.split_response(self.read_until_closed(sock))
        # Whole, and one byte at a time: at least (size - 1) pauses.
        self.assertEqual((status, headers["content-length"], body), (200, str(size), pattern(size)))
        self.assertGreaterEqual(time.monotonic() - started, (size - 1) * 0.1)

    def test_truncate_announces_full_length(self):
        self.set_fault("/pkg.zip", [{"truncateAfterBytes": 4}])
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        with self.assertRaises(http.client.IncompleteRead) as caught:
            conn.request("GET", "/pkg.zip")
            resp = conn.getresponse()
            self.assertEqual(resp.getheader("Content-Length"), str(len(self.files["pkg.zip"])))
            resp.read()
        conn.close()
        self.assertEqual(caught.exception.partial, b"PK\x03\x04")

    def test_extra_bytes_with_and_without_length(self):
        original = self.files["data.json"]
        for no_length in (False, True):
            with self.subTest(noContentLength=no_length):
                self.set_fault("/data.json", [{"extraBytes": 7, "noContentLength": no_length}])
                with self.open_raw("/data.json") as sock:
                    status, headers, body = self.split_response(self.read_until_closed(sock))
                self.assertEqual(status, 200)
                self.assertEqual(body, original + b"#" * 7)
                self.assertEqual(headers.get("content-length"),
                                 None if no_length else str(len(original)))

    def test_drop_connection_is_recorded(self):
        self.set_fault("/api/version", [{"nth": 1, "dropConnection": True}])
        with self.assertRaises(http.client.RemoteDisconnected):
            self.request("GET", "/api/version")
        self.assertEqual(self.request("GET", "/api/version")[0], 200)
        self.assertEqual(len(self.control("GET", "requests?path=/api/version")[1]["requests"]), 2)

    def test_bad_control_calls_are_refused(self):
        cases = [
            ("fault", {"path": "/x", "rules": [{"stauts": 500}]}),
            ("fault", {"path": "/x", "rules": [{"nth": 0}]}),
            ("fault", {"path": "/x", "rules": {"status": 500}}),
            ("fault", {"path": "x", "rules": []}),
            ("fault", {"path": "/x", "rules": [{"bodyBase64": "%%%"}]}),
            ("answer", {"path": "/x", "status": 99}),
        ]
        for name, payload in cases:
            with self.subTest(payload=payload):
                status, answer = self.control("POST", name, payload)
                self.assertEqual((status, answer["code"]), (400, 1))
                self.assertTrue(answer["error"])
        self.assertEqual(self.control("GET", "requests")[1]["requests"], [])

    def test_reset_clears_faults_records_and_answers(self):
        self.set_fault("/note.txt", [{"status": 500}])
        self.control("POST", "answer", {"path": "/page.html", "body": "x"})
        self.request("GET", "/note.txt")
        self.control("POST", "reset")
        self.assertEqual(self.control("GET", "requests")[1]["requests"], [])
        self.assertEqual(self.request("GET", "/note.txt")[0], 200)
        self.assertEqual(self.request("GET", "/page.html")[2], self.files["page.html"])
        self.assertEqual(self.control("GET", "requests")[1]["requests"][0]["seq"], 1)


class ProcessModesTest(unittest.TestCase):
    def test_https_with_self_signed_certificate(self):
        server = ServerProcess(https=True)
        try:
            self.assertTrue(server.base.startswith("https://127.0.0.1:"))
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10, context=context)
            conn.request("GET", "/api/version")
            resp = conn.getresponse()
            self.assertEqual((resp.status, json.loads(resp.read())["code"]), (200, 0))
            conn.request("GET", "/client/")
            resp = conn.getresponse()
            self.assertIn(b"demo.js", resp.read())
            conn.close()
            strict = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10)
            with self.assertRaises(ssl.SSLCertVerificationError):
                strict.request("GET", "/api/version")
            strict.close()
        finally:
            server.stop()

    def test_https_certificate_given_out_is_the_one_served(self):
        folder = tempfile.mkdtemp(prefix="vendor-cert-")
        cert = os.path.join(folder, "cert.pem")
        server = ServerProcess(https=True, cert_out=cert)
        try:
            # Trusted as the only CA, the copy verifies the server, host name included.
            context = ssl.create_default_context(cafile=cert)
            conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10, context=context)
            conn.request("GET", "/api/version")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
            self.assertEqual(os.listdir(folder), ["cert.pem"])
        finally:
            server.stop()
            shutil.rmtree(folder)

    def test_terminate_and_stdin_end_stop_cleanly(self):
        server = ServerProcess()
        server.proc.terminate()
        self.assertEqual(server.proc.wait(10), 0)
        server.stop()
        proc = subprocess.Popen([sys.executable, SCRIPT, "--stop-on-stdin-eof"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.assertTrue(proc.stdout.readline().startswith(b"LISTENING http://127.0.0.1:"))
        proc.stdin.close()
        self.assertEqual(proc.wait(10), 0)
        proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
