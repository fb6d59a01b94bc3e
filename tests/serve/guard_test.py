#!/usr/bin/python3
"""What keeps other websites, other processes and slow clients from using
`ovtune serve`: the Host and Origin checks, the JSON-only bodies, CORS, one
service per port and per data directory, and connections that hold nothing.

    guard_test.py --tool OVTUNE --demo DIR [Class[.test]]
"""
import http.client
import json
import os
import select
import shutil
import socket
import subprocess
import time
import unittest

import harness as H
from harness import Server


def raw_request(port, method, path, headers, body=b"", source="127.0.0.1"):
    """One request on its own connection, headers exactly as given (no Host
    unless listed); (status, [(name, value)], body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            c.putheader(name, value)
        if body:
            c.putheader("Content-Length", str(len(body)))
        c.endheaders(body or None)
        r = c.getresponse()
        return r.status, r.getheaders(), r.read()
    finally:
        c.close()


def header_values(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


class CrossSite(unittest.TestCase):
    """The request table: which requests a page of another site can make, and
    what comes of them. No job is queued by any refused one."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server(args=["--allow-host", "ovtune.test"])
        cls.port = cls.s.port
        cls.own = "127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.stop()
        finally:
            cls.s.cleanup()

    def ids(self):
        return [c["id"] for c in self.s.get("/v1/clips?limit=100").json()["clips"]]

    JOB = json.dumps({"prompt": "from a page", "seconds": 5, "seed": 1}).encode()

    def table(self):
        own, port = self.own, self.port
        json_type = {"Content-Type": "application/json"}
        return [
            # label, method, path, headers, body, status, word the error names
            ("host_other_site", "GET", "/v1/clips", {"Host": "evil.example:%d" % port}, b"", 421, "Host"),
            ("host_rebinding_no_port", "GET", "/v1/model", {"Host": "evil.example"}, b"", 421, "Host"),
            ("host_other_port", "GET", "/v1/health", {"Host": "127.0.0.1:1"}, b"", 421, "Host"),
            ("host_missing", "GET", "/v1/health", {}, b"", 400, "Host"),
            ("host_other_site_post", "POST", "/v1/clips",
             {"Host": "evil.example:%d" % port, **json_type}, self.JOB, 421, "Host"),
            ("host_page", "GET", "/", {"Host": "evil.example:%d" % port}, b"", 421, "Host"),
            ("loopback_name", "GET", "/v1/health", {"Host": "localhost:%d" % port}, b"", 200, None),
            ("loopback_v6", "GET", "/v1/health", {"Host": "[::1]:%d" % port}, b"", 200, None),
            ("allowed_name", "GET", "/v1/health", {"Host": "OVTUNE.test:%d" % port}, b"", 200, None),
            ("origin_other_site", "POST", "/v1/clips",
             {"Host": own, "Origin": "http://evil.example", **json_type}, self.JOB, 403, "Origin"),
            ("origin_null", "POST", "/v1/clips",
             {"Host": own, "Origin": "null", **json_type}, self.JOB, 403, "Origin"),
            ("origin_other_port", "POST", "/v1/clips",
             {"Host": own, "Origin": "http://127.0.0.1:1", **json_type}, self.JOB, 403, "Origin"),
            # What fetch(..., {mode: "no-cors"}) can send: a simple content type.
            ("no_cors_shape", "POST", "/v1/clips",
             {"Host": own, "Origin": "http://evil.example", "Content-Type": "text/plain"},
             self.JOB, 403, "Origin"),
            ("text_plain", "POST", "/v1/clips", {"Host": own, "Content-Type": "text/plain"},
             self.JOB, 415, "Content-Type"),
            ("form", "POST", "/v1/clips",
             {"Host": own, "Content-Type": "application/x-www-form-urlencoded"},
             self.JOB, 415, "Content-Type"),
            ("no_type", "POST", "/v1/clips", {"Host": own}, self.JOB, 415, "Content-Type"),
            ("delete_other_site", "DELETE", "/v1/clips/0123456789abcdef",
             {"Host": own, "Origin": "http://evil.example"}, b"", 403, "Origin"),
            ("preflight_other_site", "OPTIONS", "/v1/clips",
             {"Host": own, "Origin": "http://evil.example",
              "Access-Control-Request-Method": "POST"}, b"", 403, "Origin"),
            # A refused body is never read as a request of its own.
            ("smuggled", "POST", "/v1/clips", {"Host": own, "Content-Type": "text/plain"},
             b"POST /v1/clips HTTP/1.1\r\nHost: " + own.encode() +
             b"\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(self.JOB) +
             self.JOB, 415, "Content-Type"),
        ]

    def test_refused_requests_queue_nothing(self):
        before = self.ids()
        for label, method, path, headers, body, status, word in self.table():
            with self.subTest(label):
                got, hdrs, text = raw_request(self.port, method, path, headers, body)
                self.assertEqual(got, status, text)
                self.assertEqual(header_values(hdrs, "Access-Control-Allow-Origin"), [])
                if word:
                    self.assertIn(word, json.loads(text)["error"])
        time.sleep(0.2)  # a smuggled request would have been answered by now
        self.assertEqual(self.ids(), before)

    def test_own_page_and_plain_clients_may_post(self):
        for label, headers in (
                ("own_origin", {"Origin": "http://" + self.own}),
                ("localhost_origin", {"Origin": "http://localhost:%d" % self.port,
                                      "Host": "localhost:%d" % self.port}),
                ("no_origin", {}),  # curl, scripts: no browser, no Origin
                ("json_charset", {"Content-Type": "application/json; charset=utf-8"})):
            with self.subTest(label):
                h = {"Host": self.own, "Content-Type": "application/json", **headers}
                status, hdrs, text = raw_request(self.port, "POST", "/v1/clips", h, self.JOB)
                self.assertEqual(status, 202, text)
                self.assertEqual(header_values(hdrs, "Access-Control-Allow-Origin"), [])
                jid = json.loads(text)["id"]
                self.assertEqual(self.s.wait(jid)["state"], "done")
                # Removing it is a change too: the same rule.
                status, _, text = raw_request(self.port, "DELETE", "/v1/clips/" + jid,
                                              {k: v for k, v in h.items() if k != "Content-Type"})
                self.assertEqual(status, 204, text)


