"""Many keys: KEYS_FILE's entries, each a principal with rights and an expiry, `vantorel key
new` and `key hash`, and reloads on SIGHUP and on a change of the file."""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, BIN, relay_env, wait_until

PAST = "2020-01-01T00:00:00Z"
FUTURE = "2999-12-31T23:59:59Z"


def key_new(*args):
    """The key and the entry `vantorel key new` prints."""
    out = subprocess.run([BIN, "key", "new", *args], capture_output=True, text=True, check=True).stdout
    key, entry = out.splitlines()
    return key, entry


def key_hash(key):
    return subprocess.run([BIN, "key", "hash"], input=key + "\n", capture_output=True, text=True,
                          check=True).stdout.strip()


def get(service, route, key, **params):
    return requests.get(service.url + "/api/sftp/" + route, params=params, headers={"X-API-Key": key})


def keyed_service(service_factory, sftp_server, tmp_path, entries, **extra):
    keys_file = tmp_path / "keys"
    keys_file.write_text("# the keys of this test\n\n" + "\n".join(entries) + "\n")
    env = relay_env(sftp_server, tmp_path, KEYS_FILE=str(keys_file), ACCESS_LOG="1", **({"API_KEY": ""} | extra))
    return service_factory(env=env), keys_file


def test_key_new_and_key_hash_agree_and_the_entry_holds_no_key():
    key, entry = key_new("team-a", "--folder", "/team a/100%", "--rights", "read,archive", "--expires", FUTURE)
    assert len(key) == 43 and set(key) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    assert entry.split() == ["team-a", key_hash(key), "/team%20a/100%25", "archive,read", FUTURE]
    assert key_hash(key) == "sha256:" + hashlib.sha256(key.encode()).hexdigest()
    assert key not in entry
    assert key_new("b")[1].split()[2:] == [".", "read", "-"]  # the defaults
    assert key_new("b")[0] != key_new("b")[0]
    for bad in (["Team"], ["t", "--rights", "admin"], ["t", "--expires", "tomorrow"], ["t", "--folder"], []):
        r = subprocess.run([BIN, "key", "new", *bad], capture_output=True, text=True)
        assert r.returncode == 2 and r.stdout == "" and "Usage: vantorel key new" in r.stderr, bad


def test_each_key_runs_with_its_own_rights_and_expiry(service_factory, sftp_server, tmp_path):
    reader, reader_entry = key_new("reader", "--rights", "read")
    full, full_entry = key_new("full", "--rights", "read,archive,link,test", "--expires", FUTURE)
    gone, gone_entry = key_new("gone", "--rights", "read", "--expires", PAST)
    svc, keys_file = keyed_service(service_factory, sftp_server, tmp_path, [reader_entry, full_entry, gone_entry])
    assert reader not in keys_file.read_text() and full not in keys_file.read_text()

    assert get(svc, "download", reader, path="/data/lf.txt").status_code == 200
    r = get(svc, "archive", reader, path="/data/in", format="tar")
    assert r.status_code == 403
    assert r.json() == {"success": False, "message": "This key may not make archives"}
    assert get(svc, "archive", full, path="/data/in", format="tar").status_code == 200
    assert get(svc, "test", reader).json()["message"] == "This key may not run the connection test"
    assert get(svc, "test", full, username="x").json()["message"] == \
        "This key may not choose the connection test's server or login"
    r = get(svc, "list", gone, path="/data")
    assert (r.status_code, r.json()["message"]) == (401, "API key expired")
    assert get(svc, "list", API_KEY, path="/data").status_code == 401  # API_KEY unset: no default

    assert get(svc, "whoami", reader).json() | {"home": ""} == {
        "name": "reader", "folder": "/", "rights": ["read"], "expires": None, "home": "", "links": False,
        "success": True, "webdav": None}
    assert get(svc, "whoami", full).json()["rights"] == ["archive", "link", "read", "test"]
    assert get(svc, "whoami", full).json()["expires"] == FUTURE

    # The access log names the key a request ran as, never the key.
    assert wait_until(lambda: "API key expired" in svc.log())
    log = svc.log()
    assert reader not in log and full not in log and gone not in log
    assert '/api/sftp/archive?path=%2Fdata%2Fin&format=tar 403 ' in log
    assert '"This key may not make archives" key=reader' in log
    assert '"API key expired" key=gone' in log
    assert any("/api/sftp/archive" in l and l.endswith("key=full") for l in log.splitlines())


