#!/usr/bin/env python3
"""The examples against peers that are not ours, over loopback only: Python's standard library
(socket, socketserver, http.server) and curl. Every exchange is checked byte for byte, and every
step is bounded in time.

Usage: examples_test.py BIN_DIR EXAMPLE [unittest options]   (EXAMPLE: echo_server, echo_client, ...)
"""
import errno
import functools
import hashlib
import http.server
import os
import re
import selectors
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN_DIR = ""
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_helpers import converse, require_tool  # noqa: E402

STEP_SECONDS = 30  # the longest any one process or socket wait may take


def example(name):
    return os.path.join(BIN_DIR, name)


def exchange(port, payload):
    """Connects to 127.0.0.1:port, sends `payload` and half-closes while reading everything the
    peer sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as sock:
        return converse(sock, payload, STEP_SECONDS), sock.getsockname()[1]


class ExampleTest(unittest.TestCase):
    def setUp(self):
        self.processes = []
        self.servers = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.communicate(timeout=STEP_SECONDS)
        for server in self.servers:
            server.shutdown()
            server.server_close()

    def folder_of(self, files):
        """A temporary folder, removed after the test, holding `files` (name: bytes)."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        for name, body in files.items():
            with open(os.path.join(folder.name, name), "wb") as f:
                f.write(body)
        return folder.name

    def start(self, args):
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def listening_port(self, process):
        """The port of the program's first line, which must be "listening on 127.0.0.1:PORT"."""
        line = process.stdout.readline().decode(errors="replace")
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", line)
        if not match:
            self.fail("expected 'listening on 127.0.0.1:PORT', got %r" % line)
        return int(match.group(1))

    def finish(self, process, status=0):
        """Waits for the program's end and checks its status; returns its output and error lines."""
        try:
            out, err = process.communicate(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("%s did not finish within %d s" % (process.args[0], STEP_SECONDS))
        self.assertEqual(process.returncode, status, err.decode(errors="replace"))
        return out.decode().splitlines(), err.decode()

    def serve(self, handler_class):
        """A threaded TCP server of the standard library on 127.0.0.1, port 0; returns its port."""
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler_class)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.servers.append(server)
        return server.server_address[1]

    def assert_same(self, received, sent, what):
        self.assertEqual(len(received), len(sent), what)
        self.assertEqual(hashlib.sha256(received).digest(), hashlib.sha256(sent).digest(), what)


class EchoHandler(socketserver.BaseRequestHandler):
    corrupt = False  # flip the first byte, as a broken server would

    def handle(self):
        self.request.settimeout(STEP_SECONDS)
        first = True
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            if self.corrupt and first:
                data = bytes([data[0] ^ 1]) + data[1:]
            first = False
            self.request.sendall(data)


class CorruptingEchoHandler(EchoHandler):
    corrupt = True


class echo_server(ExampleTest):
    def test_echoes_each_connection_on_its_own_thread(self):
        server = self.start([example("echo_server"), "3"])
        port = self.listening_port(server)
        payloads = [os.urandom(1 << 20), b"", os.urandom((3 << 20) + 1)]
        results = [None] * len(payloads)

        def client(i):
            results[i] = exchange(port, payloads[i])

        clients = [threading.Thread(target=client, args=(i,)) for i in range(len(payloads))]
        for thread in clients:  # all three at once: one slow connection must not hold up the others
            thread.start()
        for thread in clients:
            thread.join(STEP_SECONDS)
        lines, _ = self.finish(server)
        expected = []
        for payload, result in zip(payloads, results):
            self.assertIsNotNone(result)
            received, client_port = result
            self.assert_same(received, payload, "the echo")
            expected.append("127.0.0.1:%d: echoed %d bytes" % (client_port, len(payload)))
        self.assertEqual(sorted(lines), sorted(expected))


