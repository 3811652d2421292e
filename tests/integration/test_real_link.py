"""The relay over a long link: OpenSSH's sshd reached through a proxy that holds every byte back
by 25 ms in each direction (tests/fixtures/delay_proxy.py), so that each round trip between the
service and sshd takes 50 ms more. What works on loopback must give the same answers there, and a
download must keep many requests in flight instead of waiting for each reply.

As root with the benchmark's tools, the same sshd also serves across the benchmark's real link
(bench/real_link.py: two network namespaces, the kernel's TCP between them), which must carry a
download exactly, send with the congestion control it sets, and leave nothing behind."""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, BIN, Api, relay_env, start_service

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import real_link  # noqa: E402  (the benchmark's lab, from its folder)

DELAY_MS = 25
ROUND_TRIP = 2 * DELAY_MS / 1000.0  # seconds added to each round trip by the proxy
MIB = 1 << 20
BIG_SIZE = 32 * MIB
# Bytes a download must move per round trip: a window of 64 requests of 32 KiB moves 2 MiB; a
# client that waits for a few replies at a time moves well under 1 MiB.
MIN_PER_ROUND_TRIP = 1.5 * MIB


@pytest.fixture(scope="module")
def served():
    """A folder the sshd account can read: a 32 MiB file and a small tree of files and folders."""
    top = Path(tempfile.mkdtemp(prefix="vt-link-"))
    top.chmod(0o755)
    root = top / "root"
    tree = root / "tree"
    for folder in ("sub", "sub/deeper", "empty", "zeta dir"):
        (tree / folder).mkdir(parents=True)
    files = {"big.bin": os.urandom(BIG_SIZE), "tree/a.txt": b"alpha\n", "tree/B.csv": b"x,y\n1,2\n",
             "tree/notes.md": b"# notes\n" * 100, "tree/sub/inner.bin": os.urandom(70000),
             "tree/sub/deeper/leaf.txt": b"leaf\n", "tree/zeta dir/z.txt": b""}
    for name, body in files.items():
        (root / name).write_bytes(body)
    os.symlink("a.txt", tree / "link-to-a")
    for i, path in enumerate(sorted(tree.rglob("*"))):
        if not path.is_symlink():
            os.utime(path, (1_700_000_000 + 1000 * i,) * 2)
    servers.open_to_accounts(root)
    yield root
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def proxy(sshd):
    with servers.start_delay_proxy(sshd.host, sshd.port, DELAY_MS) as p:
        yield p


def far_env(sshd, proxy, workdir, **extra):
    """Settings that point the service at the proxy, with sshd's host key known under the proxy's
    address (the name a client checks the key against is the one it dialled)."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    known_hosts = workdir / "known_hosts_far"
    known_hosts.write_text("".join("[%s]:%d %s\n" % (proxy.host, proxy.port, k) for k in sshd.host_keys))
    return relay_env(sshd, workdir, SFTP_HOST=proxy.host, SFTP_PORT=str(proxy.port),
                     SFTP_KNOWN_HOSTS=str(known_hosts), **extra)


def test_proxy_holds_back_the_server_greeting(proxy):
    """The proxy really stands for a long link: the connection reaches sshd one delay after it is
    made and sshd's greeting comes back one delay later."""
    start = time.monotonic()
    with socket.create_connection((proxy.host, proxy.port), timeout=10) as s:
        greeting = s.recv(256)
    assert greeting.startswith(b"SSH-2.0-")
    assert time.monotonic() - start >= ROUND_TRIP


@pytest.fixture
def far(service_factory, sshd, proxy, tmp_path):
    return Api(service_factory(env=far_env(sshd, proxy, tmp_path / "far"), name="far"), sshd)


@pytest.fixture
def near(service_factory, sshd, tmp_path):
    """The same service settings with sshd dialled directly."""
    return Api(service_factory(env=relay_env(sshd, tmp_path), name="near"), sshd)


@pytest.fixture(scope="module")
def far_download(tmp_path_factory, sshd, proxy, served):
    """One download of the 32 MiB file through the proxy: (status, SHA-256 of the body, seconds
    from sending the request to the last byte). The session is logged in beforehand (a pool of
    one, warmed by a listing), so the time is the download's own: its OPEN, STAT, READs and CLOSE."""
    workdir = tmp_path_factory.mktemp("far-download")
    service = start_service(workdir / "svc", env=far_env(sshd, proxy, workdir, SFTP_POOL_SIZE="1"))
    try:
        warm = requests.get(service.url + "/api/sftp/list", params={"path": str(served)},
                            headers={"X-API-Key": API_KEY}, timeout=60)
        assert warm.status_code == 200, warm.text
        digest = hashlib.sha256()
        start = time.monotonic()
        with requests.get(service.url + "/api/sftp/download", params={"path": str(served / "big.bin")},
                          headers={"X-API-Key": API_KEY}, stream=True, timeout=300) as r:
            for chunk in r.iter_content(1 << 20):
                digest.update(chunk)
        elapsed = time.monotonic() - start
        yield r.status_code, digest.digest(), elapsed
    finally:
        service.stop()


