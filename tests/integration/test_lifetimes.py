"""What the service leaves behind when its listener fails under it: the requests in flight finish
within the drain time (or are ended after it), idle connections are closed, and the process exits
1 with nothing for the sanitizers to report (run against the asan build to see them)."""

import hashlib
import http.client
import os
import re
import shutil
import socket
import subprocess

import pytest

import servers
from conftest import API_KEY, relay_env, wait_until

BIG = 32 * 1024 * 1024  # far more than the socket buffers between the service and a slow reader
SANITIZER_LINES = ("ERROR: AddressSanitizer", "runtime error", "LeakSanitizer")


def destroy_listeners(port):
    """Aborts the listening sockets on port from outside: the kernel's sock_destroy, through ss."""
    subprocess.run(["ss", "-K", "state", "listening", "sport", "=", f":{port}"], capture_output=True, check=True)


@pytest.fixture(scope="module")
def sock_destroy():
    """Skips the module where the kernel cannot abort a listening socket (no INET_DIAG_DESTROY)."""
    if shutil.which("ss") is None:
        pytest.skip("ss (iproute2) is not installed")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        probe.listen()
        probe.settimeout(5)
        destroy_listeners(probe.getsockname()[1])
        try:
            probe.accept()
        except socket.timeout:
            pytest.skip("ss -K cannot abort a listening socket on this kernel")
        except OSError:
            return  # the accept failed: the socket was aborted


@pytest.fixture(scope="module")
def sftp(tmp_path_factory):
    root = tmp_path_factory.mktemp("lifetimes")
    with open(root / "big.bin", "wb") as f:
        f.truncate(BIG)  # sparse: zeros
    server = servers.start_sftp_server(root)
    yield server
    server.stop()


def sanitizer_reports(log):
    return [line for line in log.splitlines() if any(s in line for s in SANITIZER_LINES)]


@pytest.mark.parametrize("drain, read_on", [("60", True), ("1", False)],
                         ids=["download-finishes-in-the-drain", "stalled-download-ended-after-it"])
def test_listener_failure_drains_then_exits_1_cleanly(sock_destroy, sftp, service_factory, tmp_path, drain, read_on):
    svc = service_factory(env=relay_env(sftp, tmp_path, SFTP_POOL_SIZE="2", SHUTDOWN_TIMEOUT=drain))
    # A keep-alive connection whose listing left its session idle in the pool, and one that has
    # sent nothing yet.
    kept = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    kept.request("GET", "/api/sftp/list?path=/", headers={"X-API-Key": API_KEY})
    listing = kept.getresponse()
    assert listing.status == 200 and b"big.bin" in listing.read()
    silent = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
    # A download held up by its reader: a small receive buffer, and nothing read past the head.
    download = socket.socket()
    download.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 18)
    download.settimeout(10)
    download.connect(("127.0.0.1", svc.port))
    download.sendall(f"GET /api/sftp/download?path=/big.bin HTTP/1.1\r\nHost: x\r\nX-API-Key: {API_KEY}\r\n\r\n"
                     .encode())
    reply = download.recv(65536)
    assert reply.startswith(b"HTTP/1.1 200 "), reply[:200]

    destroy_listeners(svc.port)
    assert wait_until(lambda: "no new connections" in svc.log(), timeout=10), svc.log()
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", svc.port), timeout=2).close()
    for idle in (kept.sock, silent):
        assert idle.recv(1) == b""  # closed by the service
    if read_on:
        while chunk := download.recv(1 << 20):
            reply += chunk
    assert svc.proc.wait(timeout=60) == 1
    if not read_on:
        try:
            while chunk := download.recv(1 << 20):
                reply += chunk
        except ConnectionResetError:
            pass
    download.close()
    silent.close()
    kept.close()

    body = reply.partition(b"\r\n\r\n")[2]
    if read_on:
        assert hashlib.sha256(body).digest() == hashlib.sha256(bytes(BIG)).digest()
    else:
        assert len(body) < BIG
    log = svc.log()
    assert not sanitizer_reports(log), log
    assert re.fullmatch(r"\S+ \S+ Server error: accept tcp :\d+: .+", log.splitlines()[-1]), log
