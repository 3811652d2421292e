#!/usr/bin/python3
"""Puts the service beside the tools a user would pick instead, on one loopback sshd and one data set.

Sets up, all inside one temporary directory and torn down at the end:
  - a password account (root only) and an OpenSSH sshd on a free loopback port with internal-sftp;
  - test data on a tmpfs: a large file, a 10 MiB file and a directory of 1,000 mixed entries;
  - the service, rclone's HTTP server over the same sshd, and nginx serving a static file.

Then measures, in interleaved rounds, download throughput, listing latency, the service's CPU per
listing, its memory at rest and under concurrent downloads, and /health requests per second, and
prints a table of service, peer, ratio, target and verdict.

Environment:
  VANTOREL_BIN   the service binary (default: build/vantorel beside this folder)
  BENCH_QUICK=1  64 MiB file and fewer, shorter rounds, for trying the scripts out
  BENCH_STRICT=1 exit 1 when a target is missed
  BENCH_JSON     write the figures as JSON to this path as well
"""

import base64
import ctypes
import hashlib
import http.client
import json
import os
import random
import resource
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
STRICT = os.environ.get("BENCH_STRICT", "") not in ("", "0")
ROOT = Path(__file__).resolve().parents[1]
BIN = Path(os.environ.get("VANTOREL_BIN", ROOT / "build" / "vantorel"))

MIB = 1 << 20
if QUICK:
    BIG_SIZE = 64 * MIB
    DOWNLOAD_ROUNDS = 3
    LIST_ROUNDS = 5
    CPU_REQUESTS = 40
    WRK_ROUNDS = 1
    WRK_SECONDS = 3
else:
    BIG_SIZE = 1024 * MIB
    DOWNLOAD_ROUNDS = 7
    LIST_ROUNDS = 15
    CPU_REQUESTS = 200
    WRK_ROUNDS = 3
    WRK_SECONDS = 10
MID_SIZE = 10 * MIB
DIR_ENTRIES = 1000
CONCURRENT = 8
# Every external command runs under a time limit, so that a hung peer ends the run instead of stalling it.
DOWNLOAD_TIMEOUT = 30 + BIG_SIZE // MIB  # seconds: 1 MB/s would already be a failure
LIST_TIMEOUT = 60


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class SetupError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _child_setup():
    # Servers die with this script even when it is killed outright.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def proc_status(pid):
    """VmRSS and VmHWM of a process in bytes, from /proc."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def proc_cpu_seconds(pid):
    """User plus system CPU time of a whole process (all its threads, living and ended)."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks: the fields after it start past the last ')'.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    """CPU time of this script's waited-for descendants: curl, sshpass and the ssh or sftp under it."""
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def reset_peak_rss(pid):
    """Resets VmHWM to the current RSS (Linux 4.0+); False where not allowed."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class RssPoller:
    """Samples VmRSS of one process every few milliseconds in a thread and keeps the maximum."""

    def __init__(self, pid, interval=0.01):
        self.pid, self.interval, self.peak = pid, interval, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, proc_status(self.pid).get("VmRSS", 0))
            except OSError:
                return
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Bench:
    """Owns everything the run starts or creates, and undoes it in reverse order."""

    def __init__(self):
        self.undo = []  # (description, callable), run last-first
        self.procs = {}  # name -> Popen
        self.tmp = Path(tempfile.mkdtemp(prefix="vtbench."))
        os.chmod(self.tmp, 0o755)  # the benchmark account must reach the data below it
        self.undo.append(("temporary directory", lambda: shutil.rmtree(self.tmp, ignore_errors=True)))
        self.priv = self.tmp / "private"  # keys, passwords, configurations: root only
        self.priv.mkdir(mode=0o700)

    def cleanup(self):
        while self.undo:
            what, action = self.undo.pop()
            try:
                action()
            except Exception as e:  # one failed step must not keep the others from running
                log(f"cleanup: {what}: {e}")

    def start(self, name, argv, env=None, cwd=None):
        """Starts a server in its own process group; it is stopped by that group's id at clean-up."""
        logf = open(self.priv / f"{name}.log", "wb")
        proc = subprocess.Popen(
            argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT,
            start_new_session=True, preexec_fn=_child_setup,
        )
        logf.close()
        self.procs[name] = proc
        self.undo.append((f"stop {name} (pid {proc.pid})", lambda: stop_group(proc)))
        return proc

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


