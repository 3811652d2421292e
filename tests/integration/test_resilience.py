"""Faults, load and leaks: one request's trouble stays in its own connection, everything opened
is released, and no secret reaches a reply or the log."""

import concurrent.futures
import hashlib
import http.client
import os
import random
import socket
import threading
import time

import requests

import servers
from conftest import API_KEY, Api, raw_request, relay_env


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def settle(pid, fds, nthreads, timeout=10.0):
    """Waits until the service is back at the given descriptor and thread counts."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = (open_fds(pid), threads(pid))
        if now == (fds, nthreads):
            return now
        time.sleep(0.05)
    return (open_fds(pid), threads(pid))


# Threads of a service at rest: main (serving the listener), the signal waiter and the watcher
# of the connections' time limits.
REST_THREADS = 3


def idle_counts(pid, timeout=10.0):
    """The counts once every connection thread has ended."""
    deadline = time.monotonic() + timeout
    while threads(pid) > REST_THREADS and time.monotonic() < deadline:
        time.sleep(0.05)
    return (open_fds(pid), threads(pid))


def start_download(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET /api/sftp/download?path={path} HTTP/1.1\r\nHost: x\r\nX-API-Key: {API_KEY}\r\n\r\n".encode())
    return s


def test_server_killed_mid_download(service_factory, sftp_tree, tmp_path):
    server = servers.start_sftp_server(sftp_tree)
    api = Api(service_factory(env=relay_env(server, tmp_path)), server)
    s = start_download(api.service.port, "/data/blob-5242887.bin")
    first = s.recv(65536)
    assert first.startswith(b"HTTP/1.1 200 OK")
    server.stop()
    received = len(first.partition(b"\r\n\r\n")[2])
    while chunk := s.recv(1 << 16):
        received += len(chunk)
    s.close()
    assert received < 5242887
    assert requests.get(api.service.url + "/health").status_code == 200
    assert api.get("test").json()["success"] is False


def test_client_gone_mid_download_releases_the_session(api):
    pid = api.service.proc.pid
    assert api.get("test").json()["success"]
    idle = idle_counts(pid)
    for _ in range(5):
        s = start_download(api.service.port, "/data/blob-5242887.bin")
        s.recv(1000)
        s.close()
    assert settle(pid, *idle) == idle


def test_silent_server_holds_only_its_own_request(service_factory, sftp_server, tmp_path):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    port = silent.getsockname()[1]
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path)), sftp_server)
    result = {}

    def stuck():
        result["body"] = api.get("test", port=str(port)).json()

    t = threading.Thread(target=stuck)
    t.start()
    conn, _ = silent.accept()
    time.sleep(1.5)  # past any wait for the server to speak first
    assert t.is_alive()
    assert api.get("list", path="/data/in").status_code == 200
    assert requests.get(api.service.url + "/health").status_code == 200
    conn.close()
    silent.close()
    t.join(10)
    assert not t.is_alive()
    assert result["body"]["success"] is False


def test_random_request_lines_get_an_answer_or_a_close(service):
    rng = random.Random(7)
    for _ in range(50):
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))) + b"\r\n\r\n"
        reply = raw_request(service.port, junk)
        assert reply == b"" or reply.startswith(b"HTTP/1.1 "), reply[:60]
    truncated = raw_request(service.port, b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", timeout=1)
    assert truncated in (b"", b"<timeout>") or truncated.startswith(b"HTTP/1.1 ")
    assert requests.get(service.url + "/health").status_code == 200


def test_many_keep_alive_connections(service):
    stop = time.monotonic() + float(os.environ.get("VT_LOAD_SECONDS", "30"))
    errors = []
    counts = []

    def client():
        conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
        n = 0
        try:
            while time.monotonic() < stop:
                conn.request("GET", "/health")
                r = conn.getresponse()
                if r.status != 200 or not r.read().endswith(b"}\n"):
                    errors.append(r.status)
                n += 1
        except Exception as e:  # noqa: BLE001 - any failure is what this test looks for
            errors.append(repr(e))
        finally:
            conn.close()
            counts.append(n)

    workers = [threading.Thread(target=client) for _ in range(200)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    assert len(counts) == 200 and min(counts) > 0


def test_concurrent_downloads_and_listings_are_exact(api, sftp_tree):
    blob = (sftp_tree / "data" / "blob-32769.bin").read_bytes()
    big = (sftp_tree / "data" / "blob-5242887.bin").read_bytes()
    expected_list = api.get("list", path="/data/in").content

    def one(i):
        if i % 2:
            return api.get("list", path="/data/in").content == expected_list
        want = big if i % 8 == 0 else blob
        name = "blob-5242887.bin" if i % 8 == 0 else "blob-32769.bin"
        got = api.get("download", path=f"/data/{name}").content
        return hashlib.sha256(got).digest() == hashlib.sha256(want).digest()

    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        assert all(pool.map(one, range(32)))


def test_mixed_requests_leave_no_descriptor_or_thread_behind(service_factory, sftp_server, tmp_path):
    # Every request comes from one address, a fifth of them with a wrong key: the brake on
    # guessed keys is off, or it would soon refuse them all.
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path, AUTH_FAIL_LIMIT="0")), sftp_server)
    pid = api.service.proc.pid
    assert api.get("test").json()["success"]
    idle = idle_counts(pid)
    wrong = Api(api.service, api.server)

    def one(i):
        kind = i % 5
        if kind == 0:
            return api.get("list", path="/data/in").status_code == 200
        if kind == 1:
            return api.get("content", path="/data/missing").status_code == 404
        if kind == 2:
            return api.get("test", password="wrong").json()["success"] is False
        if kind == 3:
            s = start_download(api.service.port, "/data/blob-5242887.bin")
            s.recv(100)
            s.close()
            return True
        return requests.get(wrong.service.url + "/api/sftp/list", headers={"X-API-Key": "nope"}).status_code == 401

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(one, range(int(os.environ.get("VT_MIXED_REQUESTS", "1000")))))
    assert settle(pid, *idle, timeout=20) == idle


def test_no_secret_in_replies_or_log(misbehaving, service_factory, sftp_server, tmp_path):
    password = "pw-Secret-123"
    cases = [
        misbehaving(SFTP_PASSWORD=password),
        misbehaving("--refuse-subsystem", SFTP_PASSWORD=password),
        misbehaving("--disconnect", "2:bye", SFTP_PASSWORD=password),
        Api(service_factory(env=relay_env(sftp_server, tmp_path, SFTP_PASSWORD=password,
                                          SFTP_PORT=str(servers.free_port()))), sftp_server),
    ]
    for api in cases:
        replies = [
            api.get("test").text,
            api.get("test", password="other-" + password).text,
            api.get("list", path="/data").text,
            api.get("download", path="/data/in/README").text,
            api.get("content", path="/data/in/README").text,
            api.get("list", headers={"X-API-Key": "wrong"}).text,
            requests.get(api.service.url + "/health").text,
        ]
        for text in replies + [api.service.log()]:
            assert password not in text and API_KEY not in text
