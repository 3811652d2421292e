"""The lab one run sets up: tmpfs data, a password account, sshd, the service, rclone and nginx,
and for the long-link rows delay proxies in front of sshd.

Everything lives in one temporary directory and is undone in reverse order by Lab.cleanup():
servers stopped by the id of the process group each was started in, tmpfs unmounted, account
deleted, directories removed. sshd comes from the black-box tests' helper (tests/integration/
servers.py), started through Lab.start so that it is tracked like every other server.
"""

import base64
import ctypes
import hashlib
import os
import random
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from settings import (ARCHIVE_LARGE_FILES, ARCHIVE_LARGE_SIZE, ARCHIVE_SMALL_FILES, ARCHIVE_SMALL_SIZE, BIG_SIZE, BIN,
                      DIR_ENTRIES, LINK_SIZE, MIB, MID_SIZE, ROOT, SMALL_SIZE, log)

sys.path.insert(0, str(ROOT / "tests" / "integration"))
import servers  # noqa: E402  (the tests' helpers: sshd and free ports)


class SetupError(Exception):
    pass


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def child_setup():
    # Servers die with this script even when it is killed outright.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


@dataclass
class Endpoint:
    """An HTTP server the run started and listens on 127.0.0.1:port."""
    name: str
    proc: subprocess.Popen
    port: int

    @property
    def pid(self):
        return self.proc.pid


@dataclass
class Lab:
    """Owns everything the run starts or creates, and undoes it in reverse order."""
    tmp: Path  # the run's temporary directory
    priv: Path  # keys, passwords, configurations: root only
    undo: list = field(default_factory=list)  # (description, callable), run last-first
    procs: dict = field(default_factory=dict)  # name -> Popen, every server started
    api_key: str = field(default_factory=lambda: secrets.token_hex(16))
    # The data set.
    data: Path | None = None
    data_fs: str = ""
    big: Path | None = None  # BIG_SIZE of incompressible bytes
    mid: Path | None = None  # 10 MiB
    small: Path | None = None  # 4 KiB
    listdir: Path | None = None  # 1,000 mixed entries
    onedir: Path | None = None  # a directory holding one file
    link_file: Path | None = None  # LINK_SIZE for the long-link rows (made by them when first needed)
    uploads: Path | None = None  # where the write rows put their files, the account's own (made when first needed)
    # The account sshd logs in, its home in the data directory.
    user: str = ""
    password: str = ""
    # sshd and what its clients need to check its key.
    sshd: servers.Server | None = None
    sshd_max_startups: str = ""  # as sshd -T reports it
    known_hosts: Path | None = None
    hostkey_sha256: str = ""  # base64 SHA-256 of the host key, for curl --hostpubsha256
    # HTTP servers.
    service: Endpoint | None = None  # the service with its defaults: a fresh SSH session per request
    pool: Endpoint | None = None  # the service keeping idle sessions for reuse
    rclone: Endpoint | None = None  # rclone serve http with its defaults
    rclone_live: Endpoint | None = None  # rclone serve http with --dir-cache-time 0s
    nginx: Endpoint | None = None
    # A KEYS_FILE whose one key may write, and that key (made when first needed).
    write_keys: Path | None = None
    write_key: str = ""

    @classmethod
    def create(cls):
        tmp = Path(tempfile.mkdtemp(prefix="vtbench."))
        lab = cls(tmp=tmp, priv=tmp / "private")
        os.chmod(tmp, 0o755)  # the benchmark account must reach the data below it
        lab.undo.append(("temporary directory", lambda: shutil.rmtree(tmp, ignore_errors=True)))
        lab.priv.mkdir(mode=0o700)
        return lab

    @property
    def sshd_port(self):
        return self.sshd.port

    def cleanup(self):
        while self.undo:
            what, action = self.undo.pop()
            try:
                action()
            except Exception as e:  # one failed step must not keep the others from running
                log(f"cleanup: {what}: {e}")

    def start(self, name, argv, env=None, cwd=None, log_path=None):
        """Starts a server in its own process group; it is stopped by that group's id at clean-up."""
        if name in self.procs:
            raise SetupError(f"{name} is running already")
        logf = open(log_path or self.priv / f"{name}.log", "wb")
        proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=child_setup,
        )
        logf.close()
        self.procs[name] = proc
        self.undo.append((f"stop {name} (pid {proc.pid})", lambda: stop_group(proc)))
        return proc

    def stop(self, name):
        """Stops a server before the end of the run; clean-up then leaves it alone."""
        proc = self.procs[name]
        what = f"stop {name} (pid {proc.pid})"
        stop_group(proc)
        self.undo = [u for u in self.undo if u[0] != what]
        del self.procs[name]

    def server_log(self, name):
        path = self.priv / f"{name}.log"
        return path.read_text(errors="replace")[-3000:] if path.exists() else ""


