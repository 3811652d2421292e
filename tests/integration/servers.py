"""SSH servers for the black-box tests: the asyncssh fixture, a real OpenSSH sshd, and other
SFTP servers from Debian (sshd with gesftpserver, Dropbear, ProFTPD's mod_sftp, rclone).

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
           port=0, config=(), spawn=None, subsystem=None, auth="password", authorized_keys=(),
           user_ca_keys=(), host_key_types=("ed25519",), skip=True) -> Server
    Starts /usr/sbin/sshd with generated host keys and its own sshd_config in workdir, on a free
    loopback port (or port), with "Subsystem sftp internal-sftp" (starting in root when given; root
    must be readable by the account; the session is not confined to it). Needs root: the password
    account user is created (useradd; with its own home, or with home as its home directory and no
    group of its own) when missing, and given password (chpasswd). The caller removes an account
    it named. config holds extra sshd_config lines; they come before the built-in ones, so they
    win where sshd keeps the first value of a keyword (e.g. "LogLevel VERBOSE" to see in log()
    which method was accepted: "Accepted password", "Accepted keyboard-interactive/pam",
    "Accepted publickey"). spawn(argv, log_path) -> Popen starts the sshd process instead of the
    default (standard error to log_path), e.g. to give it a process group of its own. subsystem
    replaces the command line of the sftp subsystem (internal-sftp); sshd runs it with the
    account's shell, so a command that prints first acts like a chatty login shell.
    auth names the login methods offered, comma-separated: "password", "keyboard-interactive"
    (through PAM and its /etc/pam.d/sshd stack, which asks for the account's password once; UsePAM
    is on only then) and "publickey"; the others are off. sshd lists them in its own order
    (publickey, password, keyboard-interactive). authorized_keys: the public keys (UserKey or
    "type base64" lines) accepted for user; only these, the account's own files are not read.
    user_ca_keys: CA public keys (UserKey or lines) whose user certificates are accepted
    (TrustedUserCAKeys). host_key_types: the host keys, "ed25519", "ecdsa" or "rsa", each made by
    ssh-keygen in workdir and listed in host_keys in that order. Calls pytest.skip with the reason
    when not running as root or sshd is missing; with skip=False raises RuntimeError instead.

make_user_key(path, key_type="ed25519", *, passphrase="", pem=False) -> UserKey
    A user key made by ssh-keygen at path (public key at path + ".pub") unless one is there:
    key_type "ed25519", "ecdsa" or "rsa", encrypted with passphrase when given, in the PEM format
    (-m PEM: "BEGIN RSA/EC PRIVATE KEY") with pem, else OpenSSH's own.

certify(ca, key, principals=(SSHD_USER,), identity="vantorel-test") -> Path
    Signs key (a UserKey) with the UserKey ca as a user certificate for the login names
    principals; returns its path, key.path + "-cert.pub", also kept as key.certificate.

UserKey:
    path, key_type, passphrase     the private key file and how it was made
    public                         "ssh-ed25519 AAAA..." (what authorized_keys lists)
    certificate                    path of its certificate once certify made one, else None

start_gesftpserver(workdir, root=None, timeout=10, **kw) -> Server
    start_sshd with the Green End SFTP server (/usr/libexec/gesftpserver) as its sftp subsystem,
    started in root when given (else in the account's home). Keywords as for start_sshd. Skips
    (or with skip=False raises) when gesftpserver is not installed.

start_dropbear(workdir, root=None, timeout=10, *, user=SSHD_USER, password=SSHD_PASSWORD,
               key_type="ecdsa", port=0, skip=True) -> Server
    Starts Dropbear (/usr/sbin/dropbear) in the foreground with a host key of key_type made by
    dropbearkey in workdir, password logins for the system account user (created like
    start_sshd's), and OpenSSH's sftp-server for the sftp subsystem. With root, every session of
    the server is that sftp-server started in root (a forced command), so the account gets no
    shell. Needs root; skips like start_sshd.

start_proftpd(workdir, root=None, timeout=10, *, user=SSHD_USER, password=SSHD_PASSWORD,
              key_type="rsa", port=0, skip=True) -> Server
    Starts ProFTPD (/usr/sbin/proftpd, in the foreground) with mod_sftp only: its own config,
    pid file, scoreboard and logs in workdir, a host key of key_type made by ssh-keygen, and
    password logins for the system account user (created like start_sshd's) checked against
    /etc/shadow, not PAM. Sessions start in root when given (else in the account's home) and are
    not confined to it. mod_sftp's own log is workdir/sftp.log. Needs root; skips like start_sshd
    (also when mod_sftp is missing).

start_rclone(workdir, root, timeout=10, *, user="vtrclone", password=SSHD_PASSWORD,
             key_type="ed25519", port=0, skip=True) -> Server
    Starts `rclone serve sftp` on the local folder root with one user and password (no system
    account; root not needed) and a host key of key_type made by ssh-keygen in workdir. The client
    sees root as "/" (its working directory). rclone's configuration and cache stay in workdir.
    Skips (or with skip=False raises) when rclone is not installed.

    key_type is "ed25519", "ecdsa" or "rsa"; the defaults differ so that the servers together
    present each kind of host key.

start_delay_proxy(target_host, target_port, delay_ms, rate=0, timeout=10) -> Proxy
    Starts tests/fixtures/delay_proxy.py on a free loopback port: each connection to it is
    relayed to target_host:target_port with delay_ms added in each direction (a round trip
    through it takes 2 * delay_ms more), and with rate (bytes per second per direction) as a
    cap when not 0. Waits until it listens. A client that checks host keys must know the target's
    keys under the proxy's address ("[127.0.0.1]:PROXYPORT").

open_to_accounts(root)
    Makes root and everything under it readable by every account (folders 0755, files 0644;
    symbolic links left alone), as sshd's test account needs of the folder it serves.

Proxy (also a context manager that stops it on exit):
    host, port                     where clients connect
    pid                            the proxy's process id
    stop()                         ends the proxy by its pid and waits for it

Server (every kind; also a context manager that stops it on exit):
    host, port, user, password     where and as whom to log in
    address                        "host:port" as the service dials it
    host_keys                      ["ssh-ed25519 AAAA...", ...]
    known_hosts                    known_hosts lines for the address, joined by line feeds
    pid                            the server's process id
    write_known_hosts(path)        writes known_hosts (with a final line feed) to path; returns path
    log()                          what the server wrote to its standard error so far
    stop()                         ends the server by its pid and waits for it
"""