class echo_client(ExampleTest):
    def test_gets_every_byte_back_from_a_name(self):
        port = self.serve(EchoHandler)
        result = subprocess.run([example("echo_client"), "localhost", str(port), "3000000"],
                                capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines(),
                         ["connected to 127.0.0.1:%d" % port, "3000000 bytes came back intact"])

    def test_fails_on_a_wrong_echo_a_refused_connect_and_bad_arguments(self):
        port = self.serve(CorruptingEchoHandler)
        result = subprocess.run([example("echo_client"), "127.0.0.1", str(port), "1000"],
                                capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "echo_client: sent 1000 bytes, 1000 came back, not the same\n")

        with socket.socket() as probe:  # a port that nothing listens on
            probe.bind(("127.0.0.1", 0))
            closed = probe.getsockname()[1]
        result = subprocess.run([example("echo_client"), "localhost", str(closed)], capture_output=True,
                                timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "echo_client: localhost:%d: Connection refused (ECONNREFUSED)\n" % closed)

        for args in ([], ["localhost"], ["localhost", "0"], ["localhost", "80", "-1"]):
            result = subprocess.run([example("echo_client")] + args, capture_output=True, timeout=STEP_SECONDS)
            self.assertEqual(result.returncode, 2, args)


class udp_echo(ExampleTest):
    def test_answers_each_sender(self):
        server = self.start([example("udp_echo"), "4"])
        port = self.listening_port(server)
        senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        try:
            for sender in senders:
                sender.bind(("127.0.0.1", 0))
                sender.settimeout(STEP_SECONDS)
            datagrams = [(0, b"first"), (1, os.urandom(65507)), (0, b""), (1, b"last")]
            expected = []
            for which, payload in datagrams:
                sender = senders[which]
                sender.sendto(payload, ("127.0.0.1", port))
                answer, source = sender.recvfrom(65536)
                self.assertEqual(source, ("127.0.0.1", port))
                self.assert_same(answer, payload, "the answer to sender %d" % which)
                expected.append("%d bytes from 127.0.0.1:%d, sent back" % (len(payload), sender.getsockname()[1]))
        finally:
            for sender in senders:
                sender.close()
        lines, _ = self.finish(server)
        self.assertEqual(lines, expected)


class AnswerAfterEndHandler(socketserver.BaseRequestHandler):
    """Reads until the client's end arrives, and only then answers with the digest of what came and
    a large reply: the proxy must pass the half-close on and keep the other direction open."""
    reply = os.urandom((2 << 20) + 3)

    def handle(self):
        self.request.settimeout(STEP_SECONDS)
        digest = hashlib.sha256()
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            digest.update(data)
        self.request.sendall(digest.digest() + self.reply)


