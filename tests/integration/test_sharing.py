"""Sharing one folder of the account safely: a confined root (SFTP_ROOT) against OpenSSH's sshd,
signed expiring download links (LINK_SECRET), the brake on guessed keys (AUTH_FAIL_LIMIT,
AUTH_FAIL_BAN) and the client's address behind a trusted proxy (TRUSTED_PROXIES)."""

import base64
import collections
import hashlib
import hmac
import http.client
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, Api, relay_env, wait_until

SECRET = "link-secret-for-tests"
DOWNLOAD = "/api/sftp/download"


@pytest.fixture(scope="module")
def top():
    """The login folder: a shared folder inside it, and files beside it that must stay out of reach."""
    top = Path(tempfile.mkdtemp(prefix="vt-share-"))
    top.chmod(0o755)
    share = top / "share"
    (share / "sub" / "deep").mkdir(parents=True)
    (top / "outside_dir").mkdir()
    files = {"share/a.txt": b"alpha\n", "share/sub/b.txt": b"bravo\n", "share/sub/deep/c.txt": b"charlie\n",
             "share/big.bin": os.urandom(100_000), "outside.txt": b"secret\n", "outside_dir/secret.txt": b"s\n"}
    for name, body in files.items():
        (top / name).write_bytes(body)
    os.symlink("a.txt", share / "link-in-file")
    os.symlink("sub", share / "link-in-dir")
    os.symlink("../outside.txt", share / "link-out-file")
    os.symlink(str(top / "outside_dir"), share / "link-out-dir")
    os.symlink("missing.txt", share / "broken")
    servers.open_to_accounts(top)
    yield top
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, top):
    server = servers.start_sshd(tmp_path_factory.mktemp("sshd"), root=str(top))
    yield server
    server.stop()


@pytest.fixture(params=["0", "2"], ids=["per-request", "pooled"])
def shared(request, service_factory, sshd, top, tmp_path):
    env = relay_env(sshd, tmp_path, SFTP_ROOT=str(top / "share"), SFTP_POOL_SIZE=request.param)
    return Api(service_factory(env=env), sshd)


SHARE_NAMES = {"a.txt", "sub", "big.bin", "link-in-file", "link-in-dir", "link-out-file", "link-out-dir", "broken"}
DENIED = "Access denied: the path is outside the shared folder"

LISTINGS = [
    # (path asked for, path shown, names listed or the status of the failure)
    ("/", "/", SHARE_NAMES),
    ("", "/", SHARE_NAMES),
    ("..", "/", SHARE_NAMES),
    ("/../..", "/", SHARE_NAMES),
    ("sub/../../sub", "/sub", {"b.txt", "deep"}),
    ("//sub", "/sub", {"b.txt", "deep"}),
    ("link-in-dir", "/link-in-dir", {"b.txt", "deep"}),
    ("link-out-dir", "/link-out-dir", 403),
    ("a/../../outside_dir", "/outside_dir", 500),
]


@pytest.mark.parametrize("asked,shown,want", LISTINGS)
def test_listing_stays_inside_the_shared_folder(shared, top, asked, shown, want):
    r = shared.get("list", path=asked)
    body = r.json()
    if isinstance(want, int):
        assert r.status_code == want, body
        assert body["success"] is False
        if want == 403:
            assert body["message"] == DENIED
        assert str(top) not in body["message"]
        return
    assert r.status_code == 200, body
    assert body["path"] == shown
    assert {f["name"] for f in body["files"]} == want
    prefix = shown.rstrip("/") + "/"
    assert all(f["path"] == prefix + f["name"] for f in body["files"]), body["files"]


DOWNLOADS = [
    # (path asked for, status, body or None)
    ("/a.txt", 200, b"alpha\n"),
    ("a.txt", 200, b"alpha\n"),
    ("/../a.txt", 200, b"alpha\n"),
    ("/sub/deep/../b.txt", 200, b"bravo\n"),
    ("/link-in-file", 200, b"alpha\n"),
    ("/link-in-dir/b.txt", 200, b"bravo\n"),
    ("/link-out-file", 403, None),
    ("/link-out-dir/secret.txt", 403, None),
    ("/broken", 404, None),
    ("/sub/../../outside.txt", 404, None),
    ("/", 400, None),
]