def timed(argv, timeout, env=None, capture=None):
    """Wall time of one command run to completion, and its output; raises when it fails.

    Only curl's short "-w" line is captured by default: a peer's bulk output goes to /dev/null so
    that this script never copies the data itself."""
    if capture is None:
        capture = argv[0] == "curl"
    t0 = time.perf_counter()
    res = run(argv, timeout, env=env, stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return time.perf_counter() - t0, res.stdout




def make_account(b):
    if os.geteuid() != 0:
        raise SetupError("run as root: the benchmark creates a password account for sshd")
    user = "vtbench_" + secrets.token_hex(3)
    password = secrets.token_urlsafe(18)
    run(["useradd", "-M", "-N", "-s", "/bin/sh", "-d", str(b.data), "-c", "vantorel benchmark", user], 30)
    b.undo.append((f"delete account {user}", lambda: delete_account(user)))
    subprocess.run(["chpasswd"], input=f"{user}:{password}\n".encode(), check=True, timeout=30)
    return user, password


def delete_account(user):
    for _ in range(5):
        if subprocess.run(["userdel", user], stderr=subprocess.DEVNULL, timeout=30).returncode in (0, 6):
            return
        time.sleep(1)  # a session process of the account may still be ending
    subprocess.run(["userdel", "-f", user], check=True, timeout=30)


def mount_data(b):
    b.data = b.tmp / "data"
    b.data.mkdir()
    size_mib = (BIG_SIZE + MID_SIZE) // MIB + 256
    if os.geteuid() == 0:
        res = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_mib}m,mode=0755", "tmpfs", str(b.data)],
                             stderr=subprocess.PIPE, timeout=30)
        if res.returncode == 0:
            b.undo.append(("unmount the data tmpfs", lambda: unmount(b.data)))
            b.data_fs = "tmpfs mounted for the run"
            return
        log(f"mount tmpfs failed ({res.stderr.decode().strip()}); using /dev/shm")
    b.data.rmdir()
    shm = Path(tempfile.mkdtemp(prefix="vtbench-data.", dir="/dev/shm"))
    os.chmod(shm, 0o755)
    b.undo.append(("remove the data in /dev/shm", lambda: shutil.rmtree(shm, ignore_errors=True)))
    b.data = shm
    b.data_fs = "/dev/shm"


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


def make_data(b):
    rng = random.Random(20261215)
    b.big = b.data / "big.bin"
    b.mid = b.data / "mid.bin"
    b.listdir = b.data / "listing"
    t0 = time.monotonic()
    write_file(b.big, BIG_SIZE, rng)
    write_file(b.mid, MID_SIZE, rng)
    n = make_listing_dir(b.listdir, rng)
    if n != DIR_ENTRIES:
        raise SetupError(f"listing directory has {n} entries, expected {DIR_ENTRIES}")
    log(f"data: {BIG_SIZE // MIB} MiB + {MID_SIZE // MIB} MiB files, {n} entries, on {b.data_fs} "
        f"({time.monotonic() - t0:.1f} s)")


def start_sshd(b):
    # sshd insists on its privilege separation directory.
    run_sshd = Path("/run/sshd")
    if not run_sshd.exists():
        run_sshd.mkdir(mode=0o755, parents=True)
        b.undo.append(("remove /run/sshd", lambda: run_sshd.rmdir()))
    key = b.priv / "ssh_host_ed25519_key"
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vtbench", "-f", str(key)], 30)
    b.sshd_port = free_port()
    config = b.priv / "sshd_config"
    config.write_text(f"""\
Port {b.sshd_port}
ListenAddress 127.0.0.1
HostKey {key}
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
PermitRootLogin no
AllowUsers {b.user}
StrictModes no
MaxStartups 100:30:200
MaxSessions 64
LogLevel ERROR
Subsystem sftp internal-sftp
""")
    proc = b.start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", str(config)])
    if not wait_for_port(b.sshd_port, proc):
        raise SetupError("sshd did not start:\n" + b.server_log("sshd"))
    b.sshd_pid = proc.pid
    pub = (b.priv / "ssh_host_ed25519_key.pub").read_text().split()
    b.known_hosts = b.priv / "known_hosts"
    b.known_hosts.write_text(f"[127.0.0.1]:{b.sshd_port} {pub[0]} {pub[1]}\n")
    b.hostkey_sha256 = base64.b64encode(hashlib.sha256(base64.b64decode(pub[1])).digest()).decode()


def ssh_options(b):
    """Client options shared by ssh and sftp: no user configuration, password only, our known_hosts."""
    return ["-F", "/dev/null", "-o", "BatchMode=no", "-o", f"UserKnownHostsFile={b.known_hosts}",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
            "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
            "-o", "NumberOfPasswordPrompts=1", "-o", "ControlMaster=no", "-o", "ControlPath=none"]