def stop_group(proc, timeout=10):
    """Ends the process group led by a process this script started: TERM first, then KILL."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
    # Children such as sshd's per-connection processes may outlive the leader for a moment.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    if proc.poll() is None:
        proc.wait(timeout=timeout)


def run(argv, timeout, env=None, stdout=subprocess.DEVNULL, check=True):
    res = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                         timeout=timeout)
    if check and res.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {res.returncode}: {res.stderr.decode(errors='replace').strip()}")
    return res


def require_root():
    if os.geteuid() != 0:
        raise SetupError("run as root: the benchmark creates a password account for sshd")


# The data set.

def mount_data(lab):
    lab.data = lab.tmp / "data"
    lab.data.mkdir()
    # Room for the long-link rows' file too, where it is not the large file itself, and for the
    # archive rows' folders.
    # The write rows keep at most two copies of the large file at once (an upload's temporary file
    # beside the one before it, or a copy beside its source's upload).
    size_mib = (BIG_SIZE + MID_SIZE + (LINK_SIZE if LINK_SIZE != BIG_SIZE else 0) + ARCHIVE_LARGE_FILES *
                ARCHIVE_LARGE_SIZE + 2 * ARCHIVE_SMALL_FILES * ARCHIVE_SMALL_SIZE + 2 * BIG_SIZE) // MIB + 256
    if os.geteuid() == 0:
        res = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mib}m,mode=0755", "tmpfs", str(lab.data)],
                             stderr=subprocess.PIPE, timeout=30)
        if res.returncode == 0:
            data = lab.data
            lab.undo.append(("unmount the data tmpfs", lambda: unmount(data)))
            lab.data_fs = "tmpfs mounted for the run"
            return
        log(f"mount tmpfs failed ({res.stderr.decode().strip()}); using /dev/shm")
    lab.data.rmdir()
    shm = Path(tempfile.mkdtemp(prefix="vtbench-data.", dir="/dev/shm"))
    os.chmod(shm, 0o755)
    lab.undo.append(("remove the data in /dev/shm", lambda: shutil.rmtree(shm, ignore_errors=True)))
    lab.data = shm
    lab.data_fs = "/dev/shm"


def unmount(path):
    if subprocess.run(["umount", str(path)], stderr=subprocess.DEVNULL, timeout=60).returncode != 0:
        time.sleep(1)
        if subprocess.run(["umount", str(path)], timeout=60).returncode != 0:
            subprocess.run(["umount", "-l", str(path)], check=True, timeout=60)


def write_file(path, size, rng):
    block = rng.randbytes(4 * MIB)  # incompressible, and fast to repeat
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


LIST_STEMS = ["report", "Daten", "invoice 2024", "résumé", "日本語のファイル", "backup.old", "IMG_", "x",
              "a-very-long-file-name-that-goes-on-and-on-for-quite-a-while", "notes (copy)", "ÄÖÜ", "data_set",
              "emoji-\U0001F680", "UPPER", "mixed Case", "_underscore"]
LIST_EXTS = [".csv", ".txt", ".LOG", ".tar.gz", ".json", ".PDF", ".jpeg", "", ".md", ".bin"]


def make_listing_dir(path, rng):
    """1,000 entries: files of many sizes, directories and symbolic links, with mtimes over 25 years."""
    path.mkdir()
    now = time.time()
    names = set()
    n_dirs, n_links = 60, 20
    i = 0
    while len(names) < DIR_ENTRIES:
        stem = rng.choice(LIST_STEMS)
        names.add(f"{stem}{i:04d}{rng.choice(LIST_EXTS)}")
        i += 1
    files = []
    for k, name in enumerate(sorted(names)):
        p = path / name
        if k % (DIR_ENTRIES // n_dirs) == 0 and n_dirs > 0:
            p.mkdir()
            n_dirs -= 1
        elif k % 47 == 5 and n_links > 0 and files:
            p.symlink_to(rng.choice(files).name)
            n_links -= 1
            continue  # a link's own mtime is not set through it
        else:
            size = rng.choice([0, 1, rng.randrange(100, 4096), rng.randrange(4096, 65536),
                               rng.randrange(65536, 512 * 1024)])
            p.write_bytes(rng.randbytes(size))
            files.append(p)
        mtime = now - rng.uniform(0, 25 * 365 * 86400)
        os.utime(p, (mtime, mtime))
    return len(list(path.iterdir()))


def make_link_file(lab):
    """The file the long-link rows download: the large file when it has LINK_SIZE, else a file of
    that size made once, beside it."""
    if lab.link_file is None:
        if BIG_SIZE == LINK_SIZE:
            lab.link_file = lab.big
        else:
            path = lab.data / "link.bin"
            write_file(path, LINK_SIZE, random.Random(20261216))
            lab.link_file = path
    return lab.link_file


def make_data(lab):
    rng = random.Random(20261215)
    lab.big = lab.data / "big.bin"
    lab.mid = lab.data / "mid.bin"
    lab.listdir = lab.data / "listing"
    lab.small = lab.data / "small.bin"
    lab.onedir = lab.data / "one"
    t0 = time.monotonic()
    write_file(lab.big, BIG_SIZE, rng)
    write_file(lab.mid, MID_SIZE, rng)
    n = make_listing_dir(lab.listdir, rng)
    if n != DIR_ENTRIES:
        raise SetupError(f"listing directory has {n} entries, expected {DIR_ENTRIES}")
    lab.small.write_bytes(rng.randbytes(SMALL_SIZE))
    lab.onedir.mkdir()
    (lab.onedir / "only.txt").write_bytes(b"the only file in this directory\n")
    log(f"data: {BIG_SIZE // MIB} MiB + {MID_SIZE // MIB} MiB files, {n} entries, on {lab.data_fs} "
        f"({time.monotonic() - t0:.1f} s)")


# The account and sshd.

def delete_account(user):
    for _ in range(5):
        if subprocess.run(["userdel", user], stderr=subprocess.DEVNULL, timeout=30).returncode in (0, 6):
            return  # 6: no such account (it was never created)
        time.sleep(1)  # a session process of the account may still be ending
    subprocess.run(["userdel", "-f", user], check=True, timeout=30)


def start_sshd(lab):
    """A fresh password account and sshd on a free loopback port, with OpenSSH's default MaxStartups."""
    # sshd insists on its privilege separation directory.
    run_sshd = Path("/run/sshd")
    if not run_sshd.exists():
        run_sshd.mkdir(mode=0o755, parents=True)
        lab.undo.append(("remove /run/sshd", lambda: run_sshd.rmdir()))
    user = lab.user = "vtbench_" + secrets.token_hex(3)
    lab.password = secrets.token_urlsafe(18)
    # Registered before the helper creates the account, so that a failure half-way still removes it.
    lab.undo.append((f"delete account {user}", lambda: delete_account(user)))
    workdir = lab.priv / "sshd"
    try:
        lab.sshd = servers.start_sshd(
            workdir, timeout=20, user=user, password=lab.password, home=lab.data, skip=False,
            config=["AuthorizedKeysFile none", "MaxSessions 64"],
            spawn=lambda argv, log_path: lab.start("sshd", argv, log_path=log_path))
    except (RuntimeError, subprocess.SubprocessError) as e:
        raise SetupError(f"sshd: {e}")
    lab.known_hosts = lab.sshd.write_known_hosts(lab.priv / "known_hosts")
    key = base64.b64decode(lab.sshd.host_keys[0].split()[1])
    lab.hostkey_sha256 = base64.b64encode(hashlib.sha256(key).digest()).decode()
    # The burst rows rely on sshd dropping surplus unauthenticated connections as it does out of
    # the box: read back what this sshd actually applies.
    res = run(["/usr/sbin/sshd", "-T", "-f", str(workdir / "sshd_config")], 30, stdout=subprocess.PIPE,
              check=False)
    for line in res.stdout.decode(errors="replace").splitlines():
        key_name, _, value = line.partition(" ")
        if key_name == "maxstartups":
            lab.sshd_max_startups = value.strip()