import contextlib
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
DELAY_PROXY = Path(__file__).resolve().parents[1] / "fixtures" / "delay_proxy.py"
PYTHON = "/usr/bin/python3"
SSHD = "/usr/sbin/sshd"
GESFTPSERVER = "/usr/libexec/gesftpserver"
DROPBEAR = "/usr/sbin/dropbear"
OPENSSH_SFTP_SERVER = "/usr/lib/openssh/sftp-server"
PROFTPD = "/usr/sbin/proftpd"
PROFTPD_MODULES = "/usr/lib/proftpd"
RCLONE = "/usr/bin/rclone"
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


def _end(proc):
    """Ends a process we started, by its id: SIGTERM, then SIGKILL after 5 s; waits for it."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def open_to_accounts(root):
    """Makes root and everything under it readable by every account (folders 0755, files 0644),
    links left alone: sshd serves it as the test account, which cannot enter pytest's folders."""
    for path in [Path(root), *Path(root).rglob("*")]:
        if not path.is_symlink():
            path.chmod(0o755 if path.is_dir() else 0o644)


@contextlib.contextmanager
def readable_copy(tree, prefix):
    """A copy of tree, links kept, that every account can read (pytest's own folders are
    private): its path while the block runs, removed after."""
    top = Path(tempfile.mkdtemp(prefix=prefix))
    top.chmod(0o755)
    root = top / "root"
    shutil.copytree(tree, root, symlinks=True)
    open_to_accounts(root)
    try:
        yield root
    finally:
        shutil.rmtree(top)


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
        _end(self.proc)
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


