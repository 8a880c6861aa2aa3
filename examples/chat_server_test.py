#!/usr/bin/env python3
"""chat_server with three Python clients over loopback: two that chat and read everything, one
that never reads and must be dropped without holding up the others, then SIGTERM (and, in a
second run, SIGINT) for a clean stop. Then at a limit of 64 descriptors, more clients than it can
take: it must wait without spinning and take the rest once clients leave. Every wait is bounded.

Usage: chat_server_test.py PATH_TO_CHAT_SERVER
"""
import hashlib
import os
import queue
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

STEP_SECONDS = 20  # the longest any one wait may take


class Server:
    def __init__(self, path, descriptor_limit=None):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

        self.process = subprocess.Popen([path, "0"], stdout=subprocess.PIPE, text=True,
                                        preexec_fn=limit if descriptor_limit else None)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)", self.expect("listening on "))
        assert match, self.seen
        self.port = int(match.group(1))

    def _pump(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix):
        """The next line of the server's output that starts with `prefix`."""
        deadline = time.monotonic() + STEP_SECONDS
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        raise AssertionError("no line %r from the server; it said %r" % (prefix, self.seen))

    def stop(self, signal_number):
        self.process.send_signal(signal_number)
        self.expect("stopping with ")
        self.expect("stopped")
        code = self.process.wait(timeout=STEP_SECONDS)
        assert code == 0, "exit status %d" % code

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def connect(port, receive_buffer=None):
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    client.settimeout(STEP_SECONDS)
    client.connect(("127.0.0.1", port))
    return client


def read_exactly(client, size):
    data = bytearray()
    while len(data) < size:
        chunk = client.recv(min(1 << 16, size - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def chat_and_drop_the_silent_client(path, stop_signal):
    server = Server(path)
    alice = connect(server.port)
    server.expect("client 1 joined")
    bob = connect(server.port)
    server.expect("client 2 joined")
    silent = connect(server.port, receive_buffer=4096)  # never reads
    server.expect("client 3 joined")

    alice.sendall(b"hello from alice\n")
    assert read_exactly(bob, 17) == b"hello from alice\n"
    bob.sendall(b"hi from bob\n")
    assert read_exactly(alice, 12) == b"hi from bob\n"

    # Far more than the silent client's buffers and its queue can hold. Bob takes each piece before
    # the next goes, so that he never falls behind by more than one piece however loaded the
    # machine is: only the client that does not read may pass the server's queue limit.
    lines = [b"%06d " % i + bytes([97 + i % 26]) * 1000 + b"\n" for i in range(8000)]
    got = bytearray()
    for first in range(0, len(lines), 100):
        piece = b"".join(lines[first:first + 100])
        alice.sendall(piece)
        got += read_exactly(bob, len(piece))
    flood = b"".join(lines)
    assert hashlib.sha256(got).digest() == hashlib.sha256(flood).digest(), \
        "bob got %d of %d bytes" % (len(got), len(flood))
    server.expect("client 3 dropped: it does not read")

    # The others go on after the drop.
    bob.sendall(b"still here\n")
    assert read_exactly(alice, 11) == b"still here\n"
    for client in (alice, bob, silent):
        client.close()
    server.stop(stop_signal)


def wait_until_no_descriptor_is_left(server, limit):
    deadline = time.monotonic() + STEP_SECONDS
    while server.descriptors() < limit:
        assert time.monotonic() < deadline, "the server holds %d descriptors" % server.descriptors()
        time.sleep(0.05)


def wait_idle_at_the_descriptor_limit(path):
    limit = 64
    server = Server(path, descriptor_limit=limit)
    try:
        take_the_rest_once_descriptors_are_free(server, limit)
    finally:
        if server.process.poll() is None:  # failed: do not leave it spinning
            server.process.kill()
            server.process.wait(timeout=STEP_SECONDS)


def take_the_rest_once_descriptors_are_free(server, limit):
    room = limit - server.descriptors()  # what is left beside the listener, the Poller and stdio
    clients = [connect(server.port) for _ in range(100)]  # the rest wait in the backlog
    wait_until_no_descriptor_is_left(server, limit)
    server.expect("client %d joined" % room)

    # Every Accept now fails with EMFILE; the server must not spin on the ready listener.
    before = server.cpu_seconds()
    time.sleep(1)
    spent = server.cpu_seconds() - before
    assert spent < 0.2, "%.2f s of CPU in an idle second" % spent

    # Once clients leave, the waiting ones are taken, and the last one is heard.
    for client in clients[:50]:
        client.close()
    server.expect("client 100 joined")
    clients[99].sendall(b"the last one\n")
    assert read_exactly(clients[50], 13) == b"the last one\n"

    # At the limit again, a stop still comes through.
    clients += [connect(server.port) for _ in range(room - 50 + 5)]
    wait_until_no_descriptor_is_left(server, limit)
    server.stop(signal.SIGTERM)
    for client in clients:
        client.close()


def main():
    path = sys.argv[1]
    for stop_signal in (signal.SIGTERM, signal.SIGINT):
        print("chat with a silent client, stopped by %s" % signal.Signals(stop_signal).name)
        chat_and_drop_the_silent_client(path, stop_signal)
    # A stop with clients still connected, before anyone speaks.
    server = Server(path)
    client = connect(server.port)
    server.expect("client 1 joined")
    server.stop(signal.SIGTERM)
    client.close()
    print("waits idle at the descriptor limit")
    wait_idle_at_the_descriptor_limit(path)
    print("ok")


if __name__ == "__main__":
    main()
