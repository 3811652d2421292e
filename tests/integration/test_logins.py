"""Logging in to OpenSSH's sshd with each kind of credential: a password, keyboard-interactive
through PAM, user keys of each type and format, a user certificate; algorithms an older server
needs only when opted in; and what the connection test says when a login or set-up fails.

Each sshd runs with LogLevel VERBOSE, so its log names the method it accepted."""

import json
import re
import shutil
import socket
import tempfile
import threading
import time
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, Api, relay_env, wait_until

PASSPHRASE = "correct horse battery"
DIAL = "SSH dial error to {address}: ssh: handshake failed: "
UNABLE = "ssh: unable to authenticate, attempted methods ["

# The settings an operator adds for a server that offers only older algorithms.
KEX_OPT_IN = {"SFTP_KEX_ALGORITHMS": "+diffie-hellman-group14-sha1"}
HOST_KEY_OPT_IN = {"SFTP_HOST_KEY_ALGORITHMS": "+ssh-rsa"}
LEGACY_OPT_IN = {**KEX_OPT_IN, **HOST_KEY_OPT_IN, "SFTP_CIPHERS": "+aes128-ctr", "SFTP_MACS": "+hmac-sha1"}
# The same algorithms as whole lists, in place of the defaults.
LEGACY_ONLY = {"SFTP_KEX_ALGORITHMS": "diffie-hellman-group14-sha1", "SFTP_HOST_KEY_ALGORITHMS": "ssh-rsa",
               "SFTP_CIPHERS": "aes128-ctr", "SFTP_MACS": "hmac-sha1"}

# The user keys the "publickey" server trusts.
TRUSTED = ("ed25519", "ecdsa", "rsa", "rsa-pem", "encrypted", "encrypted-pem")

# The sshd set-ups by name: start_sshd's keywords, given the user keys.
SSHD_SETUPS = {
    "password": lambda keys: {},
    "kbdint": lambda keys: {"auth": "keyboard-interactive"},
    "publickey": lambda keys: {"auth": "publickey", "authorized_keys": [keys[name] for name in TRUSTED]},
    "certificate": lambda keys: {"auth": "publickey", "user_ca_keys": [keys["ca"]]},
    # Trusts the ed25519 key, and takes the password through keyboard-interactive (PAM).
    "publickey+kbdint": lambda keys: {"auth": "publickey,keyboard-interactive", "authorized_keys": [keys["ed25519"]]},
    # Only what an OpenSSH of old offered; OpenSSH 9.2 still accepts these when named.
    "legacy": lambda keys: {"host_key_types": ("rsa",), "config": [
        "KexAlgorithms diffie-hellman-group14-sha1", "HostKeyAlgorithms ssh-rsa", "Ciphers aes128-ctr",
        "MACs hmac-sha1"]},
    # sshd runs the subsystem through the account's shell: a greeting printed first is what a
    # chatty ~/.bashrc does to every session.
    "chatty": lambda keys: {"subsystem": "echo Welcome to the server; exec " + servers.OPENSSH_SFTP_SERVER},
}


@pytest.fixture(scope="module")
def served():
    """A small served folder that the sshd account can read (pytest's own folders are private)."""
    top = Path(tempfile.mkdtemp(prefix="vt-logins-"))
    top.chmod(0o755)
    root = top / "root"
    root.mkdir(mode=0o755)
    (root / "hello.txt").write_text("hello\n")
    (root / "hello.txt").chmod(0o644)
    yield root
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    folder = tmp_path_factory.mktemp("keys")
    made = {
        "ed25519": servers.make_user_key(folder / "id_ed25519"),
        "ecdsa": servers.make_user_key(folder / "id_ecdsa", "ecdsa"),
        # OpenSSH 9.2 takes RSA signatures only as rsa-sha2-256/512, never as SHA-1 ssh-rsa.
        "rsa": servers.make_user_key(folder / "id_rsa", "rsa"),
        "rsa-pem": servers.make_user_key(folder / "id_rsa_pem", "rsa", pem=True),
        "encrypted": servers.make_user_key(folder / "id_encrypted", passphrase=PASSPHRASE),
        "encrypted-pem": servers.make_user_key(folder / "id_ecdsa_pem", "ecdsa", passphrase=PASSPHRASE, pem=True),
        "certified": servers.make_user_key(folder / "id_certified"),
        "stranger": servers.make_user_key(folder / "id_stranger"),
        "ca": servers.make_user_key(folder / "user_ca"),
    }
    servers.certify(made["ca"], made["certified"])
    return made


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, served, keys):
    """The sshd of a set-up by name, started at its first use and shared by the module."""
    started = {}

    def get(name):
        if name not in started:
            kw = SSHD_SETUPS[name](keys)
            kw["config"] = ["LogLevel VERBOSE", *kw.get("config", ())]
            started[name] = servers.start_sshd(tmp_path_factory.mktemp(name), root=str(served), **kw)
        return started[name]

    yield get
    for server in started.values():
        server.stop()