def test_api_key_is_default_beside_the_file(service_factory, sftp_server, tmp_path):
    other, entry = key_new("other")
    svc, _ = keyed_service(service_factory, sftp_server, tmp_path, [entry, key_new("default")[1]], API_KEY=API_KEY)
    assert get(svc, "whoami", API_KEY).json()["name"] == "default"
    assert get(svc, "whoami", other).json()["name"] == "other"
    assert 'key "default" refused: "default" is API_KEY\'s name' in svc.log()


def test_sighup_refuses_a_removed_key_while_its_download_runs_on(service_factory, sftp_server, sftp_tree,
                                                                 tmp_path):
    leaving, leaving_entry = key_new("leaving")
    staying, staying_entry = key_new("staying")
    svc, keys_file = keyed_service(service_factory, sftp_server, tmp_path, [leaving_entry, staying_entry])
    name = "/data/blob-5242887.bin"
    download = requests.get(svc.url + "/api/sftp/download", params={"path": name},
                            headers={"X-API-Key": leaving}, stream=True)
    assert download.status_code == 200
    chunks = download.iter_content(65536)
    first = next(chunks)  # the reader stops here while the key goes

    keys_file.write_text(staying_entry + "\n")
    svc.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: "reloaded on SIGHUP: 1 key in force" in svc.log())
    assert get(svc, "list", leaving, path="/data").status_code == 401
    assert get(svc, "list", staying, path="/data").status_code == 200

    body = first + b"".join(chunks)
    assert hashlib.sha256(body).digest() == hashlib.sha256((sftp_tree / name[1:]).read_bytes()).digest()
    assert svc.proc.poll() is None  # SIGHUP no longer ends the process


def test_a_broken_file_keeps_the_keys_and_a_change_is_read_without_a_signal(service_factory, sftp_server,
                                                                             tmp_path):
    first, first_entry = key_new("first")
    second, second_entry = key_new("second")
    svc, keys_file = keyed_service(service_factory, sftp_server, tmp_path, [first_entry])

    keys_file.write_text(first_entry + "\n" + second_entry + "\nthird sha256:abc . read -\n")
    svc.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: "not reloaded on SIGHUP: 1 entry refused; keeping the 1 key in force" in svc.log()
                      or "not reloaded on a change of the file: 1 entry refused" in svc.log())
    assert "line 3: refused: the hash is not 64 hex digits" in svc.log()
    assert get(svc, "list", first, path="/data").status_code == 200
    assert get(svc, "list", second, path="/data").status_code == 401

    # Mended, the file is read again at the next look, without a signal. The looks come with the
    # key in force: polling with the refused one would be guessing, and the brake stops that.
    keys_file.write_text(first_entry + "\n" + second_entry + "\n")
    assert wait_until(lambda: get(svc, "list", first, path="/data").status_code == 200
                      and "reloaded on a change of the file: 2 keys in force" in svc.log())
    assert get(svc, "list", second, path="/data").status_code == 200


def names(service, key, path):
    body = get(service, "list", key, path=path).json()
    return sorted(f["name"] for f in body["files"] or []) if body.get("success") else body


