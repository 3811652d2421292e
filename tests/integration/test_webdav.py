"""WebDAV under /dav/ against OpenSSH's sshd, as real clients use it: litmus's every suite, cadaver,
rclone's webdav remote and a davfs2 mount; a listing of 10,000 entries in bounded memory; the If:
header; a read-only key; and a key that never reaches past its folder, whatever the method."""

import hashlib
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
import requests

import dav_clients
import servers
from conftest import BIN, relay_env, start_service

MIB = 1024 * 1024
PROPFIND_ALL = b'<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
LOCK_BODY = (b'<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
             b'</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>tests</D:owner></D:lockinfo>')
PROPPATCH_BODY = (b'<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:t">'
                  b'<D:set><D:prop><Z:colour>red</Z:colour></D:prop></D:set></D:propertyupdate>')


def key_new(*args):
    key, entry = subprocess.run([BIN, "key", "new", *args], capture_output=True, text=True,
                                check=True).stdout.splitlines()
    return key, entry


@pytest.fixture(scope="module")
def top():
    """top/outside holds what no key may reach; top/share is SFTP_ROOT, owned by the sshd account
    so that it can write there. share/team is the team key's folder, with links that lead out of
    SFTP_ROOT (out, link.txt) and out of the key's folder into another (peer)."""
    top = Path(tempfile.mkdtemp(prefix="vt-dav-"))
    top.chmod(0o755)
    (top / "outside").mkdir()
    (top / "outside" / "secret.txt").write_bytes(b"secret\n")
    (top / "share" / "team").mkdir(parents=True)
    (top / "share" / "other").mkdir()
    (top / "share" / "other" / "file.txt").write_bytes(b"other team\n")
    (top / "share" / "team" / "mine.txt").write_bytes(b"mine\n")
    os.symlink("../../outside", top / "share" / "team" / "out")
    os.symlink("../../outside/secret.txt", top / "share" / "team" / "link.txt")
    os.symlink("../other", top / "share" / "team" / "peer")
    servers.open_to_accounts(top)
    yield top
    shutil.rmtree(top)


@pytest.fixture(scope="module")
def sshd(tmp_path_factory, top):
    server = servers.start_sshd(tmp_path_factory.mktemp("sshd"), root=str(top))
    subprocess.run(["chown", "-R", "--no-dereference", server.user, str(top / "share")], check=True)
    yield server
    server.stop()


class Keys:
    writer = reader = team = ""


@pytest.fixture(scope="module")
def keys():
    k = Keys()
    k.writer, writer = key_new("writer", "--rights", "read,write")
    k.reader, reader = key_new("reader", "--rights", "read")
    k.team, team = key_new("team", "--folder", "/team", "--rights", "read,write")
    k.entries = [writer, reader, team]
    return k


def start_dav_service(workdir, sshd, top, keys):
    """The service with WebDAV on, the three keys and a pool, serving the shared folder."""
    workdir.mkdir(parents=True, exist_ok=True)
    keys_file = workdir / "keys"
    keys_file.write_text("\n".join(keys.entries) + "\n")
    env = relay_env(sshd, workdir, API_KEY="", KEYS_FILE=str(keys_file), SFTP_ROOT=str(top / "share"),
                    WEBDAV="1", WEBDAV_PROPERTIES=str(workdir / "dav-properties.sqlite"), SFTP_POOL_SIZE="4",
                    ACCESS_LOG="1")
    return start_service(workdir, env=env)


@pytest.fixture(scope="module")
def svc(tmp_path_factory, sshd, top, keys):
    """One service for the module."""
    service = start_dav_service(tmp_path_factory.mktemp("dav-svc"), sshd, top, keys)
    yield service
    service.stop()


@pytest.fixture
def area(request, top, sshd):
    """A fresh folder of the shared folder for one test, owned by the sshd account: (its local
    path, its path under /dav/)."""
    name = request.node.originalname.removeprefix("test_")[:48]
    if hasattr(request.node, "callspec"):
        name += "-" + hashlib.sha256(request.node.callspec.id.encode()).hexdigest()[:8]
    folder = top / "share" / name
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir()
    shutil.chown(folder, sshd.user)
    yield folder, "/dav/" + name + "/"
    shutil.rmtree(folder, ignore_errors=True)


