#!/usr/bin/env python3
"""jncat against peers it did not write, over loopback only: Python's socket module, socat and
OpenBSD nc. Every exchange moves a few MiB of random bytes each way at once and compares them by
checksum; every step is bounded in time.

Usage: jncat_test.py PATH_TO_JNCAT [unittest options]

socat and nc are optional on a developer machine (their tests are skipped); with CI=true a
missing one fails instead, so CI cannot pass without them.
"""
import hashlib
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

JNCAT = ""
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_helpers import converse, require_tool  # noqa: E402

STEP_SECONDS = 30  # the longest any one process or socket wait may take
MAX_DATAGRAM = 65507


def digest(data):
    return hashlib.sha256(data).hexdigest()


def free_port():
    """A loopback port that was free a moment ago (the system picks it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, deadline_seconds=10):
    """Waits until something listens on 127.0.0.1:port, without connecting to it."""
    wanted = "0100007F:%04X" % port
    deadline = time.monotonic() + deadline_seconds
    for _ in range(1000):
        with open("/proc/net/tcp") as table:
            for line in table.readlines()[1:]:
                fields = line.split()
                if fields[1] == wanted and fields[3] == "0A":
                    return
        if time.monotonic() > deadline:
            break
        time.sleep(0.02)
    raise AssertionError("nothing listens on 127.0.0.1:%d" % port)


def receive_until_closed(sock):
    """Everything the peer sends until it closes; a reset ends it too."""
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def read_from(pipe, count, deadline):
    """Up to `count` bytes from a process's pipe, or b"" at its end; fails at `deadline`."""
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([pipe], [], [], left)[0]:
        raise AssertionError("nothing more to read within %d s" % STEP_SECONDS)
    return os.read(pipe.fileno(), count)


def read_exactly(pipe, count):
    """`count` bytes from a process's pipe, read on the descriptor so that nothing stays buffered."""
    deadline = time.monotonic() + STEP_SECONDS
    data = b""
    while len(data) < count:
        chunk = read_from(pipe, count - len(data), deadline)
        if not chunk:
            raise AssertionError("the pipe ended after %r" % data)
        data += chunk
    return data


def read_listening_port(process, address="127.0.0.1"):
    """The port in jncat's first line on standard error, which must be "listening on ADDRESS:PORT"."""
    deadline = time.monotonic() + STEP_SECONDS
    line = b""
    while not line.endswith(b"\n") and len(line) < 100:
        chunk = read_from(process.stderr, 1, deadline)
        if not chunk:
            break
        line += chunk
    match = re.fullmatch(r"listening on %s:(\d+)\n" % re.escape(address), line.decode(errors="replace"))
    if not match:
        raise AssertionError("expected 'listening on %s:PORT', got %r" % (address, line))
    return int(match.group(1))


