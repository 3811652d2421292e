"""/api/sftp/test: both outcomes answer 200; the failure texts come from the session layer."""

import concurrent.futures
import re
import socket
import threading

import pytest

import servers
from conftest import Api, relay_env

DRIVER = "Quenlar Vantorel Service 1.0.0 (libssh transport, own SFTP v3 client)"


def test_success_reply(api):
    r = api.get("test")
    assert r.status_code == 200
    body = r.json()
    host, port = api.server.host, api.server.port
    assert body == {"success": True, "message": f"Successfully connected to SFTP server ({host}:{port})",
                    "driver": DRIVER, "current_dir": "/", "file_count": 1, "duration_ms": body["duration_ms"],
                    "host": host, "port": port}
    assert isinstance(body["duration_ms"], int) and body["duration_ms"] >= 0
    assert list(body) == sorted(body)
    assert api.server.user not in r.text and api.server.password not in r.text


def expect_failure(api, cause, **params):
    body = api.get("test", **params).json()
    address = f"{api.server.host}:{api.server.port}"
    assert body["success"] is False
    assert body["host"] == api.server.host and body["port"] == api.server.port
    assert body["message"] == f"SFTP connection failed: {cause}".format(address=address), body["message"]
    return body


DIAL = "SSH dial error to {address}: ssh: handshake failed: "
INIT = "SFTP client init error: "


@pytest.mark.parametrize(
    "switches,cause",
    [
        ((), DIAL + "ssh: unable to authenticate, attempted methods [none password], no supported methods remain"),
        (("--auth", "publickey"), DIAL + "ssh: unable to authenticate, attempted methods [none], no supported methods "
                                         "remain; the server accepts publickey; tried nothing (no private key is configured)"),
        (("--disconnect", "15:go away"), DIAL + 'ssh: disconnect, reason 15: "go away"'),
        (("--close-before-banner",), DIAL + "EOF"),
        (("--preamble-lines", "1025"), DIAL + "ssh: overflow reading version string"),
        (("--preamble-lines", "1", "--preamble-line-length", "256"), DIAL + "ssh: overflow reading version string"),
        (("--refuse-subsystem",), INIT + "ssh: subsystem request failed"),
        (("--refuse-channel", "1:no \"sessions\" for you"),
         INIT + 'ssh: rejected: administratively prohibited ("no \\"sessions\\" for you")'),
        (("--refuse-channel", "9:x"), INIT + 'ssh: rejected: unknown reason 9 ("x")'),
        (("--sftp-version", "6"),
         INIT + "error receiving version packet from server: sftp: unexpected server version: want 3, got 6"),
    ],
    ids=["wrong-password", "no-password-method", "disconnect", "eof", "too-many-lines", "long-line",
         "subsystem", "channel", "channel-unknown-reason", "version-6"],
)
def test_failure_texts(misbehaving, switches, cause):
    api = misbehaving(*switches, SFTP_PASSWORD="wrong" if not switches else "secret")
    expect_failure(api, cause)


def test_none_auth_is_entered_without_the_password(misbehaving, tmp_path):
    log = tmp_path / "auth.log"
    api = misbehaving("--auth", "none", "--auth-log", str(log))
    assert api.get("test").json()["success"] is True
    assert "password" not in log.read_text()


def test_unknown_host_key_fails_before_the_password_is_sent(service_factory, sftp_tree, tmp_path):
    log = tmp_path / "auth.log"
    with servers.start_sftp_server(sftp_tree, "--auth-log", str(log)) as server:
        env = relay_env(server, tmp_path)
        (tmp_path / "known_hosts").write_text("")
        api = Api(service_factory(env=env), server)
        body = api.get("test").json()
    assert body["success"] is False
    assert body["message"].startswith(f"SFTP connection failed: SSH dial error to {server.address}: ssh: handshake failed: ")
    assert "ssh-keyscan" in body["message"]
    assert not log.exists() or "password" not in log.read_text()


def test_extra_host_key_setting_is_accepted(service_factory, sftp_server, tmp_path):
    env = relay_env(sftp_server, tmp_path, SFTP_HOST_KEY=sftp_server.host_keys[0])
    (tmp_path / "known_hosts").write_text("")
    assert Api(service_factory(env=env), sftp_server).get("test").json()["success"] is True


def test_overrides_reach_another_server_but_the_reply_names_the_configured_one(
        service_factory, sftp_server, sftp_tree, tmp_path):
    with servers.start_sftp_server(sftp_tree) as other:
        env = relay_env(sftp_server, tmp_path, SFTP_USERNAME="nobody", SFTP_PASSWORD="nothing")
        (tmp_path / "known_hosts").write_text(sftp_server.known_hosts + "\n" + other.known_hosts + "\n")
        api = Api(service_factory(env=env), sftp_server)
        body = api.get("test", port=str(other.port), username=other.user, password=other.password).json()
    assert body["success"] is True, body
    assert (body["host"], body["port"]) == (sftp_server.host, sftp_server.port)
    assert body["message"] == f"Successfully connected to SFTP server ({sftp_server.host}:{sftp_server.port})"
    assert "nothing" not in str(body) and other.password not in str(body)