def start_service(b):
    if not BIN.exists():
        raise SetupError(f"service binary not found: {BIN} (run make build, or set VANTOREL_BIN)")
    workdir = b.tmp / "service"
    workdir.mkdir(mode=0o700)
    b.api_key = secrets.token_hex(16)
    b.service_port = free_port()
    env = {
        "PATH": "/usr/bin:/bin", "HOME": str(workdir),
        "PORT": str(b.service_port), "API_KEY": b.api_key,
        "SFTP_HOST": "127.0.0.1", "SFTP_PORT": str(b.sshd_port),
        "SFTP_USERNAME": b.user, "SFTP_PASSWORD": b.password,
        "SFTP_KNOWN_HOSTS": str(b.known_hosts),
    }
    proc = b.start("service", [str(BIN)], env=env, cwd=workdir)
    if not wait_for_port(b.service_port, proc):
        raise SetupError("the service did not start:\n" + b.server_log("service"))
    b.service_pid = proc.pid


def start_rclone(b):
    # "rclone obscure -" reads the password from standard input, keeping it off the command line.
    obscured = subprocess.run(["rclone", "obscure", "-"], input=b.password.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=True, timeout=30).stdout.decode().strip()
    conf = b.priv / "rclone.conf"
    conf.write_text(f"""\
[vtb]
type = sftp
host = 127.0.0.1
port = {b.sshd_port}
user = {b.user}
pass = {obscured}
known_hosts_file = {b.known_hosts}
shell_type = none
disable_hashcheck = true
""")
    os.chmod(conf, 0o600)
    b.rclone_port = free_port()
    rdir = b.priv / "rclone"
    rdir.mkdir()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(rdir), "RCLONE_CONFIG": str(conf),
           "RCLONE_CACHE_DIR": str(rdir / "cache")}
    proc = b.start("rclone", ["rclone", "serve", "http", f"vtb:{b.data}", "--addr", f"127.0.0.1:{b.rclone_port}",
                              "--read-only", "--log-level", "ERROR"], env=env, cwd=rdir)
    if not wait_for_port(b.rclone_port, proc):
        raise SetupError("rclone serve http did not start:\n" + b.server_log("rclone"))
    b.rclone_pid = proc.pid


def start_nginx(b, body):
    """nginx with two workers (one per core) serving the given bytes as a static JSON file at /health."""
    ndir = b.tmp / "nginx"
    ndir.mkdir(mode=0o700)
    (ndir / "www").mkdir()
    (ndir / "www" / "health.json").write_bytes(body)
    b.nginx_port = free_port()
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
        listen 127.0.0.1:{b.nginx_port};
        location = /health {{
            default_type application/json;
            alias {ndir}/www/health.json;
        }}
    }}
}}
""")
    proc = b.start("nginx", ["nginx", "-p", str(ndir), "-c", str(conf), "-e", str(ndir / "error.log")], cwd=ndir)
    if not wait_for_port(b.nginx_port, proc):
        errors = (ndir / "error.log").read_text(errors="replace") if (ndir / "error.log").exists() else ""
        raise SetupError("nginx did not start:\n" + b.server_log("nginx") + errors)




def quote_path(p):
    return urllib.parse.quote(str(p), safe="/")


class Contenders:
    def __init__(self, b):
        self.b = b
        self.ssh_env = dict(os.environ, SSHPASS=b.password, HOME=str(b.priv))
        self.curl_env = {"PATH": "/usr/bin:/bin", "HOME": str(b.priv)}  # no ~/.ssh/known_hosts, no .curlrc
        netrc = b.priv / "netrc"
        netrc.write_text(f"machine 127.0.0.1 login {b.user} password {b.password}\n")
        os.chmod(netrc, 0o600)
        self.netrc = netrc

    def service_url(self, route, path):
        return f"http://127.0.0.1:{self.b.service_port}{route}?path={quote_path(path)}"

    def curl_http(self, url, headers=()):
        argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"]
        for h in headers:
            argv += ["-H", h]
        return argv + [url]

    def service_download(self, path):
        return self.curl_http(self.service_url("/api/sftp/download", path), [f"X-API-Key: {self.b.api_key}"])

    def service_list(self, path):
        return self.curl_http(self.service_url("/api/sftp/list", path), [f"X-API-Key: {self.b.api_key}"])

    def rclone_download(self, path):
        rel = Path(path).relative_to(self.b.data)
        return self.curl_http(f"http://127.0.0.1:{self.b.rclone_port}/{quote_path(rel)}")

    def sftp_batch(self, name, commands, extra=()):
        batch = self.b.priv / f"{name}.batch"
        batch.write_text("".join(c + "\n" for c in commands))
        # BatchMode=no comes before -b so that it wins over the "BatchMode yes" that -b adds, letting
        # sshpass answer the password prompt.
        return ["sshpass", "-e", "sftp", *ssh_options(self.b), "-P", str(self.b.sshd_port), *extra,
                "-b", str(batch), f"{self.b.user}@127.0.0.1"]

    def sftp_get(self, path):
        return self.sftp_batch("get-" + Path(path).name, [f'get "{path}" /dev/null'],
                               extra=["-R", "64", "-B", "32768"])

    def sftp_ls(self, path):
        return self.sftp_batch("ls", [f'ls -l "{path}"'])

    def ssh_cat(self, path):
        return ["sshpass", "-e", "ssh", *ssh_options(self.b), "-p", str(self.b.sshd_port),
                "-c", "aes128-gcm@openssh.com", f"{self.b.user}@127.0.0.1", "cat", f"'{path}'"]

    def curl_sftp_ls(self, path, sink="/dev/null"):
        return ["curl", "-sS", "-o", sink, "--netrc-file", str(self.netrc),
                "--hostpubsha256", self.b.hostkey_sha256, f"sftp://127.0.0.1:{self.b.sshd_port}{quote_path(path)}/"]


def check_http(out, size=None):
    """Checks curl's "-w '%{http_code} %{size_download}'" line: a 200 with the expected size."""
    code, got = out.decode().split()
    if code != "200":
        raise RuntimeError(f"HTTP {code}")
    if size is not None and int(got) != size:
        raise RuntimeError(f"received {got} bytes of {size}")