def test_download_through_the_link_is_exact(far_download, served):
    status, digest, _ = far_download
    assert status == 200
    assert digest == hashlib.sha256((served / "big.bin").read_bytes()).digest()


def test_download_keeps_the_link_busy(far_download):
    status, _, elapsed = far_download
    assert status == 200
    per_round_trip = BIG_SIZE / (elapsed / ROUND_TRIP)
    assert per_round_trip > MIN_PER_ROUND_TRIP, (
        "%.2f MiB per %d ms round trip (%.1f s for %d MiB); expected more than %.1f MiB"
        % (per_round_trip / MIB, ROUND_TRIP * 1000, elapsed, BIG_SIZE // MIB, MIN_PER_ROUND_TRIP / MIB))


@pytest.mark.parametrize("folder", ["tree", "tree/sub", "tree/empty", "tree/zeta dir"])
def test_listing_through_the_link_matches_loopback(far, near, served, folder):
    path = str(served / folder)
    direct, remote = near.get("list", path=path), far.get("list", path=path)
    assert direct.status_code == 200, direct.text
    assert (remote.status_code, remote.json()) == (200, direct.json())


@pytest.mark.parametrize("header, first, last", [
    ("bytes=1000000-3000000", 1_000_000, 3_000_000),
    ("bytes=-1000000", BIG_SIZE - 1_000_000, BIG_SIZE - 1),
    ("bytes=%d-" % (BIG_SIZE - 70_000), BIG_SIZE - 70_000, BIG_SIZE - 1),
    ("bytes=0-0", 0, 0),
])
def test_range_through_the_link(far, served, header, first, last):
    data = (served / "big.bin").read_bytes()
    r = far.get("download", path=str(served / "big.bin"), headers={"Range": header})
    assert r.status_code == 206
    assert r.headers["Content-Range"] == "bytes %d-%d/%d" % (first, last, BIG_SIZE)
    assert r.content == data[first:last + 1]


def test_binary_leaves_libc_socket_calls_alone():
    """The binary does not define recv, poll or close of its own: replacing them for the whole
    process reroutes every library's socket reads, not just the SSH connection's."""
    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", BIN], capture_output=True, text=True, check=True).stdout
    defined = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    assert defined & {"recv", "poll", "close"} == set()


@pytest.fixture(scope="module")
def real(tmp_path_factory, served):
    """A 5 ms (each way), 200 Mbit/s link between two namespaces, an sshd serving the module's
    folder on its server's side and the service with a pool of one on its client's: (link, url)."""
    if os.geteuid() != 0:
        pytest.skip("the real link needs root (network namespaces)")
    if real_link.missing_tools():
        pytest.skip("the real link needs " + ", ".join(real_link.missing_tools()))
    workdir = tmp_path_factory.mktemp("real-sshd")
    template = servers.start_sshd(workdir, root=str(served))  # its configuration, keys and account
    link = real_link.RealLink(delay_ms=5, loss_pct=0, rate_mbit=200)
    try:
        link.open()
        known_hosts = real_link.start_sshd(link, workdir / "sshd_config", template.host_keys)
        settings = real_link.service_env(API_KEY, template.user, template.password, known_hosts,
                                         SFTP_POOL_SIZE="1")
        real_link.start_service(link, "service", 8080, settings, binary=BIN)
        yield link, "http://127.0.0.1:8080"
    finally:
        link.close()
        template.stop()


def in_client(link, argv):
    return subprocess.run(link.in_ns(link.client_ns, argv), capture_output=True, timeout=120)


def test_real_link_carries_a_download_exactly_with_its_congestion_control(real, served):
    link, url = real
    body = in_client(link, ["curl", "-sf", "-H", "X-API-Key: " + API_KEY,
                            url + "/api/sftp/download?path=" + str(served / "big.bin")])
    assert body.returncode == 0, body.stderr
    assert hashlib.sha256(body.stdout).digest() == hashlib.sha256((served / "big.bin").read_bytes()).digest()
    # The pooled session's connection is still open: the server's end sends with the route's algorithm.
    ss = subprocess.run(link.in_ns(link.server_ns, ["ss", "-tinH", "sport = :22"]), capture_output=True, text=True,
                        timeout=30).stdout
    assert real_link.CONGESTION_CONTROL in ss.split(), ss
    assert real_link.server_tcp(link).startswith(f"server: {real_link.CONGESTION_CONTROL} (route;")


def test_real_link_close_leaves_nothing_behind():
    if os.geteuid() != 0 or real_link.missing_tools():
        pytest.skip("the real link needs root and its tools")
    link = real_link.RealLink(delay_ms=1, loss_pct=0, rate_mbit=100)
    try:
        link.open()
        names, folder = [link.server_ns, link.client_ns], link.dir
        pids = [p.pid for p in link.procs]
        assert set(names) <= set(subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split())
    finally:
        link.close()
    link.close()  # a second time does nothing
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    assert not set(names) & set(listed)
    assert not folder.exists()
    for pid in pids:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
