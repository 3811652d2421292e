"""/ready: readiness beside /health's liveness. 200 once a session to the SFTP server can be had,
503 with the reason otherwise; outcomes kept a few seconds, and probes at once share one check."""

import json
import re
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests
import servers
from conftest import API_KEY, Api, relay_env

# How long /ready keeps a failure before it checks again (a success: 5 s).
FAILURE_KEPT = 2.0


def logins(log):
    if not log.exists():
        return 0
    return sum(1 for line in log.read_text().splitlines() if json.loads(line)["event"] == "connect")


def ready(service):
    return requests.get(service.url + "/ready", timeout=60)


@pytest.fixture
def logged(sftp_tree, tmp_path):
    """An asyncssh server that logs its connections and keeps its host key across restarts."""
    started = []

    def start(*switches, port=0):
        server = servers.start_sftp_server(sftp_tree, "--auth-log", str(tmp_path / "connections.log"),
                                           "--host-key-file", str(tmp_path / "host_key"), *switches, port=port)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.mark.parametrize("env, logins_after", [({}, 1), ({"SFTP_POOL_SIZE": "2"}, 1)], ids=["reuse-off", "reuse-on"])
def test_probes_at_once_share_one_login_and_the_next_ones_none(service_factory, logged, tmp_path, env, logins_after):
    server = logged()
    svc = service_factory(env=relay_env(server, tmp_path, **env))
    with ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda _: ready(svc), range(8)))
    for r in replies:
        assert r.status_code == 200, r.text
        assert r.headers["Cache-Control"] == "no-store"
        body = r.json()
        assert {k: body[k] for k in ("status", "sftp_host", "sftp_port")} == {
            "status": "ready", "sftp_host": "127.0.0.1", "sftp_port": server.port}
        assert body["checked"].endswith("Z")
    # Kept: a probe soon after costs the server nothing.
    assert ready(svc).status_code == 200
    assert logins(tmp_path / "connections.log") == logins_after
    # /health is what it was: it never asks the server.
    assert requests.get(svc.url + "/health").json()["status"] == "running"


def test_not_ready_while_the_server_is_down_and_ready_once_it_is_back(service_factory, logged, tmp_path):
    server = logged()
    port = server.port
    env = relay_env(server, tmp_path)
    server.stop()
    svc = service_factory(env=env)
    r = ready(svc)
    assert r.status_code == 503
    assert r.headers["Cache-Control"] == "no-store"
    message = r.json()["message"]
    assert message.startswith("Not ready: ") and f"127.0.0.1:{port}" in message, message
    assert r.json()["success"] is False
    logged(port=port)
    time.sleep(FAILURE_KEPT + 0.5)
    r = ready(svc)
    assert r.status_code == 200, r.text


@pytest.mark.parametrize("env, message", [
    ({"SFTP_PASSWORD": "wrong-horse-battery"},
     r"Not ready: SSH dial error to 127\.0\.0\.1:\d+: ssh: handshake failed: ssh: unable to authenticate, .*"),
    ({"API_KEY": ""}, r"Not ready: no API key is in force \(set API_KEY or KEYS_FILE\), so every API request would "
                      r"be refused"),
    ({"SFTP_ROOT": "/data/nowhere"}, r"Not ready: the shared folder /data/nowhere cannot be used: .+"),
], ids=["login-refused", "no-key", "shared-folder-missing"])
def test_not_ready_says_why(service_factory, sftp_server, tmp_path, env, message):
    svc = service_factory(env=relay_env(sftp_server, tmp_path, AUTH_FAIL_LIMIT="1", **env))
    r = ready(svc)
    assert r.status_code == 503
    assert re.fullmatch(message, r.json()["message"]), r.json()
    assert "wrong-horse-battery" not in r.text
    # A refused login of the check is no guess of this client's: a keyed request is not braked.
    assert Api(svc, sftp_server).get("whoami").status_code != 429


def test_the_check_waits_its_turn_under_the_session_cap(service_factory, tmp_path):
    big = tmp_path / "big"
    big.mkdir()
    with open(big / "huge.bin", "wb") as f:
        f.truncate(256 << 20)  # sparse: far more than the socket buffers hold
    with servers.start_sftp_server(big) as server:
        svc = service_factory(env=relay_env(server, tmp_path, SFTP_MAX_SESSIONS="1", SFTP_POOL_WAIT="1"))
        with socket.create_connection(("127.0.0.1", svc.port)) as stalled:
            stalled.sendall(b"GET /api/sftp/download?path=/huge.bin HTTP/1.1\r\nHost: x\r\n"
                            b"X-API-Key: " + API_KEY.encode() + b"\r\n\r\n")
            assert stalled.recv(4096).startswith(b"HTTP/1.1 200 ")
            r = ready(svc)
            assert r.status_code == 503
            assert r.json()["message"] == "Not ready: SFTP server busy: 1 sessions in use"
