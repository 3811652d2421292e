"""WEBDAV_PROPERTIES: the SQLite file of the WebDAV dead properties. With WEBDAV on it is made
where the setting says (by default under the home folder's ~/.local/state), readable by the
service's user alone, and a file that cannot be used ends the start; with WEBDAV off no file is
made. Over sshd: what PROPPATCH sets outlives a restart, and follows COPY, MOVE and DELETE."""

import os
import pwd
import shutil
import sqlite3
import stat
import tempfile
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, relay_env, start_service
from test_frame import banner_of

DEFAULT = (".local", "state", "vantorel", "dav-properties.sqlite")


def test_the_default_file_is_made_private_under_the_home_folder(service_factory):
    s = service_factory(env={"WEBDAV": "1"})
    made = s.workdir.joinpath(*DEFAULT)
    assert made.is_file(), s.log()
    assert stat.S_IMODE(made.stat().st_mode) == 0o600
    assert stat.S_IMODE(made.parent.stat().st_mode) == 0o700
    with sqlite3.connect(made) as db:  # a database with its table, in WAL mode
        assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        assert db.execute("SELECT count(*) FROM dead_properties").fetchone() == (0,)


def test_webdav_off_makes_no_file(service_factory):
    s = service_factory(env={"WEBDAV": "0", "WEBDAV_PROPERTIES": ""})
    assert not s.workdir.joinpath(".local").exists()


def under_a_plain_file(folder):
    (folder / "plain").write_text("x")
    return folder / "plain" / "props.sqlite"


def not_a_database(folder):
    (folder / "junk.sqlite").write_bytes(b"\x00junk" * 2000)
    return folder / "junk.sqlite"


@pytest.mark.parametrize("make, why", [
    (under_a_plain_file, "Not a directory"),
    (not_a_database, "file is not a database"),
], ids=["folder-is-a-file", "not-a-database"])
def test_an_unusable_file_ends_the_start(tmp_path, make, why):
    path = make(tmp_path)
    s = start_service(tmp_path / "svc", env={"WEBDAV": "1", "WEBDAV_PROPERTIES": str(path)}, wait=False)
    try:
        assert s.proc.wait(timeout=30) == 1
    finally:
        s.stop()
    line = banner_of(s.log())[-1]
    assert line.startswith(f"WEBDAV_PROPERTIES: the WebDAV property store {path} ") and why in line, line
    assert line.endswith("; the process ends, as WEBDAV is on"), line


PROPPATCH = """<?xml version="1.0" encoding="utf-8"?>
<D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:vt:z">
  <D:set><D:prop><Z:colour xml:lang="en">blue &amp; <Z:b>bold</Z:b> \U0001F408</Z:colour></D:prop></D:set>
</D:propertyupdate>"""
PROPFIND = """<?xml version="1.0" encoding="utf-8"?>
<D:propfind xmlns:D="DAV:"><D:prop><Z:colour xmlns:Z="urn:vt:z"/></D:prop></D:propfind>"""


@pytest.fixture
def sshd_folder(tmp_path):
    # Outside pytest's private folders, which the server's account cannot enter.
    top = Path(tempfile.mkdtemp(prefix="vt-props-sshd-"))
    top.chmod(0o755)
    share = top / "share"
    (share / "dir").mkdir(parents=True)
    (share / "dir" / "f.txt").write_bytes(b"f\n")
    servers.open_to_accounts(top)
    srv = servers.start_sshd(tmp_path / "sshd", root=str(share))
    try:
        account = pwd.getpwnam(servers.SSHD_USER)
        for p in [share, *share.rglob("*")]:
            os.lchown(p, account.pw_uid, account.pw_gid)
        srv.share = share
        yield srv
    finally:
        srv.stop()
        shutil.rmtree(top, ignore_errors=True)


def colour(svc, path):
    """The Z:colour property of path as PROPFIND gives it: its propstat's status and text."""
    r = requests.request("PROPFIND", svc.url + "/dav" + path, data=PROPFIND.encode(),
                         headers={"X-API-Key": API_KEY, "Depth": "0", "Content-Type": "application/xml"})
    assert r.status_code == 207, r.text
    return r.text


def test_properties_outlive_a_restart_and_follow_copies_moves_and_deletes(tmp_path, sshd_folder):
    env = relay_env(sshd_folder, tmp_path, WEBDAV="1", API_KEY_RIGHTS="read,write", SFTP_ROOT=str(sshd_folder.share),
                    WEBDAV_PROPERTIES=str(tmp_path / "props.sqlite"))
    svc = start_service(tmp_path / "first", env=env)
    try:
        r = requests.request("PROPPATCH", svc.url + "/dav/dir/f.txt", data=PROPPATCH.encode(),
                             headers={"X-API-Key": API_KEY, "Content-Type": "application/xml"})
        assert r.status_code == 207 and "HTTP/1.1 200 OK" in r.text, r.text
    finally:
        svc.stop()

    svc = start_service(tmp_path / "second", env=env)
    try:
        kept = colour(svc, "/dir/f.txt")
        assert "blue &amp; " in kept and ":b>bold</" in kept and "\U0001F408" in kept and "HTTP/1.1 200 OK" in kept, kept
        assert 'xml:lang="en"' in kept, kept

        auth = {"X-API-Key": API_KEY, "Overwrite": "F"}
        assert requests.request("COPY", svc.url + "/dav/dir", headers={
            **auth, "Destination": svc.url + "/dav/copy"}).status_code == 201
        assert requests.request("MOVE", svc.url + "/dav/dir", headers={
            **auth, "Destination": svc.url + "/dav/moved"}).status_code == 201
        for path in ("/copy/f.txt", "/moved/f.txt"):
            assert "blue &amp; " in colour(svc, path), path
        assert requests.request("DELETE", svc.url + "/dav/copy", headers={"X-API-Key": API_KEY}).status_code == 204
        with sqlite3.connect(tmp_path / "props.sqlite") as db:
            rows = db.execute("SELECT CAST(resource AS TEXT) FROM dead_properties").fetchall()
        assert [row[0].endswith("/share/moved/f.txt") for row in rows] == [True], rows
    finally:
        svc.stop()