def login_env(server, workdir, keys, **settings):
    """relay_env for server with settings on top: SFTP_PRIVATE_KEY names one of keys (or is a
    path), SFTP_CERTIFICATE the key whose certificate goes along, and None leaves a setting out."""
    env = relay_env(server, workdir)
    for name, value in settings.items():
        if value is None:
            env.pop(name, None)
        elif name == "SFTP_PRIVATE_KEY":
            env[name] = str(keys[value].path if value in keys else value)
        elif name == "SFTP_CERTIFICATE":
            env[name] = str(keys[value].certificate)
        else:
            env[name] = value
    return env


def accepted(method, key_type=None):
    """sshd's log line for a login it accepted, with the key type for publickey."""
    tail = r": %s SHA256:" % re.escape(key_type) if key_type else r"$"
    return r"^Accepted %s for %s from \S+ port \d+ ssh2%s" % (re.escape(method), servers.SSHD_USER, tail)


def find_in_order(text, patterns):
    """True when each pattern matches text after where the one before it matched."""
    position = 0
    for pattern in patterns:
        match = re.compile(pattern, re.MULTILINE).search(text, position)
        if not match:
            return False
        position = match.end()
    return True


KEY_ONLY = {"SFTP_PASSWORD": None}


@pytest.mark.parametrize("setup, settings, log", [
    ("password", {}, [accepted("password")]),
    # The server offers no "password" method; PAM asks for it once, then ends with a round
    # without questions.
    ("kbdint", {}, [accepted("keyboard-interactive/pam")]),
    ("publickey", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "ed25519"}, [accepted("publickey", "ED25519")]),
    ("publickey", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "ecdsa"}, [accepted("publickey", "ECDSA")]),
    ("publickey", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "rsa"}, [accepted("publickey", "RSA")]),
    ("publickey", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "rsa-pem"}, [accepted("publickey", "RSA")]),
    ("publickey", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "encrypted", "SFTP_PRIVATE_KEY_PASSPHRASE": PASSPHRASE},
     [accepted("publickey", "ED25519")]),
    ("publickey", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "encrypted-pem", "SFTP_PRIVATE_KEY_PASSPHRASE": PASSPHRASE},
     [accepted("publickey", "ECDSA")]),
    ("certificate", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "certified", "SFTP_CERTIFICATE": "certified"},
     [accepted("publickey", "ED25519-CERT")]),
    # The key comes first; the server does not know it, so the password follows.
    ("publickey+kbdint", {"SFTP_PRIVATE_KEY": "stranger"},
     [r"^Failed publickey for %s " % servers.SSHD_USER, accepted("keyboard-interactive/pam")]),
    # A key the server takes: the password, wrong here, is never needed.
    ("publickey+kbdint", {"SFTP_PRIVATE_KEY": "ed25519", "SFTP_PASSWORD": "wrong"},
     [accepted("publickey", "ED25519")]),
    ("legacy", LEGACY_OPT_IN, [accepted("password")]),
    ("legacy", LEGACY_ONLY, [accepted("password")]),
    # "+" keeps the defaults that this server uses.
    ("password", KEX_OPT_IN, [accepted("password")]),
], ids=["password", "kbdint-pam", "ed25519", "ecdsa", "rsa", "rsa-pem", "encrypted", "encrypted-pem",
        "certificate", "unknown-key-then-password", "key-before-password", "legacy-appended", "legacy-replaced",
        "appended-keeps-defaults"])