@pytest.mark.parametrize("asked,status,body", DOWNLOADS)
def test_download_and_preview_stay_inside_the_shared_folder(shared, top, asked, status, body):
    r = shared.get("download", path=asked)
    assert r.status_code == status, r.text
    if body is not None:
        assert r.content == body
        assert r.headers["X-File-Name"] == Path(asked).name
    else:
        assert str(top) not in r.text
        if status == 403:
            assert r.json() == {"message": DENIED, "success": False}
    preview = shared.get("content", path=asked)
    if status == 200:
        assert preview.status_code == 200
        assert preview.json()["content"] == body.decode().rstrip("\n")
        assert preview.json()["path"].startswith("/") and str(top) not in preview.json()["path"]
    elif status in (403, 404):
        assert preview.status_code == status


# A writer of the shared folder swaps names with links to what lies outside it, in a loop, while
# requests run (renameat2 RENAME_EXCHANGE: tests/fixtures/link_swapper.py). SFTP version 3 cannot
# open without following links, so the service checks each path right before it opens it and the
# handle right after: a swap it sees answers 409 (an archive leaves the file out and names it).
# What SFTP reports of the two (size, time, mode, owner) differs here, so no outside byte may ever
# arrive, and the check must be seen at work within the tries. A listing can still show the
# outside folder's names, rarely: OpenSSH can neither FSTAT a folder's handle nor reports a name's
# attributes from it (READDIR looks each name up by path, at its own moment), so a folder is
# checked by samples of its path around the OPENDIR and by its "." entry. Unchecked, about one
# listing in eight leaked here, checked up to one in thirty on a busy machine; the test asks for
# fewer than one in ten (and, as for the others, for the check's 409s).
SWAPPER = Path(__file__).resolve().parents[1] / "fixtures" / "link_swapper.py"
OUTSIDE_BYTES = b"OUTSIDE-SECRET\n" * 64
OUTSIDE_NAME = "outside-only-name.txt"
CHANGED = "The file changed while it was opened"
RACE_TRIES = 150


@pytest.fixture
def racing(service_factory, sshd, top, tmp_path):
    """A shared folder of its own in which file.bin, tree/file.bin and dir are being swapped with
    links to a file and a folder outside it; the service's Api over it."""
    race = Path(tempfile.mkdtemp(prefix="race-", dir=top))
    share = race / "share"
    for folder in (share / "dir", share / "tree", race / "outside_dir"):
        folder.mkdir(parents=True)
    inside = b"inside-file\n" * 100
    (share / "file.bin").write_bytes(inside)
    (share / "tree" / "file.bin").write_bytes(inside)
    for i in range(10):
        (share / "tree" / f"filler-{i}.txt").write_bytes(b"filler\n")
    (share / "dir" / "inside.txt").write_bytes(b"in\n")
    (race / "outside.bin").write_bytes(OUTSIDE_BYTES)
    (race / "outside_dir" / OUTSIDE_NAME).write_bytes(b"s\n")
    servers.open_to_accounts(race)
    os.utime(race / "outside_dir", (1_000_000_000, 1_000_000_000))
    swaps = {"file.bin": race / "outside.bin", "tree/file.bin": race / "outside.bin", "dir": race / "outside_dir"}
    swappers = []
    for name, target in swaps.items():
        os.symlink(target, share / (name + ".swap"))
        proc = subprocess.Popen([sys.executable, str(SWAPPER), str(share / name), str(share / (name + ".swap"))],
                                stdout=subprocess.PIPE, text=True)
        swappers.append(proc)
        assert proc.stdout.readline().strip() == "ready"
    env = relay_env(sshd, tmp_path, SFTP_ROOT=str(share), SFTP_POOL_SIZE="2", LINK_SECRET=SECRET)
    yield Api(service_factory(env=env, name="racing"), sshd)
    for proc in swappers:
        proc.terminate()
        proc.wait()
    shutil.rmtree(race)


def ask_for(api, what):
    if what == "download":
        return api.get("download", path="/file.bin")
    if what == "preview":
        return api.get("content", path="/file.bin")
    if what == "signed link":
        return fetch(api, api.get("link", path="/file.bin").json()["url"])
    if what == "archive":
        return api.get("archive", path="/tree", format="tar")
    return api.get("list", path="/dir")