class Cors(unittest.TestCase):
    """--cors-origin lets exactly one other origin read and use the API."""

    def test_one_origin(self):
        app = "http://app.example:3000"
        s = Server(args=["--cors-origin", app])
        try:
            port = s.port
            own = {"Host": "127.0.0.1:%d" % port}
            status, hdrs, _ = raw_request(port, "OPTIONS", "/v1/clips",
                                          {**own, "Origin": app,
                                           "Access-Control-Request-Method": "POST",
                                           "Access-Control-Request-Headers": "content-type"})
            self.assertEqual(status, 204)
            self.assertEqual(header_values(hdrs, "Access-Control-Allow-Origin"), [app])
            self.assertIn("POST", header_values(hdrs, "Access-Control-Allow-Methods")[0])
            self.assertIn("Content-Type", header_values(hdrs, "Access-Control-Allow-Headers")[0])
            status, hdrs, text = raw_request(port, "POST", "/v1/clips",
                                             {**own, "Origin": app,
                                              "Content-Type": "application/json"}, CrossSite.JOB)
            self.assertEqual(status, 202, text)
            self.assertEqual(header_values(hdrs, "Access-Control-Allow-Origin"), [app])
            for label, origin, status in (("other", "http://evil.example", 403),
                                          ("other_port", "http://app.example:3001", 403),
                                          ("https", "https://app.example:3000", 403)):
                with self.subTest(label):
                    got, hdrs, _ = raw_request(port, "OPTIONS", "/v1/clips",
                                               {**own, "Origin": origin,
                                                "Access-Control-Request-Method": "POST"})
                    self.assertEqual(got, status)
                    self.assertEqual(header_values(hdrs, "Access-Control-Allow-Origin"), [])
                    got, hdrs, _ = raw_request(port, "GET", "/v1/clips", {**own, "Origin": origin})
                    self.assertEqual(got, 200)
                    self.assertEqual(header_values(hdrs, "Access-Control-Allow-Origin"), [])
            s.wait(json.loads(text)["id"])
            s.stop()
        finally:
            s.cleanup()

    def test_origin_must_be_one(self):
        for bad in ("app.example", "http://app.example/", "*"):
            with self.subTest(bad):
                r = subprocess.run([H.PATHS.tool, "serve", "--port", "0", "--cors-origin", bad],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("--cors-origin expects an origin", r.stderr)


class OneService(unittest.TestCase):
    """A second service on the same port or the same data directory stops at once."""

    def test_second_service(self):
        first = Server()
        try:
            port = first.base.rsplit(":", 1)[1]
            other = H.tempdir()
            try:
                for label, args, message in (
                        ("same_port", ["--port", port, "--data", other],
                         "127.0.0.1:%s: address already in use" % port),
                        ("same_data", ["--port", "0", "--data", first.data],
                         "the data directory %s is in use by another ovtune serve (PID %d)"
                         % (os.path.realpath(first.data), first.proc.pid))):
                    with self.subTest(label):
                        r = subprocess.run([H.PATHS.tool, "serve", "-m", H.PATHS.demo, *args],
                                           capture_output=True, text=True, timeout=120)
                        self.assertEqual(r.returncode, 2, r.stderr)
                        self.assertIn(message, r.stderr)
                        self.assertNotIn("listening", r.stdout)
            finally:
                shutil.rmtree(other)
            # The first one still has the port and its data to itself.
            for _ in range(6):
                self.assertEqual(first.get("/v1/health").status, 200)
            self.assertEqual(os.listdir(os.path.join(first.data, "scratch")), ["replaced"])
            first.stop()
        finally:
            first.cleanup()


class Clients(unittest.TestCase):
    """Slow, idle and oversized clients: each address has a bounded share of the
    connections, none holds a thread, and bodies are counted as they arrive."""

    SLOW, IDLE = 200, 500
    ATTACKERS = ["127.0.0.%d" % k for k in range(2, 8)]  # each under its share

    def hold(self, port, source, count, slow):
        """count connections from source, each sending a part of a request
        line if slow; the ones the service accepted and kept."""
        held = []
        for _ in range(count):
            c = socket.socket()
            c.bind((source, 0))
            c.settimeout(10)
            try:
                c.connect(("127.0.0.1", port))
                if slow:
                    c.sendall(b"GET /v1/health HTTP/1.1\r\nHo")
            except OSError:
                c.close()
                continue
            held.append(c)
        return held

    @staticmethod
    def still_open(conns):
        """Those the service has not closed: nothing to read on them yet."""
        p = select.poll()
        for c in conns:
            p.register(c, select.POLLIN)
        return len(conns) - len(p.poll(0))

    def test_slow_and_idle_connections(self):
        s = Server()
        held = []
        try:
            # 200 slow and 500 idle connections, spread over addresses so that
            # the service keeps every one of them.
            total = self.SLOW + self.IDLE
            for k, source in enumerate(self.ATTACKERS):
                n = total // len(self.ATTACKERS) + (k < total % len(self.ATTACKERS))
                slow = max(0, min(n, self.SLOW - len(held)))
                held += self.hold(s.port, source, slow, True)
                held += self.hold(s.port, source, n - slow, False)
            self.assertEqual(self.still_open(held), total)
            # A new client is served (the limit of 30 s is a hang guard).
            status, _, text = raw_request(s.port, "GET", "/v1/health",
                                          {"Host": "127.0.0.1:%d" % s.port})
            self.assertEqual(status, 200, text)
            self.assertEqual(s.post({"prompt": "still served", "seconds": 5}).status, 202)
            # One address gets no more than its share: the rest are closed at once.
            greedy = self.hold(s.port, "127.0.0.8", 140, False)
            held += greedy
            # Closed once the service has accepted them (10 s: a hang guard).
            end = time.monotonic() + 10
            while self.still_open(greedy) > 128 and time.monotonic() < end:
                time.sleep(0.05)
            self.assertLessEqual(self.still_open(greedy), 128)
            status, _, text = raw_request(s.port, "GET", "/v1/health",
                                          {"Host": "127.0.0.1:%d" % s.port})
            self.assertEqual(status, 200, text)
            s.stop()
        finally:
            for c in held:
                c.close()
            s.cleanup()

    def test_chunked_body_limit(self):
        s = Server()
        try:
            port = s.port
            with open("/proc/%d/status" % s.proc.pid) as f:
                before = next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
            for label, size, answered in (("just_over", 20000, True), ("huge", 256 << 20, False)):
                with self.subTest(label):
                    c = socket.create_connection(("127.0.0.1", port), timeout=30)
                    c.sendall(b"POST /v1/clips HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"Content-Type: application/json\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n" % port)
                    chunk = b"%x\r\n%s\r\n" % (65536, b" " * 65536)
                    sent = 0
                    try:
                        while sent < size:
                            n = min(65536, size - sent)
                            c.sendall(chunk if n == 65536 else b"%x\r\n%s\r\n" % (n, b" " * n))
                            sent += n
                        c.sendall(b"0\r\n\r\n")
                        cut = False
                    except OSError:
                        cut = True  # the service closed the connection mid-body
                    reply = b""
                    try:
                        while True:
                            d = c.recv(65536)
                            if not d:
                                break
                            reply += d
                    except OSError:
                        pass
                    c.close()
                    if answered:
                        self.assertIn(b" 413 ", reply.split(b"\r\n")[0])
                        self.assertIn(b"the body is over 16384 bytes", reply)
                    else:
                        self.assertTrue(cut or not reply, reply[:200])
                        self.assertLess(sent, size)
            with open("/proc/%d/status" % s.proc.pid) as f:
                after = next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
            self.assertLess(after - before, 64 << 10, "the body was kept in memory (KiB)")
            self.assertEqual(s.get("/v1/clips").json()["clips"], [])
            s.stop()
        finally:
            s.cleanup()


if __name__ == "__main__":
    H.main()
