"""Uploads (PUT /api/sftp/file) against OpenSSH's sshd, and the asyncssh server for a server that
refuses WRITEs part-way: the body lands whole or not at all, only in the key's folder, only for a
key that may write and carries its key in a header."""

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, BIN, relay_env, start_service, wait_until

MIB = 1024 * 1024
PREFIX = ".vantorel-upload-"
LIMIT = 1000  # UPLOAD_MAX_BYTES of the limited service


@pytest.fixture(scope="module")
def top():
    """top/outside holds what no key may reach; top/share is the shared folder (SFTP_ROOT), owned
    by the sshd account so that it can write there; share/out and share/escape.txt are links that
    lead outside."""
    top = Path(tempfile.mkdtemp(prefix="vt-upload-"))
    top.chmod(0o755)
    (top / "outside").mkdir()
    (top / "outside" / "secret.txt").write_bytes(b"secret\n")
    share = top / "share"
    (share / "in").mkdir(parents=True)
    os.symlink("../outside", share / "out")
    os.symlink("../outside/secret.txt", share / "escape.txt")
    yield top
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, top):
    server = servers.start_sshd(tmp_path_factory.mktemp("sshd"), root=str(top))
    subprocess.run(["chown", "-R", "--no-dereference", server.user, str(top / "share")], check=True)
    yield server
    server.stop()


@pytest.fixture
def share(top):
    """The shared folder, emptied of what earlier tests left but its fixed entries."""
    share = top / "share"
    for entry in [*share.iterdir(), *(share / "in").iterdir()]:
        if entry.name not in ("in", "out", "escape.txt"):
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
    return share


def env_for(sshd, tmp_path, top, **extra):
    return relay_env(sshd, tmp_path, **({"SFTP_ROOT": str(top / "share"), "API_KEY_RIGHTS": "read,write",
                                         "ACCESS_LOG": "1"} | extra))


@pytest.fixture
def svc(service_factory, sshd, tmp_path, top, share):
    return service_factory(env=env_for(sshd, tmp_path, top))


def put(service, path, data=b"", headers=None, key=API_KEY, **params):
    return requests.put(service.url + "/api/sftp/file", params={"path": path, **params}, data=data,
                        headers={**({"X-API-Key": key} if key else {}), **(headers or {})})


def leftovers(folder):
    return [p.name for p in Path(folder).rglob(PREFIX + "*")]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("size", [0, 1, 64 * MIB])
def test_a_body_lands_whole_and_replaces_what_was_there(svc, share, size):
    data = os.urandom(size)
    r = put(svc, "/in/up.bin", data)
    assert r.status_code == 201, r.text
    body = r.json()
    assert body["success"] is True
    assert {k: body["file"][k] for k in ("name", "path", "is_dir", "size", "extension")} == {
        "name": "up.bin", "path": "/in/up.bin", "is_dir": False, "size": size, "extension": "bin"}
    assert sha256((share / "in" / "up.bin").read_bytes()) == sha256(data)
    download = requests.get(svc.url + "/api/sftp/download", params={"path": "/in/up.bin"},
                            headers={"X-API-Key": API_KEY})
    assert r.headers["ETag"] == download.headers["ETag"]

    (share / "in" / "up.bin").chmod(0o600)
    again = put(svc, "/in/up.bin", b"second")
    assert (again.status_code, again.json()["file"]["size"]) == (200, 6)
    assert (share / "in" / "up.bin").read_bytes() == b"second"
    assert (share / "in" / "up.bin").stat().st_mode & 0o777 == 0o600  # the replaced file's permissions
    assert leftovers(share) == []


def test_a_chunked_body_and_curl_waiting_for_100_continue(svc, share, tmp_path):
    pieces = [os.urandom(n) for n in (1, 70000, 3, 300000)]
    r = requests.put(svc.url + "/api/sftp/file", params={"path": "/chunked.bin"}, data=iter(pieces),
                     headers={"X-API-Key": API_KEY})
    assert r.status_code == 201, r.text
    assert (share / "chunked.bin").read_bytes() == b"".join(pieces)

    source = tmp_path / "via-curl.bin"
    source.write_bytes(os.urandom(3 * MIB + 5))
    out = subprocess.run(["curl", "-sS", "-v", "-T", str(source), "-H", "X-API-Key: " + API_KEY,
                          "-H", "Expect: 100-continue", svc.url + "/api/sftp/file?path=/via-curl.bin"],
                         capture_output=True, text=True, check=True)
    assert "< HTTP/1.1 100 Continue" in out.stderr
    assert "< HTTP/1.1 201 Created" in out.stderr
    assert (share / "via-curl.bin").read_bytes() == source.read_bytes()


