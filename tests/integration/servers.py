"""SSH servers for the black-box tests: the asyncssh fixture and a real OpenSSH sshd.

API
---

free_port(host="127.0.0.1") -> int
    A TCP port that was free on host a moment ago.

wait_for_port(port, proc, timeout=10.0) -> bool
    Waits until something accepts connections on the loopback port, or proc ends.

start_sftp_server(root, *switches, host="127.0.0.1", port=0, timeout=10) -> Server
    Starts tests/fixtures/sftp_server.py serving the folder root, with extra command-line
    switches for misbehaviour, e.g. start_sftp_server(tmp, "--refuse-subsystem") or
    start_sftp_server(tmp, "--status", "/x=4:Failure"). See that file for the switches. The
    client sees root as "/" (its working directory). Waits until it listens (port 0: the server
    picks a free port) and returns the running server.

start_sshd(workdir, root=None, timeout=10, *, user=SSHD_USER, password=SSHD_PASSWORD, home=None,
           port=0, config=(), spawn=None, skip=True) -> Server
    Starts /usr/sbin/sshd with a generated host key and its own sshd_config in workdir, on a free
    loopback port (or port), with "Subsystem sftp internal-sftp" (starting in root when given; root
    must be readable by the account; the session is not confined to it). Needs root: the password
    account user is created (useradd; with its own home, or with home as its home directory and no
    group of its own) when missing, and given password (chpasswd). The caller removes an account
    it named. config holds extra sshd_config lines; they come before the built-in ones, so they
    win where sshd keeps the first value of a keyword. spawn(argv, log_path) -> Popen starts the
    sshd process instead of the default (standard error to log_path), e.g. to give it a process
    group of its own. Calls pytest.skip with the reason when not running as root or sshd is
    missing; with skip=False raises RuntimeError instead.

Server (both kinds; also a context manager that stops it on exit):
    host, port, user, password     where and as whom to log in
    address                        "host:port" as the service dials it
    host_keys                      ["ssh-ed25519 AAAA...", ...]
    known_hosts                    known_hosts lines for the address, joined by line feeds
    pid                            the server's process id
    write_known_hosts(path)        writes known_hosts (with a final line feed) to path; returns path
    log()                          what the server wrote to its standard error so far
    stop()                         ends the server by its pid and waits for it
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FIXTURE = Path(__file__).resolve().parents[1] / "fixtures" / "sftp_server.py"
PYTHON = "/usr/bin/python3"
SSHD = "/usr/sbin/sshd"
SSHD_USER = "vtsftp"
SSHD_PASSWORD = "vt-sftp-Pass-1"


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=10.0):
    """True once something accepts TCP connections on the loopback port; False when proc ends or
    the time runs out first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def _known_hosts_name(host, port):
    return host if port == 22 else "[%s]:%d" % (host, port)


