#!/usr/bin/env python3
"""A loopback TCP port for a server the tests or scripts are about to start.

A port from bind(("127.0.0.1", 0)) is free only until it is closed: the
kernel may hand it to the next bind(0) or outgoing connection while the
server it was meant for is still starting, and a client then talks to the
wrong process. So ports come from below the kernel's ephemeral range (which
neither bind(0) nor connect() ever picks), and each is reserved for an hour
with a file created exclusively in one directory shared by every test and
script the user runs on the machine (s3client/testing/loopback.cpp keeps the same rules).

Usage as a program: prints one port."""
import errno
import os
import random
import socket
import sys
import time

LEASE_SECONDS = 3600
LOWEST = 20000


def _reservations():
    d = os.path.join(os.environ.get("TMPDIR") or "/tmp", f"vorerero-ports-{os.getuid()}")
    os.makedirs(d, exist_ok=True)
    return d


def _range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first = 0
    return (LOWEST, first) if first - LOWEST >= 1000 else None


def _reserve(directory, port):
    path = os.path.join(directory, str(port))
    for _ in range(2):
        try:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
            return True
        except FileExistsError:
            try:
                if time.time() - os.stat(path).st_mtime < LEASE_SECONDS:
                    return False
                os.unlink(path)  # an expired lease; a racing taker loses at O_EXCL
            except FileNotFoundError:
                pass
    return False


def _bindable(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError as e:
            if e.errno in (errno.EADDRINUSE, errno.EACCES):
                return False
            raise


def free_port():
    span = _range()
    if span is None:  # no room below the ephemeral range: the kernel's choice
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    directory = _reservations()
    for _ in range(1000):
        port = random.randrange(*span)
        # A reserved port that is in use stays reserved: nobody else tries it.
        if _reserve(directory, port) and _bindable(port):
            return port
    raise RuntimeError(f"no free loopback port in {span[0]}..{span[1] - 1}")


if __name__ == "__main__":
    print(free_port())
    sys.exit(0)