@pytest.mark.parametrize("port,reaches", [
    ("{p}", True), ("+{p}", True), ("000{p}", True),
    ("0", False), ("-22", False), ("abc", False), ("{p}x", False), (" {p}", False), ("", False),
])
def test_port_override_forms(service_factory, sftp_server, tmp_path, port, reaches):
    # The configured port is closed, so only a port override that is used can succeed.
    env = relay_env(sftp_server, tmp_path, SFTP_PORT=str(servers.free_port()))
    api = Api(service_factory(env=env), sftp_server)
    body = api.get("test", port=port.format(p=sftp_server.port)).json()
    assert body["success"] is reaches, body


def test_port_beyond_64_bits_is_clamped_and_fails(api):
    body = api.get("test", port="99999999999999999999").json()
    assert body["success"] is False
    assert "9223372036854775807" in body["message"]


def test_connect_failures_name_the_address(service_factory, sftp_server, tmp_path):
    closed = servers.free_port()
    cases = [
        ({"SFTP_PORT": str(closed)}, {}, f"SSH dial error to 127.0.0.1:{closed}: "),
        ({}, {"host": "::1"}, "SSH dial error to ::1:"),
        ({"SFTP_TIMEOUT": "-1"}, {}, f"SSH dial error to {sftp_server.address}: "),
    ]
    for extra, params, prefix in cases:
        api = Api(service_factory(env=relay_env(sftp_server, tmp_path, **extra)), sftp_server)
        body = api.get("test", **params).json()
        assert body["success"] is False
        assert body["message"].startswith("SFTP connection failed: " + prefix), body["message"]
        assert sftp_server.password not in body["message"]


def test_negative_timeout_fails_at_once_as_timed_out(service_factory, sftp_server, tmp_path):
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path, SFTP_TIMEOUT="-1")), sftp_server)
    body = api.get("test").json()
    assert re.search(r"time(d)? ?out", body["message"], re.IGNORECASE), body["message"]
    assert body["duration_ms"] < 1000


@pytest.mark.parametrize("policy, allowed", [
    ("none", False),
    ("127.0.0.1:{port}", True),
    ("127.0.0.*:*", True),
    ("*.example.com:22", False),
])
def test_overrides_only_as_the_operator_allows(service_factory, sftp_server, tmp_path, policy, allowed):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.settimeout(0.5)
    port = listener.getsockname()[1]
    try:
        env = relay_env(sftp_server, tmp_path, SFTP_TEST_OVERRIDES=policy.format(port=port), SFTP_TIMEOUT="1")
        api = Api(service_factory(env=env), sftp_server)
        # The configured server is always allowed.
        assert api.get("test").json()["success"] is True
        r = api.get("test", port=str(port))
        if allowed:
            assert (r.status_code, r.json()["success"]) == (200, False)
            listener.accept()[0].close()  # the dial reached the listener
        else:
            assert (r.status_code, r.json()) == (403, {
                "message": f"Connection test to 127.0.0.1:{port} is not allowed", "success": False})
            with pytest.raises(socket.timeout):
                listener.accept()  # nothing was dialled
    finally:
        listener.close()


@pytest.mark.parametrize("params", [{"username": "other"}, {"password": "guess"},
                                    {"username": "other", "password": "guess"}],
                         ids=["username", "password", "both"])
def test_none_refuses_login_overrides_before_dialling(service_factory, sftp_server, tmp_path, params):
    # The configured server is a bare listener: any dial shows as a connection waiting on it.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.settimeout(0.5)
    try:
        env = relay_env(sftp_server, tmp_path, SFTP_PORT=str(listener.getsockname()[1]),
                        SFTP_TEST_OVERRIDES="none", SFTP_TIMEOUT="1")
        api = Api(service_factory(env=env), sftp_server)
        r = api.get("test", **params)
        assert (r.status_code, r.json()) == (403, {
            "message": "Connection test with another username or password is not allowed", "success": False})
        with pytest.raises(socket.timeout):
            listener.accept()
        assert api.get("test").json()["success"] is False
        listener.accept()[0].close()  # without overrides the test dials
    finally:
        listener.close()


def test_refused_logins_through_overrides_brake_the_address(service_factory, sftp_server, tmp_path):
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path, AUTH_FAIL_LIMIT="3")), sftp_server)
    # A server that cannot be reached is no guess, however often.
    closed = str(servers.free_port())
    for _ in range(5):
        body = api.get("test", port=closed, password="guess").json()
        assert body["success"] is False and "unable to authenticate" not in body["message"], body
    for params in [{"password": "guess-1"}, {"username": "other"}, {"password": "guess-2"}]:
        r = api.get("test", **params)
        assert r.status_code == 200 and "unable to authenticate" in r.json()["message"], r.text
    r = api.get("test")
    assert r.status_code == 429, r.text
    wait = r.headers["Retry-After"]
    assert 0 < int(wait) <= 60
    assert r.json() == {"success": False, "message": f"Too many failed attempts; retry in {wait} s"}


def test_guesses_sent_at_once_pass_the_brake_no_more_than_one_by_one(service_factory, sftp_server, tmp_path):
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path, AUTH_FAIL_LIMIT="3")), sftp_server)
    start = threading.Barrier(12)

    def guess(i):
        start.wait()
        return api.get("test", password=f"guess-{i}")

    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        replies = list(pool.map(guess, range(12)))
    tried = [r for r in replies if r.status_code == 200]
    assert all("unable to authenticate" in r.json()["message"] for r in tried)
    assert 1 <= len(tried) <= 3, [r.status_code for r in replies]
    assert all(r.status_code == 429 for r in replies if r.status_code != 200)
    assert api.get("test").status_code == 429
