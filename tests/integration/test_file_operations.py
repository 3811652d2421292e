"""File operations of keys with the write right: mkdir, move, copy and the DELETE of
/api/sftp/file, against OpenSSH's sshd and the other SFTP servers from Debian (gesftpserver,
Dropbear with OpenSSH's sftp-server, ProFTPD's mod_sftp, rclone), each confined to a shared
folder (SFTP_ROOT), and against the asyncssh server for what no real server does on request."""

import hashlib
import os
import pwd
import shutil
import stat
import tempfile
from pathlib import Path

import pytest
import requests

import servers
from conftest import relay_env
from test_keys import key_new

# Each server, whether it offers copy-data (a copy done by the server alone), and whether it
# shows symbolic links (rclone's local folders leave them out).
KINDS = {
    "openssh": dict(start=servers.start_sshd, copy_data=True, links=True),
    "gesftpserver": dict(start=servers.start_gesftpserver, copy_data=False, links=True),
    "dropbear": dict(start=servers.start_dropbear, copy_data=True, links=True),
    "proftpd": dict(start=servers.start_proftpd, copy_data=False, links=True),
    "rclone": dict(start=servers.start_rclone, copy_data=False, links=False),
}


def own(path):
    """Hands path and everything under it to the servers' account (rclone runs as us)."""
    try:
        account = pwd.getpwnam(servers.SSHD_USER)
    except KeyError:
        return
    for p in [Path(path), *Path(path).rglob("*")]:
        os.lchown(p, account.pw_uid, account.pw_gid)


# The trees the tests work on, {name: (files {path: bytes}, folders, links {path: target})}, made
# before each server starts: rclone lists a folder once and keeps what it saw.
SIZES = [0, 1, 32768, 32769, 2 * 1024 * 1024 + 1, 5 * 1024 * 1024 + 7]
TREES = {
    "mk": ({"file": b"f"}, [], {}),
    "mv": ({"a.txt": b"a\n", "b.txt": b"b\n", "dir/inner.txt": b"i\n", "c.txt": b"c\n"}, ["other"],
           {"link": "a.txt"}),
    "cp": ({f"f{n}.bin": os.urandom(n) for n in SIZES} | {"exists.txt": b"keep\n"}, [], {"link.bin": "f1.bin"}),
    "cpdir": ({"src/a.txt": b"a\n", "src/sub/b.bin": os.urandom(100_000), "src/sub/deep/c": b""}, ["src/empty"],
              {"src/link": "a.txt"}),
    "rm": ({"f.txt": b"f\n", "full/x": b"x", "target.txt": b"t\n"}, ["empty"],
           {"link": "target.txt", "dirlink": "full"}),
    "big": ({f"d{i // 100}/s{i // 10 % 10}/f{i}": b"%d" % i for i in range(900)}, [],
            {f"d0/l{i}": "../d1" for i in range(10)}),
}


def make_tree(root, files=(), folders=(), links=()):
    root.mkdir()
    for folder in folders:
        (root / folder).mkdir(parents=True, exist_ok=True)
    for path, body in dict(files).items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_bytes(body)
    for path, target in dict(links).items():
        os.symlink(target, root / path)


@pytest.fixture(scope="module", params=list(KINDS))
def server(request, tmp_path_factory):
    """A server of one kind serving its own share: the trees, and links to a folder beside it."""
    kind = KINDS[request.param]
    top = Path(tempfile.mkdtemp(prefix="vt-ops-"))
    top.chmod(0o755)
    share = top / "share"
    make_tree(share, links={"out": "../outside", "out.txt": "../outside/secret.txt"})
    make_tree(top / "outside", files={"secret.txt": b"secret\n"})
    for name, (files, folders, links) in TREES.items():
        make_tree(share / name, files, folders, links if kind["links"] else {})
    servers.open_to_accounts(top)
    (share / "cp" / "f1.bin").chmod(0o640)
    srv = kind["start"](tmp_path_factory.mktemp(request.param), root=str(share))
    own(share)
    srv.kind = dict(kind, name=request.param)
    srv.share = share
    yield srv
    srv.stop()
    shutil.rmtree(top)


