"""WEBDAV_PROPERTIES: the SQLite file of the WebDAV dead properties. With WEBDAV on it is made
where the setting says (by default under the home folder's ~/.local/state), readable by the
service's user alone, and a file that cannot be used ends the start; with WEBDAV off no file is
made."""

import sqlite3
import stat

import pytest

from conftest import start_service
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