class proxy(ExampleTest):
    def test_relays_both_ways_and_passes_the_half_close_on(self):
        target = self.serve(AnswerAfterEndHandler)
        relay = self.start([example("proxy"), "localhost", str(target), "2"])
        port = self.listening_port(relay)
        expected = []
        for size in (3 << 20, 0):
            payload = os.urandom(size)
            received, client_port = exchange(port, payload)
            self.assert_same(received, hashlib.sha256(payload).digest() + AnswerAfterEndHandler.reply, "the answer")
            expected.append("127.0.0.1:%d: %d bytes up, %d bytes down" % (client_port, size, len(received)))
        lines, _ = self.finish(relay)
        self.assertEqual(lines, expected)

    def test_curl_fetches_through_it(self):
        curl = require_tool(self, "curl")
        body = os.urandom((1 << 20) + 17)
        folder = self.folder_of({"file.bin": body})
        handler = functools.partial(QuietFileHandler, directory=folder)
        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.servers.append(web)
        relay = self.start([example("proxy"), "127.0.0.1", str(web.server_address[1]), "1"])
        port = self.listening_port(relay)
        result = subprocess.run([curl, "--silent", "--show-error", "--fail", "--max-time", str(STEP_SECONDS),
                                 "http://127.0.0.1:%d/file.bin" % port], capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_same(result.stdout, body, "the file through the proxy")
        self.finish(relay)


class QuietFileHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ScriptedHttpHandler(socketserver.BaseRequestHandler):
    """Reads a request's header block and sends `answer` as it is, then closes."""
    answer = b""

    def handle(self):
        self.request.settimeout(STEP_SECONDS)
        request = b""
        while b"\r\n\r\n" not in request:
            data = self.request.recv(65536)
            if not data:
                return
            request += data
        self.request.sendall(self.answer)


class ShortBodyHandler(ScriptedHttpHandler):
    answer = b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10


class UnsizedBodyHandler(ScriptedHttpHandler):
    answer = b"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + b"y" * 5000


class http_get(ExampleTest):
    def web_server(self, files):
        folder = self.folder_of(files)
        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietFileHandler, directory=folder))
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.servers.append(web)
        return web.server_address[1]

    def get(self, *args):
        result = subprocess.run([example("http_get")] + [str(a) for a in args], capture_output=True,
                                timeout=STEP_SECONDS)
        return result.returncode, result.stdout.decode().splitlines(), result.stderr.decode()

    def test_reports_the_status_line_and_the_body_size(self):
        body = os.urandom((1 << 20) + 5)
        port = self.web_server({"file.bin": body})
        status, lines, err = self.get("localhost", port, "/file.bin")
        self.assertEqual(status, 0, err)
        self.assertEqual(lines, ["HTTP/1.0 200 OK", "body: %d bytes" % len(body)])
        status, lines, _ = self.get("127.0.0.1", port, "/missing")
        self.assertEqual(status, 1)
        self.assertEqual(lines[0], "HTTP/1.0 404 File not found")
        # Without a Content-Length the body runs to the end of the stream.
        status, lines, err = self.get("localhost", self.serve(UnsizedBodyHandler), "/")
        self.assertEqual(status, 0, err)
        self.assertEqual(lines, ["HTTP/1.1 200 OK", "body: 5000 bytes"])

    def test_fails_on_a_cut_body_a_refused_connect_and_bad_arguments(self):
        status, lines, err = self.get("localhost", self.serve(ShortBodyHandler), "/")
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["HTTP/1.1 200 OK", "body: 10 bytes"])
        self.assertEqual(err, "http_get: Content-Length was 1000, the stream ended after 10\n")
        with socket.socket() as probe:  # a port that nothing listens on
            probe.bind(("127.0.0.1", 0))
            closed = probe.getsockname()[1]
        status, lines, err = self.get("localhost", closed)
        self.assertEqual(status, 1)
        self.assertEqual(err, "http_get: localhost: Connection refused (ECONNREFUSED)\n")
        for args in ([], ["localhost"], ["localhost", "0"], ["localhost", "80", "/", "x"]):
            self.assertEqual(self.get(*args)[0], 2, args)