class Writer:
    """A service confined to the share with a key that may write, and the share's own folder."""

    def __init__(self, service, key, share):
        self.service = service
        self.key = key
        self.share = share

    def call(self, method, route, key=None, **params):
        if route in ("move", "copy") and "path" in params:
            params["from"] = params.pop("path")  # move and copy name their source from=
        return requests.request(method, self.service.url + "/api/sftp/" + route, params=params,
                                headers={"X-API-Key": key or self.key})

    def post(self, route, **params):
        return self.call("POST", route, **params)

    def delete(self, **params):
        return self.call("DELETE", "file", **params)


@pytest.fixture
def writer(service_factory, server, tmp_path):
    key, entry = key_new("writer", "--rights", "read,write")
    keys = tmp_path / "keys"
    keys.write_text(entry + "\n")
    share = "/" if server.kind["name"] == "rclone" else str(server.share)
    env = relay_env(server, tmp_path, API_KEY="", KEYS_FILE=str(keys), SFTP_ROOT=share, METRICS="1")
    return Writer(service_factory(env=env), key, server.share)


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def test_mkdir(writer):
    base = "/mk"
    cases = [  # (params, status, folder that must exist afterwards)
        (dict(path=base + "/new"), 201, "new"),
        (dict(path=base + "/new"), 409, "new"),
        (dict(path=base + "/new", parents="1"), 200, "new"),
        (dict(path=base + "/a/b/c"), 404, None),
        (dict(path=base + "/a/b/c", parents="1"), 201, "a/b/c"),
        (dict(path=base + "/a/b/c/", parents="true"), 200, "a/b/c"),
        (dict(path=base + "/new", parents="maybe"), 400, None),
    ]
    for params, status, made in cases:
        r = writer.post("mkdir", **params)
        assert r.status_code == status, (params, r.text)
        if made:
            assert (writer.share / base.lstrip("/") / made).is_dir(), params
    r = writer.post("mkdir", path=base + "/x")
    entry = r.json()["file"]
    assert (entry["name"], entry["path"], entry["is_dir"]) == ("x", base + "/x", True)
    for params in (dict(path=base + "/file"), dict(path=base + "/file", parents="1")):
        assert writer.post("mkdir", **params).status_code == 409, params
    assert writer.post("mkdir", path=base + "/file/sub", parents="1").status_code == 404


def test_move(writer, server):
    base = "/mv"
    local = writer.share / base.lstrip("/")
    r = writer.post("move", path=base + "/a.txt", to=base + "/renamed.txt")
    assert r.status_code == 201, r.text
    assert r.json()["file"]["path"] == base + "/renamed.txt"
    assert (local / "renamed.txt").read_bytes() == b"a\n" and not (local / "a.txt").exists()
    # Something at the target: refused unless overwrite, and a folder is never replaced.
    assert writer.post("move", path=base + "/b.txt", to=base + "/c.txt").status_code == 409
    assert (local / "b.txt").read_bytes() == b"b\n" and (local / "c.txt").read_bytes() == b"c\n"
    r = writer.post("move", path=base + "/b.txt", to=base + "/c.txt", overwrite="1")
    assert r.status_code == 200, r.text
    assert (local / "c.txt").read_bytes() == b"b\n" and not (local / "b.txt").exists()
    assert writer.post("move", path=base + "/c.txt", to=base + "/other", overwrite="1").status_code == 409
    assert (local / "c.txt").exists() and (local / "other").is_dir()
    # A folder moves whole, never into itself; a link moves as itself, its target stays.
    assert writer.post("move", path=base + "/dir", to=base + "/dir/sub").status_code == 400
    assert writer.post("move", path=base + "/dir", to=base + "/other/dir").status_code == 201
    assert (local / "other" / "dir" / "inner.txt").read_bytes() == b"i\n"
    if server.kind["links"]:
        assert writer.post("move", path=base + "/link", to=base + "/moved-link").status_code == 201
        assert os.readlink(local / "moved-link") == "a.txt" and (local / "renamed.txt").exists()
    for params, status in [(dict(path=base + "/gone", to=base + "/x"), 404),
                           (dict(path=base + "/c.txt", to=base + "/no/such/x"), 404),
                           (dict(path=base + "/c.txt"), 400), (dict(path="/", to=base + "/root"), 403)]:
        assert writer.post("move", **params).status_code == status, params