def own(path, sshd):
    """Hands what a test made locally to the sshd account, so that the service may change it."""
    subprocess.run(["chown", "-R", "--no-dereference", sshd.user, str(path)], check=True)
    servers.open_to_accounts(path)


def dav(svc, method, path, key, body=None, headers=None, **kw):
    return requests.request(method, svc.url + path, data=body, auth=("any", key), headers=headers or {}, **kw)


def needs(*programs):
    missing = dav_clients.missing_programs(*programs)
    if missing:
        pytest.skip("not installed: %s (scripts/install-deps --test)" % ", ".join(missing))


# The gate the litmus test stands on: a run passes only with every suite summarised and nothing
# failed or skipped.
@pytest.mark.parametrize("output, ok", [
    ("-> running `basic':\n\r 2. options........... \r 2. options........... pass\n"
     "<- summary for `basic': of 3 tests run: 3 passed, 0 failed. 100.0%\n", True),
    ("-> running `basic':\n\r 2. options........... \r 2. options........... FAIL (no DAV header)\n"
     "<- summary for `basic': of 3 tests run: 2 passed, 1 failed. 66.7%\n", False),
    ("-> running `basic':\n\r 7. propget........... \r 7. propget........... SKIPPED\n-> 1 test was skipped.\n"
     "<- summary for `basic': of 2 tests run: 2 passed, 0 failed. 100.0%\n", False),
    ("-> running `basic':\n\r 3. put_get........... \r 3. put_get........... pass\n", False),  # crashed mid-suite
    ("-> running `basic':\n\r18. cond_put WARNING: PUT failed with 412 not 423\n    ........ FAIL (bad)\n"
     "<- summary for `basic': of 3 tests run: 2 passed, 1 failed. 66.7%\n", False),
])
def test_litmus_results_are_read_strictly(output, ok):
    run = dav_clients.parse_litmus(output, suites=("basic",))
    assert run.ok is ok, run.report()


def test_litmus_passes_every_test_of_every_suite(svc, keys, area, tmp_path, capsys):
    needs(dav_clients.LITMUS)
    _, path = area
    run = dav_clients.run_litmus(svc.url + path, "litmus", keys.writer, tmp_path / "litmus")
    with capsys.disabled():
        print("\n" + run.report())
    assert run.ok, "%s\n(HTTP traces: %s)" % (run.report(), tmp_path / "litmus" / "debug.log")


@pytest.mark.parametrize("method, target, headers, body, status", [
    ("GET", "f.txt", {}, None, 200),
    ("HEAD", "f.txt", {}, None, 200),
    ("PROPFIND", "", {"Depth": "1"}, PROPFIND_ALL, 207),
    ("PUT", "f.txt", {}, b"changed", 403),
    ("PUT", "new.txt", {}, b"new", 403),
    ("DELETE", "f.txt", {}, None, 403),
    ("MKCOL", "col/", {}, None, 403),
    ("COPY", "f.txt", {"Destination": "copy.txt"}, None, 403),
    ("MOVE", "f.txt", {"Destination": "moved.txt"}, None, 403),
    ("PROPPATCH", "f.txt", {}, PROPPATCH_BODY, 403),
    ("LOCK", "f.txt", {"Timeout": "Second-60"}, LOCK_BODY, 403),
    ("UNLOCK", "f.txt", {"Lock-Token": "<opaquelocktoken:00000000-0000-0000-0000-000000000000>"}, None, 403),
])
def test_a_read_only_key_reads_and_is_refused_every_write(svc, keys, area, sshd, method, target, headers, body,
                                                          status):
    folder, path = area
    (folder / "f.txt").write_bytes(b"original")
    own(folder, sshd)
    if "Destination" in headers:
        headers = {**headers, "Destination": svc.url + path + headers["Destination"]}
    r = dav(svc, method, path + target, keys.reader, body, headers)
    assert r.status_code == status, (r.status_code, r.text)
    assert sorted(p.name for p in folder.iterdir()) == ["f.txt"]
    assert (folder / "f.txt").read_bytes() == b"original"