@pytest.mark.parametrize("what", ["download", "preview", "signed link", "archive", "listing"])
def test_a_link_swapped_in_the_shared_folder_never_leads_outside(racing, what):
    seen = collections.Counter()
    checked = 0  # replies that show the check after the open at work
    names_shown = 0
    for _ in range(RACE_TRIES):
        r = ask_for(racing, what)
        seen[r.status_code] += 1
        assert b"OUTSIDE-SECRET" not in r.content, (what, r.status_code)
        names_shown += OUTSIDE_NAME.encode() in r.content
        # 403: the REALPATH saw the link; 404: it saw the file gone for a moment; the listing's
        # 500 names a folder that the server could not open at that moment.
        assert r.status_code in ((200, 403, 404, 409, 500) if what == "listing" else (200, 403, 404, 409)), r.text
        if r.status_code == 409:
            assert r.json()["success"] is False
            # An archive opens folders as well as files, so either may be what changed.
            changed = {"listing": (CHANGED.replace("file", "folder"),),
                       "archive": (CHANGED, CHANGED.replace("file", "folder"))}.get(what, (CHANGED,))
            assert r.json()["message"].startswith(changed), r.text
            checked += 1
        if what == "archive":
            with tarfile.open(fileobj=io.BytesIO(r.content)) as archive:
                names = archive.getnames()
                if "ARCHIVE-ERRORS.txt" in names:
                    notes = archive.extractfile("ARCHIVE-ERRORS.txt").read().decode()
                    checked += "file.bin: left out: " + CHANGED in notes
                assert "file.bin" in names or "ARCHIVE-ERRORS.txt" in names
    assert checked > 0, seen
    assert names_shown < (RACE_TRIES // 10 if what == "listing" else 1), seen
    if what != "archive":
        shown = "/dir" if what == "listing" else "/file.bin"
        assert f'refused "{shown}": The ' in racing.service.log()


def test_connection_test_shows_the_shared_folder_as_root(shared):
    body = shared.get("test").json()
    assert body["success"] is True, body
    assert body["current_dir"] == "/"
    assert body["file_count"] == len(SHARE_NAMES)


def test_a_root_relative_to_the_login_folder(service_factory, sshd, tmp_path):
    api = Api(service_factory(env=relay_env(sshd, tmp_path, SFTP_ROOT="share/")), sshd)
    body = api.get("list", path="/sub").json()
    assert body["path"] == "/sub" and {f["name"] for f in body["files"]} == {"b.txt", "deep"}
    assert api.get("download", path="/../outside.txt").status_code == 404


# A root that cannot be used fails every request, the connection test included, and is warned of
# at start.
@pytest.mark.parametrize("root, why", [("/no/such/folder", "file does not exist"), ("share/a.txt", "it is not a folder")])
def test_a_root_that_cannot_be_used(service_factory, sshd, tmp_path, root, why):
    api = Api(service_factory(env=relay_env(sshd, tmp_path, SFTP_ROOT=root)), sshd)
    failure = f"the shared folder {root} cannot be used"
    assert api.get("list", path="/").status_code == 500
    test = api.get("test").json()
    assert test["success"] is False and test["message"] == f"{failure}: {why}"
    assert wait_until(lambda: f'Warning: SFTP_ROOT: "{failure}' in api.service.log())


# Signed links


def sign(route, path, expires, secret=SECRET):
    message = b"\0".join([route.encode(), path.encode(), str(expires).encode()])
    mac = hmac.new(secret.encode(), message, hashlib.sha256).digest()
    return base64.urlsafe_b64encode(mac).rstrip(b"=").decode()


@pytest.fixture
def linked(service_factory, sshd, top, tmp_path):
    env = relay_env(sshd, tmp_path, SFTP_ROOT=str(top / "share"), LINK_SECRET=SECRET, LINK_MAX_AGE="7200")
    return Api(service_factory(env=env, name="linked"), sshd)


def fetch(api, url, method="GET", **headers):
    """A request without the key, as someone handed the link would send it."""
    return requests.request(method, api.service.url + url, headers=headers, timeout=30)


def test_links_are_off_without_a_secret(shared):
    r = shared.get("link", path="/a.txt")
    assert r.status_code == 404
    assert r.json() == {"message": "Signed links are off: set LINK_SECRET", "success": False}


def test_a_signed_link_downloads_without_the_key(linked):
    before = int(time.time())
    r = linked.get("link", path="/big.bin", expires_in="600")
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["expires", "success", "url"] and body["success"] is True
    assert before + 600 <= body["expires"] <= int(time.time()) + 600
    assert body["url"].startswith(DOWNLOAD + "?path=/big.bin&expires=%d&signature=" % body["expires"])
    assert API_KEY not in body["url"]
    assert body["url"].endswith(sign(DOWNLOAD, "/big.bin", body["expires"]))

    whole = fetch(linked, body["url"])
    assert whole.status_code == 200 and len(whole.content) == 100_000
    part = fetch(linked, body["url"], Range="bytes=10-19")
    assert part.status_code == 206 and part.content == whole.content[10:20]
    head = fetch(linked, body["url"], "HEAD")
    assert head.status_code == 200 and head.headers["Content-Length"] == "100000"
    again = fetch(linked, body["url"], **{"If-None-Match": whole.headers["ETag"]})
    assert again.status_code == 304


def test_expiry_is_capped_and_defaults_to_an_hour(linked):
    now = int(time.time())
    assert now + 3600 <= linked.get("link", path="/a.txt").json()["expires"] <= now + 3602
    assert linked.get("link", path="/a.txt", expires_in="999999").json()["expires"] <= now + 7202
    assert linked.get("link", path="/a.txt", expires_in="-5").status_code == 400
    assert linked.get("link").status_code == 400


def test_links_that_must_not_open(linked, service_factory, sshd, top, tmp_path):
    path, expires = "/a.txt", int(time.time()) + 600
    good = sign(DOWNLOAD, path, expires)
    past = int(time.time()) - 1
    cases = [
        # (url, status, message)
        (DOWNLOAD + "?path=/a.txt&expires=%d&signature=%s" % (past, sign(DOWNLOAD, path, past)), 401, "Link expired"),
        (DOWNLOAD + "?path=/sub/b.txt&expires=%d&signature=%s" % (expires, good), 401, "Invalid link signature"),
        (DOWNLOAD + "?path=/a.txt&expires=%d&signature=%s" % (expires + 1, good), 401, "Invalid link signature"),
        (DOWNLOAD + "?path=/a.txt&expires=%d&signature=%s" % (expires, sign(DOWNLOAD, path, expires, "old")),
         401, "Invalid link signature"),
        ("/api/sftp/content?path=/a.txt&expires=%d&signature=%s" % (expires, sign("/api/sftp/content", path, expires)),
         401, "Unauthorized: Invalid or missing API Key. Set header 'X-API-Key'."),
        (DOWNLOAD + "?path=/link-out-file&expires=%d&signature=%s" % (expires, sign(DOWNLOAD, "/link-out-file", expires)),
         403, DENIED),
    ]
    for url, status, message in cases:
        r = fetch(linked, url)
        assert (r.status_code, r.json()["message"]) == (status, message), url
    assert fetch(linked, DOWNLOAD + "?path=/a.txt&expires=%d&signature=%s" % (expires, good)).content == b"alpha\n"

    # Another instance with the same secret takes the link; one whose secret was rotated does not.
    env = relay_env(sshd, tmp_path, SFTP_ROOT=str(top / "share"), LINK_SECRET=SECRET)
    twin = Api(service_factory(env=env, name="twin"), sshd)
    url = linked.get("link", path="/sub/b.txt").json()["url"]
    assert fetch(twin, url).content == b"bravo\n"
    env["LINK_SECRET"] = "rotated"
    rotated = Api(service_factory(env=env, name="rotated"), sshd)
    assert fetch(rotated, url).json()["message"] == "Invalid link signature"


# The brake on guessed keys, and who the client is behind a proxy


def request_from(service, source, path, key=None, forwarded=None):
    """A GET sent from the given local address: (status, headers, JSON body)."""
    conn = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10, source_address=(source, 0))
    headers = {}
    if key is not None:
        headers["X-API-Key"] = key
    if forwarded is not None:
        headers["X-Forwarded-For"] = forwarded
    try:
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