def test_copy_of_files_by_the_server_or_streamed(writer, server):
    """Files of sizes around the read and write pieces and the copy's buffer: the same bytes,
    whether the server copies them alone (copy-data) or the service streams them."""
    base = "/cp"
    local = writer.share / base.lstrip("/")
    for n in SIZES:
        r = writer.post("copy", path=f"{base}/f{n}.bin", to=f"{base}/copy-{n}.bin")
        assert r.status_code == 201, (n, r.text)
        body = r.json()
        assert (body["bytes"], body["files_copied"], body["server_side"]) == (n, 1, server.kind["copy_data"]), n
        assert body["file"]["size"] == n
        assert sha(local / f"copy-{n}.bin") == sha(local / f"f{n}.bin"), n
    if server.kind["name"] != "rclone":  # rclone keeps no modes
        assert stat.S_IMODE((local / "copy-1.bin").stat().st_mode) == 0o640
    # A link is followed (inside the folder); the target must be free; a missing source is 404.
    if server.kind["links"]:
        assert writer.post("copy", path=base + "/link.bin", to=base + "/via-link.bin").status_code == 201
        assert (local / "via-link.bin").read_bytes() == (local / "f1.bin").read_bytes()
    assert writer.post("copy", path=base + "/f1.bin", to=base + "/exists.txt").status_code == 409
    assert (local / "exists.txt").read_bytes() == b"keep\n"
    assert writer.post("copy", path=base + "/gone", to=base + "/x").status_code == 404


def test_copy_of_a_folder(writer, server):
    base = "/cpdir"
    local = writer.share / base.lstrip("/")
    r = writer.post("copy", path=base + "/src", to=base + "/dst")
    assert r.status_code == 201, r.text
    body = r.json()
    assert (body["files_copied"], body["bytes"], body["file"]["is_dir"]) == (3, 100_002, True)
    assert body["skipped"] == (["link: a symbolic link, which a copy leaves out"] if server.kind["links"] else [])
    got = sorted(str(p.relative_to(local / "dst")) for p in (local / "dst").rglob("*"))
    assert got == ["a.txt", "empty", "sub", "sub/b.bin", "sub/deep", "sub/deep/c"]
    for name in ("a.txt", "sub/b.bin", "sub/deep/c"):
        assert (local / "dst" / name).read_bytes() == (local / "src" / name).read_bytes()
    assert writer.post("copy", path=base + "/src", to=base + "/dst").status_code == 409


def test_delete(writer, server):
    base = "/rm"
    local = writer.share / base.lstrip("/")
    links = [  # the link goes, its target stays: never followed, also where the server's LSTAT follows it
        (dict(path=base + "/link"), 200, "link"),
        (dict(path=base + "/dirlink", recursive="1"), 200, "dirlink"),
    ]
    for params, status, gone in [
        (dict(path=base + "/f.txt"), 200, "f.txt"),
        (dict(path=base + "/f.txt"), 404, None),
        *(links if server.kind["links"] else []),
        (dict(path=base + "/empty"), 200, "empty"),
        (dict(path=base + "/full"), 409, None),
        (dict(path=base + "/full", recursive="yes"), 400, None),
    ]:
        r = writer.delete(**params)
        assert r.status_code == status, (params, r.text)
        if gone:
            assert not os.path.lexists(local / gone), params
    assert (local / "target.txt").read_bytes() == b"t\n" and (local / "full" / "x").exists()
    assert writer.delete(path="/").status_code == 403


def test_recursive_delete_of_a_thousand_entries(writer, server):
    base = "/big"
    # The folder, its folders, their sub-folders, the files, the links.
    entries = 1 + 9 + 90 + 900 + (10 if server.kind["links"] else 0)
    r = writer.delete(path=base, recursive="1")
    assert (r.status_code, r.json()["deleted"]) == (200, entries), r.text
    assert not (writer.share / base.lstrip("/")).exists()


