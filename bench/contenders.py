"""The contenders: how each one is asked for a file or a listing, and whether its answer is right.

Command lines are what a user would type (curl for the service and rclone, sftp and ssh through
sshpass for OpenSSH); Request is a GET the script sends itself, for figures of a few milliseconds
where starting a curl process would weigh more than the difference being measured.
"""

import hashlib
import http.client
import json
import os
import subprocess
import time
import urllib.parse
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from lab import SetupError, run
from settings import DIR_ENTRIES, MID_SIZE, log


def quote_path(p):
    return urllib.parse.quote(str(p), safe="/")


def ssh_options(lab, known_hosts=None):
    """Client options shared by ssh and sftp: no user configuration, password only, our known_hosts
    (the lab's, or the one given: the host key under another address, such as a delay proxy's)."""
    return ["-F", "/dev/null", "-o", "BatchMode=no", "-o", f"UserKnownHostsFile={known_hosts or lab.known_hosts}",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
            "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
            "-o", "NumberOfPasswordPrompts=1", "-o", "ControlMaster=no", "-o", "ControlPath=none"]


def timed(argv, timeout, env=None, capture=None):
    """Wall time of one command run to completion, and its output; raises when it fails.

    Only curl's short "-w" line is captured by default: a peer's bulk output goes to /dev/null so
    that this script never copies the data itself."""
    if capture is None:
        capture = argv[0] == "curl"
    t0 = time.perf_counter()
    res = run(argv, timeout, env=env, stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return time.perf_counter() - t0, res.stdout


def http_get(port, target, headers=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


@dataclass
class Request:
    """One GET on a fresh connection, sent by this script; check(status, body) raises when the answer is wrong."""
    port: int
    target: str
    headers: dict
    check: Callable[[int, bytes], None]

    def send(self, timeout=60):
        """Sends the request and reads the whole answer; returns its wall time in seconds."""
        t0 = time.perf_counter()
        status, body = http_get(self.port, self.target, self.headers, timeout)
        secs = time.perf_counter() - t0
        self.check(status, body)
        return secs


def warm_up(requests, count, timeout=60):
    """Sends each request count times, unmeasured; a failure is left for the timed rounds to report."""
    for req in requests:
        for _ in range(count):
            try:
                req.send(timeout)
            except Exception:
                break


class Contenders:
    def __init__(self, lab):
        self.lab = lab
        self.ssh_env = dict(os.environ, SSHPASS=lab.password, HOME=str(lab.priv))
        self.curl_env = {"PATH": "/usr/bin:/bin", "HOME": str(lab.priv)}  # no ~/.ssh/known_hosts, no .curlrc
        netrc = lab.priv / "netrc"
        netrc.write_text(f"machine 127.0.0.1 login {lab.user} password {lab.password}\n")
        os.chmod(netrc, 0o600)
        self.netrc = netrc

    def service_url(self, route, path):
        return f"http://127.0.0.1:{self.lab.service.port}{route}?path={quote_path(path)}"

    def curl_http(self, url, headers=()):
        argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"]
        for h in headers:
            argv += ["-H", h]
        return argv + [url]

    def service_download(self, path):
        return self.curl_http(self.service_url("/api/sftp/download", path), [f"X-API-Key: {self.lab.api_key}"])

    def service_list(self, path):
        return self.curl_http(self.service_url("/api/sftp/list", path), [f"X-API-Key: {self.lab.api_key}"])

    def rclone_download(self, path):
        rel = Path(path).relative_to(self.lab.data)
        return self.curl_http(f"http://127.0.0.1:{self.lab.rclone.port}/{quote_path(rel)}")

    # OpenSSH's clients dial the lab's sshd, or the port given with the known_hosts that names the
    # host key under that address (a delay proxy in front of sshd).

    def sftp_batch(self, name, commands, extra=(), port=None, known_hosts=None):
        batch = self.lab.priv / f"{name}.batch"
        batch.write_text("".join(c + "\n" for c in commands))
        # BatchMode=no comes before -b so that it wins over the "BatchMode yes" that -b adds, letting
        # sshpass answer the password prompt.
        return ["sshpass", "-e", "sftp", *ssh_options(self.lab, known_hosts), "-P", str(port or self.lab.sshd_port),
                *extra, "-b", str(batch), f"{self.lab.user}@127.0.0.1"]

    def sftp_get(self, path, port=None, known_hosts=None):
        return self.sftp_batch("get-" + Path(path).name, [f'get "{path}" /dev/null'],
                               extra=["-R", "64", "-B", "32768"], port=port, known_hosts=known_hosts)

    def sftp_ls(self, path):
        return self.sftp_batch("ls", [f'ls -l "{path}"'])

    def ssh_cat(self, path, port=None, known_hosts=None):
        return ["sshpass", "-e", "ssh", *ssh_options(self.lab, known_hosts), "-p", str(port or self.lab.sshd_port),
                "-c", "aes128-gcm@openssh.com", f"{self.lab.user}@127.0.0.1", "cat", f"'{path}'"]

    def curl_sftp_ls(self, path, sink="/dev/null"):
        return ["curl", "-sS", "-o", sink, "--netrc-file", str(self.netrc),
                "--hostpubsha256", self.lab.hostkey_sha256,
                f"sftp://127.0.0.1:{self.lab.sshd_port}{quote_path(path)}/"]

    # Requests the script sends itself, to a service instance or an rclone instance (an Endpoint).

    def service_list_request(self, endpoint, path, entries):
        return Request(endpoint.port, f"/api/sftp/list?path={quote_path(path)}", {"X-API-Key": self.lab.api_key},
                       expect_listing(entries))

    def service_download_request(self, endpoint, path):
        return Request(endpoint.port, f"/api/sftp/download?path={quote_path(path)}",
                       {"X-API-Key": self.lab.api_key}, expect_bytes(Path(path).read_bytes()))

    def rclone_list_request(self, endpoint, path, names):
        rel = Path(path).relative_to(self.lab.data)
        return Request(endpoint.port, f"/{quote_path(rel)}/", {}, expect_names(names))

    def rclone_download_request(self, endpoint, path):
        rel = Path(path).relative_to(self.lab.data)
        return Request(endpoint.port, f"/{quote_path(rel)}", {}, expect_bytes(Path(path).read_bytes()))


def check_http(out, size=None):
    """Checks curl's "-w '%{http_code} %{size_download}'" line: a 200 with the expected size."""
    code, got = out.decode().split()
    if code != "200":
        raise RuntimeError(f"HTTP {code}")
    if size is not None and int(got) != size:
        raise RuntimeError(f"received {got} bytes of {size}")


def expect_ok(status, body):
    if status != 200:
        # One line, short enough for a note in the summary.
        text = " ".join(body[:200].decode(errors="replace").split())
        raise RuntimeError(f"HTTP {status}: {text}")


def expect_listing(entries):
    """A 200 whose JSON holds a list of exactly `entries` entries (the service's listing)."""
    def check(status, body):
        expect_ok(status, body)
        n = longest_list(json.loads(body))
        if n != entries:
            raise RuntimeError(f"listing holds {n} entries, expected {entries}")
    return check


def expect_names(names):
    """A 200 whose body mentions every name (rclone's HTML listing)."""
    def check(status, body):
        expect_ok(status, body)
        missing = [n for n in names if n.encode() not in body]
        if missing:
            raise RuntimeError(f"listing lacks {', '.join(missing)}")
    return check


def expect_bytes(content):
    def check(status, body):
        expect_ok(status, body)
        if body != content:
            raise RuntimeError(f"received {len(body)} bytes that differ from the file's {len(content)}")
    return check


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


def longest_list(doc):
    if isinstance(doc, list):
        return max([len(doc)] + [longest_list(x) for x in doc])
    if isinstance(doc, dict):
        return max([0] + [longest_list(x) for x in doc.values()])
    return 0


def availability(lab, c):
    """Tries each contender once on the 10 MiB file (also a warm-up); a failing one is reported, not fatal."""
    avail = {}
    why = probe(c.service_download(lab.mid), c.curl_env, "service download", MID_SIZE)
    if why is None:
        # Fast but wrong bytes would make every download figure meaningless.
        _, body = http_get(lab.service.port, f"/api/sftp/download?path={quote_path(lab.mid)}",
                           {"X-API-Key": lab.api_key})
        if hashlib.sha256(body).digest() != hashlib.sha256(lab.mid.read_bytes()).digest():
            why = f"service download: the {len(body)} bytes received differ from the file"
    avail["service_download"], avail["service_download_why"] = why is None, why or ""
    why = probe(c.service_list(lab.listdir), c.curl_env, "service list")
    avail["service_list"], avail["service_list_why"] = why is None, why or ""
    if avail["service_list"]:
        _, body = http_get(lab.service.port, f"/api/sftp/list?path={quote_path(lab.listdir)}",
                           {"X-API-Key": lab.api_key})
        n = longest_list(json.loads(body))
        if n != DIR_ENTRIES:
            log(f"warning: the service's listing holds {n} entries, expected {DIR_ENTRIES}")
    for name, argv, kw in (("sftp get", c.sftp_get(lab.mid), {}),
                           ("ssh cat", c.ssh_cat(lab.mid), {"size": MID_SIZE}),
                           ("sftp -b ls", c.sftp_ls(lab.listdir), {"check": check_lines(DIR_ENTRIES, 1)})):
        why = probe(argv, c.ssh_env, name, **kw)
        if why:
            raise SetupError(f"OpenSSH peer does not work: {why}")
    curl_has_sftp = "sftp" in run(["curl", "-V"], 30, stdout=subprocess.PIPE).stdout.decode().split()
    if curl_has_sftp:
        why = probe(c.curl_sftp_ls(lab.listdir, sink="-"), c.curl_env, "curl sftp",
                    check=check_lines(DIR_ENTRIES, 2))
    else:
        why = "this curl has no sftp support"
    avail["curl_sftp"], avail["curl_sftp_why"] = why is None, why or ""
    why = probe(c.rclone_download(lab.mid), c.curl_env, "rclone", MID_SIZE) if lab.rclone is not None else \
        "rclone did not start"
    avail["rclone"], avail["rclone_why"] = why is None, why or ""
    for k in ("service_download", "service_list", "curl_sftp", "rclone"):
        if not avail[k]:
            log(f"not available: {avail[k + '_why']}")
    return avail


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