def test_login(service_factory, sshd, keys, served, tmp_path, setup, settings, log):
    server = sshd(setup)
    mark = len(server.log())
    body = Api(service_factory(env=login_env(server, tmp_path, keys, **settings)), server).get("test").json()
    assert body["success"] is True, body
    assert body["current_dir"] == str(served)
    assert wait_until(lambda: find_in_order(server.log()[mark:], log), timeout=5), server.log()[mark:]
    # Every password here is right or never needed: none was sent that the server turned down.
    assert not re.search(r"^Failed (password|keyboard-interactive)", server.log()[mark:], re.MULTILINE)


@pytest.mark.parametrize("setup, settings, start, parts", [
    # With the right password the service gets in through keyboard-interactive (test_login); a
    # wrong one ends the login, and the text tells what else the server would take.
    ("publickey+kbdint", {"SFTP_PASSWORD": "wrong"}, DIAL + UNABLE,
     ["the server accepts publickey, keyboard-interactive"]),
    # The server trusts the certificate's CA, not the bare key; the certificate next to the key
    # is not picked up unless named.
    ("certificate", {**KEY_ONLY, "SFTP_PRIVATE_KEY": "certified"}, DIAL + UNABLE, ["publickey"]),
    ("legacy", {}, DIAL + "ssh: no common algorithm for key exchange; we offered: [",
     ['peer offered: ["diffie-hellman-group14-sha1"']),
    ("legacy", KEX_OPT_IN, DIAL + "ssh: no common algorithm for host key; we offered: [",
     ['peer offered: ["ssh-rsa"]']),
    ("legacy", {**KEX_OPT_IN, **HOST_KEY_OPT_IN}, DIAL + "ssh: no common algorithm for client to server MAC",
     ['peer offered: ["hmac-sha1"]']),
    # A list without "+" replaces the defaults, which this server needs.
    ("password", {"SFTP_KEX_ALGORITHMS": "diffie-hellman-group14-sha1"},
     DIAL + 'ssh: no common algorithm for key exchange; we offered: ["diffie-hellman-group14-sha1"', []),
    ("chatty", {}, "", ["packet too long", "make it print nothing for non-interactive sessions"]),
], ids=["password-against-publickey-kbdint", "key-without-its-certificate", "legacy-kex", "legacy-host-key",
        "legacy-mac", "replaced-kex", "chatty-login-shell"])
def test_login_failure(service_factory, sshd, keys, tmp_path, setup, settings, start, parts):
    server = sshd(setup)
    body = Api(service_factory(env=login_env(server, tmp_path, keys, **settings)), server).get("test").json()
    message = body["message"]
    assert body["success"] is False
    assert message.startswith("SFTP connection failed: " + start.format(address=server.address)), message
    for part in parts:
        assert part in message, message


@pytest.mark.parametrize("key, passphrase", [
    ("encrypted", "not the passphrase"),
    ("encrypted", None),
    ("no-such-key", None),
], ids=["wrong-passphrase", "no-passphrase", "missing-file"])
def test_a_key_that_cannot_be_used_fails_every_request(service_factory, sshd, keys, served, tmp_path, key,
                                                       passphrase):
    # The server would take the configured password: the broken key must not be passed over.
    server = sshd("password")
    path = str(keys[key].path if key in keys else tmp_path / key)
    service = service_factory(env=login_env(server, tmp_path, keys, SFTP_PRIVATE_KEY=path,
                                            SFTP_PRIVATE_KEY_PASSPHRASE=passphrase))
    assert wait_until(lambda: path in service.log(), timeout=5), service.log()
    api = Api(service, server)
    for route, params in [("test", {}), ("list", {"path": str(served)})]:
        message = api.get(route, **params).json()["message"]
        assert "private key" in message and path in message and "cannot be used" in message, message
        assert passphrase is None or passphrase not in message
    assert passphrase is None or passphrase not in service.log()


