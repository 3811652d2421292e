"""The service on an open network: time limits on slow, idle and stalled clients, the connection
cap, the orderly stop on SIGTERM, and the access log."""

import hashlib
import json
import os
import re
import signal
import socket
import time

import pytest
import requests

import servers
from conftest import API_KEY, Api, relay_env, wait_until
from test_resilience import REST_THREADS, idle_counts, settle, threads

BLOB = 8 * 1024 * 1024 + 5


def read_all(sock, timeout=15.0):
    sock.settimeout(timeout)
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def request(path, key=True):
    return (f"GET {path} HTTP/1.1\r\nHost: x\r\n" + (f"X-API-Key: {API_KEY}\r\n" if key else "") + "\r\n").encode()


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("limits")
    (root / "blob.bin").write_bytes(os.urandom(BLOB))
    with open(root / "huge.bin", "wb") as f:
        f.truncate(1 << 30)  # sparse: far more than socket buffers hold
    return root


@pytest.fixture
def relay(service_factory, tree, tmp_path):
    """A server that logs its connections, and a factory of services against it."""
    log = tmp_path / "connections.log"
    server = servers.start_sftp_server(tree, "--auth-log", str(log))

    def make(**env):
        return Api(service_factory(env=relay_env(server, tmp_path, **env)), server)

    make.log = log
    yield make
    server.stop()


def test_half_open_connections_get_408_and_leave_nothing_behind(service_factory):
    svc = service_factory(env={"API_KEY": API_KEY, "HTTP_HEADER_TIMEOUT": "1"})
    assert requests.get(svc.url + "/health").status_code == 200
    rest = idle_counts(svc.proc.pid)
    conns = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(10)]
    for s in conns[:5]:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # a little, then nothing
    assert wait_until(lambda: threads(svc.proc.pid) >= REST_THREADS + 10)
    for s in conns:
        assert read_all(s).startswith(b"HTTP/1.1 408 ")
        s.close()
    assert settle(svc.proc.pid, *rest) == rest
    assert requests.get(svc.url + "/health").status_code == 200


def test_an_idle_keep_alive_connection_is_closed(service_factory):
    svc = service_factory(env={"HTTP_IDLE_TIMEOUT": "1"})
    with socket.create_connection(("127.0.0.1", svc.port)) as s:
        for _ in range(2):  # within the limit the connection serves on
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            s.settimeout(5)
            assert s.recv(65536).startswith(b"HTTP/1.1 200 ")
        start = time.monotonic()
        assert read_all(s) == b""  # closed without a word
        assert time.monotonic() - start < 10


def test_a_client_that_stops_reading_is_dropped_and_its_session_closed(relay):
    api = relay(HTTP_SEND_TIMEOUT="1")
    with socket.create_connection(("127.0.0.1", api.service.port)) as s:
        s.sendall(request("/api/sftp/download?path=/huge.bin"))
        assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
        # Reads nothing more: the service's writes stall, and after a second it gives up.
        assert wait_until(lambda: '"lost"' in relay.log.read_text())
    assert wait_until(lambda: threads(api.service.proc.pid) == REST_THREADS)


def test_the_connection_cap_refuses_with_503_and_serves_those_within(service_factory):
    svc = service_factory(env={"HTTP_MAX_CONNECTIONS": "3"})
    # The start-up probe's connection, accepted after this request at the latest, is gone.
    assert requests.get(svc.url + "/health").status_code == 200
    idle_counts(svc.proc.pid)
    held = [socket.create_connection(("127.0.0.1", svc.port)) for _ in range(3)]
    assert wait_until(lambda: threads(svc.proc.pid) == REST_THREADS + 3), threads(svc.proc.pid)
    with socket.create_connection(("127.0.0.1", svc.port)) as extra:
        extra.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        reply = read_all(extra)
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 503 ")
    assert json.loads(body) == {"message": "Too many connections", "success": False}
    # No thread for the refused one: the one that closed it ends with its last refusal.
    assert wait_until(lambda: threads(svc.proc.pid) == REST_THREADS + 3), threads(svc.proc.pid)
    held[0].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    held[0].settimeout(5)
    assert held[0].recv(65536).startswith(b"HTTP/1.1 200 ")
    for s in held:
        s.close()
    assert wait_until(lambda: threads(svc.proc.pid) == REST_THREADS), threads(svc.proc.pid)
    assert requests.get(svc.url + "/health").status_code == 200


