"""What the Python test drivers (tests/jncat, tests/examples) share: a two-way exchange with a
peer, and the lookup of the peer programs they talk to."""

import os
import shutil
import socket
import threading


def converse(sock, payload, seconds):
    """Sends `payload` and half-closes while reading everything the peer sends until it closes;
    every wait is bounded by `seconds`."""
    sock.settimeout(seconds)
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
    sender.join(seconds)
    if errors:
        raise errors[0]
    return b"".join(chunks)


def require_tool(test, name):
    """The path of a peer program; a missing one skips the test, or fails it under CI=true."""
    path = shutil.which(name)
    if path:
        return path
    if os.environ.get("CI") == "true":
        test.fail("%s is not installed; .ci/run installs it" % name)
    test.skipTest("%s is not installed" % name)