class Proxy:
    """A running tests/fixtures/delay_proxy.py (see start_delay_proxy)."""

    def __init__(self, proc, host, port):
        self.proc = proc
        self.pid = proc.pid
        self.host = host
        self.port = port

    def stop(self):
        _end(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_delay_proxy(target_host, target_port, delay_ms, rate=0, timeout=10, listen_port=0):
    """listen_port: 0 for a free one; a port given again brings a stopped proxy back at the same address."""
    args = [PYTHON, str(DELAY_PROXY), "--listen-host", "127.0.0.1", "--listen-port", str(listen_port),
            "--target-host", str(target_host), "--target-port", str(target_port),
            "--delay-ms", str(delay_ms), "--rate", str(int(rate))]
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err)
        line = _read_line(proc, timeout)
        if not line:
            proc.kill()
            proc.wait()
            err.seek(0)
            raise RuntimeError("delay_proxy.py did not start:\n" + err.read().decode(errors="replace"))
    info = json.loads(line)
    return Proxy(proc, info["host"], info["port"])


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


def _spawn(argv, log_path):
    with open(log_path, "wb") as err:
        return subprocess.Popen(argv, stderr=err, stdout=subprocess.DEVNULL)


def _unavailable(reason, skip):
    if skip:
        import pytest
        pytest.skip(reason)
    raise RuntimeError(reason)


# sshd_config switches for each login method start_sshd can offer; the ones not named are off.
_SSHD_AUTH = {
    "password": "PasswordAuthentication",
    "keyboard-interactive": "KbdInteractiveAuthentication",
    "publickey": "PubkeyAuthentication",
}


def start_sshd(workdir, root=None, timeout=10, *, user=SSHD_USER, password=SSHD_PASSWORD, home=None,
               port=0, config=(), spawn=None, subsystem=None, auth="password", authorized_keys=(),
               user_ca_keys=(), host_key_types=("ed25519",), skip=True):
    if os.geteuid() != 0:
        _unavailable("sshd tests need root: they create the password account %r" % user, skip)
    if not os.path.exists(SSHD) or shutil.which("ssh-keygen") is None:
        _unavailable("OpenSSH server is not installed (%s)" % SSHD, skip)
    methods = [m.strip() for m in auth.split(",")]
    unknown = [m for m in methods if m not in _SSHD_AUTH]
    if unknown:
        raise ValueError("start_sshd: unknown login method %r" % unknown[0])

    _ensure_account(user, password, home)
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    keys = [workdir / ("ssh_host_%s_key" % t) for t in host_key_types]
    host_keys = [_ssh_keygen(key, t) for key, t in zip(keys, host_key_types)]
    os.makedirs("/run/sshd", exist_ok=True)  # sshd's privilege separation directory

    host = "127.0.0.1"
    port = port or free_port(host)
    sftp = subsystem or "internal-sftp" + (" -d %s" % root if root else "")
    lines = list(config)
    if "keyboard-interactive" in methods:
        # sshd's only keyboard-interactive device on Linux is PAM: its sshd stack asks for the
        # account's password.
        lines.append("UsePAM yes")
    lines += ["%s %s" % (switch, "yes" if m in methods else "no") for m, switch in _SSHD_AUTH.items()]
    if authorized_keys:
        # sshd reads an AuthorizedKeysFile as the account, which cannot enter pytest's private
        # folders; a command run as root hands the same file over. No other file is consulted.
        keys_file = workdir / "authorized_keys"
        keys_file.write_text("".join(_public_key_line(k) + "\n" for k in authorized_keys))
        lines += ["AuthorizedKeysFile none",
                  "AuthorizedKeysCommand /usr/bin/cat %s" % keys_file,
                  "AuthorizedKeysCommandUser root"]
    if user_ca_keys:
        ca_file = workdir / "trusted_user_ca_keys"
        ca_file.write_text("".join(_public_key_line(k) + "\n" for k in user_ca_keys))
        lines.append("TrustedUserCAKeys %s" % ca_file)
    config_path = workdir / "sshd_config"
    config_path.write_text("\n".join([
        *lines,
        "Port %d" % port,
        "ListenAddress %s" % host,
        *("HostKey %s" % key for key in keys),
        "PidFile %s" % (workdir / "sshd.pid"),
        "UsePAM no",
        "AuthorizedKeysFile none",
        "PermitRootLogin no",
        "AllowUsers %s" % user,
        "StrictModes no",
        "LogLevel ERROR",
        "Subsystem sftp %s" % sftp,
        "",
    ]))
    stderr_path = workdir / "sshd.log"
    proc = (spawn or _spawn)([SSHD, "-D", "-e", "-f", str(config_path)], stderr_path)
    server = Server(proc, host, port, user, password, host_keys, stderr_path)
    if not _wait_for_banner(host, port, proc, timeout):
        server.stop()
        raise RuntimeError("sshd did not start:\n" + server.log())
    return server