# HTTP servers.

def fresh_dir(path):
    """An empty directory of the run's own for a server: what an earlier instance of the same name
    (one of the rows that start instances of their own, in an earlier run) left there is removed."""
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(mode=0o700)
    return path


def start_service(lab, name="service", extra_env=None, relay=True):
    """The service in its own working directory with the relay settings, plus extra_env.

    Without relay, only PORT and API_KEY (plus extra_env): for rows that never reach the SFTP server."""
    if not BIN.exists():
        raise SetupError(f"service binary not found: {BIN} (run make build, or set VANTOREL_BIN)")
    workdir = fresh_dir(lab.tmp / name)
    port = servers.free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(workdir), "PORT": str(port), "API_KEY": lab.api_key}
    if relay:
        env.update({
            "SFTP_HOST": "127.0.0.1", "SFTP_PORT": str(lab.sshd_port),
            "SFTP_USERNAME": lab.user, "SFTP_PASSWORD": lab.password,
            "SFTP_KNOWN_HOSTS": str(lab.known_hosts),
        })
    env.update(extra_env or {})
    proc = lab.start(name, [str(BIN)], env=env, cwd=workdir)
    if not servers.wait_for_port(port, proc, timeout=20.0):
        what = "the service" if name == "service" else f"the service ({name})"
        raise SetupError(f"{what} did not start:\n" + lab.server_log(name))
    return Endpoint(name, proc, port)


