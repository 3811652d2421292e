"""Starts the built service as a user would: its own working directory, a clean environment and
a free port. Tests get a factory so that each can choose settings and a `.env` file."""

import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

BIN = os.environ.get("VANTOREL_BIN", str(Path(__file__).resolve().parents[2] / "build" / "vantorel"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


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
    """Starts the binary in workdir with only the given environment (plus PATH and HOME)."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    if dotenv is not None:
        (workdir / ".env").write_bytes(dotenv.encode() if isinstance(dotenv, str) else dotenv)
    port = port or free_port()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir), "TZ": "UTC"}
    full_env["PORT"] = str(port)
    full_env.update(env or {})
    log = open(workdir / "service.log", "wb")
    proc = subprocess.Popen([BIN], cwd=workdir, env=full_env, stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    service = Service(proc, port, workdir)
    if wait and not wait_for_port(int(full_env["PORT"]) if full_env["PORT"].isdigit() else port, proc):
        service.stop()
        raise RuntimeError("service did not start:\n" + service.log())
    return service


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