GUARDED = "/api/sftp/link?path=/a.txt"  # guarded, and answered (404) without any SFTP server


def test_guessing_keys_is_braked_per_address(service_factory, tmp_path):
    service = service_factory(env={"API_KEY": API_KEY, "AUTH_FAIL_BAN": "2"})
    for _ in range(20):
        assert request_from(service, "127.0.0.2", GUARDED, "wrong")[0] == 401
    status, headers, body = request_from(service, "127.0.0.2", GUARDED, API_KEY)
    assert status == 429
    assert headers["Retry-After"] in ("1", "2")
    assert body.decode().startswith('{"message":"Too many failed attempts; retry in ')
    assert request_from(service, "127.0.0.1", GUARDED, API_KEY)[0] == 404  # another address is served
    assert request_from(service, "127.0.0.2", "/health")[0] == 200  # the status reply is no API request
    wait_until(lambda: request_from(service, "127.0.0.2", GUARDED, API_KEY)[0] == 404, timeout=5)


def test_forwarded_for_counts_only_from_a_trusted_proxy(service_factory):
    service = service_factory(env={"API_KEY": API_KEY, "AUTH_FAIL_LIMIT": "3", "AUTH_FAIL_BAN": "60",
                                   "TRUSTED_PROXIES": "10.0.0.0/8, 127.0.0.1", "ACCESS_LOG": "1"})
    for _ in range(3):
        assert request_from(service, "127.0.0.1", GUARDED, "wrong", forwarded="1.2.3.4, 10.9.9.9")[0] == 401
    assert request_from(service, "127.0.0.1", GUARDED, API_KEY, forwarded="10.9.9.9")[0] == 429
    assert request_from(service, "127.0.0.1", GUARDED, API_KEY, forwarded="10.9.9.8")[0] == 404
    assert request_from(service, "127.0.0.1", GUARDED, API_KEY)[0] == 404
    # An untrusted peer's header is its own word: it is braked as itself, not as whom it names.
    assert request_from(service, "127.0.0.2", GUARDED, API_KEY, forwarded="10.9.9.9")[0] == 404
    assert wait_until(lambda: "127.0.0.2 GET /api/sftp/link" in service.log())  # written after the reply
    assert "10.9.9.9 GET /api/sftp/link" in service.log()