@pytest.mark.parametrize("target, password, log", [
    # The configured key goes along to the other server.
    ("publickey", None, [accepted("publickey", "ED25519")]),
    # A password given with the test is all that is tried: this server takes only keys.
    ("publickey", servers.SSHD_PASSWORD, None),
    # This server trusts the configured key too, yet the login is the password's.
    ("publickey+kbdint", servers.SSHD_PASSWORD, [accepted("keyboard-interactive/pam")]),
], ids=["key-goes-along", "password-alone-fails", "password-alone-succeeds"])
def test_connection_test_override_and_the_configured_key(service_factory, sshd, keys, tmp_path, target, password,
                                                         log):
    configured, other = sshd("password"), sshd(target)
    env = login_env(configured, tmp_path, keys, SFTP_PRIVATE_KEY="ed25519")
    (tmp_path / "known_hosts").write_text(configured.known_hosts + "\n" + other.known_hosts + "\n")
    params = {"host": other.host, "port": str(other.port)}
    if password is not None:
        params["password"] = password
    mark = len(other.log())
    body = Api(service_factory(env=env), configured).get("test", **params).json()
    assert body["success"] is (log is not None), body
    if log is None:
        assert not re.search(r"^(Accepted|Failed) publickey", other.log()[mark:], re.MULTILINE), other.log()[mark:]
    else:
        assert wait_until(lambda: find_in_order(other.log()[mark:], log), timeout=5), other.log()[mark:]


@pytest.mark.parametrize("mode, fails_with", [
    # A round that only shows text is answered with no answers, then the one question with the
    # password.
    ("kbdint", None),
    # Two questions at once (a password and a code) are more than the service can answer.
    ("kbdint-two", "the server asked for more than a password"),
    # Questions libssh will not hold (more than it takes in one round, or a packet larger than it
    # reads) end the login at once, not at the time limit as a silent server would.
    ("kbdint-many", "the server asked for more than a password"),
    ("kbdint-long", "the server asked for more than a password"),
])
def test_keyboard_interactive_questions(misbehaving, tmp_path, mode, fails_with):
    log = tmp_path / "auth.log"
    api = misbehaving("--auth", mode, "--auth-log", str(log), SFTP_TIMEOUT="10")
    body = api.get("test").json()
    answers = [event["responses"] for event in map(json.loads, log.read_text().splitlines())
               if event["event"] == "kbdint"]
    if fails_with is None:
        assert body["success"] is True, body
        assert answers == [[], [api.server.password]]
    else:
        assert body["success"] is False
        assert body["message"].startswith("SFTP connection failed: " + DIAL.format(address=api.server.address)
                                          + UNABLE), body["message"]
        assert fails_with in body["message"]
        assert not any(api.server.password in answer for answer in answers), answers


@pytest.fixture
def silent_port():
    """A TCP port whose listener takes connections and never sends a byte."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)  # the kernel completes the handshakes; nothing is ever read or written
    yield listener.getsockname()[1]
    listener.close()


@pytest.mark.parametrize("requests_at_once, settings, bound", [
    (1, {}, 3),
    # One login at a time: the second waits for the first to give up, then gives up in turn.
    (2, {"SFTP_MAX_STARTUPS": "1"}, 5),
], ids=["one", "queued-behind-another"])
def test_a_server_that_never_speaks_fails_within_the_timeout(service_factory, silent_port, tmp_path,
                                                             requests_at_once, settings, bound):
    (tmp_path / "known_hosts").write_text("")
    service = service_factory(env={
        "API_KEY": API_KEY, "SFTP_HOST": "127.0.0.1", "SFTP_PORT": str(silent_port),
        "SFTP_USERNAME": servers.SSHD_USER, "SFTP_PASSWORD": servers.SSHD_PASSWORD,
        "SFTP_KNOWN_HOSTS": str(tmp_path / "known_hosts"), "SFTP_TIMEOUT": "2", **settings})
    results = []

    def connection_test():
        started = time.monotonic()
        body = requests.get(service.url + "/api/sftp/test", headers={"X-API-Key": API_KEY}, timeout=30).json()
        results.append((time.monotonic() - started, body))

    threads = [threading.Thread(target=connection_test) for _ in range(requests_at_once)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(35)
    assert len(results) == requests_at_once
    for elapsed, body in results:
        assert body["success"] is False
        assert "no answer from the server during" in body["message"], body["message"]
        assert elapsed < bound, (elapsed, body["message"])
