"""A folder as one download (/api/sftp/archive): zip, tar and tar.gz streamed from OpenSSH's sshd,
checked by unpacking them with Python's zipfile and tarfile (and unzip and bsdtar when installed)
against the folder on disk: every file byte for byte, folders, symbolic links, modification times,
the walk's order, what is left out and why, the limits, and the ends that a failure leaves."""

import hashlib
import io
import os
import shutil
import socket
import struct
import subprocess
import tarfile
import tempfile
import threading
import time
import zipfile
import zlib
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, Api, relay_env

MIB = 1 << 20
FORMATS = ["zip", "tar", "tar.gz"]
SUFFIX = {"zip": ".zip", "tar": ".tar", "tar.gz": ".tar.gz"}
LONG_DIR = "long-" + "x" * 150
LONG_FILE = "y" * 120 + ".txt"  # with LONG_DIR a path of more than 255 bytes: beyond ustar's fields


@pytest.fixture(scope="module")
def served():
    """root/data: nested folders, an empty folder, empty files, a 5 MiB file, names with blanks,
    quotes and non-ASCII, a path longer than ustar holds, and symbolic links (one relative, one
    absolute, one leading out of data). root/locked: a file and a folder the account cannot read.
    Every time is fixed and even (zip's DOS times have two-second steps)."""
    top = Path(tempfile.mkdtemp(prefix="vt-archive-"))
    top.chmod(0o755)
    root = top / "root"
    data = root / "data"
    for folder in ("sub/deeper", "empty-dir", "blobs", LONG_DIR):
        (data / folder).mkdir(parents=True)
    files = {
        "a.txt": b"alpha\n",
        "empty.txt": b"",
        "blobs/big.bin": os.urandom(5 * MIB),
        "sub/inner.bin": os.urandom(70000),
        "sub/deeper/leaf.txt": b"leaf\n",
        "sub/deeper/also-empty": b"",
        "name with blanks.txt": b"blanks\n",
        'say "hi".txt': b"quotes\n",
        "it's.txt": b"apostrophe\n",
        "ünïcødé — 日本.txt": "ünïcødé\n".encode(),
        "B-upper.txt": b"sorted before a.txt by bytes\n",
        f"{LONG_DIR}/{LONG_FILE}": b"long\n",
    }
    for name, body in files.items():
        (data / name).write_bytes(body)
    os.symlink("a.txt", data / "link-to-a")
    os.symlink("../a.txt", data / "sub" / "up")
    os.symlink(str(data / "sub" / "inner.bin"), data / "abs-link")
    os.symlink("../../outside.txt", data / "escape")
    locked = root / "locked"
    (locked / "closed").mkdir(parents=True)
    (locked / "ok.txt").write_bytes(b"readable\n")
    (locked / "secret.bin").write_bytes(b"not for the account\n")
    (locked / "closed" / "x.txt").write_bytes(b"x\n")
    for i, path in enumerate(sorted(root.rglob("*"), reverse=True)):
        if not path.is_symlink():
            os.utime(path, (1_700_000_000 + 2 * i,) * 2)
    servers.open_to_accounts(root)
    (locked / "secret.bin").chmod(0)
    (locked / "closed").chmod(0)
    yield root
    (locked / "closed").chmod(0o755)
    shutil.rmtree(top)


@pytest.fixture
def relay(service_factory, sshd, tmp_path):
    def make(**env):
        return Api(service_factory(env=relay_env(sshd, tmp_path, **env)), sshd)
    return make


def expected_entries(folder, links=True):
    """(path, kind, detail, mtime) of everything under folder in the walk's order: depth first,
    names in byte order; detail is a file's SHA-256 or a link's target."""
    out = []

    def walk(directory, prefix):
        for name in sorted(os.listdir(directory), key=os.fsencode):
            path = Path(directory) / name
            rel = prefix + name
            st = path.lstat()
            if path.is_symlink():
                if links:
                    out.append((rel, "link", os.readlink(path), None))
            elif path.is_dir():
                out.append((rel, "dir", None, int(st.st_mtime)))
                walk(path, rel + "/")
            else:
                out.append((rel, "file", hashlib.sha256(path.read_bytes()).hexdigest(), int(st.st_mtime)))

    walk(folder, "")
    return out