def test_forwarded_addresses_count_however_written_and_ipv6_per_slash64(service_factory):
    service = service_factory(env={"API_KEY": API_KEY, "AUTH_FAIL_LIMIT": "3", "TRUSTED_PROXIES": "127.0.0.1"})
    for spellings, same, other in [
        (["::1", "0::1", "0:0:0:0:0:0:0:1"], "::1", "10.9.9.9"),
        (["10.9.9.7", "::ffff:10.9.9.7", "::FFFF:a09:907"], "10.9.9.7", "10.9.9.8"),
        (["2001:db8::1", "2001:db8::2", "2001:db8::ffff:3"], "2001:db8::4", "2001:db8:0:1::1"),
    ]:
        for address in spellings:
            assert request_from(service, "127.0.0.1", GUARDED, "wrong", forwarded=address)[0] == 401
        assert request_from(service, "127.0.0.1", GUARDED, API_KEY, forwarded=same)[0] == 429, spellings
        assert request_from(service, "127.0.0.1", GUARDED, API_KEY, forwarded=other)[0] == 404, other


def test_a_list_of_proxies_that_does_not_parse_trusts_none(service_factory):
    service = service_factory(env={"API_KEY": API_KEY, "TRUSTED_PROXIES": "127.0.0.1, 10.0.0.0/33",
                                   "ACCESS_LOG": "1"})
    assert request_from(service, "127.0.0.1", GUARDED, API_KEY, forwarded="10.9.9.9")[0] == 404
    assert wait_until(lambda: "127.0.0.1 GET /api/sftp/link" in service.log())  # written after the reply
    assert "TRUSTED_PROXIES is ignored: 10.0.0.0/33 is no IP address or CIDR block" in service.log()
