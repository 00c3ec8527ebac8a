#!/usr/bin/env python3
"""The stand-in web server by itself (no modules), on one worker thread so that a connection
which holds its worker shows: idle, slow and pipelining clients over HTTP and HTTPS, and static
files that change between requests."""
import os
import resource
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

STANDIN = sys.argv.pop(1) if len(sys.argv) > 1 else "iis-standin"


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def get(path, close=False):
    extra = "Connection: close\r\n" if close else ""
    return f"GET {path} HTTP/1.1\r\nHost: a\r\n{extra}\r\n".encode()


def read_answers(sock, count):
    """count answers (head and body by Content-Length) from sock: [(status, body)]."""
    data, out = b"", []
    while len(out) < count:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            head = data[:end].decode()
            length = next(int(line.split(":", 1)[1]) for line in head.split("\r\n")
                          if line.lower().startswith("content-length:"))
            if len(data) >= end + 4 + length:
                out.append((int(head.split()[1]), data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                continue
        more = sock.recv(65536)
        if not more:
            break
        data += more
    return out


def metabase(www, forward_port=None):
    """A metabase with one site "a" serving www, its /app/ forwarded when a port is given."""
    forward = (f'<property name="KSForwards" type="list"><item value="/app/,{forward_port}"/>'
               '</property>' if forward_port else "")
    return ('<metabase><node class="IIsComputer" name="LocalHost">'
            '<node class="IIsWebService" name="W3SVC"><node class="IIsWebServer" name="1">'
            '<property name="ServerComment" type="string" value="a"/>' + forward +
            '<node class="IIsWebVirtualDir" name="Root">'
            f'<property name="Path" type="string" value="{www}"/></node>'
            '</node></node></node></metabase>')


class StandinTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="standin_")
        www = os.path.join(cls.dir, "www")
        os.mkdir(www)
        with open(os.path.join(www, "index.html"), "w") as f:
            f.write("home")
        key, cert = os.path.join(cls.dir, "key.pem"), os.path.join(cls.dir, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                        "-subj", "/CN=127.0.0.1", "-days", "2"], check=True,
                       capture_output=True)
        sites = os.path.join(cls.dir, "sites.xml")
        with open(sites, "w") as f:
            f.write(metabase(www))
        cls.www = www
        cls.host = subprocess.Popen([STANDIN, sites, "--tls", cert, key, "--threads", "1"],
                                    stdout=subprocess.PIPE, text=True)
        words = cls.host.stdout.readline().split()
        cls.port, cls.tls_port = int(words[1]), int(words[3])

    @classmethod
    def tearDownClass(cls):
        cls.host.terminate()
        cls.host.wait(timeout=20)
        shutil.rmtree(cls.dir)

    def tls(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context.wrap_socket(connect(self.tls_port))

    def test_a_waiting_connection_holds_no_worker(self):
        # Each of these waits on the only worker's connections; the last client is answered.
        holders = {
            "idle after an answer": [get("/")],
            "half a head": [b"GET / HTTP/1.1\r\nHo"],
            "nothing yet": [],
        }
        for name, sends in holders.items():
            with self.subTest(name), connect(self.port) as holder:
                for data in sends:
                    holder.sendall(data)
                if sends and sends[0].endswith(b"\r\n\r\n"):
                    self.assertEqual(read_answers(holder, 1), [(200, b"home")])
                with connect(self.port) as other:
                    other.sendall(get("/"))
                    self.assertEqual(read_answers(other, 1), [(200, b"home")])
        with self.subTest("TLS client that has not begun its handshake"), \
                connect(self.tls_port), self.tls() as other:
            other.sendall(get("/"))
            self.assertEqual(read_answers(other, 1), [(200, b"home")])

    def test_requests_that_arrive_together_are_all_answered(self):
        three = get("/") + get("/nothing") + get("/", close=True)
        want = [(200, b"home"), (404, b"<html><body><h1>404 Not Found</h1></body></html>"),
                (200, b"home")]
        cases = {
            "plain, one write": (lambda: connect(self.port), [three]),
            "plain, a head cut across writes": (lambda: connect(self.port),
                                                [three[:20], three[20:50], three[50:]]),
            # Whatever the TLS layer has read beyond the first request is served without
            # waiting for the socket to report more.
            "TLS, one record": (self.tls, [three]),
            "TLS, a record a request": (self.tls, [get("/"), get("/nothing"), get("/", True)]),
            "TLS, a record a request, no pause": (self.tls, [get("/"), get("/nothing"),
                                                             get("/", True)], 0),
        }
        for name, (open_connection, writes, *pause) in cases.items():
            with self.subTest(name), open_connection() as sock:
                for data in writes:
                    sock.sendall(data)
                    time.sleep(pause[0] if pause else 0.05)
                self.assertEqual(read_answers(sock, 3), want)
                self.assertEqual(sock.recv(100), b"")  # closed as the last asked
        # A request that fills a whole TLS record (the most one read of the TLS layer gives)
        # and a short one behind it, read from the socket together: the second waits in the
        # TLS layer, not in the socket.
        first = get("/")[:-2]
        first += b"X-Pad: " + b"p" * (16384 - len(first) - 11) + b"\r\n\r\n"
        self.assertEqual(len(first), 16384)
        with self.subTest("TLS, a request a whole record"), self.tls() as sock:
            sock.sendall(first + get("/", close=True))
            self.assertEqual(read_answers(sock, 2), [(200, b"home")] * 2)

    def test_a_client_that_leaves_during_its_answer(self):
        with open(os.path.join(self.www, "large.bin"), "wb") as f:
            f.write(os.urandom(1000000))
        leavers = {"plain": lambda: connect(self.port), "TLS": self.tls}
        for name, open_connection in leavers.items():
            with self.subTest(name):
                # Reset at once: the host's next writes to it fail (not always the first).
                for _ in range(5):
                    sock = open_connection()
                    sock.sendall(get("/large.bin"))
                    sock.recv(100)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.close()
                    time.sleep(0.1)
                with connect(self.port) as other:
                    other.sendall(get("/"))
                    self.assertEqual(read_answers(other, 1), [(200, b"home")])

    def test_paths_are_decoded_and_resolved(self):
        os.makedirs(os.path.join(self.www, "d", ".hidden"), exist_ok=True)
        with open(os.path.join(self.www, "d", "f.html"), "w") as f:
            f.write("f")
        with open(os.path.join(self.www, "d", ".hidden", "g"), "w") as f:
            f.write("g")
        paths = {
            "/d/f.html": (200, b"f"),
            "/d/f.html?x=/../y": (200, b"f"),
            "/d//f.html": (200, b"f"),
            "/d/./f.html": (200, b"f"),
            "/x/../d/f.html": (200, b"f"),
            "/%64/f%2ehtml": (200, b"f"),
            "/d/.hidden/g": (200, b"g"),
            "/d/": (404, None),  # a directory without its index.html
            "/d/f.html/": (404, None),
            "/..": (400, None),
            "/d/../../f.html": (400, None),
            "/d/%2e%2e/%2e%2e/f.html": (400, None),
            "/d/f%00.html": (400, None),
            "/d/f%zz.html": (400, None),
        }
        with connect(self.port) as sock:
            for path, (status, body) in paths.items():
                with self.subTest(path):
                    sock.sendall(get(path))
                    got = read_answers(sock, 1)
                    self.assertEqual(got[0][0], status)
                    if body is not None:
                        self.assertEqual(got[0][1], body)
                    if status == 400:  # a bad request closes the connection
                        sock.close()
                        sock = connect(self.port)

    def test_a_changed_file_is_served_as_it_now_is(self):
        path = os.path.join(self.www, "page.html")

        def write(text, age=0):
            with open(path, "w") as f:
                f.write(text)
            if age:
                os.utime(path, (time.time() - age, time.time() - age))

        def rewrite_keeping_times(text):
            st = os.stat(path)
            write(text)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        def replace(text):
            with open(path + ".new", "w") as f:
                f.write(text)
            st = os.stat(path)
            os.utime(path + ".new", ns=(st.st_atime_ns, st.st_mtime_ns))
            os.rename(path + ".new", path)

        changes = {
            "rewritten, same size, times set back": (rewrite_keeping_times, "bbbb", 200),
            "rewritten larger": (write, "cccccc", 200),
            "replaced by another file of the same size and times": (replace, "dddd", 200),
            "removed": (lambda _: os.remove(path), None, 404),
        }
        for name, (change, text, status) in changes.items():
            with self.subTest(name):
                write("aaaa", age=60)
                # A file whose times are older than a second is kept by the worker.
                time.sleep(2.1)
                with connect(self.port) as sock:
                    sock.sendall(get("/page.html"))
                    self.assertEqual(read_answers(sock, 1), [(200, b"aaaa")])
                    sock.sendall(get("/page.html"))
                    self.assertEqual(read_answers(sock, 1), [(200, b"aaaa")])
                    change(text)
                    sock.sendall(get("/page.html"))
                    got = read_answers(sock, 1)
                self.assertEqual(got[0][0], status)
                if text is not None:
                    self.assertEqual(got[0][1], text.encode())


def cpu_seconds(pid):
    """The user and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class OwnHostTest(unittest.TestCase):
    """Cases that need a host of their own: a descriptor limit, a back end, a stop."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="standin_own_")
        self.www = os.path.join(self.dir, "www")
        os.mkdir(self.www)
        index = os.path.join(self.www, "index.html")
        with open(index, "w") as f:
            f.write("home")
        self.host = None

    def tearDown(self):
        self.end_host()
        shutil.rmtree(self.dir)

    def end_host(self):
        if self.host is not None:
            if self.host.poll() is None:
                self.host.kill()
                self.host.wait()
            self.host.stdout.close()

    def start(self, forward_port=None, files=None):
        sites = os.path.join(self.dir, "sites.xml")
        with open(sites, "w") as f:
            f.write(metabase(self.www, forward_port))

        self.end_host()

        def limit():
            if files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        self.host = subprocess.Popen([STANDIN, sites, "--threads", "1"], stdout=subprocess.PIPE,
                                     text=True, preexec_fn=limit)
        return int(self.host.stdout.readline().split()[1])

    def test_out_of_descriptors_the_host_waits_and_serves_on(self):
        # A file unchanged for two seconds is kept by the worker, which then serves it without
        # a descriptor.
        time.sleep(2.1)
        port = self.start(files=32)
        held = []
        try:
            # Connections until one is not taken in: the host is out of descriptors.
            while len(held) < 64:
                sock = connect(port)
                sock.sendall(get("/"))
                sock.settimeout(1)
                try:
                    self.assertEqual(read_answers(sock, 1), [(200, b"home")])
                except socket.timeout:
                    break
                held.append(sock)
            self.assertLess(len(held), 64)
            waiting = sock
            before = cpu_seconds(self.host.pid)
            time.sleep(1)
            # It waits for a descriptor rather than trying again at once.
            self.assertLess(cpu_seconds(self.host.pid) - before, 0.3)
            for s in held[:4]:
                s.close()
            waiting.settimeout(10)
            self.assertEqual(read_answers(waiting, 1), [(200, b"home")])
            waiting.close()
        finally:
            for s in held:
                s.close()

    def test_each_cookie_of_the_application_keeps_its_own_header(self):
        backend = socket.create_server(("127.0.0.1", 0))
        answer = (b"HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\n"
                  b"Set-Cookie: b=2; Expires=Wed, 09 Jun 2027 10:18:14 GMT\r\n"
                  b"Content-Length: 3\r\n\r\napp")

        def serve():
            conn, _ = backend.accept()
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(4096)
                conn.sendall(answer)
        server = threading.Thread(target=serve)
        server.start()
        port = self.start(forward_port=backend.getsockname()[1])
        with connect(port) as sock:
            sock.sendall(get("/app/x"))
            data = b""
            while b"app" not in data:
                more = sock.recv(65536)
                if not more:
                    break
                data += more
        server.join()
        backend.close()
        cookies = [line for line in data.split(b"\r\n") if line.lower().startswith(b"set-cookie:")]
        self.assertEqual(cookies, [b"Set-Cookie: a=1; Path=/",
                                   b"Set-Cookie: b=2; Expires=Wed, 09 Jun 2027 10:18:14 GMT"])

    def test_a_stalled_peer_does_not_hold_up_the_stop(self):
        # A back end that takes connections in but never answers (nothing accepts them).
        silent = socket.create_server(("127.0.0.1", 0))
        stalls = {
            "a client whose body stops coming": b"POST / HTTP/1.1\r\nHost: a\r\n"
                                                b"Content-Length: 100\r\n\r\nabcde",
            "a back end that does not answer": get("/app/x"),
        }
        for name, data in stalls.items():
            with self.subTest(name):
                port = self.start(forward_port=silent.getsockname()[1])
                with connect(port) as sock:
                    sock.sendall(data)
                    time.sleep(0.5)  # the worker waits in the request
                    began = time.monotonic()
                    self.host.terminate()
                    self.assertEqual(self.host.wait(timeout=60), 0)
                    self.assertLess(time.monotonic() - began, 5)
        silent.close()


if __name__ == "__main__":
    unittest.main()