def test_preconditions_are_judged_before_the_body(svc, share):
    (share / "there.txt").write_bytes(b"old")
    etag = requests.head(svc.url + "/api/sftp/download", params={"path": "/there.txt"},
                         headers={"X-API-Key": API_KEY}).headers["ETag"]
    cases = [
        ("/there.txt", {"If-None-Match": "*"}, 412, b"old"),
        ("/there.txt", {"If-Match": '"0-0"'}, 412, b"old"),
        ("/there.txt", {"If-Match": "W/" + etag}, 412, b"old"),  # a weak tag never matches
        ("/missing.txt", {"If-Match": "*"}, 412, None),
        ("/there.txt", {"If-None-Match": etag}, 412, b"old"),
        ("/there.txt", {"If-Match": etag}, 200, b"new"),
        ("/fresh.txt", {"If-None-Match": "*"}, 201, b"new"),
    ]
    for path, headers, status, after in cases:
        r = put(svc, path, b"new", headers)
        assert r.status_code == status, (path, headers, r.text)
        target = share / path.lstrip("/")
        assert (target.read_bytes() if target.exists() else None) == after, (path, headers)
    assert leftovers(share) == []


def test_refusals_before_the_body(svc, share):
    (share / "folder").mkdir()
    (share / "folder").chmod(0o777)
    cases = [
        ("", 400, "Missing required parameter 'path'."),
        ("/", 403, None),
        ("/in/", 403, None),
        ("/in/..", 403, None),
        ("/nowhere/x.txt", 404, None),
        ("/folder", 409, '"/folder" is a folder'),
        ("/out/x.txt", 403, "Access denied: the path is outside the shared folder"),
    ]
    for path, status, message in cases:
        r = put(svc, path, b"body")
        assert r.status_code == status, (path, r.text)
        assert r.json()["success"] is False
        if message:
            assert r.json()["message"] == message
    assert sorted(os.listdir(share / "folder")) == []
    assert (share.parent / "outside" / "secret.txt").read_bytes() == b"secret\n"


def test_a_link_at_the_name_is_replaced_not_written_through(svc, share, top):
    try:
        r = put(svc, "/escape.txt", b"mine")
        assert r.status_code == 200, r.text
        assert not (share / "escape.txt").is_symlink()
        assert (share / "escape.txt").read_bytes() == b"mine"
        assert (top / "outside" / "secret.txt").read_bytes() == b"secret\n"
        # ".." never climbs above the shared folder's top.
        assert put(svc, "/../../climbed.txt", b"x").json()["file"]["path"] == "/climbed.txt"
        assert (share / "climbed.txt").exists() and not (top / "climbed.txt").exists()
    finally:
        (share / "escape.txt").unlink()
        os.symlink("../outside/secret.txt", share / "escape.txt")
        os.lchown(share / "escape.txt", *_owner(share))