def start_rclone(lab, name="rclone", extra_args=(), port=None, known_hosts=None, conf_name="rclone.conf",
                 protocol="http"):
    """rclone serve http (read-only) or webdav (writable) over an sftp remote on the lab's sshd, in
    its own HOME and cache.

    With port (and the known_hosts naming the host key under that address) the remote dials that
    port instead, e.g. a delay proxy in front of sshd; each such remote has its own conf_name."""
    conf = lab.priv / conf_name
    if not conf.exists():
        # "rclone obscure -" reads the password from standard input, keeping it off the command line.
        obscured = subprocess.run(["rclone", "obscure", "-"], input=lab.password.encode(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, check=True, timeout=30).stdout.decode().strip()
        conf.write_text(f"""\
[vtb]
type = sftp
host = 127.0.0.1
port = {port or lab.sshd_port}
user = {lab.user}
pass = {obscured}
known_hosts_file = {known_hosts or lab.known_hosts}
shell_type = none
disable_hashcheck = true
""")
        os.chmod(conf, 0o600)
    http_port = servers.free_port()
    rdir = fresh_dir(lab.priv / name)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(rdir), "RCLONE_CONFIG": str(conf),
           "RCLONE_CACHE_DIR": str(rdir / "cache")}
    read_only = ["--read-only"] if protocol == "http" else []
    proc = lab.start(name, ["rclone", "serve", protocol, f"vtb:{lab.data}", "--addr", f"127.0.0.1:{http_port}",
                            *read_only, "--log-level", "ERROR", *extra_args], env=env, cwd=rdir)
    if not servers.wait_for_port(http_port, proc, timeout=20.0):
        raise SetupError(f"rclone serve {protocol}{''.join(' ' + a for a in extra_args)} did not start:\n"
                         + lab.server_log(name))
    return Endpoint(name, proc, http_port)


