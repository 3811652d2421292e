"""The WebDAV tree's own rules beside litmus and the clients (test_webdav.py), against sshd: If on
reads, a partial PUT refused, a folder's DELETE that stops part-way answering 207, the key never
in the address, and one audit line per change with its operation."""

import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, relay_env, start_service


@pytest.fixture(scope="module")
def share():
    top = Path(tempfile.mkdtemp(prefix="vt-davcore-"))
    top.chmod(0o755)
    (top / "share").mkdir()
    yield top / "share"
    subprocess.run(["chmod", "-R", "u+rwx", str(top)], check=True)
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, share):
    server = servers.start_sshd(tmp_path_factory.mktemp("sshd"), root=str(share.parent))
    own(share, server)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def svc(tmp_path_factory, sshd, share):
    workdir = tmp_path_factory.mktemp("svc")
    service = start_service(workdir, env=relay_env(sshd, workdir, SFTP_ROOT=str(share), API_KEY_RIGHTS="read,write",
                                                   WEBDAV="1", WEBDAV_PROPERTIES=str(workdir / "props.sqlite")))
    yield service
    service.stop()


def own(path, sshd):
    subprocess.run(["chown", "-R", "--no-dereference", sshd.user, str(path)], check=True)


def dav(svc, method, path, headers=None, body=None, auth=("me", API_KEY), **params):
    return requests.request(method, svc.url + "/dav" + path, headers=headers or {}, data=body, auth=auth,
                            params=params)


def test_reads_judge_if_and_puts_take_no_range(svc, sshd, share):
    (share / "r.txt").write_bytes(b"read me\n")
    own(share / "r.txt", sshd)
    etag = dav(svc, "HEAD", "/r.txt").headers["ETag"]
    for method in ("GET", "HEAD"):
        for condition, status in [("([%s])" % etag, 200), ("(Not [%s])" % etag, 412), ('(["other"])', 412),
                                  ("(<urn:uuid:no-such-lock>)", 412), ("([%s" % etag, 400)]:
            assert dav(svc, method, "/r.txt", {"If": condition}).status_code == status, (method, condition)
    r = dav(svc, "PUT", "/r.txt", {"Content-Range": "bytes 0-2/8"}, b"new")
    assert r.status_code == 400
    assert (share / "r.txt").read_bytes() == b"read me\n"


def test_the_key_never_comes_in_the_address(svc):
    for method in ("GET", "PROPFIND", "PUT"):
        r = dav(svc, method, "/", {"Depth": "0"}, auth=None, api_key=API_KEY)
        assert r.status_code == 401, method
    r = dav(svc, "PROPFIND", "/", {"Depth": "0"}, auth=None)
    assert r.status_code == 401
    assert r.headers["WWW-Authenticate"] == 'Basic realm="vantorel"'


def test_a_delete_that_stops_part_way_names_what_stayed(svc, sshd, share):
    # Deepest first: deep/er/gone.txt goes, then locked/kept.txt cannot (its folder is read-only).
    d = share / "partial"
    (d / "deep" / "er").mkdir(parents=True)
    (d / "deep" / "er" / "gone.txt").write_bytes(b"x")
    (d / "locked").mkdir()
    (d / "locked" / "kept.txt").write_bytes(b"y")
    own(d, sshd)
    (d / "locked").chmod(0o555)
    try:
        r = dav(svc, "DELETE", "/partial/")
        assert r.status_code == 207, r.text
        assert "<D:href>/dav/partial/locked/kept.txt</D:href>" in r.text
        assert "HTTP/1.1 403 Forbidden" in r.text
        assert (d / "locked" / "kept.txt").exists()
        assert not (d / "deep" / "er" / "gone.txt").exists()
    finally:
        (d / "locked").chmod(0o755)


def test_each_change_logs_one_audit_line_of_its_operation(svc, sshd, share):
    before = svc.log().count("audit:")
    steps = [("MKCOL", "/audit", {}, None, 201, "dav-mkcol"),
             ("PUT", "/audit/a.txt", {}, b"a", 201, "dav-put"),
             ("COPY", "/audit/a.txt", {"Destination": "/dav/audit/b.txt"}, None, 201, "dav-copy"),
             ("MOVE", "/audit/b.txt", {"Destination": "/dav/audit/c.txt"}, None, 201, "dav-move"),
             ("PROPPATCH", "/audit/c.txt", {}, b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" '
              b'xmlns:Z="urn:z"><D:set><D:prop><Z:p>v</Z:p></D:prop></D:set></D:propertyupdate>', 207,
              "dav-proppatch"),
             ("DELETE", "/audit/", {}, None, 204, "dav-delete"),
             ("PROPFIND", "/", {"Depth": "0"}, None, 207, None),
             ("GET", "/r.txt", {}, None, 200, None)]
    for method, path, headers, body, status, _ in steps:
        assert dav(svc, method, path, headers, body).status_code == status, (method, path)
    lines = [line for line in svc.log().splitlines() if "audit:" in line][before:]
    assert [line.split(" op=")[1].split()[0] for line in lines] == [op for *_, op in steps if op]


def test_displayname_is_the_name_until_a_client_sets_one(svc, sshd, share):
    (share / "shown name.txt").write_bytes(b"x")
    own(share / "shown name.txt", sshd)
    named = ('<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:displayname/></D:prop>'
             '</D:propfind>')
    for body in (None, named):  # allprop, then the property by name
        r = dav(svc, "PROPFIND", "/shown%20name.txt", {"Depth": "0"}, body)
        assert r.status_code == 207
        assert "<D:displayname>shown name.txt</D:displayname>" in r.text, r.text
    r = dav(svc, "PROPPATCH", "/shown%20name.txt", {}, '<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:">'
            '<D:set><D:prop><D:displayname>Report</D:displayname></D:prop></D:set></D:propertyupdate>')
    assert r.status_code == 207 and "200 OK" in r.text, r.text
    r = dav(svc, "PROPFIND", "/shown%20name.txt", {"Depth": "0"}, named)
    assert r.text.count(">Report</D:displayname>") == 1 and "shown name.txt</D:displayname>" not in r.text, r.text