class file_server(ExampleTest):
    def test_serves_files_with_keep_alive_and_an_idle_limit(self):
        curl = require_tool(self, "curl")
        body = os.urandom((3 << 20) + 11)
        folder = self.folder_of({"a.bin": body})
        server = self.start([example("file_server"), folder, "3", "2"])
        port = self.listening_port(server)

        # One curl, three requests on one connection: the file twice, then a missing one.
        url = "http://127.0.0.1:%d/" % port
        outputs = [os.path.join(folder, "out%d" % i) for i in range(3)]
        command = [curl, "--silent", "--show-error", "--max-time", str(STEP_SECONDS), "--write-out",
                   "%{http_code} %{num_connects}\\n"]
        for name, output in zip(["a.bin", "a.bin", "missing"], outputs):
            command += ["--output", output, url + name]
        result = subprocess.run(command, capture_output=True, timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines(), ["200 1", "200 0", "404 0"])
        for output in outputs[:2]:
            with open(output, "rb") as f:
                self.assert_same(f.read(), body, "the file as curl got it")
        with open(outputs[2], "rb") as f:
            self.assertEqual(f.read(), b"no such file\n")

        # A client that sends nothing is closed after the idle limit of 2 s.
        with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as idle:
            start = time.monotonic()
            self.assertEqual(idle.recv(1), b"")
            self.assertGreater(time.monotonic() - start, 1.5)

        # Names outside the folder, and requests that are not a GET, are not found.
        with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as client:
            client.sendall(b"GET /../a.bin HTTP/1.1\r\n\r\nGET /.hidden HTTP/1.1\r\n\r\n\r\n\r\n")
            client.shutdown(socket.SHUT_WR)
            answer = receive_all(client)
        self.assertEqual(answer, b"HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nno such file\n" * 3)
        self.finish(server)

    def test_a_client_that_stops_reading_is_dropped_after_the_idle_limit(self):
        idle = 2
        folder = self.folder_of({"small.txt": b"small\n"})
        big = 64 << 20  # far more than the kernel's buffers on both ends hold
        with open(os.path.join(folder, "big.bin"), "wb") as f:
            f.truncate(big)
        server = self.start([example("file_server"), folder, "2", str(idle)])
        port = self.listening_port(server)

        # A small receive buffer, set before the connect so the window is small from the start,
        # fills the buffers soon; then the server can send no more.
        stalled = socket.socket()
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(STEP_SECONDS)
        stalled.connect(("127.0.0.1", port))
        stalled.sendall(b"GET /big.bin HTTP/1.1\r\n\r\n")

        # The server takes one client at a time: the second waits for the first to be dropped.
        with socket.create_connection(("127.0.0.1", port), timeout=idle + 4) as second:
            start = time.monotonic()
            second.sendall(b"GET /small.txt HTTP/1.1\r\n\r\n")
            second.shutdown(socket.SHUT_WR)
            answer = receive_all(second)
            waited = time.monotonic() - start
        self.assertEqual(answer, b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsmall\n")
        self.assertLess(waited, idle + 2)

        # What the buffers held still arrives, then the end: the rest of the file never went.
        received = 0
        deadline = time.monotonic() + STEP_SECONDS
        try:
            while time.monotonic() < deadline:
                chunk = stalled.recv(1 << 16)
                if not chunk:
                    break
                received += len(chunk)
        except ConnectionResetError:
            pass
        self.assertLess(received, big)
        _, err = self.finish(server, status=1)
        self.assertEqual(err, "file_server: a client took nothing for %d s: dropped\n" % idle)

    def test_a_burst_of_connects_waits_in_the_backlog(self):
        folder = self.folder_of({})
        count = 1000
        server = self.start([example("file_server"), folder, str(count), "5"])
        port = self.listening_port(server)
        clients = []
        self.addCleanup(lambda: [client.close() for client in clients])
        with selectors.DefaultSelector() as selector:
            start = time.monotonic()
            for _ in range(count):  # all at once, far faster than the server takes them
                client = socket.socket()
                clients.append(client)
                client.setblocking(False)
                self.assertIn(client.connect_ex(("127.0.0.1", port)), (0, errno.EINPROGRESS))
                selector.register(client, selectors.EVENT_WRITE)
            # A handshake dropped at a full backlog is tried again only after 1 s.
            pending = count
            while pending and time.monotonic() - start < 1:
                for key, _ in selector.select(timeout=0.1):
                    selector.unregister(key.fileobj)
                    self.assertEqual(key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
                    pending -= 1
            self.assertEqual(pending, 0, "connects not answered within 1 s")
        for client in clients:
            client.settimeout(STEP_SECONDS)
            client.sendall(b"GET /missing HTTP/1.1\r\n\r\n")
            client.shutdown(socket.SHUT_WR)
        for client in clients:
            self.assertEqual(receive_all(client), b"HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nno such file\n")
        self.finish(server)


def receive_all(sock):
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BIN_DIR = os.path.abspath(sys.argv.pop(1))
    name = sys.argv.pop(1)
    unittest.main(defaultTest=name, verbosity=2)