def zip_mtime(info):
    """The exact time of zip's extended timestamp field (0x5455), which unzip restores."""
    extra = info.extra
    while len(extra) >= 4:
        tag, size = struct.unpack("<HH", extra[:4])
        if tag == 0x5455 and extra[4] & 1:
            return struct.unpack("<I", extra[5:9])[0]
        extra = extra[4 + size:]
    return None


def read_member(body, fmt, name):
    if fmt == "zip":
        return zipfile.ZipFile(io.BytesIO(body)).read(name)
    return tarfile.open(fileobj=io.BytesIO(body)).extractfile(name).read()


def unpack(body, fmt):
    """The archive's entries as expected_entries gives them."""
    out = []
    if fmt == "zip":
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            for info in z.infolist():
                mtime = zip_mtime(info)
                # The DOS time says the same in the service's zone (UTC in these tests), to its
                # two-second steps.
                assert info.date_time == time.gmtime(mtime - mtime % 2)[:6], info.filename
                assert info.compress_type == zipfile.ZIP_STORED, info.filename
                if not info.filename.isascii():
                    assert info.flag_bits & 0x800, info.filename  # the name is flagged as UTF-8
                if info.is_dir():
                    out.append((info.filename.rstrip("/"), "dir", None, mtime))
                else:
                    out.append((info.filename, "file", hashlib.sha256(z.read(info)).hexdigest(), mtime))
        return out
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:*") as t:
        for m in t.getmembers():
            if m.isdir():
                out.append((m.name, "dir", None, int(m.mtime)))
            elif m.issym():
                out.append((m.name, "link", m.linkname, None))
            else:
                out.append((m.name, "file", hashlib.sha256(t.extractfile(m).read()).hexdigest(), int(m.mtime)))
    return out


def check_with_tools(body, fmt, tmp_path):
    """unzip -t and bsdtar -t, where installed, read the archive without complaint."""
    saved = tmp_path / ("archive" + SUFFIX[fmt])
    saved.write_bytes(body)
    argv = ["unzip", "-tq", str(saved)] if fmt == "zip" else ["bsdtar", "-tf", str(saved)]
    if shutil.which(argv[0]) is None:
        return
    run = subprocess.run(argv, capture_output=True)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("fmt", FORMATS)
def test_the_archive_holds_the_folder_exactly(relay, served, tmp_path, fmt):
    api = relay()
    r = api.get("archive", path=str(served / "data"), format=fmt)
    assert r.status_code == 200, r.text
    assert r.headers["Content-Disposition"] == 'attachment; filename="data%s"' % SUFFIX[fmt]
    assert r.headers["Transfer-Encoding"] == "chunked" and "Content-Length" not in r.headers
    head = api.get("archive", method="HEAD", path=str(served / "data"), format=fmt)
    assert head.headers["Transfer-Encoding"] == "chunked" and "Content-Length" not in head.headers
    assert r.headers["Content-Type"] == {"zip": "application/zip", "tar": "application/x-tar",
                                         "tar.gz": "application/gzip"}[fmt]
    # Zip leaves symbolic links out; tar keeps them as links with their targets as they are.
    assert unpack(r.content, fmt) == expected_entries(served / "data", links=fmt != "zip")
    check_with_tools(r.content, fmt, tmp_path)


@pytest.mark.parametrize("fmt", ["zip", "tar"])
def test_what_cannot_be_read_is_left_out_and_named(relay, served, fmt):
    """The account cannot read secret.bin nor list closed/: the rest arrives, and a last entry
    names both (so does the log). With a pool the session goes back after the refusals, and the
    next archive on it is the same."""
    api = relay(SFTP_POOL_SIZE="1")
    r = api.get("archive", path=str(served / "locked"), format=fmt)
    assert r.status_code == 200, r.text
    again = api.get("archive", path=str(served / "locked"), format=fmt)
    assert again.status_code == 200 and unpack(again.content, fmt)[:2] == unpack(r.content, fmt)[:2]
    entries = unpack(r.content, fmt)
    names = [e[0] for e in entries]
    assert names == ["closed", "ok.txt", "ARCHIVE-ERRORS.txt"]
    notes = {"zip": lambda: zipfile.ZipFile(io.BytesIO(r.content)).read("ARCHIVE-ERRORS.txt"),
             "tar": lambda: tarfile.open(fileobj=io.BytesIO(r.content)).extractfile("ARCHIVE-ERRORS.txt").read()}[fmt]()
    assert notes.decode().splitlines() == ["closed/: its contents are left out: permission denied",
                                           "secret.bin: left out: permission denied"]
    assert 'archive "%s": "secret.bin: left out: permission denied"' % (served / "locked") in api.service.log()