def _owner(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid


def test_only_a_key_that_may_write_and_is_in_a_header(service_factory, sshd, tmp_path, top, share):
    reader = service_factory(env=env_for(sshd, tmp_path, top, API_KEY_RIGHTS="read", LINK_SECRET="s" * 32))
    r = put(reader, "/no.txt", b"x")
    assert (r.status_code, r.json()["message"]) == (403, "This key may not write")

    writer = service_factory(env=env_for(sshd, tmp_path, top, LINK_SECRET="s" * 32, API_KEY_RIGHTS="read,link,write"))
    in_query = put(writer, "/no.txt", b"x", key=None, api_key=API_KEY)
    (share / "in" / "linked.txt").write_bytes(b"l")
    link = requests.get(writer.url + "/api/sftp/link", params={"path": "/in/linked.txt"},
                        headers={"X-API-Key": API_KEY}).json()["url"]
    signature = dict(p.split("=", 1) for p in link.split("?", 1)[1].split("&"))
    signed = put(writer, "/no.txt", b"x", key=None, expires=signature["expires"], signature=signature["signature"])
    for refused in (in_query, signed):
        assert refused.status_code == 401, refused.text
        assert refused.json()["message"].startswith("Writes need the key in a header")
    assert not (share / "no.txt").exists()


def test_a_key_confined_to_its_folder_writes_only_there(service_factory, sshd, tmp_path, top, share):
    (share / "team").mkdir()
    os.chown(share / "team", *_owner(share))
    key, entry = subprocess.run([BIN, "key", "new", "team", "--folder", "/team", "--rights", "write"],
                                capture_output=True, text=True, check=True).stdout.splitlines()
    keys_file = tmp_path / "keys"
    keys_file.write_text(entry + "\n")
    svc = service_factory(env=env_for(sshd, tmp_path, top, KEYS_FILE=str(keys_file)))
    assert put(svc, "/../x.txt", b"t", key=key).json()["file"]["path"] == "/x.txt"
    assert (share / "team" / "x.txt").read_bytes() == b"t"
    assert put(svc, "/../in/x.txt", b"t", key=key).status_code == 404  # "/in" as the key sees it: not there
    assert not (share / "in" / "x.txt").exists()


def raw_put(port, path, head_extra, body=b"", read_reply=True):
    """Sends a PUT's header block (and body bytes) on a socket of its own; the reply's bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"PUT /api/sftp/file?path={path} HTTP/1.1\r\nHost: x\r\nX-API-Key: {API_KEY}\r\n".encode()
                  + head_extra + b"\r\n" + body)
        if not read_reply:
            return b""
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        return reply


def test_past_the_limit_nothing_is_read_and_nothing_lands(service_factory, sshd, tmp_path, top, share):
    svc = service_factory(env=env_for(sshd, tmp_path, top, UPLOAD_MAX_BYTES=str(LIMIT)))
    # The client waits for 100 Continue: the 413 comes instead, and no body byte was needed.
    reply = raw_put(svc.port, "/big.bin", b"Content-Length: %d\r\nExpect: 100-continue\r\n" % (LIMIT + 1))
    assert reply.startswith(b"HTTP/1.1 413 "), reply
    assert b"100 Continue" not in reply
    assert put(svc, "/exact.bin", b"e" * LIMIT).status_code == 201
    chunked = requests.put(svc.url + "/api/sftp/file", params={"path": "/chunked.bin"},
                           data=iter([b"c" * 600, b"c" * 600]), headers={"X-API-Key": API_KEY})
    assert chunked.status_code == 413, chunked.text
    assert not (share / "big.bin").exists() and not (share / "chunked.bin").exists()
    assert leftovers(share) == []


def test_a_client_that_leaves_mid_body_changes_nothing(svc, share):
    (share / "kept.bin").write_bytes(b"as it was")
    raw_put(svc.port, "/kept.bin", b"Content-Length: %d\r\n" % (10 * MIB), os.urandom(MIB), read_reply=False)
    assert wait_until(lambda: 'op=put path="/kept.bin"' in svc.log())
    assert (share / "kept.bin").read_bytes() == b"as it was"
    assert leftovers(share) == []
    assert 'status=400 "The upload\'s body broke off' in svc.log()


def test_the_audit_line(svc, share):
    assert put(svc, "/audited.txt", b"12345").status_code == 201
    assert put(svc, "/nowhere/x", b"1").status_code == 404
    log = svc.log()
    assert 'audit: key=default client=127.0.0.1 op=put path="/audited.txt" bytes=5 status=201' in log
    assert 'audit: key=default client=127.0.0.1 op=put path="/nowhere/x" bytes=0 status=404 ' in log


def test_a_server_that_refuses_a_write_part_way(service_factory, tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    (root / "target.bin").write_bytes(b"before")
    with servers.start_sftp_server(root, "--refuse-write-after", "100000") as server:
        svc = service_factory(env=relay_env(server, tmp_path, API_KEY_RIGHTS="read,write", SFTP_POOL_SIZE="1",
                                            METRICS="1"))
        r = put(svc, "/target.bin", os.urandom(MIB))
        assert r.status_code == 500, r.text
        assert "disk full" in r.json()["message"]
        assert (root / "target.bin").read_bytes() == b"before"
        assert leftovers(root) == []
        # The refusal left the session in step: the pool hands it to the next upload.
        assert put(svc, "/small.bin", b"fits").status_code == 201
        metrics = requests.get(svc.url + "/metrics", headers={"X-API-Key": API_KEY}).text
        assert 'vantorel_ssh_dials_total{result="ok"} 1' in metrics
        assert 'vantorel_writes_total{operation="put",result="failed"} 1' in metrics
        assert 'vantorel_writes_total{operation="put",result="ok"} 1' in metrics


def test_rights_that_name_no_right_end_the_process(tmp_path):
    service = start_service(tmp_path / "typo", env={"API_KEY": API_KEY, "API_KEY_RIGHTS": "read,wrte"}, wait=False)
    try:
        assert service.proc.wait(timeout=10) == 1
        assert "API_KEY_RIGHTS cannot be used: the rights name \"wrte\"" in service.log()
    finally:
        service.stop()


def test_without_posix_rename_the_old_file_goes_first(service_factory, tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    (root / "target.bin").write_bytes(b"before")
    with servers.start_sftp_server(root, "--offer-extensions", "") as server:
        svc = service_factory(env=relay_env(server, tmp_path, API_KEY_RIGHTS="write"))
        data = os.urandom(300000)
        assert put(svc, "/target.bin", data).status_code == 200
        assert (root / "target.bin").read_bytes() == data
        assert put(svc, "/target.bin", b"x", {"If-None-Match": "*"}).status_code == 412
        assert put(svc, "/new.bin", b"new", {"If-None-Match": "*"}).status_code == 201
        assert (root / "new.bin").read_bytes() == b"new"
        assert leftovers(root) == []


def test_without_a_shared_folder_paths_are_the_servers(service_factory, sshd, tmp_path, top, share):
    svc = service_factory(env=relay_env(sshd, tmp_path, API_KEY_RIGHTS="read,write"))
    absolute = put(svc, str(share / "abs.txt"), b"a")
    assert (absolute.status_code, absolute.json()["file"]["path"]) == (201, str(share / "abs.txt"))
    assert (share / "abs.txt").read_bytes() == b"a"
    # A relative path starts in the login folder (sshd's starts in top).
    assert put(svc, "share/rel.txt", b"r").status_code == 201
    assert (share / "rel.txt").read_bytes() == b"r"
    assert put(svc, str(top / "nowhere" / "x"), b"x").status_code == 404
    assert leftovers(share) == []


# Other servers: their own SFTP servers (and SSH layers), with or without OpenSSH's extensions.
OTHER_SERVERS = {
    "gesftpserver": (servers.start_gesftpserver, None),
    "dropbear": (servers.start_dropbear, None),
    "proftpd": (servers.start_proftpd, None),
    "rclone": (servers.start_rclone, "/"),  # serves the folder as "/"
}


@pytest.mark.parametrize("kind", sorted(OTHER_SERVERS))
def test_uploads_on_other_servers(service_factory, tmp_path, kind):
    start, visible = OTHER_SERVERS[kind]
    top = Path(tempfile.mkdtemp(prefix="vt-upload-other-"))
    try:
        top.chmod(0o755)
        root = top / "root"
        root.mkdir(mode=0o755)
        (root / "there.bin").write_bytes(b"before")
        with start(tmp_path / kind, root=root) as server:
            if kind != "rclone":
                subprocess.run(["chown", "-R", server.user, str(root)], check=True)
            svc = service_factory(env=relay_env(server, tmp_path, API_KEY_RIGHTS="read,write"))
            at = (visible or str(root)).rstrip("/") + "/"
            data = os.urandom(300000)
            new = put(svc, at + "new.bin", data)
            assert new.status_code == 201, new.text
            assert (root / "new.bin").read_bytes() == data
            download = requests.head(svc.url + "/api/sftp/download", params={"path": at + "new.bin"},
                                     headers={"X-API-Key": API_KEY})
            assert new.headers.get("ETag") == download.headers.get("ETag")
            replaced = put(svc, at + "there.bin", b"after")
            assert replaced.status_code == 200, replaced.text
            assert (root / "there.bin").read_bytes() == b"after"
            assert put(svc, at + "there.bin", b"x", {"If-None-Match": "*"}).status_code == 412
            assert put(svc, at + "fresh.bin", b"fresh", {"If-None-Match": "*"}).status_code == 201
            assert (root / "fresh.bin").read_bytes() == b"fresh"
            assert leftovers(root) == []
    finally:
        shutil.rmtree(top)
