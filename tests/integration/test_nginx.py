"""The service behind nginx, set up from deploy/nginx/vantorel.conf: two instances behind TLS,
replies passed through unchanged, one instance full, killed or stopped while the other carries on.

nginx runs the example file itself, included in a minimal main configuration; only what ties it
to a real host is replaced: the instances' ports, the listen ports (loopback, IPv6 lines
dropped), the certificate (a self-signed one for 127.0.0.1) and the access log path."""

import hashlib
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, relay_env, wait_until

EXAMPLE = Path(__file__).resolve().parents[2] / "deploy" / "nginx" / "vantorel.conf"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
# Far more than the socket buffers between the service, nginx and a client hold, so that a
# download held up by its client is still being read from the SFTP server.
BLOB = 48 * 1024 * 1024 + 3


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("nginx-tree")
    (root / "blob.bin").write_bytes(os.urandom(BLOB))
    (root / "small.bin").write_bytes(os.urandom(100_000))
    (root / "dir").mkdir()
    return root


@pytest.fixture(scope="module")
def sftp(tree):
    server = servers.start_sftp_server(tree)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and its key."""
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def site_config(text, upstreams, https_port, http_port, cert, key, access_log):
    """The example site with the host-specific parts replaced; fails when one is not found as
    expected, so that a change to the example's shape is noticed here."""
    upstream_lines = re.findall(r"^\s*server 127\.0\.0\.1:\d+;", text, re.M)
    assert len(upstream_lines) == len(upstreams), upstream_lines
    for line, port in zip(upstream_lines, upstreams):
        text = text.replace(line, re.sub(r":\d+;", f":{port};", line), 1)
    # Directives only, at the start of a line: comments that mention them are left alone.
    for pattern, replacement, count in [
        (r"^[ \t]*listen \[::\][^;]*;\n", "", 2),
        (r"^([ \t]*)listen 443 (ssl[^;]*);", rf"\1listen 127.0.0.1:{https_port} \2;", 1),
        (r"^([ \t]*)listen 80;", rf"\1listen 127.0.0.1:{http_port};", 1),
        (r"^([ \t]*)ssl_certificate \S+;", rf"\1ssl_certificate {cert};", 1),
        (r"^([ \t]*)ssl_certificate_key \S+;", rf"\1ssl_certificate_key {key};", 1),
        (r"^([ \t]*)access_log /\S+ ", rf"\1access_log {access_log} ", 2),
    ]:
        text, n = re.subn(pattern, replacement, text, flags=re.M)
        assert n == count, f"{EXAMPLE.name}: {pattern!r} matched {n} times, expected {count}"
    return text