def _public_key_line(key):
    """A UserKey's public key line, or the text given."""
    return key.public if isinstance(key, UserKey) else str(key).strip()


class UserKey:
    """A user's key pair made by ssh-keygen (see make_user_key)."""

    def __init__(self, path, key_type, passphrase):
        self.path = Path(path)
        self.key_type = key_type
        self.passphrase = passphrase
        self.public = " ".join(Path(str(path) + ".pub").read_text().split()[:2])
        self.certificate = None


def make_user_key(path, key_type="ed25519", *, passphrase="", pem=False):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists():
        argv = ["ssh-keygen", "-q", "-t", key_type, "-N", passphrase, "-C", path.name, "-f", str(path)]
        if pem:
            argv += ["-m", "PEM"]
        subprocess.run(argv, check=True, capture_output=True)
    return UserKey(path, key_type, passphrase)


def certify(ca, key, principals=(SSHD_USER,), identity="vantorel-test"):
    """Signs key's public key with the UserKey ca as a user certificate for principals; returns
    the certificate's path (key.path + "-cert.pub"), also kept as key.certificate."""
    argv = ["ssh-keygen", "-q", "-s", str(ca.path), "-I", identity, "-n", ",".join(principals)]
    if ca.passphrase:
        argv += ["-P", ca.passphrase]
    subprocess.run(argv + [str(key.path) + ".pub"], check=True, capture_output=True)
    key.certificate = Path(str(key.path) + "-cert.pub")
    return key.certificate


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


def _started(proc, host, port, user, password, host_keys, stderr_path, timeout, what):
    """The Server for proc once it sends its SSH banner; stops it and raises when it does not."""
    server = Server(proc, host, port, user, password, host_keys, stderr_path)
    if not _wait_for_banner(host, port, proc, timeout):
        server.stop()
        raise RuntimeError("%s did not start:\n%s" % (what, server.log()))
    return server


def _ssh_keygen(path, key_type):
    """Makes an unencrypted OpenSSH host key at path unless there is one; returns its public key
    as "type base64"."""
    path = Path(path)
    if not path.exists():
        subprocess.run(["ssh-keygen", "-q", "-t", key_type, "-N", "", "-f", str(path)], check=True)
    return " ".join(Path(str(path) + ".pub").read_text().split()[:2])


def _needs_root_and(what, paths, user, skip):
    if os.geteuid() != 0:
        _unavailable("%s tests need root: they log in as the system account %r" % (what, user), skip)
    for path in paths:
        if not os.path.exists(path):
            _unavailable("%s is not installed (%s)" % (what, path), skip)


def start_gesftpserver(workdir, root=None, timeout=10, **kw):
    if not os.path.exists(GESFTPSERVER):
        _unavailable("gesftpserver is not installed (%s)" % GESFTPSERVER, kw.get("skip", True))
    # gesftpserver has no start-directory switch: env changes into root before running it.
    subsystem = ("/usr/bin/env -C %s " % root if root else "") + GESFTPSERVER
    return start_sshd(workdir, None, timeout, subsystem=subsystem, **kw)


def start_dropbear(workdir, root=None, timeout=10, *, user=SSHD_USER, password=SSHD_PASSWORD,
                   key_type="ecdsa", port=0, skip=True):
    _needs_root_and("Dropbear", [DROPBEAR, OPENSSH_SFTP_SERVER], user, skip)
    _ensure_account(user, password)
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    key = workdir / ("dropbear_%s_host_key" % key_type)
    if not key.exists():
        subprocess.run(["dropbearkey", "-t", key_type, "-f", str(key)], check=True, capture_output=True)
    public = subprocess.run(["dropbearkey", "-y", "-f", str(key)], check=True, capture_output=True,
                            text=True).stdout
    host_key = next(" ".join(line.split()[:2]) for line in public.splitlines()
                    if line.startswith(("ssh-", "ecdsa-")))

    host = "127.0.0.1"
    port = port or free_port(host)
    # -F foreground, -E log to standard error, -w no root logins, -m no motd.
    argv = [DROPBEAR, "-F", "-E", "-w", "-m", "-p", "%s:%d" % (host, port), "-r", str(key),
            "-P", str(workdir / "dropbear.pid")]
    if root:
        # Dropbear's own subsystem runs sftp-server without arguments, in the home directory.
        argv += ["-c", "%s -d %s" % (OPENSSH_SFTP_SERVER, root)]
    stderr_path = workdir / "dropbear.log"
    proc = _spawn(argv, stderr_path)
    return _started(proc, host, port, user, password, [host_key], stderr_path, timeout, "dropbear")