def start_delay_proxy(lab, name, delay_ms):
    """tests/fixtures/delay_proxy.py on a free loopback port, relaying to the lab's sshd with
    delay_ms added in each direction."""
    port = servers.free_port()
    proc = lab.start(name, [servers.PYTHON, str(servers.DELAY_PROXY), "--listen-host", "127.0.0.1",
                            "--listen-port", str(port), "--target-host", "127.0.0.1",
                            "--target-port", str(lab.sshd_port), "--delay-ms", str(delay_ms)])
    if not servers.wait_for_port(port, proc, timeout=20.0):
        raise SetupError(f"the delay proxy ({delay_ms} ms) did not start:\n" + lab.server_log(name))
    return Endpoint(name, proc, port)


def start_nginx(lab, body):
    """nginx with two workers (one per core) serving the given bytes as a static JSON file at /health."""
    ndir = lab.tmp / "nginx"
    ndir.mkdir(mode=0o700)
    (ndir / "www").mkdir()
    (ndir / "www" / "health.json").write_bytes(body)
    port = servers.free_port()
    conf = ndir / "nginx.conf"
    conf.write_text(f"""\
daemon off;
master_process on;
user root;
worker_processes {os.cpu_count() or 2};
pid {ndir}/nginx.pid;
error_log {ndir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log {ndir}/access.log;
    client_body_temp_path {ndir}/body;
    proxy_temp_path {ndir}/proxy;
    fastcgi_temp_path {ndir}/fastcgi;
    uwsgi_temp_path {ndir}/uwsgi;
    scgi_temp_path {ndir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location = /health {{
            default_type application/json;
            alias {ndir}/www/health.json;
        }}
    }}
}}
""")
    proc = lab.start("nginx", ["nginx", "-p", str(ndir), "-c", str(conf), "-e", str(ndir / "error.log")], cwd=ndir)
    if not servers.wait_for_port(port, proc, timeout=20.0):
        errors = (ndir / "error.log").read_text(errors="replace") if (ndir / "error.log").exists() else ""
        raise SetupError("nginx did not start:\n" + lab.server_log("nginx") + errors)
    return Endpoint("nginx", proc, port)


# What the write rows need.

def make_uploads_dir(lab):
    """uploads/ in the data folder, owned by the account that sshd writes as."""
    if lab.uploads is None:
        path = lab.data / "uploads"
        path.mkdir(exist_ok=True)
        shutil.chown(path, lab.user)
        lab.uploads = path
    return lab.uploads


def make_write_keys(lab):
    """A KEYS_FILE of one key with the read and write rights, made by `vantorel key new`: (path, key)."""
    if lab.write_keys is None:
        out = subprocess.run([str(BIN), "key", "new", "bench-writer"], capture_output=True, text=True, check=True,
                             timeout=30).stdout
        key, entry = out.splitlines()
        name, digest, folder, _rights, expiry = entry.split()
        lab.write_keys = lab.tmp / "keys-writer"
        lab.write_keys.write_text(f"{name} {digest} {folder} read,write {expiry}\n")
        lab.write_key = key
    return lab.write_keys, lab.write_key


def start_writer(lab, name, extra_env=None):
    """The service with the write key (KEYS_FILE, no API_KEY), plus extra_env."""
    keys, _ = make_write_keys(lab)
    return start_service(lab, name, {"API_KEY": "", "KEYS_FILE": str(keys), **(extra_env or {})})