class Nginx:
    def __init__(self, proc, folder, https_port, http_port):
        self.proc = proc
        self.folder = folder
        self.url = f"https://127.0.0.1:{https_port}"
        self.http_url = f"http://127.0.0.1:{http_port}"

    def error_log(self):
        path = self.folder / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def access_log(self):
        path = self.folder / "access.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def start_nginx(folder, upstreams, cert, key):
    """nginx in the foreground with the example site for the given instance ports, its pid file,
    logs and temporary folders in folder."""
    folder.mkdir(parents=True, exist_ok=True)
    https_port, http_port = servers.free_port(), servers.free_port()
    (folder / "vantorel.conf").write_text(site_config(
        EXAMPLE.read_text(), upstreams, https_port, http_port, cert, key, folder / "access.log"))
    temp_paths = "".join(f"    {kind}_temp_path {folder}/temp-{kind};\n"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    (folder / "nginx.conf").write_text(
        ("user root;\n" if os.geteuid() == 0 else "")
        + f"worker_processes 1;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log warn;\n"
        + "events { worker_connections 256; }\n"
        + f"http {{\n{temp_paths}    include {folder}/vantorel.conf;\n}}\n")
    with open(folder / "stderr.log", "wb") as err:
        proc = subprocess.Popen([NGINX, "-p", str(folder), "-c", str(folder / "nginx.conf"),
                                 "-e", str(folder / "error.log"), "-g", "daemon off;"],
                                stdout=subprocess.DEVNULL, stderr=err)
    front = Nginx(proc, folder, https_port, http_port)
    if not servers.wait_for_port(https_port, proc):
        front.stop()
        raise RuntimeError("nginx did not start:\n" + (folder / "stderr.log").read_text() + front.error_log())
    return front


class Stack:
    def __init__(self, instances, front, cert):
        self.instances = instances
        self.front = front
        self.cert = str(cert)
        self.session = requests.Session()
        self.session.headers["X-API-Key"] = API_KEY

    def get(self, route, method="GET", headers=None, **params):
        # verify per request: REQUESTS_CA_BUNDLE in the environment would win over the session's.
        return self.session.request(method, self.front.url + "/api/sftp/" + route, params=params,
                                    headers=headers, verify=self.cert)


@pytest.fixture
def make_stack(service_factory, sftp, tls, tmp_path):
    """Starts two instances against the SFTP server, the first with extra settings, and nginx in
    front of them."""
    if not os.path.exists(NGINX):
        pytest.skip("nginx is not installed")
    started = []

    def make(common=None, **first_env):
        env = relay_env(sftp, tmp_path, SFTP_MAX_STARTUPS="4", ACCESS_LOG="1", **(common or {}))
        instances = [service_factory(env={**env, **first_env}, name="a"), service_factory(env=env, name="b")]
        front = start_nginx(tmp_path / f"nginx{len(started)}", [s.port for s in instances], *tls)
        started.append(Stack(instances, front, tls[0]))
        return started[-1]

    yield make
    for stack in started:
        stack.session.close()
        stack.front.stop()


@pytest.fixture
def stack(make_stack):
    return make_stack()


def served_lists(service):
    return service.log().count(" GET /api/sftp/list?")


def connections(pid, local_port=None, remote_port=None, established=True):
    """Established TCP connections of process pid with the given local and remote ports (IPv4 and
    IPv6 sockets: the service listens on both); with established=False, connections in any state
    but listening (one the peer has closed still counts until the process closes it)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    count = 0
    for table in ("tcp", "tcp6"):
        for line in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            local, remote = (int(address.split(":")[1], 16) for address in fields[1:3])
            state_matches = fields[3] == "01" if established else fields[3] != "0A"
            if (state_matches and fields[9] in inodes and local_port in (None, local)
                    and remote_port in (None, remote)):
                count += 1
    return count


def test_replies_pass_through_unchanged(stack, tree):
    direct = requests.get(stack.instances[0].url + "/api/sftp/list", params={"path": "/"},
                          headers={"X-API-Key": API_KEY})
    listing = stack.get("list", path="/")
    assert listing.status_code == 200
    assert listing.content == direct.content
    assert {f["name"] for f in listing.json()["files"]} == {"dir", "blob.bin", "small.bin"}

    blob = (tree / "blob.bin").read_bytes()
    r = stack.get("download", path="/blob.bin")
    assert r.status_code == 200
    assert sha(r.content) == sha(blob)
    assert r.headers["Content-Length"] == str(BLOB)
    assert r.headers["Accept-Ranges"] == "bytes"

    # Range and the validators reach the service and its answers come back.
    small = (tree / "small.bin").read_bytes()
    head = stack.get("download", method="HEAD", path="/small.bin")
    etag, modified = head.headers["ETag"], head.headers["Last-Modified"]
    r = stack.get("download", path="/small.bin", headers={"Range": "bytes=1000-1999", "If-Range": etag})
    assert r.status_code == 206
    assert r.headers["Content-Range"] == "bytes 1000-1999/100000"
    assert r.content == small[1000:2000]
    r = stack.get("download", path="/small.bin", headers={"Range": "bytes=1000-1999", "If-Range": '"0-0"'})
    assert (r.status_code, sha(r.content)) == (200, sha(small))
    assert stack.get("download", path="/small.bin", headers={"Range": "bytes=200000-"}).status_code == 416
    assert stack.get("download", path="/small.bin", headers={"If-None-Match": etag}).status_code == 304
    assert stack.get("download", path="/small.bin", headers={"If-Modified-Since": modified}).status_code == 304

    # The same download over HTTP/2.
    out = stack.front.folder / "h2.bin"
    written = subprocess.run(["curl", "-sS", "--http2", "--cacert", stack.cert, "-H", f"X-API-Key: {API_KEY}",
                              "-o", str(out), "-w", "%{http_version} %{http_code}",
                              stack.front.url + "/api/sftp/download?path=/blob.bin"],
                             capture_output=True, text=True, timeout=60)
    assert written.stdout == "2 200", written.stderr
    assert sha(out.read_bytes()) == sha(blob)


def test_plain_http_redirects_and_the_access_log_leaves_out_the_key(stack):
    r = requests.get(stack.front.http_url + "/api/sftp/list?path=/", allow_redirects=False)
    assert r.status_code == 301
    assert r.headers["Location"] == "https://127.0.0.1/api/sftp/list?path=/"
    r = requests.get(stack.front.url + "/api/sftp/list", params={"path": "/dir", "api_key": API_KEY},
                     verify=stack.cert)
    assert r.status_code == 200
    assert wait_until(lambda: '"GET /api/sftp/list HTTP/1.1" 200' in stack.front.access_log())
    assert API_KEY not in stack.front.access_log()
    assert re.search(r" upstream=127\.0\.0\.1:\d+ 200$", stack.front.access_log(), re.M)


def test_instances_that_share_a_secret_take_each_others_links(make_stack, tree):
    """Set up as the site's comments say: instances on 127.0.0.1 only, trusting nginx there."""
    stack = make_stack(common={"LINK_SECRET": "shared", "LISTEN_ADDRESS": "127.0.0.1",
                               "TRUSTED_PROXIES": "127.0.0.1"})
    a, b = stack.instances
    url = requests.get(a.url + "/api/sftp/link", params={"path": "/small.bin"},
                       headers={"X-API-Key": API_KEY}).json()["url"]
    small = (tree / "small.bin").read_bytes()
    for _ in range(4):
        r = requests.get(stack.front.url + url, verify=stack.cert)  # no key: the link is the permission
        assert (r.status_code, sha(r.content)) == (200, sha(small))
    downloads = lambda: [s.log().count(" GET /api/sftp/download?path=/small.bin&expires=") for s in (a, b)]
    assert wait_until(lambda: sum(downloads()) == 4), downloads()  # each line follows its reply
    assert all(downloads()), downloads()
    assert "signature=***" in a.log() and url.rsplit("=", 1)[1] not in a.log() + b.log()


def test_a_killed_instance_is_passed_over(stack, tree):
    a, b = stack.instances
    for _ in range(4):
        assert stack.get("list", path="/").status_code == 200
    # Both instances answer, and nginx keeps its connections to both open for the next requests.
    assert wait_until(lambda: served_lists(a) + served_lists(b) == 4)
    assert served_lists(a) and served_lists(b)
    assert connections(a.proc.pid, local_port=a.port) and connections(b.proc.pid, local_port=b.port)

    os.kill(a.proc.pid, signal.SIGKILL)
    a.proc.wait()
    before = served_lists(b)
    for _ in range(6):
        r = stack.get("list", path="/")
        assert r.status_code == 200 and r.json()["total"] == 3
    r = stack.get("download", path="/blob.bin")
    assert (r.status_code, sha(r.content)) == (200, sha((tree / "blob.bin").read_bytes()))
    assert wait_until(lambda: served_lists(b) == before + 6)
    # nginx did try the dead instance and went on to the other.
    assert f"127.0.0.1:{a.port}" in stack.front.error_log()


def test_an_instance_at_its_connection_cap_passes_requests_on(make_stack):
    stack = make_stack(HTTP_MAX_CONNECTIONS="1")
    a, b = stack.instances
    # The start-up probes' connections hold the only place until each instance has closed its own.
    assert wait_until(lambda: not any(connections(i.proc.pid, local_port=i.port, established=False)
                                      for i in (a, b)))
    with socket.create_connection(("127.0.0.1", a.port)):  # the first instance's only connection
        for _ in range(4):
            r = stack.get("list", path="/")
            assert r.status_code == 200 and r.json()["total"] == 3
    assert served_lists(a) == 0
    # nginx got the 503 "Too many connections" from the first and asked the second.
    assert f"upstream=127.0.0.1:{a.port}, 127.0.0.1:{b.port} 503, 200" in stack.front.access_log()


def test_sigterm_lets_a_download_through_nginx_finish_while_the_other_instance_serves(stack, sftp, tree):
    context = ssl.create_default_context(cafile=stack.cert)
    raw = socket.socket()
    raw.connect(("127.0.0.1", int(stack.front.url.rsplit(":", 1)[1])))
    with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
        s.sendall(f"GET /api/sftp/download?path=/blob.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  f"X-API-Key: {API_KEY}\r\nConnection: close\r\n\r\n".encode())
        s.settimeout(15)
        reply = bytearray(s.recv(65536))
        assert reply.startswith(b"HTTP/1.1 200 ")
        # The instance serving the download is the one with a session open to the SFTP server.
        assert wait_until(lambda: any(connections(i.proc.pid, remote_port=sftp.port) for i in stack.instances))
        serving, other = sorted(stack.instances, key=lambda i: -connections(i.proc.pid, remote_port=sftp.port))
        assert connections(other.proc.pid, remote_port=sftp.port) == 0
        time.sleep(0.5)  # the instance's writes have stalled on this reader by now

        serving.proc.send_signal(signal.SIGTERM)
        assert wait_until(lambda: "Shutting down on SIGTERM" in serving.log(), timeout=5)
        # Held up by this reader, the download is still being read from the SFTP server.
        assert connections(serving.proc.pid, remote_port=sftp.port) == 1
        for _ in range(4):
            assert stack.get("list", path="/").status_code == 200
        assert serving.proc.poll() is None

        while chunk := s.recv(1 << 20):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    assert f"Content-Length: {BLOB}".encode() in head
    assert sha(body) == sha((tree / "blob.bin").read_bytes())
    assert serving.proc.wait(timeout=10) == 0
    assert serving.log().splitlines()[-1].endswith(" Shutdown complete")
    assert " GET /api/sftp/list?" not in serving.log().partition("Shutting down on SIGTERM")[2]
    assert stack.get("list", path="/").status_code == 200