def test_each_key_sees_only_its_own_folder_and_its_links_go_with_it(service_factory, sftp_server, tmp_path):
    inbox, inbox_entry = key_new("inbox", "--folder", "data/in", "--rights", "read,archive,link")
    empty, empty_entry = key_new("empty", "--folder", "data/empty", "--rights", "read,link")
    whole, whole_entry = key_new("whole", "--rights", "read,link")
    svc, keys_file = keyed_service(service_factory, sftp_server, tmp_path, [inbox_entry, empty_entry, whole_entry],
                                   LINK_SECRET="s" * 32, SFTP_POOL_SIZE="1")
    # One pooled session serves all three keys in turn: none sees another's folder.
    for _ in range(2):
        assert names(svc, inbox, "/") == [".bashrc", "README", "REPORT2.CSV", "archive.TAR.GZ", "in\\report.csv",
                                          "notes.txt", "report.csv"]
        assert names(svc, empty, "/") == []
        assert "in" in names(svc, whole, "/data")
        assert names(svc, inbox, "/..") == names(svc, inbox, "/")  # ".." stops at the key's folder
    assert get(svc, "download", inbox, path="/../lf.txt").status_code == 404  # /data/in/lf.txt: none
    assert get(svc, "download", inbox, path="/notes.txt").content == b"alpha\r\nbeta\n\ngamma"
    tar = get(svc, "archive", inbox, path="/", format="tar").content
    assert b"notes.txt" in tar and b"many-lines.txt" not in tar
    assert get(svc, "whoami", inbox).json()["home"] == "/"

    def link(key, path):
        return svc.url + get(svc, "link", key, path=path).json()["url"]

    inbox_link, empty_link, whole_link = link(inbox, "/notes.txt"), link(empty, "/"), link(whole, "/data/lf.txt")
    assert "key=inbox" in inbox_link and "key=whole" in whole_link
    assert requests.get(inbox_link).content == b"alpha\r\nbeta\n\ngamma"  # under the key's folder
    assert requests.get(whole_link).content == b"\n"
    assert requests.get(empty_link).status_code == 400  # a folder, in the key's folder
    assert requests.get(svc.url + "/api/sftp/link", params={"path": "/", "route": "archive"},
                        headers={"X-API-Key": empty}).status_code == 403  # no archive right
    forged = inbox_link.replace("key=inbox", "key=whole")
    assert requests.get(forged).status_code == 401

    # Removing a key voids its links; the others' keep working.
    keys_file.write_text(empty_entry + "\n" + whole_entry + "\n")
    svc.proc.send_signal(signal.SIGHUP)
    assert wait_until(lambda: "reloaded on SIGHUP: 2 keys in force" in svc.log())
    r = requests.get(inbox_link)
    assert (r.status_code, r.json()["message"]) == (401, "The key this link was made with is no longer in force")
    assert requests.get(whole_link).status_code == 200


def test_a_link_lives_no_longer_than_its_key(service_factory, sftp_server, tmp_path):
    soon = int(time.time()) + 86400  # before LINK_MAX_AGE (7 days) would end the link
    key, entry = key_new("short", "--rights", "read,link", "--expires", time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                                         time.gmtime(soon)))
    svc, _ = keyed_service(service_factory, sftp_server, tmp_path, [entry], LINK_SECRET="s" * 32)
    body = get(svc, "link", key, path="/data/lf.txt", expires_in="999999999").json()
    assert body["expires"] == soon


@pytest.fixture(scope="module")
def teams():
    """Two teams' folders under one shared folder, a link from one into the other, and a file beside them."""
    top = Path(tempfile.mkdtemp(prefix="vt-keys-"))
    top.chmod(0o755)
    for name, body in {"share/a/a.txt": b"team a\n", "share/b/b.txt": b"team b\n", "outside.txt": b"secret\n"}.items():
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        (top / name).write_bytes(body)
    os.symlink("../b", top / "share/a/to-b")
    os.symlink("../../outside.txt", top / "share/a/out.txt")
    os.symlink("..", top / "share/up")
    servers.open_to_accounts(top)
    yield top
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, teams):
    server = servers.start_sshd(tmp_path_factory.mktemp("sshd"), root=str(teams))
    yield server
    server.stop()