def test_a_shared_folder_shows_no_server_path_in_links(relay, served, sshd):
    """Confined to data: the root's archive is named archive.tar; an absolute link inside becomes
    relative, one leading out of the folder is left out and named."""
    api = relay(SFTP_ROOT=str(served / "data"))
    r = api.get("archive", path="/", format="tar")
    assert r.status_code == 200, r.text
    assert r.headers["Content-Disposition"] == 'attachment; filename="archive.tar"'
    t = tarfile.open(fileobj=io.BytesIO(r.content))
    assert t.getmember("abs-link").linkname == "sub/inner.bin"
    assert t.getmember("sub/up").linkname == "../a.txt"
    assert "escape" not in t.getnames()
    assert t.extractfile("ARCHIVE-ERRORS.txt").read() == b"escape: left out: the link leads outside the shared folder\n"
    assert api.get("archive", path="/sub/..", format="zip").headers["Content-Disposition"] == \
        'attachment; filename="archive.zip"'


def test_refusals_and_limits_use_the_failure_envelope(relay, served):
    api = relay(ARCHIVE_MAX_FILES="5", ARCHIVE_MAX_BYTES="1000000")
    data = served / "data"
    cases = [
        ({"path": str(data)}, 413, "more than 5 entries"),  # many entries
        ({"path": str(data / "blobs")}, 413, "more than 1000000 bytes"),  # one 5 MiB file
        ({"path": str(data), "format": "rar"}, 400, "Parameter 'format' must be zip, tar or tar.gz."),
        ({"path": str(data / "a.txt")}, 400, "Target path is not a directory."),
        ({"path": str(data / "nothing-here")}, 404, "Remote file not found"),
        ({}, 400, "Missing required parameter 'path'."),
    ]
    for params, status, message in cases:
        r = api.get("archive", **params)
        assert r.status_code == status, (params, r.text)
        assert r.json()["success"] is False and message in r.json()["message"], (params, r.text)
    # sub holds 5 entries (deeper, its 2 files, inner.bin, the link up): within the limit.
    r = api.get("archive", path=str(data / "sub"), format="tar")
    assert r.status_code == 200
    assert len(tarfile.open(fileobj=io.BytesIO(r.content)).getmembers()) == 5


def test_a_signed_link_leads_to_its_archive_only(relay, served):
    api = relay(LINK_SECRET="archive-link-secret")
    folder = str(served / "data" / "sub")
    key = {"X-API-Key": API_KEY}
    made = requests.get(api.service.url + "/api/sftp/link", params={"path": folder, "route": "archive"}, headers=key)
    assert made.status_code == 200, made.text
    url = made.json()["url"]
    assert url.startswith("/api/sftp/archive?path=")
    r = requests.get(api.service.url + url + "&format=tar")
    assert r.status_code == 200, r.text
    assert "deeper/leaf.txt" in tarfile.open(fileobj=io.BytesIO(r.content)).getnames()
    # The signature covers the route: the same query does not download.
    other = requests.get(api.service.url + url.replace("/api/sftp/archive", "/api/sftp/download"))
    assert other.status_code == 401
    wrong = requests.get(api.service.url + "/api/sftp/link", params={"path": folder, "route": "list"}, headers=key)
    assert wrong.status_code == 400 and wrong.json()["message"] == "Parameter 'route' must be download or archive."


def read_raw_reply(sock, timeout=60):
    """Everything until the service closes the connection."""
    sock.settimeout(timeout)
    chunks = []
    while chunk := sock.recv(1 << 16):
        chunks.append(chunk)
    return b"".join(chunks)