def probe(argv, env, what, size=None, check=None, timeout=120):
    """Runs a contender once with its output captured; returns None when it works, else the reason.

    check(output) raises when the output is wrong; curl's "-w" line is checked for a 200 and the size."""
    try:
        _, out = timed(argv, timeout, env=env, capture=True)
        if check is not None:
            check(out)
        elif argv[0] == "curl" and "%{http_code}" in " ".join(argv):
            check_http(out, size)
        elif size is not None and len(out) != size:
            raise RuntimeError(f"received {len(out)} bytes of {size}")
        return None
    except Exception as e:
        return f"{what}: {e}"


def check_lines(expected, extra=0):
    """A listing printed one entry a line, possibly with up to `extra` lines more ('.', '..', a prompt)."""
    def check(out):
        n = len(out.decode(errors="replace").splitlines())
        if not expected <= n <= expected + extra:
            raise RuntimeError(f"listing printed {n} lines, expected {expected}")
    return check




def fmt(x, digits=1):
    return "n/a" if x is None else f"{x:.{digits}f}"


def print_table(title, header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print(f"\n{title}")
    print("| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    sys.stdout.flush()


def interleaved(contenders, rounds, measure):
    """Runs measure(name, argv) for each contender in turn, round after round (A B C A B C ...).

    A contender that fails is dropped from later rounds and reported, so that one broken peer does
    not cost the others their figures."""
    results = {name: [] for name, _ in contenders}
    failed = {}
    for r in range(rounds):
        for name, argv in contenders:
            if name in failed:
                results[name].append(None)
                continue
            try:
                results[name].append(measure(name, argv))
            except Exception as e:
                failed[name] = str(e)
                results[name].append(None)
                log(f"  {name}: failed in round {r + 1}: {e}")
        log(f"  round {r + 1}/{rounds}: " + ", ".join(
            f"{n} {fmt(results[n][-1], 3)}" for n, _ in contenders))
    return results, failed


def median(values):
    vals = [v for v in values if v is not None]
    return statistics.median(vals) if vals else None


def round_ratios(a, b, invert=False):
    """Per-round ratio a/b (or b/a), only for rounds where both have a figure."""
    out = []
    for x, y in zip(a, b):
        if x is None or y is None or x == 0 or y == 0:
            out.append(None)
        else:
            out.append(y / x if invert else x / y)
    return out


def bench_download(b, c, avail, summary):
    size = BIG_SIZE
    contenders = []
    if avail["service_download"]:
        contenders.append(("service", c.service_download(b.big)))
    contenders += [("sftp", c.sftp_get(b.big)), ("ssh cat", c.ssh_cat(b.big))]
    if avail["rclone"]:
        contenders.append(("rclone", c.rclone_download(b.big)))
    envs = {"service": c.curl_env, "rclone": c.curl_env, "sftp": c.ssh_env, "ssh cat": c.ssh_env}

    relay_pid = {"service": b.service_pid, "rclone": getattr(b, "rclone_pid", None)}
    # CPU of the client side: the commands this script ran, plus the relay process where there is one.
    # sshd's share is not counted: its session processes detach from the listener, whose child
    # times stay near zero.
    client_cpu = {n: [] for n, _ in contenders}

    def measure(name, argv):
        relay = relay_pid.get(name)
        c0, r0 = children_cpu_seconds(), proc_cpu_seconds(relay) if relay else 0
        secs, out = timed(argv, DOWNLOAD_TIMEOUT, env=envs[name])
        if argv[0] == "curl":
            check_http(out, size)
        client_cpu[name].append(children_cpu_seconds() - c0 + (proc_cpu_seconds(relay) - r0 if relay else 0))
        return secs

    log(f"download {size // MIB} MiB: {DOWNLOAD_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    times, failed = interleaved(contenders, DOWNLOAD_ROUNDS, measure)
    mbps = {n: [None if t is None else size / t / 1e6 for t in ts] for n, ts in times.items()}
    rows = []
    for n, _ in contenders:
        rows.append([n, *[fmt(v) for v in mbps[n]], fmt(median(mbps[n])), fmt(median(client_cpu[n]), 2),
                     failed.get(n, "")])
    print_table(f"Download of {size // MIB} MiB (MB/s per round, higher is better; median CPU seconds of the "
                f"client side, relay included)",
                ["contender", *[f"r{i + 1}" for i in range(DOWNLOAD_ROUNDS)], "median", "client CPU s", "note"],
                rows)
    if "service" in times:
        ratio_rows = []
        for peer in ("sftp", "ssh cat", "rclone"):
            if peer in mbps:
                rr = round_ratios(mbps["service"], mbps[peer])
                ratio_rows.append([f"service / {peer}", *[fmt(v, 2) for v in rr], fmt(median(rr), 2)])
        print_table("Download: per-round ratio service / peer (throughput)",
                    ["pair", *[f"r{i + 1}" for i in range(DOWNLOAD_ROUNDS)], "median"], ratio_rows)
    svc = median(mbps.get("service", []))
    targets = {"sftp": (1.2, "OpenSSH sftp -R 64 -B 32768 (default cipher)"),
               "ssh cat": (0.8, "ssh -c aes128-gcm cat (raw channel)"),
               "rclone": (1.5, "rclone serve http over sftp")}
    for peer, (target, label) in targets.items():
        rr = round_ratios(mbps["service"], mbps[peer]) if "service" in mbps and peer in mbps else []
        summary.append(Row(f"download {size // MIB} MiB, MB/s vs {label}", svc, median(mbps.get(peer, [])),
                           median(rr), ">=", target, "x",
                           note=failed.get("service") or failed.get(peer) or ("" if avail["service_download"]
                                                                              else avail["service_download_why"])))


def bench_list(b, c, avail, summary):
    contenders = []
    if avail["service_list"]:
        contenders.append(("service", c.service_list(b.listdir)))
    contenders.append(("sftp -b", c.sftp_ls(b.listdir)))
    if avail["curl_sftp"]:
        contenders.append(("curl sftp", c.curl_sftp_ls(b.listdir)))
    envs = {"service": c.curl_env, "sftp -b": c.ssh_env, "curl sftp": c.curl_env}

    def measure(name, argv):
        secs, out = timed(argv, LIST_TIMEOUT, env=envs[name])
        if name == "service":
            check_http(out)
        return secs * 1000

    log(f"listing of {DIR_ENTRIES} entries: {LIST_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    ms, failed = interleaved(contenders, LIST_ROUNDS, measure)
    rows = []
    for n, _ in contenders:
        vals = [v for v in ms[n] if v is not None]
        rows.append([n, fmt(min(vals) if vals else None), fmt(median(ms[n])), fmt(max(vals) if vals else None),
                     failed.get(n, "")])
    print_table(f"Listing of {DIR_ENTRIES} entries, one fresh SSH session each (ms; lower is better)",
                ["contender", "min", "median", "max", "note"], rows)
    if "service" in ms:
        ratio_rows = []
        for peer in ("sftp -b", "curl sftp"):
            if peer in ms:
                rr = round_ratios(ms["service"], ms[peer])
                vals = [v for v in rr if v is not None]
                ratio_rows.append([f"service / {peer}", fmt(min(vals) if vals else None, 2), fmt(median(rr), 2),
                                   fmt(max(vals) if vals else None, 2)])
        print_table("Listing: per-round ratio service / peer (latency)", ["pair", "min", "median", "max"],
                    ratio_rows)
    svc = median(ms.get("service", []))
    why = "" if avail["service_list"] else avail["service_list_why"]
    rr = round_ratios(ms["service"], ms["sftp -b"]) if "service" in ms else []
    summary.append(Row("list 1,000 entries, ms vs sftp -b 'ls -l'", svc, median(ms["sftp -b"]), median(rr),
                       "<=", 0.75, "x", note=failed.get("service") or failed.get("sftp -b") or why))
    if avail["curl_sftp"]:
        rr = round_ratios(ms["service"], ms["curl sftp"]) if "service" in ms else []
        summary.append(Row("list 1,000 entries, ms vs curl sftp://", svc, median(ms["curl sftp"]), median(rr),
                           "<=", 1.0, "x", note=failed.get("service") or failed.get("curl sftp") or why))
    else:
        summary.append(Row("list 1,000 entries, ms vs curl sftp://", svc, None, None, "<=", 1.0, "x",
                           note=avail["curl_sftp_why"]))


def http_get(port, target, headers=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def bench_list_cpu(b, c, avail, summary):
    if not avail["service_list"]:
        summary.append(Row("service CPU per list request, ms", None, None, None, "<=", 5.0, "ms",
                           note=avail["service_list_why"]))
        return
    target = f"/api/sftp/list?path={quote_path(b.listdir)}"
    headers = {"X-API-Key": b.api_key}
    log(f"service CPU: {CPU_REQUESTS} list requests")
    before = proc_cpu_seconds(b.service_pid)
    t0 = time.monotonic()
    for i in range(CPU_REQUESTS):
        status, _ = http_get(b.service_port, target, headers)
        if status != 200:
            summary.append(Row("service CPU per list request, ms", None, None, None, "<=", 5.0, "ms",
                               note=f"request {i + 1} answered {status}"))
            return
    wall = time.monotonic() - t0
    per = (proc_cpu_seconds(b.service_pid) - before) / CPU_REQUESTS * 1000
    log(f"  {per:.2f} ms CPU per request, {wall / CPU_REQUESTS * 1000:.0f} ms wall per request")
    summary.append(Row(f"service CPU per list request (utime+stime over {CPU_REQUESTS}), ms", per, None, None,
                       "<=", 5.0, "ms"))


def concurrent_downloads(pid, argvs, env):
    """Starts all downloads at once; returns (wall seconds, peak RSS by polling, VmHWM, failures)."""
    hwm_reset = reset_peak_rss(pid)
    with RssPoller(pid) as poller:
        t0 = time.perf_counter()
        procs = [subprocess.Popen(a, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for a in argvs]
        failures = []
        deadline = time.monotonic() + DOWNLOAD_TIMEOUT * 2
        for p in procs:
            try:
                out, err = p.communicate(timeout=max(1, deadline - time.monotonic()))
                check_http(out, BIG_SIZE)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                failures.append("time-out")
            except Exception as e:
                failures.append(str(e))
        wall = time.perf_counter() - t0
    hwm = proc_status(pid).get("VmHWM") if hwm_reset else None
    return wall, poller.peak, hwm, failures


def bench_memory(b, c, avail, summary, idle_rss):
    summary.append(Row("service idle RSS after start, MiB", idle_rss / MIB, None, None, "<=", 8.0, "MiB"))
    results = {}
    for name, ok, pid, argv in (("service", avail["service_download"], b.service_pid, c.service_download(b.big)),
                                ("rclone", avail["rclone"], getattr(b, "rclone_pid", None),
                                 c.rclone_download(b.big) if avail["rclone"] else None)):
        if not ok:
            continue
        log(f"{CONCURRENT} concurrent downloads of {BIG_SIZE // MIB} MiB from {name}")
        wall, polled, hwm, failures = concurrent_downloads(pid, [argv] * CONCURRENT, c.curl_env)
        peak = max(polled, hwm or 0)
        results[name] = (wall, peak, failures)
        log(f"  {wall:.1f} s, peak RSS {peak / MIB:.1f} MiB (polled {polled / MIB:.1f}, "
            f"VmHWM {fmt(hwm / MIB if hwm else None)}){' failures: ' + '; '.join(failures) if failures else ''}")
    rows = [[n, fmt(w), fmt(CONCURRENT * BIG_SIZE / w / 1e6), fmt(p / MIB), "; ".join(f) or ""]
            for n, (w, p, f) in results.items()]
    if rows:
        print_table(f"{CONCURRENT} concurrent downloads of {BIG_SIZE // MIB} MiB",
                    ["server", "wall s", "total MB/s", "peak RSS MiB", "failures"], rows)
    svc, rcl = results.get("service"), results.get("rclone")
    note = "" if avail["service_download"] else avail["service_download_why"]
    if svc and svc[2]:
        note = "downloads failed: " + "; ".join(svc[2])
    summary.append(Row(f"peak RSS, {CONCURRENT} concurrent downloads, MiB vs rclone serve http",
                       svc[1] / MIB if svc else None, rcl[1] / MIB if rcl else None,
                       svc[1] / rcl[1] if svc and rcl else None, "<=", 40.0, "MiB", note=note))
    if svc:
        after = proc_status(b.service_pid)["VmRSS"]
        summary.append(Row("service RSS at rest after the load, MiB (for information)", after / MIB, None, None,
                           None, None, ""))


WRK_RPS_MARK = "Requests/sec:"


def run_wrk(port):
    res = run(["wrk", "-t2", "-c64", f"-d{WRK_SECONDS}s", f"http://127.0.0.1:{port}/health"], WRK_SECONDS + 60,
              stdout=subprocess.PIPE)
    text = res.stdout.decode()
    rps, problems = None, []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith(WRK_RPS_MARK):
            rps = float(line[len(WRK_RPS_MARK):])
        elif line.startswith("Non-2xx") or line.startswith("Socket errors"):
            problems.append(line)
    if rps is None:
        raise RuntimeError("no Requests/sec in wrk's output:\n" + text)
    return rps, problems


def bench_health(b, summary):
    status, body = http_get(b.service_port, "/health")
    if status != 200:
        summary.append(Row("/health req/s, keep-alive, vs nginx static file", None, None, None, ">=", 0.7, "x",
                           note=f"/health answered {status}"))
        return
    start_nginx(b, body)
    s2, nbody = http_get(b.nginx_port, "/health")
    if s2 != 200 or len(nbody) != len(body):
        raise SetupError(f"nginx answered {s2} with {len(nbody)} bytes, expected {len(body)}")
    log(f"/health ({len(body)} bytes) with wrk -t2 -c64 -d{WRK_SECONDS}s: {WRK_ROUNDS} rounds of service, nginx")
    rps = {"service": [], "nginx": []}
    notes = []
    for r in range(WRK_ROUNDS):
        for name, port in (("service", b.service_port), ("nginx", b.nginx_port)):
            v, problems = run_wrk(port)
            rps[name].append(v)
            notes += [f"{name}: {p}" for p in problems]
        log(f"  round {r + 1}/{WRK_ROUNDS}: service {rps['service'][-1]:.0f}, nginx {rps['nginx'][-1]:.0f} req/s")
    rr = round_ratios(rps["service"], rps["nginx"])
    print_table(f"/health, keep-alive, wrk -t2 -c64 -d{WRK_SECONDS}s (req/s; higher is better)",
                ["server", *[f"r{i + 1}" for i in range(WRK_ROUNDS)], "median"],
                [["service", *[fmt(v, 0) for v in rps["service"]], fmt(median(rps["service"]), 0)],
                 ["nginx", *[fmt(v, 0) for v in rps["nginx"]], fmt(median(rps["nginx"]), 0)],
                 ["ratio", *[fmt(v, 2) for v in rr], fmt(median(rr), 2)]])
    summary.append(Row(f"/health req/s, keep-alive, vs nginx static file ({len(body)} B)", median(rps["service"]),
                       median(rps["nginx"]), median(rr), ">=", 0.7, "x", note="; ".join(notes)))


class Row:
    """One line of the final table. The target applies to the ratio (unit "x") or to the service's own figure."""

    def __init__(self, metric, service, peer, ratio, op, target, unit, note=""):
        self.metric, self.service, self.peer, self.ratio = metric, service, peer, ratio
        self.op, self.target, self.unit, self.note = op, target, unit, note

    def verdict(self):
        if self.op is None:
            return ""
        value = self.ratio if self.unit == "x" else self.service
        if value is None:
            return "skip"
        ok = value >= self.target if self.op == ">=" else value <= self.target
        return "pass" if ok else "FAIL"

    def cells(self):
        target = "" if self.op is None else f"{'≥' if self.op == '>=' else '≤'} {self.target:g} {self.unit}"
        digits = 0 if self.service is not None and self.service >= 1000 else 2
        return [self.metric, fmt(self.service, digits), fmt(self.peer, digits) if self.peer is not None else "—",
                fmt(self.ratio, 2), target, self.verdict(), self.note]

    def as_json(self):
        return {"metric": self.metric, "service": self.service, "peer": self.peer, "ratio": self.ratio,
                "target": None if self.op is None else f"{self.op} {self.target} {self.unit}",
                "verdict": self.verdict(), "note": self.note}


def availability(b, c):
    """Tries each contender once on the 10 MiB file (also a warm-up); a failing one is reported, not fatal."""
    avail = {}
    why = probe(c.service_download(b.mid), c.curl_env, "service download", MID_SIZE)
    if why is None:
        # Fast but wrong bytes would make every download figure meaningless.
        _, body = http_get(b.service_port, f"/api/sftp/download?path={quote_path(b.mid)}",
                                {"X-API-Key": b.api_key})
        if hashlib.sha256(body).digest() != hashlib.sha256(b.mid.read_bytes()).digest():
            why = f"service download: the {len(body)} bytes received differ from the file"
    avail["service_download"], avail["service_download_why"] = why is None, why or ""
    why = probe(c.service_list(b.listdir), c.curl_env, "service list")
    avail["service_list"], avail["service_list_why"] = why is None, why or ""
    if avail["service_list"]:
        _, body = http_get(b.service_port, f"/api/sftp/list?path={quote_path(b.listdir)}", {"X-API-Key": b.api_key})
        n = longest_list(json.loads(body))
        if n != DIR_ENTRIES:
            log(f"warning: the service's listing holds {n} entries, expected {DIR_ENTRIES}")
    for name, argv, kw in (("sftp get", c.sftp_get(b.mid), {}),
                           ("ssh cat", c.ssh_cat(b.mid), {"size": MID_SIZE}),
                           ("sftp -b ls", c.sftp_ls(b.listdir), {"check": check_lines(DIR_ENTRIES, 1)})):
        why = probe(argv, c.ssh_env, name, **kw)
        if why:
            raise SetupError(f"OpenSSH peer does not work: {why}")
    curl_has_sftp = "sftp" in run(["curl", "-V"], 30, stdout=subprocess.PIPE).stdout.decode().split()
    if curl_has_sftp:
        why = probe(c.curl_sftp_ls(b.listdir, sink="-"), c.curl_env, "curl sftp", check=check_lines(DIR_ENTRIES, 2))
    else:
        why = "this curl has no sftp support"
    avail["curl_sftp"], avail["curl_sftp_why"] = why is None, why or ""
    why = probe(c.rclone_download(b.mid), c.curl_env, "rclone", MID_SIZE) if hasattr(b, "rclone_port") else \
        "rclone did not start"
    avail["rclone"], avail["rclone_why"] = why is None, why or ""
    for k in ("service_download", "service_list", "curl_sftp", "rclone"):
        if not avail[k]:
            log(f"not available: {avail[k + '_why']}")
    return avail


def longest_list(doc):
    if isinstance(doc, list):
        return max([len(doc)] + [longest_list(x) for x in doc])
    if isinstance(doc, dict):
        return max([0] + [longest_list(x) for x in doc.values()])
    return 0


def bench_mid_latency(b, c, avail, summary):
    """A 10 MiB download is dominated by session set-up: for information beside the large file."""
    contenders = []
    if avail["service_download"]:
        contenders.append(("service", c.service_download(b.mid)))
    contenders.append(("sftp", c.sftp_get(b.mid)))
    envs = {"service": c.curl_env, "sftp": c.ssh_env}

    def measure(name, argv):
        secs, out = timed(argv, 120, env=envs[name])
        if argv[0] == "curl":
            check_http(out, MID_SIZE)
        return secs * 1000

    rounds = 3 if QUICK else 5
    log(f"download 10 MiB: {rounds} rounds of {', '.join(n for n, _ in contenders)}")
    ms, failed = interleaved(contenders, rounds, measure)
    rr = round_ratios(ms["service"], ms["sftp"]) if "service" in ms else []
    summary.append(Row("download 10 MiB, ms vs sftp (for information)", median(ms.get("service", [])),
                       median(ms["sftp"]), median(rr), None, None, "", note=failed.get("service", "")))


def versions():
    def first_line(argv):
        try:
            r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
            return r.stdout.decode(errors="replace").splitlines()[0].strip()
        except Exception as e:
            return f"? ({e})"
    return {"openssh": first_line(["ssh", "-V"]), "curl": first_line(["curl", "-V"]),
            "rclone": first_line(["rclone", "version"]), "nginx": first_line(["nginx", "-v"]),
            "wrk": first_line(["wrk", "-v"])}


def main():
    mode = "quick (BENCH_QUICK=1)" if QUICK else "full"
    load_at_start = os.getloadavg()[0]
    print(f"Vantorel benchmarks, {mode}: {time.strftime('%Y-%m-%d %H:%M:%S')}, {os.cpu_count()} cores, "
          f"load average {load_at_start:.2f} at start")
    for k, v in versions().items():
        print(f"  {k}: {v}")
    sys.stdout.flush()
    b = Bench()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    summary = []
    started = time.monotonic()
    try:
        mount_data(b)
        b.user, b.password = make_account(b)
        make_data(b)
        start_sshd(b)
        start_service(b)
        time.sleep(0.5)
        http_get(b.service_port, "/health")
        idle_rss = proc_status(b.service_pid)["VmRSS"]
        try:
            start_rclone(b)
        except SetupError as e:
            log(str(e))
        c = Contenders(b)
        avail = availability(b, c)
        bench_download(b, c, avail, summary)
        bench_mid_latency(b, c, avail, summary)
        bench_list(b, c, avail, summary)
        bench_list_cpu(b, c, avail, summary)
        bench_memory(b, c, avail, summary, idle_rss)
        bench_health(b, summary)
    except SetupError as e:
        log(f"bench: {e}")
        return 2
    except KeyboardInterrupt as e:
        log(f"bench: interrupted ({e}); cleaning up")
        return 130
    finally:
        if summary:
            print_table(f"Summary ({mode}, {time.monotonic() - started:.0f} s, load average {load_at_start:.2f} "
                        f"at start)",
                        ["metric", "service", "peer", "ratio", "target", "result", "note"],
                        [r.cells() for r in summary])
            if os.environ.get("BENCH_JSON"):
                Path(os.environ["BENCH_JSON"]).write_text(json.dumps(
                    {"mode": mode, "date": time.strftime("%Y-%m-%d"), "rows": [r.as_json() for r in summary]},
                    indent=2))
        b.cleanup()
    failed = [r for r in summary if r.verdict() == "FAIL"]
    return 1 if STRICT and failed else 0


if __name__ == "__main__":
    sys.exit(main())