# Under SFTP_ROOT each key is confined to its own folder by the same checks: a path or a link that
# leads out of it answers 403, whichever route asks, and a key folder that leads out of SFTP_ROOT
# refuses every request of its key.
def test_a_key_never_reaches_past_its_folder(service_factory, sshd, teams, tmp_path):
    a, a_entry = key_new("team-a", "--folder", "/a", "--rights", "read,archive,link")
    b, b_entry = key_new("team-b", "--folder", "b", "--rights", "read")
    up, up_entry = key_new("up", "--folder", "up", "--rights", "read")  # a link out of SFTP_ROOT
    keys_file = tmp_path / "keys"
    keys_file.write_text("\n".join([a_entry, b_entry, up_entry]) + "\n")
    env = relay_env(sshd, tmp_path, KEYS_FILE=str(keys_file), SFTP_ROOT=str(teams / "share"), SFTP_POOL_SIZE="1",
                    API_KEY="", LINK_SECRET="s" * 32)
    svc = service_factory(env=env)
    assert names(svc, a, "/") == ["a.txt", "out.txt", "to-b"]
    assert names(svc, b, "/") == ["b.txt"]
    denied = "Access denied: the path is outside the shared folder"
    for route, params in [("list", {"path": "/to-b"}), ("download", {"path": "/to-b/b.txt"}),
                          ("download", {"path": "/out.txt"}), ("content", {"path": "/out.txt"}),
                          ("archive", {"path": "/to-b"}), ("link", {"path": "/to-b/b.txt"})]:
        r = get(svc, route, a, **params)
        if route == "link":  # made without asking the server; refused where it is used
            r = requests.get(svc.url + r.json()["url"])
        assert (r.status_code, r.json()["message"]) == (403, denied), (route, params)
    assert get(svc, "download", a, path="/../b/b.txt").status_code == 404  # /a/b/b.txt: ".." stops at /a
    tar = get(svc, "archive", a, path="/", format="tar").content
    assert b"a.txt" in tar and b"team b" not in tar and b"secret" not in tar
    for route in ("list", "download", "content"):
        r = get(svc, route, up, path="/outside.txt")
        assert (r.status_code, r.json()["message"]) == (403, "Access denied: the folder is outside the shared folder")


def request_counts(service, key):
    """{labels: count} of vantorel_http_requests_total in the service's /metrics, labels a sorted tuple."""
    r = requests.get(service.url + "/metrics", headers={"Authorization": "Bearer " + key})
    assert r.status_code == 200
    out = {}
    for line in r.text.splitlines():
        m = re.match(r'^vantorel_http_requests_total\{([^}]*)\} (\S+)$', line)
        if m:
            out[tuple(sorted(re.findall(r'(\w+)="([^"]*)"', m.group(1))))] = float(m.group(2))
    return out


@pytest.mark.parametrize("by_key", ["1", None])
def test_metrics_by_key_counts_each_key_apart_and_only_when_asked(service_factory, sftp_server, tmp_path, by_key):
    alice, alice_entry = key_new("alice")
    bob, bob_entry = key_new("bob")
    svc, _ = keyed_service(service_factory, sftp_server, tmp_path, [alice_entry, bob_entry], METRICS="1",
                           **({"METRICS_BY_KEY": by_key} if by_key else {}))
    for key, times in ((alice, 2), (bob, 3), ("wrong", 1)):
        for _ in range(times):
            get(svc, "list", key, path="/data")
    requests.get(svc.url + "/health")
    counts = request_counts(svc, alice)
    listing = {labels: n for labels, n in counts.items() if ("route", "/api/sftp/list") in labels}
    if by_key:
        assert listing == {
            (("key", "alice"), ("route", "/api/sftp/list"), ("status", "200")): 2,
            (("key", "bob"), ("route", "/api/sftp/list"), ("status", "200")): 3,
            (("key", "none"), ("route", "/api/sftp/list"), ("status", "401")): 1}
        assert counts[(("key", "none"), ("route", "/health"), ("status", "200"))] == 1
    else:  # the series of a service without the setting: by route and status alone
        assert listing == {(("route", "/api/sftp/list"), ("status", "200")): 5,
                           (("route", "/api/sftp/list"), ("status", "401")): 1}
        assert all(name != "key" for labels in counts for name, _ in labels)