# The refusals, the rights, the limits and a failure part-way: against sshd alone, in a share of
# their own.
@pytest.fixture(scope="module")
def sshd_share(tmp_path_factory):
    top = Path(tempfile.mkdtemp(prefix="vt-ops-sshd-"))
    top.chmod(0o755)
    share = top / "share"
    make_tree(share, files={"a.txt": b"a\n", "team/t.txt": b"t\n", "ten/" + "x" * 3: b""},
              links={"out": "../outside", "out.txt": "../outside/secret.txt"})
    make_tree(top / "outside", files={"secret.txt": b"secret\n"})
    for i in range(10):
        (share / "ten" / f"f{i}").write_bytes(b"%d" % i)
    servers.open_to_accounts(top)
    srv = servers.start_sshd(tmp_path_factory.mktemp("sshd"), root=str(share))
    own(share)
    srv.share = share
    srv.top = top
    yield srv
    srv.stop()
    shutil.rmtree(top)


def keyed(service_factory, sshd_share, tmp_path, keys, **env):
    """A service confined to the share with keys {name: rights or (rights, folder)}, and their keys."""
    made, entries = {}, []
    for name, rights in keys.items():
        rights, folder = rights if isinstance(rights, tuple) else (rights, None)
        key, entry = key_new(name, "--rights", rights, *(["--folder", folder] if folder else []))
        made[name] = key
        entries.append(entry)
    (tmp_path / "keys").write_text("\n".join(entries) + "\n")
    # One pooled session serves every request in turn: a key's folder or a failed write carries
    # over to no later request.
    env = relay_env(sshd_share, tmp_path, API_KEY="", KEYS_FILE=str(tmp_path / "keys"),
                    SFTP_ROOT=str(sshd_share.share), SFTP_POOL_SIZE="1", **env)
    return Writer(service_factory(env=env), made.get("writer"), sshd_share.share), made


def test_no_operation_reaches_past_the_folder(service_factory, sshd_share, tmp_path):
    """A path or a link that leads out of the key's folder is refused by every operation, and a
    link at the last element is acted on as itself."""
    writer, keys = keyed(service_factory, sshd_share, tmp_path, {"writer": "read,write",
                                                                  "team": ("read,write", "/team")})
    outside = sshd_share.top / "outside"
    denied = "Access denied: the path is outside the shared folder"
    for method, route, params in [
        ("POST", "mkdir", dict(path="/out/new")),
        ("POST", "mkdir", dict(path="/out/new/deeper", parents="1")),
        ("POST", "move", dict(path="/out/secret.txt", to="/stolen.txt")),
        ("POST", "move", dict(path="/a.txt", to="/out/a.txt")),
        ("POST", "copy", dict(path="/out/secret.txt", to="/stolen.txt")),
        ("POST", "copy", dict(path="/out.txt", to="/stolen.txt")),  # a link whose target is outside
        ("POST", "copy", dict(path="/out", to="/stolen")),
        ("POST", "copy", dict(path="/a.txt", to="/out/a.txt")),
        ("DELETE", "file", dict(path="/out/secret.txt")),
    ]:
        r = writer.call(method, route, **params)
        assert (r.status_code, r.json()["message"]) == (403, denied), (route, params)
    for method, route, params in [("POST", "mkdir", dict(path="/")), ("POST", "move", dict(path="/", to="/x")),
                                  ("POST", "copy", dict(path="/a.txt", to="/")), ("DELETE", "file", dict(path="/"))]:
        assert writer.call(method, route, **params).status_code == 403, (route, params)
    # ".." stops at the top of the key's folder.
    assert writer.delete(path="/../outside/secret.txt").status_code == 404
    assert writer.call("DELETE", "file", keys["team"], path="/../a.txt").status_code == 404
    assert writer.call("POST", "move", keys["team"], path="/t.txt", to="/../moved.txt").status_code == 201
    assert (sshd_share.share / "team" / "moved.txt").exists()
    assert sorted(p.name for p in outside.iterdir()) == ["secret.txt"]
    assert not (sshd_share.share / "stolen.txt").exists() and (sshd_share.share / "a.txt").exists()
    # The links themselves go, never what they lead to.
    assert writer.delete(path="/out", recursive="1").status_code == 200
    assert writer.delete(path="/out.txt").status_code == 200
    assert not os.path.lexists(sshd_share.share / "out") and (outside / "secret.txt").read_bytes() == b"secret\n"