def dechunk(body):
    """The data of a chunked body, and whether it ended with its last chunk."""
    data = bytearray()
    while True:
        line, sep, rest = body.partition(b"\r\n")
        if not sep:
            return bytes(data), False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return bytes(data), rest.startswith(b"\r\n")
        if len(rest) < size + 2:
            return bytes(data + rest[:size]), False
        data += rest[:size]
        body = rest[size + 2:]


def test_a_lost_server_cuts_the_body_short(service_factory, sshd, served, tmp_path):
    """sshd reached through a slow proxy that is killed mid-way: the reply ends without its last
    chunk, and what came is no readable zip."""
    with servers.start_delay_proxy(sshd.host, sshd.port, 1, rate=2 * MIB) as proxy:
        known_hosts = tmp_path / "known_hosts_proxy"
        known_hosts.write_text("".join("[%s]:%d %s\n" % (proxy.host, proxy.port, k) for k in sshd.host_keys))
        service = service_factory(env=relay_env(sshd, tmp_path, SFTP_HOST=proxy.host, SFTP_PORT=str(proxy.port),
                                                SFTP_KNOWN_HOSTS=str(known_hosts)))
        sock = socket.create_connection(("127.0.0.1", service.port), timeout=60)
        sock.sendall(b"GET /api/sftp/archive?path=%s HTTP/1.1\r\nHost: x\r\nX-API-Key: %s\r\n\r\n"
                     % (str(served / "data").encode(), API_KEY.encode()))
        received = b""
        while len(received) < 512 * 1024:
            chunk = sock.recv(1 << 16)
            assert chunk, received[:300]
            received += chunk
        proxy.stop()
        received += read_raw_reply(sock)
        sock.close()
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK") and b"Transfer-Encoding: chunked" in head
    data, complete = dechunk(body)
    assert not complete
    assert 256 * 1024 <= len(data) < 5 * MIB
    with pytest.raises(zipfile.BadZipFile):
        zipfile.ZipFile(io.BytesIO(data))
    assert "cut short" in service.log()


class HeadAndTail(io.RawIOBase):
    """An archive kept as its first and last bytes, zeros between (what a sparse file of zeros
    holds there), so that zipfile can read a 4 GiB archive's directory and headers."""

    def __init__(self, size, head, tail):
        self.size, self.head, self.tail, self.pos = size, head, tail, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        self.pos = {0: offset, 1: self.pos + offset, 2: self.size + offset}[whence]
        return self.pos

    def tell(self):
        return self.pos

    def readinto(self, buf):
        start, end = self.pos, min(self.size, self.pos + len(buf))
        if end <= start:
            return 0
        out = bytearray(end - start)
        if start < len(self.head):
            out[:min(end, len(self.head)) - start] = self.head[start:end]
        tail_start = self.size - len(self.tail)
        if end > tail_start:
            first = max(start, tail_start)
            out[first - start:] = self.tail[first - tail_start:end - tail_start]
        buf[:len(out)] = out
        self.pos = end
        return len(out)