def ports_in_time_wait():
    """Local ports of the loopback connections in TIME_WAIT."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return {int(row[1].split(":")[1], 16) for row in rows if row[1].startswith("0100007F:") and row[3] == "06"}


class JncatTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(STEP_SECONDS)
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream:
                    try:
                        stream.close()
                    except BrokenPipeError:  # buffered input for a process that has gone
                        pass
        self.folder.cleanup()

    def random_file(self, name, size):
        data = os.urandom(size)
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def start(self, args, stdin_path, stdout_path):
        with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
            process = subprocess.Popen(args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def start_with_closed(self, fd, args, stdin, stdout):
        """Starts jncat with descriptor `fd` closed, as some daemons and supervisors do."""
        command = ["/bin/sh", "-c", 'exec "$0" "$@" %d>&-' % fd, JNCAT] + args
        process = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def assert_on_dev_null(self, process, fd):
        """While jncat runs, its descriptor `fd` is /dev/null, not one of its sockets."""
        self.assertEqual(os.readlink("/proc/%d/fd/%d" % (process.pid, fd)), os.devnull,
                         "jncat's descriptor %d" % fd)

    def finish(self, process, name):
        try:
            _, stderr = process.communicate(timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail("%s did not finish within %d s" % (name, STEP_SECONDS))
        self.assertEqual(process.returncode, 0, "%s failed: %s" % (name, stderr.decode(errors="replace")))

    def assert_same(self, received, sent, what):
        self.assertEqual(len(received), len(sent), what)
        self.assertEqual(digest(received), digest(sent), what)

    def assert_timed_out_sending(self, jncat, started):
        """jncat -w 2, whose peer never reads, ends after 2 s with status 1 and "waiting to send"."""
        try:
            jncat.wait(STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("jncat -w 2 still ran after %d s" % STEP_SECONDS)
        self.assertGreaterEqual(time.monotonic() - started, 1.9)
        self.assertEqual(jncat.returncode, 1)
        self.assertEqual(jncat.stderr.read().decode(), "jncat: waiting to send: Connection timed out (ETIMEDOUT)\n")

    def client_against_python_server(self, options, host, to_server_size, to_client_size, name):
        """jncat `options` `host` PORT against a Python server on loopback: each side's bytes
        arrive whole at the other. Gives jncat's input file, its bytes and the server's bytes."""
        to_server_path, to_server = self.random_file("to_server", to_server_size)
        to_client = os.urandom(to_client_size)
        out_path = os.path.join(self.folder.name, "out")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP_SECONDS)
            port = listener.getsockname()[1]
            jncat = self.start([JNCAT] + options + [host, str(port)], to_server_path, out_path)
            connection, _ = listener.accept()
            with connection:
                received = converse(connection, to_client, STEP_SECONDS)
        self.finish(jncat, name)
        self.assert_same(received, to_server, "jncat's standard input at the server")
        with open(out_path, "rb") as f:
            self.assert_same(f.read(), to_client, "the server's bytes on jncat's standard output")
        return to_server_path, to_server, to_client

    def test_client_against_python_server(self):
        self.client_against_python_server([], "127.0.0.1", 3 << 20, (2 << 20) + 123, "jncat")

    def test_listener_against_python_client(self):
        to_client_path, to_client = self.random_file("to_client", (3 << 20) + 7)
        to_server = os.urandom(2 << 20)
        out_path = os.path.join(self.folder.name, "out")
        jncat = self.start([JNCAT, "-l", "127.0.0.1", "0"], to_client_path, out_path)
        port = read_listening_port(jncat)
        with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as connection:
            received = converse(connection, to_server, STEP_SECONDS)
        self.finish(jncat, "jncat -l")
        self.assert_same(received, to_client, "jncat's standard input at the client")
        with open(out_path, "rb") as f:
            self.assert_same(f.read(), to_server, "the client's bytes on jncat's standard output")

    def test_client_against_socat_listener(self):
        socat = require_tool(self, "socat")
        to_socat_path, to_socat = self.random_file("to_socat", 3 << 20)
        to_jncat_path, to_jncat = self.random_file("to_jncat", (3 << 20) - 5)
        socat_out = os.path.join(self.folder.name, "socat_out")
        jncat_out = os.path.join(self.folder.name, "jncat_out")
        port = free_port()
        # -t: how long socat waits for the other direction after one has ended.
        peer = self.start([socat, "-t", "10", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port, "STDIO"],
                          to_jncat_path, socat_out)
        wait_listening(port)
        jncat = self.start([JNCAT, "127.0.0.1", str(port)], to_socat_path, jncat_out)
        self.finish(jncat, "jncat")
        self.finish(peer, "socat")
        with open(socat_out, "rb") as f:
            self.assert_same(f.read(), to_socat, "jncat's bytes at socat")
        with open(jncat_out, "rb") as f:
            self.assert_same(f.read(), to_jncat, "socat's bytes at jncat")

    def test_listener_against_nc_client(self):
        nc = require_tool(self, "nc.openbsd")
        to_nc_path, to_nc = self.random_file("to_nc", 3 << 20)
        to_jncat_path, to_jncat = self.random_file("to_jncat", (2 << 20) + 1)
        nc_out = os.path.join(self.folder.name, "nc_out")
        jncat_out = os.path.join(self.folder.name, "jncat_out")
        jncat = self.start([JNCAT, "-l", "127.0.0.1", "0"], to_nc_path, jncat_out)
        port = read_listening_port(jncat)
        # -N: shut down the sending side at the end of standard input; -w: give up when idle.
        peer = self.start([nc, "-N", "-w", "10", "127.0.0.1", str(port)], to_jncat_path, nc_out)
        self.finish(peer, "nc")
        self.finish(jncat, "jncat -l")
        with open(nc_out, "rb") as f:
            self.assert_same(f.read(), to_nc, "jncat's bytes at nc")
        with open(jncat_out, "rb") as f:
            self.assert_same(f.read(), to_jncat, "nc's bytes at jncat")

    def test_each_chunk_of_input_is_one_datagram(self):
        # Read from a regular file, every chunk but the last is a full datagram.
        sizes = [MAX_DATAGRAM, MAX_DATAGRAM, 1000]
        input_path, data = self.random_file("datagrams", sum(sizes))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
            receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            receiver.bind(("127.0.0.1", 0))
            receiver.settimeout(STEP_SECONDS)
            port = receiver.getsockname()[1]
            jncat = self.start([JNCAT, "-u", "127.0.0.1", str(port)], input_path, os.devnull)
            datagrams = [receiver.recv(1 << 16) for _ in sizes]
        self.finish(jncat, "jncat -u")
        self.assertEqual([len(d) for d in datagrams], sizes)
        self.assert_same(b"".join(datagrams), data, "the datagrams' bytes")

    def test_peer_reset_ends_jncat_with_status_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP_SECONDS)
            port = listener.getsockname()[1]
            # Standard input stays open: jncat must end on the reset alone.
            jncat = subprocess.Popen([JNCAT, "127.0.0.1", str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.processes.append(jncat)
            connection, _ = listener.accept()
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            connection.close()  # with a zero linger time this sends a reset
            try:
                _, stderr = jncat.communicate(timeout=STEP_SECONDS)
            except subprocess.TimeoutExpired:
                self.fail("jncat did not end after the peer reset the connection")
        self.assertEqual(jncat.returncode, 1)
        self.assertEqual(stderr.decode(),
                         "jncat: receiving from the peer failed: Connection reset by peer (ECONNRESET)\n")

    def loopback_socket(self, kind, listen=False):
        """A socket bound to a free loopback port, closed when the test ends."""
        sock = socket.socket(socket.AF_INET, kind)
        self.addCleanup(sock.close)
        sock.settimeout(STEP_SECONDS)
        sock.bind(("127.0.0.1", 0))
        if listen:
            sock.listen(1)
        return sock

    def wait_for_size(self, path, size):
        deadline = time.monotonic() + STEP_SECONDS
        while os.path.getsize(path) < size and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(path, "rb") as f:
            return f.read()

    def start_piped(self, args):
        """jncat or a peer with pipes on all three standard streams."""
        process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(process)
        return process

    def test_listener_restarts_at_once_on_the_same_port(self):
        # Standard input ends at once and the client waits for jncat's end before its own, so
        # jncat closes first and its side of the connection stays in TIME_WAIT on the listening
        # port: without reuse-address a second bind there fails.
        port = None
        for run in ("first", "second"):
            with self.subTest(run=run):
                out_path = os.path.join(self.folder.name, run)
                jncat = self.start([JNCAT, "-l", "127.0.0.1", str(port or 0)], os.devnull, out_path)
                listened = read_listening_port(jncat)
                port = port or listened
                self.assertEqual(listened, port)
                with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as connection:
                    self.assertEqual(connection.recv(1 << 16), b"")
                    connection.sendall(run.encode())
                self.finish(jncat, "jncat -l")
                with open(out_path, "rb") as f:
                    self.assertEqual(f.read(), run.encode())
                self.assertIn(port, ports_in_time_wait())

    def test_keep_listening_accepts_one_connection_after_another(self):
        greeting_path, greeting = self.random_file("greeting", (1 << 20) + 3)
        out_path = os.path.join(self.folder.name, "out")
        jncat = self.start([JNCAT, "-k", "-l", "127.0.0.1", "0"], greeting_path, out_path)
        port = read_listening_port(jncat)
        payloads = []
        # The first connection takes all of standard input; the next finds it ended.
        for number, expected in ((1, greeting), (2, b"")):
            with self.subTest(connection=number):
                payloads.append(os.urandom((1 << 20) * number + 5))
                with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as connection:
                    received = converse(connection, payloads[-1], STEP_SECONDS)
                self.assert_same(received, expected, "jncat's standard input at client %d" % number)
                sent = b"".join(payloads)
                self.assert_same(self.wait_for_size(out_path, len(sent)), sent, "the clients' bytes at jncat")
        self.assertIsNone(jncat.poll(), "jncat -k ended after two connections")

    def test_wait_limit_ends_jncat_with_status_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as full, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as silent, \
                socket.socket(socket.AF_INET, socket.SOCK_STREAM) as filler:
            # A backlog of 0 holds one connection; the system drops the next one's SYNs.
            full.bind(("127.0.0.1", 0))
            full.listen(0)
            full_port = full.getsockname()[1]
            filler.settimeout(STEP_SECONDS)
            filler.connect(("127.0.0.1", full_port))
            # The system completes the connection; nobody accepts it or sends on it.
            silent.bind(("127.0.0.1", 0))
            silent.listen(1)
            silent_port = silent.getsockname()[1]
            timed_out = "jncat: waiting for data: Connection timed out (ETIMEDOUT)\n"
            rows = [
                # arguments, whether jncat listens, standard error after any "listening on" line
                (["127.0.0.1", str(full_port)], False,
                 "jncat: connect to 127.0.0.1:%d: Connection timed out (ETIMEDOUT)\n" % full_port),
                (["127.0.0.1", str(silent_port)], False, timed_out),
                (["-u", "-l", "127.0.0.1", "0"], True, timed_out),
            ]
            for args, listens, expected in rows:
                with self.subTest(args=args):
                    started = time.monotonic()
                    # Standard input stays open: only the limit may end jncat.
                    jncat = self.start_piped([JNCAT, "-w", "1"] + args)
                    if listens:
                        read_listening_port(jncat)
                    _, stderr = jncat.communicate(timeout=STEP_SECONDS)
                    self.assertGreaterEqual(time.monotonic() - started, 0.9)
                    self.assertEqual(jncat.returncode, 1)
                    self.assertEqual(stderr.decode(), expected)

    def test_wait_limit_counts_data_moving_either_way(self):
        # jncat sends for longer than its limit while the peer stays silent until the end.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP_SECONDS)
            jncat = self.start_piped([JNCAT, "-w", "1", "127.0.0.1", str(listener.getsockname()[1])])
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(STEP_SECONDS)
                chunks = [os.urandom(1000) for _ in range(6)]
                for chunk in chunks:
                    jncat.stdin.write(chunk)
                    jncat.stdin.flush()
                    time.sleep(0.4)
                jncat.stdin.close()
                received = b""
                for _ in range(1000):
                    data = connection.recv(65536)
                    if not data:
                        break
                    received += data
                connection.sendall(b"the answer")
            self.assert_same(received, b"".join(chunks), "jncat's standard input at the server")
            jncat.wait(STEP_SECONDS)
        self.assertEqual((jncat.returncode, jncat.stderr.read()), (0, b""))
        self.assertEqual(jncat.stdout.read(), b"the answer")

    def test_wait_limit_bounds_a_send_the_peer_never_takes(self):
        # The peer ends its side at once and never reads; standard input never ends. Only -w can
        # end jncat, once its sends have filled every buffer on the way.
        def feed(stdin):
            chunk = os.urandom(65536)
            try:
                for _ in range(4096):  # at most 256 MiB
                    stdin.write(chunk)
                    stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                pass

        for listens in (False, True):
            with self.subTest(listens=listens), \
                    socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                listener.settimeout(STEP_SECONDS)
                if listens:
                    jncat = self.start_piped([JNCAT, "-w", "2", "-l", "127.0.0.1", "0"])
                    peer = socket.create_connection(("127.0.0.1", read_listening_port(jncat)), STEP_SECONDS)
                else:
                    jncat = self.start_piped([JNCAT, "-w", "2", "127.0.0.1", str(listener.getsockname()[1])])
                    peer, _ = listener.accept()
                with peer:
                    peer.shutdown(socket.SHUT_WR)
                    started = time.monotonic()
                    threading.Thread(target=feed, args=(jncat.stdin,), daemon=True).start()
                    self.assert_timed_out_sending(jncat, started)

    def test_datagram_listener_answers_the_latest_sender(self):
        jncat = self.start_piped([JNCAT, "-u", "-l", "127.0.0.1", "0"])
        port = read_listening_port(jncat)
        first = self.loopback_socket(socket.SOCK_DGRAM)
        second = self.loopback_socket(socket.SOCK_DGRAM)

        def receive(sender, datagram):
            sender.sendto(datagram, ("127.0.0.1", port))
            self.assert_same(read_exactly(jncat.stdout, len(datagram)), datagram, "a datagram on standard output")

        def answer(text, receiver):
            if text:
                jncat.stdin.write(text)
                jncat.stdin.flush()
            self.assertEqual(receiver.recvfrom(1 << 16), (text or b"held", ("127.0.0.1", port)))

        # Input that comes before any datagram waits for the first sender.
        jncat.stdin.write(b"held")
        jncat.stdin.flush()
        receive(first, os.urandom(MAX_DATAGRAM))
        answer(None, first)
        receive(second, b"from the second")
        answer(b"to the latest sender", second)
        receive(first, b"the first again")
        answer(b"back to the first", first)
        second.setblocking(False)
        with self.assertRaises(BlockingIOError):
            second.recv(1 << 16)
        self.assertIsNone(jncat.poll(), "jncat -u -l ended")

    def test_datagram_listener_against_nc_and_socat(self):
        peers = [
            ("nc.openbsd", ["-u", "127.0.0.1", "{port}"]),
            ("socat", ["-", "UDP:127.0.0.1:{port}"]),
        ]
        for name, args in peers:
            with self.subTest(peer=name):
                tool = require_tool(self, name)
                jncat = self.start_piped([JNCAT, "-u", "-l", "127.0.0.1", "0"])
                port = read_listening_port(jncat)
                peer = self.start_piped([tool] + [arg.format(port=port) for arg in args])
                # Standard input stays open on both sides; each write is one datagram.
                request, reply = os.urandom(1000), os.urandom(1000)
                peer.stdin.write(request)
                peer.stdin.flush()
                self.assert_same(read_exactly(jncat.stdout, len(request)), request, "%s's datagram at jncat" % name)
                jncat.stdin.write(reply)
                jncat.stdin.flush()
                self.assert_same(read_exactly(peer.stdout, len(reply)), reply, "jncat's answer at %s" % name)

    def test_closed_standard_input_or_output_stays_apart_from_the_connection(self):
        from_server = os.urandom(52000)
        input_path, to_server = self.random_file("input", 4200)
        out_path = os.path.join(self.folder.name, "out")
        rows = [
            # closed descriptor, what the server receives, what reaches jncat's standard output
            (0, b"", from_server),  # standard input reads as empty
            (1, to_server, None),   # the server's bytes go nowhere
        ]
        for fd, at_server, at_output in rows:
            with self.subTest(closed=fd):
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
                    listener.bind(("127.0.0.1", 0))
                    listener.listen(1)
                    listener.settimeout(STEP_SECONDS)
                    port = listener.getsockname()[1]
                    with open(input_path, "rb") as stdin, open(out_path, "wb") as stdout:
                        jncat = self.start_with_closed(fd, ["127.0.0.1", str(port)], stdin, stdout)
                    connection, _ = listener.accept()
                    with connection:
                        self.assert_on_dev_null(jncat, fd)
                        received = converse(connection, from_server, STEP_SECONDS)
                self.finish(jncat, "jncat with descriptor %d closed" % fd)
                self.assert_same(received, at_server, "what the server received")
                if at_output is not None:
                    with open(out_path, "rb") as f:
                        self.assert_same(f.read(), at_output, "the server's bytes on jncat's standard output")

    def test_closed_standard_error_stays_apart_from_the_connection(self):
        # Standard output is a pipe with no reader, so the first bytes from the server make jncat
        # report a failure on standard error; standard input stays open and sends nothing.
        reader, writer = os.pipe()
        os.close(reader)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP_SECONDS)
            port = listener.getsockname()[1]
            jncat = self.start_with_closed(2, ["127.0.0.1", str(port)], subprocess.PIPE, writer)
            os.close(writer)
            connection, _ = listener.accept()
            with connection:
                self.assert_on_dev_null(jncat, 2)
                connection.settimeout(STEP_SECONDS)
                connection.sendall(os.urandom(1000))
                received = receive_until_closed(connection)
        try:
            jncat.wait(STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("jncat did not end after its standard output failed")
        jncat.stdin.close()
        self.assertEqual(received, b"", "jncat's report reached the peer")
        self.assertEqual(jncat.returncode, 1)

    def test_host_names_through_the_resolver(self):
        # localhost comes from /etc/hosts: the lookup stays on the machine.
        to_server_path, to_server, to_client = self.client_against_python_server(
            ["-w", "10"], "localhost", 1 << 20, (1 << 20) + 9, "jncat localhost")

        out_path = os.path.join(self.folder.name, "out")
        jncat = self.start([JNCAT, "-l", "localhost", "0"], to_server_path, out_path)
        port = read_listening_port(jncat, "127.0.0.1")
        with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as connection:
            received = converse(connection, to_client, STEP_SECONDS)
        self.finish(jncat, "jncat -l localhost")
        self.assert_same(received, to_server, "jncat's standard input at the client")

    def run_in_own_network(self, args):
        """jncat with `args` in a network namespace of its own: the resolver cannot be reached
        there, so a lookup fails at once and no query leaves the machine; its loopback is down,
        so nothing can be connected to either."""
        if subprocess.run(["unshare", "-n", "-u", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -n -u is not allowed here")
        try:
            return subprocess.run(["unshare", "-n", "-u", JNCAT] + args, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=STEP_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("jncat %s still ran after %d s" % (" ".join(args), STEP_SECONDS))

    def test_failed_lookup_ends_with_status_1(self):
        for name in ("no-such-host.invalid", "1password.com"):
            for args in ([name, "80"], ["-l", name, "0"]):
                with self.subTest(args=args):
                    result = self.run_in_own_network(args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode(), "jncat: %s: Temporary failure in name "
                                     "resolution (EAI_AGAIN)\n" % name)
                    self.assertEqual(result.stdout, b"")

    def test_mistyped_address_is_no_name(self):
        # Each is refused before any lookup, as an unknown name: the old inet_aton reading would
        # connect to 1.2.0.3, 127.0.0.1 or 0.0.0.0 (or listen there), and 1.2.3.4. would go to DNS.
        for host in ("1.2.3", "0x7f.1", "127.1", "0", "1.2.3.4."):
            for args in ([host, "80"], ["-l", host, "0"]):
                with self.subTest(args=args):
                    result = self.run_in_own_network(args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode(), "jncat: %s: Name or service not known (EAI_NONAME)\n"
                                     % host)
                    self.assertEqual(result.stdout, b"")

    def test_command_line_errors(self):
        closed_port = str(free_port())
        busy_tcp_port = str(self.loopback_socket(socket.SOCK_STREAM, listen=True).getsockname()[1])
        busy_udp_port = str(self.loopback_socket(socket.SOCK_DGRAM).getsockname()[1])
        rows = [
            # arguments, exit status, the one line on standard error
            (["localhost", "0"], 2, "jncat: bad port '0': expected a number from 1 to 65535 (try 'jncat --help')"),
            (["127.0.0.1", "0"], 2, "jncat: bad port '0': expected a number from 1 to 65535 (try 'jncat --help')"),
            (["127.0.0.1", "65536"], 2,
             "jncat: bad port '65536': expected a number from 1 to 65535 (try 'jncat --help')"),
            (["127.0.0.1", "8o"], 2, "jncat: bad port '8o': expected a number from 1 to 65535 (try 'jncat --help')"),
            (["-x", "127.0.0.1", "80"], 2, "jncat: unknown option '-x' (try 'jncat --help')"),
            (["127.0.0.1"], 2, "jncat: expected HOST PORT (try 'jncat --help')"),
            (["-l"], 2, "jncat: -l needs [ADDR] PORT (try 'jncat --help')"),
            (["-l", "65536"], 2, "jncat: bad port '65536': expected a number from 0 to 65535 (try 'jncat --help')"),
            (["-k", "127.0.0.1", "80"], 2, "jncat: -k needs -l (try 'jncat --help')"),
            (["-k", "-u", "-l", "0"], 2, "jncat: -k and -u cannot be combined (try 'jncat --help')"),
            (["127.0.0.1", "80", "-w"], 2, "jncat: -w needs SECONDS (try 'jncat --help')"),
            (["-w", "0", "127.0.0.1", "80"], 2,
             "jncat: bad timeout '0': expected whole seconds from 1 to 86400 (try 'jncat --help')"),
            (["-w", "86401", "127.0.0.1", "80"], 2,
             "jncat: bad timeout '86401': expected whole seconds from 1 to 86400 (try 'jncat --help')"),
            (["-w", "1.5", "127.0.0.1", "80"], 2,
             "jncat: bad timeout '1.5': expected whole seconds from 1 to 86400 (try 'jncat --help')"),
            (["127.0.0.1", closed_port], 1,
             "jncat: connect to 127.0.0.1:%s: Connection refused (ECONNREFUSED)" % closed_port),
            (["localhost", closed_port], 1,
             "jncat: connect to 127.0.0.1:%s: Connection refused (ECONNREFUSED)" % closed_port),
            (["-w", "5", "127.0.0.1", closed_port], 1,
             "jncat: connect to 127.0.0.1:%s: Connection refused (ECONNREFUSED)" % closed_port),
            (["-l", "127.0.0.1", busy_tcp_port], 1,
             "jncat: listen on 127.0.0.1:%s: Address already in use (EADDRINUSE)" % busy_tcp_port),
            (["-u", "-l", "127.0.0.1", busy_udp_port], 1,
             "jncat: listen on 127.0.0.1:%s: Address already in use (EADDRINUSE)" % busy_udp_port),
        ]
        for args, status, line in rows:
            with self.subTest(args=args):
                result = subprocess.run([JNCAT] + args, stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=STEP_SECONDS)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr.decode(), line + "\n")
                self.assertEqual(result.stdout, b"")

        result = subprocess.run([JNCAT, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=STEP_SECONDS)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(b"usage: jncat "))
        self.assertEqual(result.stderr, b"")

    # Standard input and output as a pipe, a file read from where it stands, and a file opened
    # for appending: each of the ways jncat moves bulk data, against a Python server.
    def exchange_with_python_server(self, stdin, stdout, to_client, feed=None):
        """Runs jncat against a Python server that sends `to_client`; returns what the server received."""
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP_SECONDS)
            port = listener.getsockname()[1]
            jncat = subprocess.Popen([JNCAT, "127.0.0.1", str(port)], stdin=stdin, stdout=stdout,
                                     stderr=subprocess.PIPE)
            self.processes.append(jncat)
            feeder = threading.Thread(target=feed, args=(jncat,)) if feed else None
            if feeder:
                feeder.start()
            connection, _ = listener.accept()
            with connection:
                received = converse(connection, to_client, STEP_SECONDS)
            if feeder:
                feeder.join(STEP_SECONDS)
        return jncat, received

    def test_pipes_on_both_sides(self):
        to_server = os.urandom((3 << 20) + 5)
        to_client = os.urandom((2 << 20) + 9)
        output = []

        def read_output(jncat):
            with jncat.stdout:
                output.append(jncat.stdout.read())

        def feed(jncat):
            reader = threading.Thread(target=read_output, args=(jncat,))
            reader.start()
            jncat.stdin.write(to_server)
            jncat.stdin.close()
            reader.join(STEP_SECONDS)

        jncat, received = self.exchange_with_python_server(subprocess.PIPE, subprocess.PIPE, to_client, feed)
        # Its standard input and output are done with; finish waits for the rest.
        jncat.stdin, jncat.stdout = None, None
        self.finish(jncat, "jncat")
        self.assert_same(received, to_server, "jncat's piped standard input at the server")
        self.assert_same(output[0], to_client, "the server's bytes on jncat's piped standard output")

    def test_files_read_from_their_offset_and_appended_to(self):
        in_path, data = self.random_file("in", (1 << 20) + 3)
        out_path = os.path.join(self.folder.name, "out")
        with open(out_path, "wb") as f:
            f.write(b"kept")
        to_client = os.urandom((1 << 20) + 1)
        with open(in_path, "rb") as stdin, open(out_path, "ab") as stdout:
            stdin.seek(1000)
            jncat, received = self.exchange_with_python_server(stdin, stdout, to_client)
        self.finish(jncat, "jncat")
        self.assert_same(received, data[1000:], "standard input from where it stood")
        with open(out_path, "rb") as f:
            self.assert_same(f.read(), b"kept" + to_client, "standard output appended to")

    def test_wait_limit_bounds_a_file_sent_to_a_peer_that_never_reads(self):
        # Standard input is a regular file, which goes with SendFile: -w bounds that path too.
        in_path = os.path.join(self.folder.name, "in")
        with open(in_path, "wb") as f:
            f.write(bytes(64 << 20))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP_SECONDS)
            with open(in_path, "rb") as stdin:
                jncat = subprocess.Popen([JNCAT, "-w", "2", "127.0.0.1", str(listener.getsockname()[1])],
                                         stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.processes.append(jncat)
            peer, _ = listener.accept()
            with peer:
                peer.shutdown(socket.SHUT_WR)
                self.assert_timed_out_sending(jncat, time.monotonic())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    JNCAT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