def test_writes_need_the_right_and_a_key_in_a_header(service_factory, sshd_share, tmp_path):
    writer, keys = keyed(service_factory, sshd_share, tmp_path, {"writer": "read,write", "reader": "read"})
    for method, route, params in [("POST", "mkdir", dict(path="/new")), ("POST", "move", dict(path="/a.txt", to="/b")),
                                  ("POST", "copy", dict(path="/a.txt", to="/b")),
                                  ("DELETE", "file", dict(path="/a.txt"))]:
        assert writer.call(method, route, keys["reader"], **params).status_code == 403, route
        r = requests.request(method, writer.service.url + "/api/sftp/" + route,
                             params=dict(params, api_key=keys["writer"]))
        assert r.status_code == 401, route
        assert writer.call("GET", route, **params).status_code == 405, route
    assert (sshd_share.share / "a.txt").exists() and not (sshd_share.share / "new").exists()


def test_folder_operations_are_bounded_as_archives_are(service_factory, sshd_share, tmp_path):
    writer, _ = keyed(service_factory, sshd_share, tmp_path, {"writer": "read,write"}, ARCHIVE_MAX_FILES="5")
    for method, route, params in [("POST", "copy", dict(path="/ten", to="/ten-copy")),
                                  ("DELETE", "file", dict(path="/ten", recursive="1"))]:
        r = writer.call(method, route, **params)
        assert r.status_code == 413 and "ARCHIVE_MAX_FILES" in r.json()["message"], (route, r.text)
    assert len(list((sshd_share.share / "ten").iterdir())) == 11 and not (sshd_share.share / "ten-copy").exists()


def test_a_delete_or_copy_that_fails_part_way_names_what_is_left(service_factory, sshd_share, tmp_path):
    """The account cannot empty a folder it does not own: the delete stops there and says where,
    and how much went before it. One it cannot list is known before anything goes. A copy stops
    at a file it cannot read in the same way."""
    writer, _ = keyed(service_factory, sshd_share, tmp_path, {"writer": "read,write"})
    locked = sshd_share.share / "locked"
    make_tree(locked, files={"keep/x": b"x", "sub/f": b"f"})
    servers.open_to_accounts(locked)
    own(locked)
    os.chown(locked / "keep", 0, 0)  # the account may not remove what is in it
    r = writer.delete(path="/locked", recursive="1")
    assert r.status_code == 403, r.text
    assert r.json()["message"] == ("Failed to delete '/locked': 1 of 5 entries were removed, then 'keep/x' could not "
                                   "be; the rest of the folder is left: permission denied")
    assert not (locked / "sub" / "f").exists() and (locked / "keep" / "x").exists()
    audit = [line for line in writer.service.log().splitlines() if "op=delete" in line]
    assert len(audit) == 1 and "status=403" in audit[0], audit
    # A folder the account cannot even list would stay whatever went around it: nothing goes.
    hidden = sshd_share.share / "hidden"
    make_tree(hidden, files={"open.txt": b"o", "closed/x": b"x"})
    own(hidden)
    os.chown(hidden / "closed", 0, 0)
    (hidden / "closed").chmod(0o700)
    r = writer.delete(path="/hidden", recursive="1")
    assert (r.status_code, r.json()["message"]) == (409, (
        "Failed to delete '/hidden': nothing was removed, since not everything in it can be: "
        "closed/: its contents are left out: permission denied")), r.text
    assert (hidden / "open.txt").exists()
    os.chown(hidden, 0, 0)
    hidden.chmod(0o700)  # not even the folder itself can be listed
    r = writer.delete(path="/hidden", recursive="1")
    assert (r.status_code, r.json()["message"]) == (403, "Failed to delete '/hidden': permission denied"), r.text
    # A folder's copy stops at a file the account cannot read, and keeps what it made.
    make_tree(sshd_share.share / "cpsrc", files={"a.txt": b"a", "z-secret": b"s"})
    own(sshd_share.share / "cpsrc")
    os.chown(sshd_share.share / "cpsrc" / "z-secret", 0, 0)
    (sshd_share.share / "cpsrc" / "z-secret").chmod(0o600)
    r = writer.post("copy", path="/cpsrc", to="/cpdst")
    assert (r.status_code, r.json()["message"]) == (403, (
        "Failed to copy '/cpsrc' to '/cpdst': stopped at 'z-secret' after 2 of 3 entries; what was copied stays: "
        "permission denied")), r.text
    assert sorted(p.name for p in (sshd_share.share / "cpdst").iterdir()) == ["a.txt"]