class Server:
    def __init__(self, proc, host, port, user, password, host_keys, stderr_path=None):
        self.proc = proc
        self.pid = proc.pid
        self.host = host
        self.port = port
        self.user = user
        self.password = password
        self.host_keys = host_keys
        self.known_hosts = "\n".join(_known_hosts_name(host, port) + " " + k for k in host_keys)
        self._stderr_path = stderr_path
        self._temporary_log = False

    @property
    def address(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s:%d" % (host, self.port)

    def write_known_hosts(self, path):
        Path(path).write_text(self.known_hosts + "\n", encoding="utf-8")
        return path

    def log(self):
        """What the server wrote to its standard error so far."""
        if self._stderr_path is None:
            return ""
        return Path(self._stderr_path).read_text(encoding="utf-8", errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        if self._temporary_log:
            Path(self._stderr_path).unlink(missing_ok=True)
            self._temporary_log = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_sftp_server(root, *switches, host="127.0.0.1", port=0, timeout=10):
    args = [PYTHON, "-W", "ignore", str(FIXTURE), "--root", str(root), "--host", host,
            "--port", str(port), *map(str, switches)]
    fd, name = tempfile.mkstemp(prefix="sftp_server_", suffix=".log")
    os.close(fd)
    stderr_path = Path(name)
    with open(stderr_path, "wb") as err:
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err)
    line = _read_line(proc, timeout)
    if not line:
        proc.kill()
        proc.wait()
        log = stderr_path.read_text(errors="replace")
        stderr_path.unlink(missing_ok=True)
        raise RuntimeError("sftp_server.py did not start:\n" + log)
    info = json.loads(line)
    server = Server(proc, info["host"], info["port"], info["user"], info["password"],
                    info["host_keys"], stderr_path)
    server._temporary_log = True
    return server


def _read_line(proc, timeout):
    """The first line of proc's standard output, or "" when none comes in time."""
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not sel.select(left):
            return ""
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            return ""
        data += chunk
    return data.split(b"\n", 1)[0].decode()


def _ensure_account(user, password, home=None):
    if subprocess.run(["id", user], capture_output=True).returncode != 0:
        if home is None:
            argv = ["useradd", "--create-home", "--shell", "/bin/sh", user]
        else:
            argv = ["useradd", "--no-create-home", "--no-user-group", "--home-dir", str(home),
                    "--shell", "/bin/sh", user]
        subprocess.run(argv, check=True, capture_output=True)
    subprocess.run(["chpasswd"], input=("%s:%s\n" % (user, password)).encode(),
                   check=True, capture_output=True)


def _spawn_sshd(argv, log_path):
    with open(log_path, "wb") as err:
        return subprocess.Popen(argv, stderr=err, stdout=subprocess.DEVNULL)


def _unavailable(reason, skip):
    if skip:
        import pytest
        pytest.skip(reason)
    raise RuntimeError(reason)


def start_sshd(workdir, root=None, timeout=10, *, user=SSHD_USER, password=SSHD_PASSWORD, home=None,
               port=0, config=(), spawn=None, skip=True):
    if os.geteuid() != 0:
        _unavailable("sshd tests need root: they create the password account %r" % user, skip)
    if not os.path.exists(SSHD) or shutil.which("ssh-keygen") is None:
        _unavailable("OpenSSH server is not installed (%s)" % SSHD, skip)

    _ensure_account(user, password, home)
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    key = workdir / "ssh_host_ed25519_key"
    if not key.exists():
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory

    host = "127.0.0.1"
    port = port or free_port(host)
    sftp = "internal-sftp" + (" -d %s" % root if root else "")
    config_path = workdir / "sshd_config"
    config_path.write_text("\n".join([
        *config,
        "Port %d" % port,
        "ListenAddress %s" % host,
        "HostKey %s" % key,
        "PidFile %s" % (workdir / "sshd.pid"),
        "UsePAM no",
        "PasswordAuthentication yes",
        "KbdInteractiveAuthentication no",
        "PubkeyAuthentication no",
        "PermitRootLogin no",
        "AllowUsers %s" % user,
        "StrictModes no",
        "LogLevel ERROR",
        "Subsystem sftp %s" % sftp,
        "",
    ]))
    stderr_path = workdir / "sshd.log"
    proc = (spawn or _spawn_sshd)([SSHD, "-D", "-e", "-f", str(config_path)], stderr_path)
    host_key = " ".join((workdir / "ssh_host_ed25519_key.pub").read_text().split()[:2])
    server = Server(proc, host, port, user, password, [host_key], stderr_path)
    if not _wait_for_banner(host, port, proc, timeout):
        server.stop()
        raise RuntimeError("sshd did not start:\n" + server.log())
    return server


def _wait_for_banner(host, port, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1) as s:
                if s.recv(4).startswith(b"SSH-"):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    # Manual check: python3 servers.py ROOT [switches...] prints the server's details until ^C.
    srv = start_sftp_server(sys.argv[1], *sys.argv[2:])
    print(srv.address, srv.user, srv.password)
    print(srv.known_hosts)
    try:
        srv.proc.wait()
    except KeyboardInterrupt:
        srv.stop()