def test_options_offers_only_the_methods_of_the_key(svc, keys, area):
    _, path = area
    allowed = {}
    for name in ("writer", "reader"):
        r = dav(svc, "OPTIONS", path, getattr(keys, name))
        assert r.status_code == 200 and r.headers["DAV"].replace(" ", "").startswith("1,2"), r.headers
        allowed[name] = {m.strip() for m in r.headers["Allow"].split(",")}
    reads = {"OPTIONS", "GET", "HEAD", "PROPFIND"}
    writes = {"PUT", "DELETE", "MKCOL", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK"}
    assert reads | writes <= allowed["writer"]
    assert reads <= allowed["reader"] and not writes & allowed["reader"]


def test_cadaver_session(svc, keys, area, tmp_path):
    needs(dav_clients.CADAVER)
    folder, path = area
    local = tmp_path / "cadaver"
    local.mkdir()
    data = os.urandom(300_000)
    (local / "up.bin").write_bytes(data)
    commands = [
        "mkcol docs",
        "cd docs",
        "put up.bin 'a file.bin'",
        "ls",
        "get 'a file.bin' back.bin",
        "copy 'a file.bin' copy.bin",
        "move copy.bin moved.bin",
        "propset moved.bin colour blue",
        "propget moved.bin colour",
        "lock moved.bin",
        "unlock moved.bin",
        "delete 'a file.bin'",
        "ls",
    ]
    out = dav_clients.run_cadaver(svc.url + path, "cadaver", keys.writer, commands, local)
    assert "failed" not in out.lower() and out.count("succeeded") >= 10, out
    assert "a file.bin" in out and "blue" in out, out
    assert (local / "back.bin").read_bytes() == data
    assert sorted(p.name for p in (folder / "docs").iterdir()) == ["moved.bin"]
    assert (folder / "docs" / "moved.bin").read_bytes() == data


# Names that need percent-encoding in an href, nested folders, an empty file and one of several MiB.
TREE = {
    "plain.txt": b"plain\n",
    "with space.txt": b"space\n",
    "h\u00e9llo w\u00f6rld/\u65e5\u672c.txt": "unicode\n".encode(),
    "odd/#hash%25?q&amp;'quote\".txt": b"odd\n",
    "odd/empty": b"",
    "deep/a/b/c/big.bin": os.urandom(3 * 1024 * 1024 + 5),
}


def write_tree(root, tree):
    for name, body in tree.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(body)


def read_tree(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(Path(root).rglob("*")) if p.is_file()}


def test_rclone_copies_both_ways_and_checks(svc, keys, area, tmp_path):
    needs(dav_clients.RCLONE)
    folder, path = area
    env = dav_clients.rclone_env("rclone", keys.writer, tmp_path / "rclone")
    remote = dav_clients.rclone_remote(svc.url + path)
    local = tmp_path / "up"
    write_tree(local, TREE)
    dav_clients.rclone(["copy", str(local), remote], env)
    assert read_tree(folder) == TREE
    listed = dav_clients.rclone(["lsf", "-R", "--files-only", remote], env).stdout.splitlines()
    assert sorted(listed) == sorted(TREE)
    dav_clients.rclone(["check", "--download", str(local), remote], env)
    back = tmp_path / "down"
    dav_clients.rclone(["copy", remote, str(back)], env)
    assert read_tree(back) == TREE


def test_davfs2_mount_reads_writes_renames_and_removes(svc, keys, area, sshd, tmp_path):
    needs(dav_clients.MOUNT_DAVFS)
    folder, path = area
    (folder / "there.txt").write_bytes(b"was there\n")
    own(folder, sshd)
    data = os.urandom(2 * 1024 * 1024 + 3)
    (tmp_path / "in.bin").write_bytes(data)
    with dav_clients.davfs_mount(svc.url + path, "davfs", keys.writer, tmp_path / "davfs") as mnt:
        assert sorted(p.name for p in mnt.iterdir() if p.name != "lost+found") == ["there.txt"]
        assert (mnt / "there.txt").read_bytes() == b"was there\n"
        shutil.copyfile(tmp_path / "in.bin", mnt / "in.bin")
        (mnt / "sub").mkdir()
        os.rename(mnt / "in.bin", mnt / "sub" / "moved.bin")
        # An editor's save: the new text to a temporary file, renamed over the old one.
        (mnt / ".there.txt.swp").write_bytes(b"edited\n")
        os.replace(mnt / ".there.txt.swp", mnt / "there.txt")
        (mnt / "gone.txt").write_bytes(b"short-lived")
        (mnt / "gone.txt").unlink()
        shutil.copyfile(mnt / "sub" / "moved.bin", tmp_path / "out.bin")
    assert (tmp_path / "out.bin").read_bytes() == data
    assert not dav_clients.is_mounted(tmp_path / "davfs" / "mnt")
    # What davfs2 held back in its cache has reached the server once the mount is gone.
    assert read_tree(folder) == {"there.txt": b"edited\n", "sub/moved.bin": data}


def test_propfind_of_10000_entries_streams_in_bounded_memory(keys, area, sshd, top, tmp_path):
    folder, path = area
    # A service of its own: heap that other tests' requests left free would hide the growth.
    svc = start_dav_service(tmp_path / "svc", sshd, top, keys)
    try:
        measure_propfind(svc, keys, folder, path, sshd)
    finally:
        svc.stop()


def measure_propfind(svc, keys, folder, path, sshd):
    count = 10_000
    for i in range(count):
        (folder / ("entry-%05d-%s.txt" % (i, "n" * 100))).write_bytes(b"")
    (folder / "small").mkdir()
    own(folder, sshd)
    status = Path("/proc/%d/status" % svc.proc.pid)

    def rss(field):
        line = next(l for l in status.read_text().splitlines() if l.startswith(field + ":"))
        return int(line.split()[1]) * 1024

    with requests.Session() as http:
        http.auth = ("any", keys.writer)
        # A warm session and connection thread first, then the peak starts from here.
        assert http.request("PROPFIND", svc.url + path + "small/", headers={"Depth": "1"}).status_code == 207
        Path("/proc/%d/clear_refs" % svc.proc.pid).write_text("5")
        before = rss("VmRSS")
        r = http.request("PROPFIND", svc.url + path, headers={"Depth": "1"}, data=PROPFIND_ALL, stream=True)
        assert r.status_code == 207
        size = 0
        hrefs = 0
        tail = b""
        for chunk in r.iter_content(65536):
            size += len(chunk)
            hrefs += (tail + chunk).count(b"href>") - tail.count(b"href>")
            tail = chunk[-16:]
        peak = rss("VmHWM")
    print("PROPFIND of %d entries: reply %d bytes, peak RSS grew %d bytes" % (count, size, peak - before))
    assert hrefs // 2 == count + 2  # the folder itself, its entries and "small"
    # Read in pages and streamed, the listing costs a page and the writer's buffer; holding the
    # 10,000 entries costs about 2.5 MiB, the reply itself about 5 MB.
    if "libasan" not in Path("/proc/%d/maps" % svc.proc.pid).read_text():  # ASan keeps freed memory
        assert peak - before < 1.5 * MIB, "peak grew %d bytes for a reply of %d" % (peak - before, size)


def head_etag(svc, url_path, key):
    r = dav(svc, "HEAD", url_path, key)
    assert r.status_code == 200, r.status_code
    return r.headers["ETag"]


# {tok} is the locked file's lock token, {etag} the target's current ETag, {url} its absolute URL,
# {other} another resource's.
IF_CASES = [
    ("locked", None, 423),
    ("locked", "(<{tok}>)", 204),
    ("locked", "(<opaquelocktoken:00000000-0000-0000-0000-000000000000>)", 412),
    ("locked", "(<{tok}> [{etag}])", 204),
    ("locked", '(<{tok}> ["not-the-etag"])', 412),
    ("locked", "(Not <{tok}>)", 412),
    ("locked", "(<urn:uuid:00000000-0000-0000-0000-000000000000>) (<{tok}>)", 204),
    ("locked", "<{url}> (<{tok}>)", 204),
    ("locked", "<{other}> (<{tok}>)", 412),
    ("locked", "(<DAV:no-lock>)", 412),
    ("locked", "(Not <DAV:no-lock>)", 423),  # true, but the lock's token is not submitted
    ("locked", "(Not <DAV:no-lock> <{tok}>)", 204),
    ("locked", "(<{tok}>", 400),
    ("locked", "<{tok}>", 400),
    ("free", "([{etag}])", 204),
    ("free", '(["not-the-etag"])', 412),
    ("free", "(Not [{etag}])", 412),
    ("free", "(<DAV:no-lock>)", 412),
    ("free", "(Not <DAV:no-lock>)", 204),
]


def test_if_header_over_put(svc, keys, area, sshd):
    folder, path = area
    for name in ("locked", "free", "other"):
        (folder / name).write_bytes(b"start\n")
    own(folder, sshd)
    r = dav(svc, "LOCK", path + "locked", keys.writer, LOCK_BODY, {"Timeout": "Second-600", "Depth": "0"})
    assert r.status_code == 200, r.text
    tok = r.headers["Lock-Token"].strip("<>")
    failures = []
    for n, (target, condition, status) in enumerate(IF_CASES):
        headers = {}
        if condition is not None:
            headers["If"] = condition.format(tok=tok, etag=head_etag(svc, path + target, keys.writer),
                                             url=svc.url + path + target, other=svc.url + path + "other")
        body = b"case %d\n" % n
        before = (folder / target).read_bytes()
        r = dav(svc, "PUT", path + target, keys.writer, body, headers)
        after = (folder / target).read_bytes()
        if r.status_code != status or (after == body) != (status < 300) or (status >= 300 and after != before):
            failures.append((target, headers.get("If"), status, r.status_code, after))
    assert not failures, "\n".join(map(repr, failures))


# Paths through a link that leads out of SFTP_ROOT or out of the key's folder into another's. A
# link at the last element is acted on as itself by PUT, DELETE and MOVE (as by the JSON routes):
# it is refused only where its target would be read.
OUTSIDE = ["out/secret.txt", "peer/file.txt"]
OUTSIDE_FOLDERS = ["out/new/", "peer/new/"]
THROUGH_LINK = ["link.txt", "out", "peer"]
READS_THROUGH = {"GET", "HEAD", "PROPFIND", "COPY"}


@pytest.mark.parametrize("method, headers, body", [
    ("GET", {}, None),
    ("HEAD", {}, None),
    ("PUT", {}, b"overwritten\n"),
    ("DELETE", {}, None),
    ("MKCOL", {}, None),
    ("PROPFIND", {"Depth": "0"}, PROPFIND_ALL),
    ("PROPPATCH", {}, PROPPATCH_BODY),
    ("LOCK", {"Timeout": "Second-60"}, LOCK_BODY),
    ("UNLOCK", {"Lock-Token": "<opaquelocktoken:00000000-0000-0000-0000-000000000000>"}, None),
    ("COPY", {"Destination": "/dav/stolen.txt"}, None),
    ("MOVE", {"Destination": "/dav/stolen.txt"}, None),
])
def test_a_key_never_reaches_past_its_folder(svc, keys, top, method, headers, body):
    share = top / "share"
    before = {p: p.read_bytes() for p in [top / "outside" / "secret.txt", share / "other" / "file.txt"]}
    held = None
    if method == "UNLOCK":
        # The token is real: the writer's lock on the other team's file, which must outlive this.
        r = dav(svc, "LOCK", "/dav/other/file.txt", keys.writer, LOCK_BODY, {"Timeout": "Second-600"})
        assert r.status_code == 200, r.text
        held = r.headers["Lock-Token"]
        headers = {"Lock-Token": held}
    targets = OUTSIDE_FOLDERS if method == "MKCOL" else OUTSIDE
    for target in targets + (THROUGH_LINK if method in READS_THROUGH else []):
        r = dav(svc, method, "/dav/" + target, keys.team, body, headers)
        assert r.status_code == 403, (target, r.status_code, r.text)
    if held:
        assert dav(svc, "PUT", "/dav/other/file.txt", keys.writer, b"x").status_code == 423
        assert dav(svc, "UNLOCK", "/dav/other/file.txt", keys.writer, headers={"Lock-Token": held}).status_code == 204
    # The other way: something of the key's own copied or moved to a place outside.
    if method in ("COPY", "MOVE"):
        for destination in ("/dav/out/stolen.txt", "/dav/peer/stolen.txt", svc.url + "/dav/out/stolen.txt"):
            r = dav(svc, method, "/dav/mine.txt", keys.team, None, {"Destination": destination})
            assert r.status_code == 403, (destination, r.status_code, r.text)
    assert {p: p.read_bytes() for p in before} == before
    assert sorted(p.name for p in (top / "outside").iterdir()) == ["secret.txt"]
    assert sorted(p.name for p in (share / "other").iterdir()) == ["file.txt"]
    assert (share / "team" / "mine.txt").read_bytes() == b"mine\n"
    assert not (share / "team" / "stolen.txt").exists()