def test_one_client_cannot_take_every_connection(service_factory):
    # Slow connections from one address fill that address's share, not the service.
    svc = service_factory(env={"HTTP_MAX_CONNECTIONS_PER_CLIENT": "2"})
    assert requests.get(svc.url + "/health").status_code == 200
    held = [socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.2", 0)) for _ in range(2)]
    assert wait_until(lambda: threads(svc.proc.pid) >= REST_THREADS + 2), threads(svc.proc.pid)
    with socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.2", 0)) as extra:
        extra.sendall(request("/health", key=False))
        head, _, body = read_all(extra).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 503 ")
    assert json.loads(body) == {"message": "Too many connections", "success": False}
    # Another address is served, and the first gets a place back once it lets one go.
    assert requests.get(svc.url + "/health").status_code == 200
    held.pop().close()
    assert wait_until(lambda: threads(svc.proc.pid) <= REST_THREADS + 1)
    with socket.create_connection(("127.0.0.1", svc.port), source_address=("127.0.0.2", 0)) as again:
        again.sendall(request("/health", key=False).replace(b"HTTP/1.1\r\n", b"HTTP/1.1\r\nConnection: close\r\n"))
        assert read_all(again).startswith(b"HTTP/1.1 200 ")
    for s in held:
        s.close()


def test_sigterm_lets_a_download_finish_and_exits_0(relay, tree):
    api = relay()
    svc = api.service
    with socket.create_connection(("127.0.0.1", svc.port)) as s:
        s.sendall(request("/api/sftp/download?path=/blob.bin"))
        s.settimeout(10)
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.1 200 ")
        time.sleep(0.5)  # the service's writes have stalled on this reader by now
        svc.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: "Shutting down on SIGTERM" in svc.log(), timeout=5)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", svc.port), timeout=2).close()
        reply = first + read_all(s)
    body = reply.partition(b"\r\n\r\n")[2]
    assert hashlib.sha256(body).digest() == hashlib.sha256((tree / "blob.bin").read_bytes()).digest()
    assert svc.proc.wait(timeout=10) == 0
    assert svc.log().splitlines()[-1].endswith(" Shutdown complete")


def test_a_request_completed_after_sigterm_is_served_by_a_live_handler(service_factory):
    # The request handler must outlive the accept loop: a header that completes after the stop
    # began still reaches it (under AddressSanitizer a dangling one is a report and a failed exit).
    svc = service_factory(env={"API_KEY": API_KEY})
    with socket.create_connection(("127.0.0.1", svc.port)) as s:
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        time.sleep(0.3)
        svc.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: "Shutting down on SIGTERM" in svc.log(), timeout=5)
        s.sendall(b"Connection: close\r\n\r\n")
        reply = read_all(s)
    assert reply.startswith(b"HTTP/1.1 200 "), reply[:200]
    assert svc.proc.wait(timeout=10) == 0
    assert "AddressSanitizer" not in svc.log() and "runtime error" not in svc.log(), svc.log()


def test_the_drain_limit_ends_a_stalled_download(relay):
    api = relay(SHUTDOWN_TIMEOUT="1", HTTP_SEND_TIMEOUT="0")
    svc = api.service
    with socket.create_connection(("127.0.0.1", svc.port)) as s:
        s.sendall(request("/api/sftp/download?path=/huge.bin"))
        assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=10) == 0
    assert "Shutdown complete: requests still running after 1 s were ended" in svc.log()


def test_access_log_lines_hide_secrets(relay):
    api = relay(ACCESS_LOG="1")
    svc = api.service
    assert requests.get(svc.url + "/api/sftp/list", params={"path": "/", "api_key": API_KEY}).status_code == 200
    assert requests.get(svc.url + "/api/sftp/test", params={"password": "hunter2"}).status_code == 401
    with socket.create_connection(("127.0.0.1", svc.port)) as s:
        s.sendall(request("/api/sftp/download?path=/huge.bin"))
        assert s.recv(4096).startswith(b"HTTP/1.1 200 ")
    assert wait_until(lambda: len([l for l in svc.log().splitlines() if " GET /" in l]) == 3)
    # By target: a request's line is written after its reply, so the next request's may come first.
    lines = sorted((l for l in svc.log().splitlines() if " GET /" in l), key=lambda l: l.split()[4])
    stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
    # A request that ran as a key ends with its name, never the key.
    cut = re.fullmatch(stamp + r"127\.0\.0\.1 GET /api/sftp/download\?path=/huge\.bin 200 (\d+) \d+ms key=default",
                       lines[0])
    assert re.fullmatch(stamp + r"127\.0\.0\.1 GET /api/sftp/list\?path=%2F&api_key=\*\*\* 200 \d+ \d+ms key=default",
                        lines[1])
    assert re.fullmatch(stamp + r"127\.0\.0\.1 GET /api/sftp/test\?password=\*\*\* 401 \d+ \d+ms "
                        r"\"Unauthorized: Invalid or missing API Key\. Set header 'X-API-Key'\.\"", lines[2])
    assert cut and int(cut.group(1)) < 1 << 30
    assert API_KEY not in svc.log() and "hunter2" not in svc.log()


def test_long_names_stay_within_the_default_bytes_of_names(misbehaving):
    """A server that lists 1,100 names of 250,000 bytes (275 MB of names): with the defaults the
    listing and the archive stop at LIST_MAX_BYTES (256 MiB) and the service's memory stays near it
    (about 270 MiB; under AddressSanitizer, which keeps freed memory a while, about 700 MiB)."""
    api = misbehaving("--long-names", "/data/empty=1100:250000")
    for route, params, status in (("list", {}, 500), ("archive", {"format": "zip"}, 413)):
        r = api.get(route, path="/data/empty", **params)
        assert r.status_code == status, r.text[:200]
        assert "more than 268435456 bytes of names" in r.json()["message"]
    with open(f"/proc/{api.service.proc.pid}/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    assert peak < 1024 * 2**20
