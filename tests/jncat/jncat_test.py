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
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

JNCAT = ""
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


def converse(sock, payload):
    """Sends `payload` and half-closes while reading everything the peer sends until it closes."""
    sock.settimeout(STEP_SECONDS)
    errors = []

    def send():
        try:
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)
        except OSError as error:
            errors.append(error)

    sender = threading.Thread(target=send)
    sender.start()
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    sender.join(STEP_SECONDS)
    if errors:
        raise errors[0]
    return b"".join(chunks)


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


def require_tool(test, name):
    path = shutil.which(name)
    if path:
        return path
    if os.environ.get("CI") == "true":
        test.fail("%s is not installed; .ci/run installs it" % name)
    test.skipTest("%s is not installed" % name)


class JncatTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
            process.wait(STEP_SECONDS)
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

    def test_client_against_python_server(self):
        to_server_path, to_server = self.random_file("to_server", 3 << 20)
        to_client = os.urandom((2 << 20) + 123)
        out_path = os.path.join(self.folder.name, "out")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(STEP_SECONDS)
            port = listener.getsockname()[1]
            jncat = self.start([JNCAT, "127.0.0.1", str(port)], to_server_path, out_path)
            connection, _ = listener.accept()
            with connection:
                received = converse(connection, to_client)
        self.finish(jncat, "jncat")
        self.assert_same(received, to_server, "jncat's standard input at the server")
        with open(out_path, "rb") as f:
            self.assert_same(f.read(), to_client, "the server's bytes on jncat's standard output")

    def test_listener_against_python_client(self):
        to_client_path, to_client = self.random_file("to_client", (3 << 20) + 7)
        to_server = os.urandom(2 << 20)
        out_path = os.path.join(self.folder.name, "out")
        port = free_port()
        jncat = self.start([JNCAT, "-l", "127.0.0.1", str(port)], to_client_path, out_path)
        wait_listening(port)
        with socket.create_connection(("127.0.0.1", port), timeout=STEP_SECONDS) as connection:
            received = converse(connection, to_server)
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
        port = free_port()
        jncat = self.start([JNCAT, "-l", "127.0.0.1", str(port)], to_nc_path, jncat_out)
        wait_listening(port)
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
        self.assertEqual(stderr.decode(), "jncat: receiving from the peer failed: Connection reset by peer\n")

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
                        received = converse(connection, from_server)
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

    def test_command_line_errors(self):
        closed_port = str(free_port())
        rows = [
            # arguments, exit status, the one line on standard error
            (["1.2.3", "80"], 2, "jncat: bad address '1.2.3': expected an IPv4 address in dotted form such as "
             "127.0.0.1 (try 'jncat --help')"),
            (["localhost", "80"], 2, "jncat: bad address 'localhost': expected an IPv4 address in dotted form "
             "such as 127.0.0.1 (try 'jncat --help')"),
            (["127.0.0.1", "0"], 2, "jncat: bad port '0': expected a number from 1 to 65535 (try 'jncat --help')"),
            (["127.0.0.1", "65536"], 2,
             "jncat: bad port '65536': expected a number from 1 to 65535 (try 'jncat --help')"),
            (["127.0.0.1", "8o"], 2, "jncat: bad port '8o': expected a number from 1 to 65535 (try 'jncat --help')"),
            (["-x", "127.0.0.1", "80"], 2, "jncat: unknown option '-x' (try 'jncat --help')"),
            (["127.0.0.1"], 2, "jncat: expected HOST PORT (try 'jncat --help')"),
            (["-l"], 2, "jncat: -l needs [ADDR] PORT (try 'jncat --help')"),
            (["-l", "-u", "80"], 2, "jncat: -l and -u cannot be combined (try 'jncat --help')"),
            (["127.0.0.1", closed_port], 1, "jncat: cannot connect to 127.0.0.1:%s: Connection refused" % closed_port),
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
        self.assertTrue(result.stdout.startswith(b"usage: jncat HOST PORT"))
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    JNCAT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