def _keyed_workdir(workdir, key_name, key_type, port):
    """The server's folder with a host key of key_type in it, and where it listens."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    key = workdir / key_name
    host_key = _ssh_keygen(key, key_type)
    host = "127.0.0.1"
    return workdir, key, host_key, host, port or free_port(host)


def start_proftpd(workdir, root=None, timeout=10, *, user=SSHD_USER, password=SSHD_PASSWORD,
                  key_type="rsa", port=0, skip=True):
    _needs_root_and("ProFTPD", [PROFTPD, os.path.join(PROFTPD_MODULES, "mod_sftp.so")], user, skip)
    _ensure_account(user, password)
    workdir, key, host_key, host, port = _keyed_workdir(workdir, "ssh_host_%s_key" % key_type, key_type, port)
    config_path = workdir / "proftpd.conf"
    config_path.write_text("\n".join([
        "ServerType standalone",
        "ServerName vantorel-test",
        "DefaultAddress %s" % host,
        "SocketBindTight on",
        "UseIPv6 off",
        "Port %d" % port,
        "User nobody",
        "Group nogroup",
        "PidFile %s" % (workdir / "proftpd.pid"),
        "ScoreboardFile %s" % (workdir / "proftpd.scoreboard"),
        "WtmpLog off",
        "UseReverseDNS off",
        # mod_delay would slow every login down to hide timing differences.
        "DelayEngine off",
        "AuthOrder mod_auth_unix.c",
        "RequireValidShell off",
        *(["DefaultChdir %s" % root] if root else []),
        "ModulePath %s" % PROFTPD_MODULES,
        "LoadModule mod_sftp.c",
        "SFTPEngine on",
        "SFTPHostKey %s" % key,
        "SFTPAuthMethods password",
        "SFTPLog %s" % (workdir / "sftp.log"),
        "<Limit LOGIN>",
        "  AllowUser %s" % user,
        "  DenyAll",
        "</Limit>",
        "",
    ]))
    stderr_path = workdir / "proftpd.log"
    proc = _spawn([PROFTPD, "-n", "-c", str(config_path)], stderr_path)
    return _started(proc, host, port, user, password, [host_key], stderr_path, timeout, "proftpd")


def start_rclone(workdir, root, timeout=10, *, user="vtrclone", password=SSHD_PASSWORD,
                 key_type="ed25519", port=0, skip=True):
    if not os.path.exists(RCLONE) or shutil.which("ssh-keygen") is None:
        _unavailable("rclone is not installed (%s)" % RCLONE, skip)
    workdir, key, host_key, host, port = _keyed_workdir(workdir, "rclone_%s_key" % key_type, key_type, port)
    argv = [RCLONE, "serve", "sftp", str(root), "--addr", "%s:%d" % (host, port),
            "--user", user, "--pass", password, "--key", str(key),
            # No public-key logins from the caller's ~/.ssh/authorized_keys.
            "--authorized-keys", "",
            "--config", str(workdir / "rclone.conf"), "--cache-dir", str(workdir / "cache"),
            "--log-level", "NOTICE"]
    stderr_path = workdir / "rclone.log"
    proc = _spawn(argv, stderr_path)
    return _started(proc, host, port, user, password, [host_key], stderr_path, timeout, "rclone")


if __name__ == "__main__":
    # Manual check: python3 servers.py ROOT [switches...] prints the server's details until ^C.
    srv = start_sftp_server(sys.argv[1], *sys.argv[2:])
    print(srv.address, srv.user, srv.password)
    print(srv.known_hosts)
    try:
        srv.proc.wait()
    except KeyboardInterrupt:
        srv.stop()
