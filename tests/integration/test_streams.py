"""A large download over a long link read over several SSH sessions at once: OpenSSH's sshd reached
through a proxy that holds every byte back by 5 ms each way and each connection to 4 MiB/s, so one
session is slow and every one added makes the download faster. The client sees one ordinary reply,
byte-exact whatever happens to the sessions under it."""

import hashlib
import os
import shutil
import signal
import tempfile
import threading
import time
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, relay_env

MIB = 1 << 20
SIZE = 40 * MIB
RATE = 4 * MIB  # bytes per second per connection and direction


@pytest.fixture(scope="module")
def served():
    top = Path(tempfile.mkdtemp(prefix="vt-streams-"))
    top.chmod(0o755)
    root = top / "root"
    root.mkdir()
    (root / "big.bin").write_bytes(os.urandom(SIZE))
    (root / "changing.bin").write_bytes(os.urandom(SIZE))
    servers.open_to_accounts(root)
    yield root
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def proxy(sshd):
    with servers.start_delay_proxy(sshd.host, sshd.port, 5, rate=RATE) as p:
        yield p


def far_env(sshd, proxy, workdir, **extra):
    known_hosts = Path(workdir) / "known_hosts_far"
    known_hosts.write_text("".join("[%s]:%d %s\n" % (proxy.host, proxy.port, k) for k in sshd.host_keys))
    return relay_env(sshd, workdir, SFTP_HOST=proxy.host, SFTP_PORT=str(proxy.port),
                     SFTP_KNOWN_HOSTS=str(known_hosts), SFTP_STREAM_MIN_BYTES=str(4 * MIB), **extra)


def connections(sshd):
    """Process ids of sshd's children: one per SSH connection."""
    try:
        return [int(p) for p in Path("/proc/%d/task/%d/children" % (sshd.pid, sshd.pid)).read_text().split()]
    except FileNotFoundError:
        return []


class Watch:
    """Counts the most SSH connections open at once while a download runs."""

    def __init__(self, sshd):
        self.sshd, self.most, self.stop = sshd, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.most = max(self.most, len(connections(self.sshd)))
            time.sleep(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def get(service, path, headers=None):
    return requests.get("http://127.0.0.1:%d/api/sftp/download" % service.port, params={"path": path},
                        headers={"X-API-Key": API_KEY, **(headers or {})}, stream=True, timeout=60)


def test_a_killed_session_mid_download_loses_nothing(service_factory, sshd, proxy, served, tmp_path):
    service = service_factory(env=far_env(sshd, proxy, tmp_path))
    expected = (served / "big.bin").read_bytes()
    digest, received, killed = hashlib.sha256(), 0, None
    with Watch(sshd) as watch, get(service, str(served / "big.bin")) as reply:
        assert reply.status_code == 200
        assert reply.headers["Content-Length"] == str(SIZE)
        for chunk in reply.iter_content(1 << 16):
            digest.update(chunk)
            received += len(chunk)
            open_now = connections(sshd)
            if killed is None and received >= 6 * MIB and len(open_now) >= 3:
                killed = open_now[-1]  # the newest stream's connection
                os.kill(killed, signal.SIGKILL)
    assert killed is not None, "the download never ran over three sessions"
    assert received == SIZE
    assert digest.hexdigest() == hashlib.sha256(expected).hexdigest()
    assert watch.most <= 8 + 1


@pytest.mark.parametrize("streams, headers, first, length", [
    ("8", {"Range": "bytes=%d-%d" % (5 * MIB + 7, 30 * MIB)}, 5 * MIB + 7, 25 * MIB - 6),
    ("1", {}, 0, SIZE),
])
def test_ranges_and_one_stream(service_factory, sshd, proxy, served, tmp_path, streams, headers, first, length):
    service = service_factory(env=far_env(sshd, proxy, tmp_path, SFTP_STREAMS=streams))
    expected = (served / "big.bin").read_bytes()[first:first + length]
    with Watch(sshd) as watch, get(service, str(served / "big.bin"), headers) as reply:
        assert reply.status_code == (206 if headers else 200)
        body = reply.raw.read()
    assert len(body) == length and body == expected
    if streams == "1":
        assert watch.most == 1
    else:
        assert watch.most >= 2


def test_a_file_changed_mid_download_cuts_the_body(service_factory, sshd, proxy, served, tmp_path):
    """A stream that joins after the file changed sees another mtime: the body ends short, as when
    the connection is lost, and nothing of the new version is sent as the old one's."""
    path = served / "changing.bin"
    expected = path.read_bytes()
    service = service_factory(env=far_env(sshd, proxy, tmp_path))
    received = b""
    with get(service, str(path)) as reply:
        assert reply.status_code == 200
        try:
            for chunk in reply.raw.stream(1 << 16, decode_content=False):
                if not received:
                    os.utime(path, (1_600_000_000, 1_600_000_000))
                received += chunk
        except requests.packages.urllib3.exceptions.ProtocolError:
            pass  # the connection closed before the length was reached
    assert 0 < len(received) < SIZE, len(received)
    assert received == expected[:len(received)]


def test_an_archive_reads_its_large_files_over_several_sessions(service_factory, sshd, proxy, served, tmp_path):
    import io
    import tarfile
    service = service_factory(env=far_env(sshd, proxy, tmp_path))
    with Watch(sshd) as watch:
        reply = requests.get("http://127.0.0.1:%d/api/sftp/archive" % service.port,
                             params={"path": str(served), "format": "tar"}, headers={"X-API-Key": API_KEY},
                             timeout=120)
    assert reply.status_code == 200
    with tarfile.open(fileobj=io.BytesIO(reply.content)) as tar:
        names = sorted(m.name for m in tar.getmembers() if m.isfile())
        assert names == ["big.bin", "changing.bin"]
        for name in names:
            assert tar.extractfile(name).read() == (served / name).read_bytes(), name
    assert watch.most >= 2
