"""Starts the built service as a user would: its own working directory, a clean environment and
a free port. Tests get a factory so that each can choose settings and a `.env` file."""

import os
import socket
import subprocess
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest
import requests

import api_document
import servers

BIN = os.environ.get("VANTOREL_BIN", str(Path(__file__).resolve().parents[2] / "build" / "vantorel"))


class Service:
    def __init__(self, proc, port, workdir):
        self.proc = proc
        self.port = port
        self.workdir = workdir
        self.url = f"http://127.0.0.1:{port}"

    def log(self):
        """What the service has written to its log so far."""
        return (self.workdir / "service.log").read_text(encoding="utf-8")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_service(workdir, env=None, dotenv=None, port=None, wait=True):
    """Starts the binary in workdir with only the given environment (plus PATH and HOME). A port
    picked here that another process took meanwhile is picked again."""
    for attempt in range(3):
        try:
            return _start_service(workdir, env, dotenv, port, wait)
        except PortTaken:
            if port is not None or attempt == 2:
                raise


class PortTaken(RuntimeError):
    """The free port picked for the service was taken before the service could listen on it."""


def _start_service(workdir, env, dotenv, port, wait):
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    if dotenv is not None:
        (workdir / ".env").write_bytes(dotenv.encode() if isinstance(dotenv, str) else dotenv)
    port = port or servers.free_port()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir), "TZ": "UTC"}
    full_env["PORT"] = str(port)
    full_env.update(env or {})
    log = open(workdir / "service.log", "wb")
    proc = subprocess.Popen([BIN], cwd=workdir, env=full_env, stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    service = Service(proc, port, workdir)
    _service_ports.add(port)
    if wait and not servers.wait_for_port(int(full_env["PORT"]) if full_env["PORT"].isdigit() else port, proc):
        service.stop()
        log = service.log()
        raise (PortTaken if "Address already in use" in log else RuntimeError)("service did not start:\n" + log)
    return service


# The ports of the services the tests started: their JSON replies are checked against the API
# document.
_service_ports = set()


@pytest.fixture(autouse=True)
def replies_match_the_api_document(monkeypatch):
    """Every JSON reply that requests gets from a service under test must match the schema of its
    route and status in the API document; one that does not fails the test that got it. Streamed
    replies are left to the test that reads them."""
    send = requests.Session.send

    def checked_send(session, request, **kwargs):
        response = send(session, request, **kwargs)
        url = urlsplit(response.url)
        if not kwargs.get("stream") and url.hostname in ("127.0.0.1", "localhost") and url.port in _service_ports:
            api_document.check_response(response)
        return response

    monkeypatch.setattr(requests.Session, "send", checked_send)


@pytest.fixture
def service_factory(tmp_path):
    started = []

    def factory(env=None, dotenv=None, name="svc", **kw):
        s = start_service(tmp_path / f"{name}{len(started)}", env=env, dotenv=dotenv, **kw)
        started.append(s)
        return s

    yield factory
    for s in started:
        s.stop()


@pytest.fixture
def service(service_factory):
    """A service with the API key "secret-key" and settings that point nowhere in particular."""
    return service_factory(env={"API_KEY": "secret-key"})


def wait_until(predicate, timeout=15.0):
    """True once predicate() holds, polling; its last answer when the time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def raw_request(port, data, timeout=5.0):
    """Sends raw bytes and returns everything the server writes until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            chunks.append(b"<timeout>")
        return b"".join(chunks)


# The relay against real SSH servers.

API_KEY = "secret-key"
# The CORS headers of every API reply.
ALLOW_METHODS = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"
ALLOW_HEADERS = ("Content-Type, Authorization, X-API-Key, Range, If-None-Match, If-Modified-Since, If-Range, "
                 "If-Match, Upload-Length, Upload-Offset, Upload-Metadata, Upload-Defer-Length, Tus-Resumable, "
                 "X-HTTP-Method-Override")
EXPOSE_HEADERS = ("Content-Disposition, Content-Range, Accept-Ranges, ETag, Last-Modified, X-File-Name, X-File-Size, "
                  "Location, Upload-Offset, Upload-Length, Upload-Expires, Tus-Resumable, Tus-Version, Tus-Extension, "
                  "Tus-Max-Size")


class Api:
    """A running service configured against one SSH server, with the key at hand."""

    def __init__(self, service, server):
        self.service = service
        self.server = server

    def get(self, route, method="GET", headers=None, **params):
        return requests.request(method, self.service.url + "/api/sftp/" + route, params=params,
                                headers={"X-API-Key": API_KEY, **(headers or {})})


def relay_env(server, workdir, **extra):
    """The settings that point the service at server, with its host key accepted."""
    known_hosts = server.write_known_hosts(Path(workdir) / "known_hosts")
    env = {"API_KEY": API_KEY, "SFTP_HOST": server.host, "SFTP_PORT": str(server.port),
           "SFTP_USERNAME": server.user, "SFTP_PASSWORD": server.password, "SFTP_KNOWN_HOSTS": str(known_hosts)}
    env.update(extra)
    return env


@pytest.fixture(scope="session")
def sftp_tree(tmp_path_factory):
    """The served folder: a few files and folders with fixed times, and special cases."""
    root = tmp_path_factory.mktemp("sftp-root")
    data = root / "data"
    (data / "in").mkdir(parents=True)
    (data / "empty").mkdir()
    (data / "old-dir").mkdir()
    files = {
        "in/notes.txt": b"alpha\r\nbeta\n\ngamma",
        "in/report.csv": b"a,b\n1,2\n",
        "in/REPORT2.CSV": b"x\n",
        "in/archive.TAR.GZ": b"\x1f\x8b",
        "in/.bashrc": b"",
        "in/README": b"readme\n",
        "in/in\\report.csv": b"backslash\n",
        "empty.txt": b"",
        "lf.txt": b"\n",
        "crlf.txt": b"one\r\ntwo\r\nthree\r\n",
        "quote\".txt": b"q\n",
    }
    for name, body in files.items():
        (data / name).write_bytes(body)
    for size in (32768, 32769, 5 * 1024 * 1024 + 7):
        (data / f"blob-{size}.bin").write_bytes(os.urandom(size))
    (data / "many-lines.txt").write_bytes(b"".join(b"line %d\n" % i for i in range(1, 251)))
    (data / "long-first-line.txt").write_bytes(b"x" * 65536 + b"\nafter\n")
    (data / "longest-line.txt").write_bytes(b"y" * 65535 + b"\nnext\n")
    (data / "binary.bin").write_bytes(b"ok\xff\xfe\x00\x01<tag>&\nsecond\x1b\n")
    os.symlink("in", data / "link-to-dir")
    os.symlink("in/notes.txt", data / "link-to-file")
    # Fixed times: newest first within each kind, directories before files.
    times = {"in": 1_700_000_300, "empty": 1_700_000_100, "old-dir": 1_000_000_000,
             "in/notes.txt": 1_700_000_050, "in/report.csv": 1_700_000_200, "in/REPORT2.CSV": 1_700_000_100,
             "in/archive.TAR.GZ": 1_600_000_000, "in/.bashrc": 1_500_000_000, "in/README": 1_400_000_000,
             "in/in\\report.csv": 1_300_000_000}
    for name, t in times.items():
        os.utime(data / name, (t, t))
    return root


@pytest.fixture(scope="session")
def sftp_server(sftp_tree):
    server = servers.start_sftp_server(sftp_tree)
    yield server
    server.stop()


@pytest.fixture
def api(service_factory, sftp_server, tmp_path):
    return Api(service_factory(env=relay_env(sftp_server, tmp_path)), sftp_server)


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, served):
    """OpenSSH's sshd serving the module's own `served` folder, shared by the module."""
    server = servers.start_sshd(tmp_path_factory.mktemp("sshd"), root=str(served))
    yield server
    server.stop()


@pytest.fixture
def misbehaving(service_factory, sftp_tree, tmp_path):
    """Starts an asyncssh server with misbehaviour switches and a service against it."""
    started = []

    def factory(*switches, **env):
        server = servers.start_sftp_server(sftp_tree, *switches)
        started.append(server)
        return Api(service_factory(env=relay_env(server, tmp_path, **env)), server)

    yield factory
    for server in started:
        server.stop()
