"""The relay against other SFTP servers from Debian: OpenSSH's sshd with gesftpserver, Dropbear
with OpenSSH's sftp-server, ProFTPD's mod_sftp and rclone. Each brings its own SSH layer, its own
SFTP server, or both, and reports attributes in its own way. Their host keys are of different
kinds (ed25519 for sshd and rclone, ECDSA for Dropbear, RSA for ProFTPD)."""

import hashlib
import io
import os
import shutil
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

import servers
from conftest import Api, relay_env

FILES = {
    "crlf.txt": (b"one\r\ntwo\r\nthree\r\n", 1_700_000_200),
    "blob-32768.bin": (32768, 1_700_000_100),
    "blob-3145735.bin": (3 * 1024 * 1024 + 7, 1_650_000_000),
    "binary.bin": (b"ok\xff\xfe\x00\x01<tag>&\nsecond\x1b\n", 1_600_000_000),
    "empty.bin": (b"", 1_500_000_000),
    "blob-32769.bin": (32769, 1_400_000_000),
}
DIRS = {"sub": 1_700_000_300, "older": 1_000_000_000}


class Kind:
    """How to start one server and what it legitimately reports differently."""

    def __init__(self, start, visible_root=None, dir_size=None):
        self.start = start
        # The served folder as the client sees it: its absolute path, unless the server maps it.
        self.visible_root = visible_root
        # The size a directory is listed with: the folder's own st_size, unless the server
        # reports a fixed one.
        self.dir_size = dir_size


KINDS = {
    "gesftpserver": Kind(servers.start_gesftpserver),
    "dropbear": Kind(servers.start_dropbear),
    "proftpd": Kind(servers.start_proftpd),
    # rclone serves a virtual file system: the folder is "/", and a directory has no size.
    "rclone": Kind(servers.start_rclone, visible_root="/", dir_size=0),
}


@pytest.fixture(scope="module")
def served():
    """The served folder, readable by every server's account (pytest's own folders are private)."""
    top = Path(tempfile.mkdtemp(prefix="vt-other-"))
    top.chmod(0o755)
    data = top / "root" / "data"
    (data / "sub").mkdir(parents=True)
    (data / "older").mkdir()
    (data / "sub" / "inner.txt").write_bytes(b"inner\n")
    for name, (body, mtime) in FILES.items():
        (data / name).write_bytes(os.urandom(body) if isinstance(body, int) else body)
        os.utime(data / name, (mtime, mtime))
    for name, mtime in DIRS.items():
        os.utime(data / name, (mtime, mtime))
    servers.open_to_accounts(top / "root")
    yield top / "root"
    shutil.rmtree(top)


@pytest.fixture(scope="module", params=list(KINDS))
def server(request, served, tmp_path_factory):
    kind = KINDS[request.param]
    srv = kind.start(tmp_path_factory.mktemp(request.param), root=str(served))
    srv.kind = kind
    srv.visible_root = kind.visible_root or str(served)
    yield srv
    srv.stop()


@pytest.fixture
def api(service_factory, server, tmp_path):
    return Api(service_factory(env=relay_env(server, tmp_path)), server)


def remote(api, *parts):
    return "/".join([api.server.visible_root.rstrip("/"), *parts])


def utc(t):
    # The service runs with TZ=UTC.
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def test_connection_test(api):
    body = api.get("test").json()
    assert body["success"] is True, (body, api.server.log())
    assert (body["current_dir"], body["file_count"]) == (api.server.visible_root, 1)


def test_listing_directories_first_then_newest(api, served):
    r = api.get("list", path=remote(api, "data"))
    assert r.status_code == 200, r.text
    body = r.json()
    got = [(f["name"], f["is_dir"], f["size"], f["mtime"]) for f in body["files"]]
    dir_size = api.server.kind.dir_size
    expected = [(name, True, (served / "data" / name).stat().st_size if dir_size is None else dir_size,
                 utc(mtime)) for name, mtime in DIRS.items()]
    expected += [(name, False, (served / "data" / name).stat().st_size, utc(mtime))
                 for name, (_, mtime) in FILES.items()]
    assert got == expected
    assert body["total"] == len(expected)
    assert body["files"][0]["path"] == remote(api, "data", "sub")


@pytest.mark.parametrize("name", ["empty.bin", "blob-32768.bin", "blob-32769.bin", "blob-3145735.bin"])
def test_download(api, served, name):
    r = api.get("download", path=remote(api, "data", name))
    assert r.status_code == 200, r.text
    assert hashlib.sha256(r.content).digest() == hashlib.sha256((served / "data" / name).read_bytes()).digest()
    assert r.headers["X-File-Size"] == str(len(r.content))


def test_preview_of_crlf_lines_and_of_binary_bytes(api):
    body = api.get("content", path=remote(api, "data", "crlf.txt")).json()
    assert (body["content"], body["lines_read"], body["size"]) == ("one\ntwo\nthree", 3, 17)
    r = api.get("content", path=remote(api, "data", "binary.bin"))
    assert b'"content":"ok\\ufffd\\ufffd\\u0000\\u0001\\u003ctag\\u003e\\u0026\\nsecond\\u001b"' in r.content


def test_archive_of_a_folder(api, served):
    """Many files read ahead at once: every server keeps their answers apart by id."""
    r = api.get("archive", path=remote(api, "data"), format="zip")
    assert r.status_code == 200, r.text
    with zipfile.ZipFile(io.BytesIO(r.content)) as z:
        assert z.namelist() == sorted(FILES) + ["older/", "sub/", "sub/inner.txt"]
        for name in FILES:
            assert z.read(name) == (served / "data" / name).read_bytes(), name


@pytest.mark.parametrize("route,name,status,message", [
    ("download", "nope.txt", 404, "Remote file not found: file does not exist"),
    ("content", "nope.txt", 404, "Remote file not found: file does not exist"),
    ("download", "sub", 400, "Target path is a directory, not a file."),
])
def test_refusals(api, route, name, status, message):
    r = api.get(route, path=remote(api, "data", name))
    assert (r.status_code, r.json()) == (status, {"message": message, "success": False})