def test_a_file_past_4_gib_gets_zip64_sizes_while_memory_stays_bounded(relay, served, tmp_path):
    """A sparse file of 4 GiB and one byte: the zip holds it with Zip64 sizes and the right CRC,
    and the service's memory (sampled from /proc) does not grow with the bytes sent: no higher in
    the second half than in the first, and far below the size. Under AddressSanitizer, whose
    quarantine keeps up to 256 MiB of freed memory, only the first holds."""
    size = (4 << 30) + 1
    folder = served / "huge"
    folder.mkdir(exist_ok=True)
    folder.chmod(0o755)
    sparse = folder / "sparse.bin"
    with open(sparse, "wb") as f:
        f.truncate(size)
    sparse.chmod(0o644)
    api = relay()
    pid = api.service.proc.pid
    sanitized = "libasan" in Path("/proc/%d/maps" % pid).read_text()
    samples = []  # (bytes received so far, RSS)
    total = 0
    done = threading.Event()

    def sample():
        while not done.is_set():
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        samples.append((total, int(line.split()[1]) * 1024))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    keep = 64 * 1024
    head, tail, stray = b"", b"", 0
    try:
        with requests.get(api.service.url + "/api/sftp/archive", params={"path": str(folder)},
                          headers={"X-API-Key": API_KEY}, stream=True, timeout=300) as r:
            assert r.status_code == 200
            for chunk in r.iter_content(MIB):
                total += len(chunk)
                if len(head) < keep:
                    take = keep - len(head)
                    head += chunk[:take]
                    chunk = chunk[take:]
                # Everything between the first and the last 64 KiB must be the file's zeros.
                pending = tail + chunk
                middle = pending[:-keep]
                stray += len(middle) - middle.count(0)
                tail = pending[-keep:]
    finally:
        done.set()
        sampler.join()
        sparse.unlink()
    first = max(rss for sent, rss in samples if sent < size // 2)
    second = max(rss for sent, rss in samples if sent >= size // 2)
    assert second <= first + 32 * MIB, "RSS %d MiB in the first half, %d MiB in the second" % (
        first // MIB, second // MIB)
    assert sanitized or max(first, second) < 200 * MIB, "peak RSS %d MiB" % (max(first, second) // MIB)
    assert stray == 0
    with zipfile.ZipFile(HeadAndTail(total, head, tail)) as z:
        (info,) = z.infolist()
        assert (info.filename, info.file_size, info.compress_size) == ("sparse.bin", size, size)
    crc = 0
    zeros = bytes(MIB)
    for _ in range(size // MIB):
        crc = zlib.crc32(zeros, crc)
    assert info.CRC == zlib.crc32(bytes(size % MIB), crc)


@pytest.mark.parametrize("fmt", ["zip", "tar"])
def test_a_file_that_fails_part_way_keeps_its_size_and_is_named(misbehaving, sftp_tree, fmt):
    """A server whose reads of one file fail from 64 KiB on, and refuses every read of another: the
    first keeps its place and listed size (its first 64 KiB, then zero bytes), the second is left
    out, and the archive stays whole."""
    blob = "blob-5242887.bin"
    api = misbehaving("--read-status-from", "/data/%s=65536:4:Disk on fire" % blob,
                      "--read-status", "/data/lf.txt=4:No reading today")
    r = api.get("archive", path="/data", format=fmt)
    assert r.status_code == 200, r.text
    if fmt == "zip":
        archive = zipfile.ZipFile(io.BytesIO(r.content))
        assert archive.testzip() is None
        names, read = archive.namelist(), archive.read
    else:
        archive = tarfile.open(fileobj=io.BytesIO(r.content))
        names, read = archive.getnames(), lambda n: archive.extractfile(n).read()
    original = (sftp_tree / "data" / blob).read_bytes()
    assert read(blob) == original[:65536] + bytes(len(original) - 65536)
    assert "lf.txt" not in names and "crlf.txt" in names
    assert names[-1] == "ARCHIVE-ERRORS.txt"
    # (asyncssh cannot read relative links under its chroot: those lines come first in tar.)
    assert read("ARCHIVE-ERRORS.txt").decode().splitlines()[-2:] == [
        '%s: incomplete: sftp: "Disk on fire" (SSH_FX_FAILURE); the rest of its %d bytes are zero bytes'
        % (blob, len(original)),
        'lf.txt: left out: sftp: "No reading today" (SSH_FX_FAILURE)',
    ]


@pytest.mark.parametrize("fmt", ["zip", "tar"])
def test_names_no_folder_can_hold_are_left_out(misbehaving, fmt):
    """A server that lists "x/..", "y/." and "/" in a folder: listings keep a name's last element,
    so these would be "..", "." and "/", entries that unpack outside the folder (or walk into its
    parent). A name with a backslash ("..\\..\\evil.txt", and the folder's own "in\\report.csv")
    would lead out for an extractor that takes it for a separator. None becomes an entry, and each
    is named."""
    api = misbehaving("--extra-name", "/data/in=x/..", "--extra-name", "/data/in=y/.", "--extra-name", "/data/in=/",
                      "--extra-name", "/data/in=..\\..\\evil.txt")
    r = api.get("archive", path="/data/in", format=fmt)
    assert r.status_code == 200, r.text
    assert [e[0] for e in unpack(r.content, fmt)] == [".bashrc", "README", "REPORT2.CSV", "archive.TAR.GZ",
                                                     "notes.txt", "report.csv", "ARCHIVE-ERRORS.txt"]
    notes = read_member(r.content, fmt, "ARCHIVE-ERRORS.txt").decode().splitlines()
    single = "left out: the server gave a name that is no single path element"
    backslash = "left out: its name holds a backslash, which some extractors take for a separator"
    assert sorted(notes) == sorted(["..: " + single, ".: " + single, "/: " + single,
                                    "..\\..\\evil.txt: " + backslash, "in\\report.csv: " + backslash])


# A hostile server's long names: the walk holds names by the bytes, keeps folders as links to their
# parents, and stops at a depth no real folder reaches.
@pytest.mark.parametrize("switches, env, fmt, message", [
    (["--long-names", "/data/empty=40:250000"], {"LIST_MAX_BYTES": "5000000"}, "zip",
     "The folder holds more than 5000000 bytes of names and paths, the most one archive may hold (LIST_MAX_BYTES)"),
    (["--deep-chain", "/data/empty=300:200"], {"LIST_MAX_BYTES": "1000000"}, "tar",
     "The folder holds more than 1000000 bytes of names and paths, the most one archive may hold (LIST_MAX_BYTES)"),
    (["--deep-chain", "/data/empty=1100:10"], {}, "tar",
     "The folder holds folders nested more than 1024 deep, the most one archive may hold"),
], ids=["long-names", "deep-chain-bytes", "deep-chain-depth"])
def test_names_and_depth_are_bounded(misbehaving, switches, env, fmt, message):
    api = misbehaving(*switches, **env)
    r = api.get("archive", path="/data/empty", format=fmt)
    assert r.status_code == 413, r.text[:200]
    assert r.json() == {"success": False, "message": message}


def test_a_zip_leaves_out_what_its_names_cannot_hold(misbehaving):
    """Zip stores a name's length in 16 bits: a chain of folders whose paths pass 65,535 bytes is cut
    there, the first folder too long named, and the zip stays whole. A tar holds the whole chain."""
    api = misbehaving("--deep-chain", "/data/empty=400:200")
    r = api.get("archive", path="/data/empty", format="zip")
    assert r.status_code == 200, r.text[:200]
    with zipfile.ZipFile(io.BytesIO(r.content)) as z:
        assert z.testzip() is None
        names = z.namelist()
        notes = z.read("ARCHIVE-ERRORS.txt").decode().splitlines()
    level = "d" * 200
    assert names == ["/".join([level] * depth) + "/" for depth in range(1, 327)] + ["ARCHIVE-ERRORS.txt"]
    assert notes == ["/".join([level] * 327) + ": left out with all it holds: its path is 65726 bytes long, "
                     "more than the 65535 the archive holds"]
    tar = api.get("archive", path="/data/empty", format="tar")
    assert tar.status_code == 200
    assert len(tarfile.open(fileobj=io.BytesIO(tar.content)).getnames()) == 400


def test_notes_reach_the_log_quoted(misbehaving):
    """A name with a line feed cannot forge a log line: the log quotes it as the access log does."""
    api = misbehaving("--extra-name", "/data/in=evil\nforged line")
    r = api.get("archive", path="/data/in", format="tar")
    assert r.status_code == 200
    log = api.service.log()
    assert 'archive "/data/in": "evil\\nforged line: left out: ' in log
    assert not [line for line in log.splitlines() if line.startswith("forged")]


def test_link_targets_count_among_the_bytes_of_names(service_factory, tmp_path):
    """A tar keeps links with their targets: the targets count toward LIST_MAX_BYTES like names."""
    root = tmp_path / "served"
    (root / "links").mkdir(parents=True)
    (root / ("t" * 200)).write_bytes(b"x")
    os.symlink(root / ("t" * 200), root / "links" / "l")
    with servers.start_sftp_server(root) as server:
        for limit, status in (("300", 200), ("100", 413)):
            api = Api(service_factory(env=relay_env(server, tmp_path, LIST_MAX_BYTES=limit), name="svc" + limit), server)
            r = api.get("archive", path="/links", format="tar")
            assert r.status_code == status, r.text[:200]
            if status == 200:
                t = tarfile.open(fileobj=io.BytesIO(r.content))
                assert t.getnames() == ["l"], t.extractfile("ARCHIVE-ERRORS.txt").read()
                assert t.getmember("l").linkname.endswith("t" * 200)
