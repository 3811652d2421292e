"""Session reuse and the gate on SSH start-ups, seen from outside: how many connections the SFTP
server sees, what survives a restarted server or an abandoned download, and the 503 when no
session can be had in time."""

import json
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
import servers
from conftest import API_KEY, Api, relay_env, wait_until

REUSE = {"SFTP_POOL_SIZE": "4"}


def events(log, kind):
    if not log.exists():
        return 0
    return sum(1 for line in log.read_text().splitlines() if json.loads(line)["event"] == kind)


class Counted:
    """An asyncssh server that logs its connections and keeps its host key across restarts, and
    a service against it."""

    def __init__(self, service_factory, root, workdir, switches=(), **env):
        self.root = root
        self.workdir = workdir
        self.log = workdir / "connections.log"
        self.key = workdir / "host_key"
        self.switches = switches
        workdir.mkdir(parents=True, exist_ok=True)
        self.server = self._start()
        self.api = Api(service_factory(env=relay_env(self.server, workdir, **env)), self.server)

    def _start(self, port=0):
        return servers.start_sftp_server(self.root, "--auth-log", str(self.log), "--host-key-file", str(self.key),
                                         *self.switches, port=port)

    def restart(self):
        port = self.server.port
        self.server.stop()
        self.server = self._start(port)

    def connections(self):
        return events(self.log, "connect")

    def closed(self):
        return events(self.log, "lost")


@pytest.fixture
def counted(service_factory, sftp_tree, tmp_path):
    made = []

    def factory(*switches, **env):
        c = Counted(service_factory, sftp_tree, tmp_path / f"pool{len(made)}", switches, **env)
        made.append(c)
        return c

    yield factory
    for c in made:
        c.server.stop()


@pytest.mark.parametrize("env, connections", [({}, 6), (REUSE, 3)], ids=["reuse-off", "reuse-on"])
def test_connections_per_request(counted, env, connections):
    c = counted(**env)
    # One keep-alive connection: each request starts after the one before has ended in the
    # service. (A new connection per request may come while the session is still on its way back
    # to the pool; the pool then opens a second one.)
    with requests.Session() as http:
        for route, params in [("list", {"path": "/data/in"}), ("content", {"path": "/data/lf.txt"}),
                              ("download", {"path": "/data/blob-32769.bin"}), ("list", {"path": "/data"})]:
            reply = http.get(f"{c.api.service.url}/api/sftp/{route}", params=params, headers={"X-API-Key": API_KEY})
            assert reply.status_code == 200
    # The connection test always opens a session of its own and closes it.
    for _ in range(2):
        assert c.api.get("test").json()["success"] is True
    assert c.connections() == connections
    # Reuse off: every session is closed. Reuse on: the one pooled session stays open.
    assert wait_until(lambda: c.closed() == connections - (1 if env else 0)), c.closed()


def test_a_restarted_server_is_met_with_a_fresh_session(counted):
    c = counted(**REUSE)
    assert c.api.get("list", path="/data").status_code == 200
    c.restart()
    reply = c.api.get("list", path="/data/in")
    assert reply.status_code == 200, reply.text
    assert reply.json()["total"] > 0


def test_a_lost_connection_on_a_reused_session_is_retried_once(counted):
    # The pooled session looks alive, but its connection is cut at the first request.
    c = counted("--abort-once", "/data/in/notes.txt", **REUSE)
    assert c.api.get("list", path="/data").status_code == 200
    reply = c.api.get("download", path="/data/in/notes.txt")
    assert reply.status_code == 200, reply.text
    assert reply.content == b"alpha\r\nbeta\n\ngamma"
    assert c.connections() == 2


def test_without_reuse_a_lost_connection_is_reported(counted):
    c = counted("--abort-once", "/data/in/notes.txt")
    reply = c.api.get("download", path="/data/in/notes.txt")
    assert reply.status_code == 404
    assert reply.json()["message"].startswith("Remote file not found: connection lost")


def test_idle_sessions_are_closed_after_the_idle_time(counted):
    c = counted(SFTP_POOL_IDLE="1", **REUSE)
    assert c.api.get("list", path="/data").status_code == 200
    assert c.closed() == 0
    assert wait_until(lambda: c.closed() == 1, timeout=6)
    assert c.api.get("list", path="/data").status_code == 200
    assert c.connections() == 2


def test_an_abandoned_download_does_not_return_its_session(counted):
    c = counted(**REUSE)
    with socket.create_connection(("127.0.0.1", c.api.service.port)) as s:
        s.sendall(b"GET /api/sftp/download?path=/data/blob-5242887.bin HTTP/1.1\r\nHost: x\r\n"
                  b"X-API-Key: " + API_KEY.encode() + b"\r\n\r\n")
        assert s.recv(65536).startswith(b"HTTP/1.1 200 ")
    assert wait_until(lambda: c.closed() == 1)
    reply = c.api.get("content", path="/data/crlf.txt")
    assert reply.status_code == 200
    assert reply.json()["content"] == "one\ntwo\nthree"
    assert c.connections() == 2