# What no real server does on request: refusing WRITEs part-way, and offering no extension at all.
@pytest.fixture
def bare(service_factory, tmp_path):
    root = tmp_path / "root"
    make_tree(root, files={"big.bin": os.urandom(1_000_000), "small.txt": b"small\n", "a.txt": b"a\n",
                           "b.txt": b"b\n"})
    srv = servers.start_sftp_server(root, "--offer-extensions", "", "--refuse-write-after", "300000")
    key, entry = key_new("writer", "--rights", "read,write")
    (tmp_path / "keys").write_text(entry + "\n")
    env = relay_env(srv, tmp_path, API_KEY="", KEYS_FILE=str(tmp_path / "keys"), METRICS="1", SFTP_POOL_SIZE="1")
    yield Writer(service_factory(env=env), key, root)
    srv.stop()


def test_without_extensions_copies_stream_and_moves_replace_in_two_steps(bare):
    r = bare.post("copy", path="/small.txt", to="/small-copy.txt")
    assert (r.status_code, r.json()["server_side"]) == (201, False), r.text
    assert (bare.share / "small-copy.txt").read_bytes() == b"small\n"
    # The server refuses a WRITE past 300000 bytes: the copy fails and leaves nothing behind.
    r = bare.post("copy", path="/big.bin", to="/big-copy.bin")
    assert r.status_code == 500 and "disk full" in r.json()["message"], r.text
    assert not (bare.share / "big-copy.bin").exists()
    # No posix-rename: a move over a file removes it, then renames; without overwrite nothing moves.
    assert bare.post("move", path="/a.txt", to="/b.txt").status_code == 409
    assert (bare.share / "b.txt").read_bytes() == b"b\n"
    assert bare.post("move", path="/a.txt", to="/b.txt", overwrite="1").status_code == 200
    assert (bare.share / "b.txt").read_bytes() == b"a\n" and not (bare.share / "a.txt").exists()
    # Unconfined paths go to the server as given; "a/b/" names the folder b.
    assert bare.post("mkdir", path="/made/deep/", parents="1").status_code == 201
    assert (bare.share / "made" / "deep").is_dir()
    assert bare.delete(path="/made", recursive="1").json() == {"deleted": 2, "success": True}
    log = bare.service.log()
    for line in ('op=copy path="/small.txt" to="/small-copy.txt" bytes=6 status=201',
                 'op=copy path="/big.bin" to="/big-copy.bin" bytes=0 status=500',
                 'op=move path="/a.txt" to="/b.txt" bytes=0 status=200'):
        assert line in log, line
    metrics = requests.get(bare.service.url + "/metrics", headers={"X-API-Key": bare.key}).text
    for line in ('vantorel_writes_total{operation="copy",result="ok"} 1',
                 'vantorel_writes_total{operation="copy",result="failed"} 1',
                 'vantorel_writes_total{operation="move",result="failed"} 1',
                 # One session served them all: a refused WRITE left it in step.
                 'vantorel_ssh_dials_total{result="ok"} 1'):
        assert line in metrics, line
