"""/api/sftp/list: filter, order, entry paths and failures."""

import time

import pytest

import servers
from conftest import Api, relay_env


def names(body):
    return [f["name"] for f in body["files"] or []]


def local(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


def test_listing_order_and_items(api):
    r = api.get("list", path="/data/in")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["files", "path", "success", "total"]
    assert body["path"] == "/data/in" and body["success"] is True and body["total"] == 7
    assert names(body) == ["report.csv", "REPORT2.CSV", "notes.txt", "archive.TAR.GZ", ".bashrc", "README",
                           "in\\report.csv"]
    first = body["files"][0]
    assert list(first) == ["name", "path", "is_dir", "size", "size_human", "mtime", "extension"]
    assert first == {"name": "report.csv", "path": "/data/in/report.csv", "is_dir": False, "size": 8,
                     "size_human": "8 B", "mtime": local(1_700_000_200), "extension": "csv"}
    exts = {f["name"]: f["extension"] for f in body["files"]}
    assert exts == {"report.csv": "csv", "REPORT2.CSV": "csv", "notes.txt": "txt", "archive.TAR.GZ": "gz",
                    ".bashrc": "bashrc", "README": "", "in\\report.csv": "csv"}
    assert body["files"][-1]["path"] == "/data/in/in\\report.csv"


def test_directories_first_then_newest(api):
    body = api.get("list", path="/data/").json()
    dirs = [f["name"] for f in body["files"] if f["is_dir"]]
    assert dirs == ["in", "empty", "old-dir"]
    assert names(body)[:3] == dirs
    assert body["path"] == "/data/"
    assert body["files"][0]["path"] == "/data/in"
    # A symbolic link is not reported as a directory by the listing, so it sorts with the files.
    link = next(f for f in body["files"] if f["name"] == "link-to-dir")
    assert link["is_dir"] is False


@pytest.mark.parametrize("ext", ["csv", "CSV", "Csv"])
def test_filter_is_case_blind_and_keeps_directories(api, ext):
    body = api.get("list", path="/data/in", ext=ext).json()
    assert names(body) == ["report.csv", "REPORT2.CSV", "in\\report.csv"]


@pytest.mark.parametrize("ext", [".csv", "tar.gz", "nothing"])
def test_filter_that_keeps_nothing(api, ext):
    body = api.get("list", path="/data/in", ext=ext).json()
    assert body["total"] == 0 and body["files"] is None


def test_filter_never_drops_directories(api):
    body = api.get("list", path="/data", ext="zzz").json()
    assert names(body) == ["in", "empty", "old-dir"]


def test_empty_directory(api):
    r = api.get("list", path="/data/empty")
    assert r.content == b'{"files":null,"path":"/data/empty","success":true,"total":0}\n'


def test_default_is_the_working_directory_with_bare_entry_paths(api):
    body = api.get("list").json()
    assert body["path"] == "."
    assert body["files"][0]["path"] == "data"


@pytest.mark.parametrize("path,text", [
    ("/missing", "file does not exist"),
    ("/data/in/notes.txt", None),
])
def test_read_failures(api, path, text):
    r = api.get("list", path=path)
    assert r.status_code == 500
    body = r.json()
    assert body["success"] is False
    assert body["message"].startswith(f"Failed to read directory '{path}': ")
    if text:
        assert body["message"].endswith(text)


@pytest.mark.parametrize("code,text", [
    ("3", "permission denied"),
    ("4", 'sftp: "Failure" (SSH_FX_FAILURE)'),
    ("258", 'sftp: "Failure" (SSH_FX_NO_SUCH_FILE)'),
])
def test_status_codes_become_fixed_texts(misbehaving, code, text):
    api = misbehaving("--status", f"/odd={code}")
    r = api.get("list", path="/odd")
    assert r.status_code == 500
    assert r.json()["message"] == f"Failed to read directory '/odd': {text}"


def test_session_failure_is_500_with_the_bare_text(misbehaving):
    api = misbehaving("--refuse-subsystem")
    r = api.get("list", path="/data")
    assert r.status_code == 500
    assert r.json()["message"] == "SFTP client init error: ssh: subsystem request failed"


@pytest.mark.parametrize("limit, status", [("1000", 500), ("1200", 200)])
def test_a_listing_holds_at_most_the_entry_limit(service_factory, tmp_path, limit, status):
    # A server whose listing never ends cannot fill the memory: past the limit the listing fails.
    root = tmp_path / "root"
    (root / "many").mkdir(parents=True)
    for i in range(1200):
        (root / "many" / f"f{i:04}").write_bytes(b"")
    server = servers.start_sftp_server(root)
    try:
        api = Api(service_factory(env=relay_env(server, tmp_path, LIST_MAX_ENTRIES=limit)), server)
        r = api.get("list", path="/many")
        assert r.status_code == status
        if status == 500:
            assert r.json() == {"message": "Directory has more than 1000 entries", "success": False}
        else:
            assert r.json()["total"] == 1200
    finally:
        server.stop()


def test_a_name_with_backslashes_is_one_name(misbehaving):
    """On a server that lists "in\\report.csv" it is one name: its path leads to it, and the path of
    "..\\notes.txt" stays in its folder rather than naming /data/notes.txt."""
    api = misbehaving("--extra-name", "/data/in=..\\notes.txt")
    files = {f["name"]: f["path"] for f in api.get("list", path="/data/in").json()["files"]}
    assert files["in\\report.csv"] == "/data/in/in\\report.csv"
    assert files["..\\notes.txt"] == "/data/in/..\\notes.txt"
    r = api.get("download", path=files["in\\report.csv"])
    assert r.status_code == 200 and r.content == b"backslash\n"


def test_long_names_are_bounded_by_bytes(misbehaving):
    api = misbehaving("--long-names", "/data/empty=40:250000", LIST_MAX_BYTES="5000000")
    r = api.get("list", path="/data/empty")
    assert r.status_code == 500
    assert r.json() == {"success": False, "message": "Directory holds more than 5000000 bytes of names"}