def busy(reply, in_use):
    assert reply.status_code == 503, reply.text
    assert reply.headers["Retry-After"] == "1"
    assert reply.json() == {"message": f"SFTP server busy: {in_use} sessions in use", "success": False}


def test_the_session_cap_answers_503_once_the_wait_is_over(service_factory, tmp_path):
    big = tmp_path / "big"
    big.mkdir()
    with open(big / "huge.bin", "wb") as f:
        f.truncate(256 << 20)  # sparse: far more than the socket buffers hold
    with servers.start_sftp_server(big) as server:
        api = Api(service_factory(env=relay_env(server, tmp_path, SFTP_MAX_SESSIONS="1", SFTP_POOL_WAIT="1")),
                  server)
        stalled = socket.create_connection(("127.0.0.1", api.service.port))
        stalled.sendall(b"GET /api/sftp/download?path=/huge.bin HTTP/1.1\r\nHost: x\r\n"
                        b"X-API-Key: " + API_KEY.encode() + b"\r\n\r\n")
        assert stalled.recv(4096).startswith(b"HTTP/1.1 200 ")
        busy(api.get("list", path="/"), 1)
        busy(api.get("test"), 1)
        stalled.close()  # the download fails, its session closes and the slot is free again
        assert wait_until(lambda: api.get("list", path="/").status_code == 200)


def test_start_ups_wait_their_turn_then_get_503(service_factory, tmp_path):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    port = silent.getsockname()[1]
    svc = service_factory(env={"API_KEY": API_KEY, "SFTP_HOST": "127.0.0.1", "SFTP_PORT": str(port),
                               "SFTP_MAX_STARTUPS": "1", "SFTP_POOL_WAIT": "1",
                               "SFTP_KNOWN_HOSTS": str(tmp_path / "known_hosts")})
    api = Api(svc, None)
    stuck = threading.Thread(target=lambda: api.get("list", path="/"))
    stuck.start()
    conn, _ = silent.accept()  # the first start-up holds the only slot: the server never speaks
    busy(api.get("list", path="/"), 1)
    conn.close()
    silent.close()
    stuck.join(10)
    assert not stuck.is_alive()


@pytest.mark.parametrize("env", [{}, REUSE], ids=["reuse-off", "reuse-on"])
def test_a_burst_against_sshd_with_default_max_startups_all_succeeds(service_factory, tmp_path, env):
    with servers.start_sshd(tmp_path / "sshd") as server:
        api = Api(service_factory(env=relay_env(server, tmp_path, **env)), server)
        with ThreadPoolExecutor(64) as pool:
            replies = list(pool.map(lambda _: api.get("list", path="."), range(64)))
    failures = [(r.status_code, r.text) for r in replies if r.status_code != 200]
    assert failures == []


@pytest.mark.parametrize("env, line", [
    ({"SFTP_POOL_SIZE": "many"}, None),
    ({"SFTP_POOL_SIZE": "2", "SFTP_POOL_IDLE": "soon", "SFTP_MAX_SESSIONS": "-3", "SFTP_POOL_WAIT": "1e3",
      "SFTP_MAX_STARTUPS": "x"},
     "Session reuse : 2 idle for 60 s, open at once no limit, wait 30 s, start-ups at once 8"),
    ({"SFTP_POOL_SIZE": "3", "SFTP_POOL_IDLE": "5", "SFTP_MAX_SESSIONS": "6", "SFTP_POOL_WAIT": "0",
      "SFTP_MAX_STARTUPS": "0"},
     "Session reuse : 3 idle for 5 s, open at once 6, wait 0 s, start-ups at once no limit"),
], ids=["off-when-junk", "defaults-for-junk", "as-given"])
def test_reuse_settings_in_the_banner(service_factory, env, line):
    log = service_factory(env=env).log()
    reuse = [l for l in log.splitlines() if "Session reuse" in l]
    if line is None:
        assert reuse == []
        assert len([l for l in log.splitlines() if " Warning: " not in l]) == 11
    else:
        assert len(reuse) == 1 and reuse[0].endswith(line), reuse


def connections_to(server):
    """Local ports of the established TCP connections to server's port."""
    ports = set()
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        local, remote, state = line.split()[1:4]
        if state == "01" and int(remote.split(":")[1], 16) == server.port:
            ports.add(int(local.split(":")[1], 16))
    return ports


def test_idle_sessions_answer_the_servers_keep_alives(service_factory, tmp_path):
    # sshd drops a client that leaves its keep-alives unanswered: here within about 6 s.
    with servers.start_sshd(tmp_path / "sshd", config=["ClientAliveInterval 1", "ClientAliveCountMax 2"]) as server:
        api = Api(service_factory(env=relay_env(server, tmp_path, **REUSE)), server)
        assert api.get("list", path=".").status_code == 200
        kept = connections_to(server)
        assert len(kept) == 1
        time.sleep(8)
        assert connections_to(server) == kept
        assert api.get("list", path=".").status_code == 200
        assert connections_to(server) == kept
