"""Slow clients against the default settings: a flood of connections that never finish their
header, from many addresses, does not shut others out; one address holds a share of the places,
and a trusted proxy is not held to that share."""

import json
import re
import resource
import select
import socket
import time

import pytest
import requests

from conftest import API_KEY

SOURCES = [f"127.0.0.{n}" for n in range(11, 31)]  # twenty addresses
SLOW = 1100  # more connections than HTTP_MAX_CONNECTIONS holds (1024)
PER_CLIENT = 256  # HTTP_MAX_CONNECTIONS_PER_CLIENT's default
PARTIAL = b"GET /health HTTP/1.1\r\nHost: x\r\n"


@pytest.fixture(autouse=True)
def descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 4096) if hard != resource.RLIM_INFINITY else 4096
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < SLOW + 200:
        pytest.skip(f"{want} open files at most")
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def connect(port, source, data=b""):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    if data:
        s.sendall(data)
    return s


def status(port, source):
    """The status of /health asked from source on a connection of its own; 0: no answer."""
    try:
        with connect(port, source, b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") as s:
            s.settimeout(10)
            head = s.recv(65536)
    except OSError:
        return 0
    return int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0


class Slowloris:
    """SLOW connections spread over SOURCES, each a header begun and never finished: every round
    sends one more header line on each, and opens a new one for each that was closed."""

    def __init__(self, port):
        self.port = port
        self.open = {}  # socket -> its source
        self.closed = 0
        self.answers = set()  # the status lines of what the closed ones were sent
        for i in range(SLOW):
            self.add(SOURCES[i % len(SOURCES)])

    def add(self, source):
        try:
            self.open[connect(self.port, source, PARTIAL)] = source
        except OSError:
            self.closed += 1

    def round(self):
        for s in self.readable():  # answered (503) or closed: the server let it go
            self.drop(s)
        for s in list(self.open):
            try:
                s.send(b"X-Slow: 1\r\n", socket.MSG_DONTWAIT)
            except OSError:
                self.drop(s)

    def readable(self):
        p = select.poll()
        for s in self.open:
            p.register(s, select.POLLIN)
        by_fd = {s.fileno(): s for s in self.open}
        return [by_fd[fd] for fd, _ in p.poll(0)]

    def drop(self, s):
        source = self.open.pop(s)
        try:
            self.answers.add(s.recv(65536, socket.MSG_DONTWAIT).split(b"\r\n", 1)[0])
        except OSError:  # reset: closed with the header's bytes unread
            pass
        s.close()
        self.closed += 1
        self.add(source)

    def close(self):
        for s in self.open:
            s.close()


def test_a_slow_header_flood_from_twenty_addresses_leaves_health_answering(service_factory):
    # Every connection setting at its default; the metrics only count.
    svc = service_factory(env={"API_KEY": API_KEY, "METRICS": "1"})
    idle = connect(svc.port, "127.0.0.200", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    idle.settimeout(10)
    assert idle.recv(65536).startswith(b"HTTP/1.1 200 ")
    flood = Slowloris(svc.port)
    try:
        # The keep-alive connection waited longest: the first closed, without a word.
        assert idle.recv(65536) == b""
        seen = []
        for _ in range(12):  # about a dozen seconds, far below the header time limit (60 s)
            flood.round()
            seen.append((status(svc.port, "127.0.0.200"), status(svc.port, SOURCES[0])))
            time.sleep(0.5)
        assert seen == [(200, 200)] * 12
        # The flood was at full strength: its connections were closed to make room, and it
        # opened new ones in their place.
        assert flood.closed > SLOW - 1024
        assert flood.answers - {b""} == {b"HTTP/1.1 503 Service Unavailable"}
        metrics = requests.get(svc.url + "/metrics", headers={"X-API-Key": API_KEY}).text
        evicted = re.search(r"^vantorel_http_connections_evicted_total (\S+)$", metrics, re.M)
        assert evicted and float(evicted.group(1)) > SLOW - 1024
    finally:
        idle.close()
        flood.close()


def test_one_address_holds_its_share_and_a_trusted_proxy_more(service_factory):
    svc = service_factory(env={"API_KEY": API_KEY, "TRUSTED_PROXIES": "127.0.0.5"})
    held = []
    try:
        for source in ("127.0.0.5", "127.0.0.6"):
            held += [connect(svc.port, source) for _ in range(PER_CLIENT)]
        with connect(svc.port, "127.0.0.6", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n") as extra:
            extra.settimeout(10)
            head, _, body = extra.recv(65536).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 503 ")
        assert json.loads(body) == {"message": "Too many connections", "success": False}
        # The proxy's connections stand for many clients: past the share it is still served.
        assert status(svc.port, "127.0.0.5") == 200
        assert status(svc.port, "127.0.0.7") == 200
    finally:
        for s in held:
            s.close()
