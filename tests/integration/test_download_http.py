"""Downloads as HTTP clients use them: byte ranges, validators and conditional requests, file
names that survive, headers a page on another origin can read, no 200 before the first byte, and
the download managers people run (curl -C -, wget -c, aria2c)."""

import hashlib
import os
import subprocess
from email.utils import formatdate

import pytest
import requests

import servers
from conftest import API_KEY, Api, raw_request, relay_env

SIZE = 100_000  # crosses the 32 KiB READ boundaries three times
BIG = 5 * 1024 * 1024 + 7
MTIME = 1_700_000_000
NAMES = {
    "plain.txt": b'attachment; filename="plain.txt"',
    # The exact name in filename*, and a quoted form that curl -OJ and wget can read.
    'report "final"; v2.txt': b'attachment; filename="report _final_; v2.txt"; '
                              b"filename*=UTF-8''report%20%22final%22%3B%20v2.txt",
    # A control byte goes on the wire neither raw nor as itself in the quoted form.
    "esc\x1b[1m.txt": b'attachment; filename="esc_[1m.txt"; filename*=UTF-8\'\'esc%1B%5B1m.txt',
    # A backslash separates path elements in the download's file name, as in every base name.
    "back\\slash.txt": b'attachment; filename="slash.txt"',
    "na\u00efve r\u00e9sum\u00e9.txt": 'attachment; filename="na\u00efve r\u00e9sum\u00e9.txt"; '
                                        "filename*=UTF-8''na%C3%AFve%20r%C3%A9sum%C3%A9.txt".encode(),
    "\u65e5\u672c.txt": 'attachment; filename="\u65e5\u672c.txt"; '
                        "filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt".encode(),
}
BAD_UTF8 = b"bad\xff.txt"


def sha(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("downloads")
    files = {b"blob.bin": os.urandom(SIZE), b"big.bin": os.urandom(BIG), b"unreadable.txt": b"twelve bytes",
             b"empty.bin": b"", BAD_UTF8: b"bad\n"}
    files.update({name.encode(): name.encode() for name in NAMES})
    for name, body in files.items():
        path = os.path.join(bytes(root), name)
        with open(path, "wb") as f:
            f.write(body)
        os.utime(path, (MTIME, MTIME))
    return root, files


@pytest.fixture(scope="module")
def server(tree):
    srv = servers.start_sftp_server(tree[0], "--read-status", "/unreadable.txt=3:no read")
    yield srv
    srv.stop()


@pytest.fixture
def dl(service_factory, server, tmp_path):
    return Api(service_factory(env=relay_env(server, tmp_path)), server)


def get(dl, path, method="GET", **headers):
    return dl.get("download", method=method, headers=headers, path=path)


ETAG = '"%x-%x"' % (MTIME, SIZE)
LAST_MODIFIED = formatdate(MTIME, usegmt=True)


@pytest.mark.parametrize("header, part", [
    ("bytes=0-0", (0, 0)),
    ("bytes=99999-99999", (99999, 99999)),
    ("bytes=-100", (99900, 99999)),
    ("bytes=99000-", (99000, 99999)),
    ("bytes=32760-32780", (32760, 32780)),
    ("bytes=1000-70000", (1000, 70000)),
    ("bytes=0-99999", (0, 99999)),
    ("bytes=0-200000", (0, 99999)),
    ("bytes=-200000", (0, 99999)),
    ("bytes=100000-", "unsatisfiable"),
    ("bytes=-0", "unsatisfiable"),
    ("bytes=abc", None),
    ("bytes=5-3", None),
    ("items=0-5", None),
    ("bytes=0-1,5-9", None),
])
def test_ranges(dl, tree, header, part):
    blob = tree[1][b"blob.bin"]
    r = get(dl, "/blob.bin", Range=header)
    assert r.headers["Accept-Ranges"] == "bytes"
    if part == "unsatisfiable":
        assert r.status_code == 416
        assert r.headers["Content-Range"] == f"bytes */{SIZE}"
        assert r.json() == {"message": f"Requested range not satisfiable: the file has {SIZE} bytes",
                            "success": False}
        return
    assert r.headers["X-File-Size"] == str(SIZE)
    if part is None:
        assert r.status_code == 200 and "Content-Range" not in r.headers
        assert sha(r.content) == sha(blob)
        return
    first, last = part
    assert r.status_code == 206
    assert r.headers["Content-Range"] == f"bytes {first}-{last}/{SIZE}"
    assert r.headers["Content-Length"] == str(last - first + 1)
    assert sha(r.content) == sha(blob[first:last + 1])


def test_head_answers_as_get_would(dl):
    r = get(dl, "/blob.bin", method="HEAD", Range="bytes=10-19")
    assert (r.status_code, r.content) == (206, b"")
    assert r.headers["Content-Range"] == f"bytes 10-19/{SIZE}"
    assert r.headers["Content-Length"] == "10"
    assert r.headers["ETag"] == ETAG


@pytest.mark.parametrize("headers, status", [
    ({"If-None-Match": ETAG}, 304),
    ({"If-None-Match": '"other"'}, 200),
    ({"If-None-Match": "*"}, 304),
    ({"If-None-Match": f'"other", {ETAG}'}, 304),
    ({"If-None-Match": "W/" + ETAG}, 304),
    ({"If-Modified-Since": LAST_MODIFIED}, 304),
    ({"If-Modified-Since": formatdate(MTIME - 1, usegmt=True)}, 200),
    ({"If-Modified-Since": formatdate(MTIME + 3600, usegmt=True)}, 304),
    ({"If-Modified-Since": "Sunday, 06-Nov-94 08:49:37 GMT"}, 200),
    ({"If-Modified-Since": "yesterday"}, 200),
    ({"If-None-Match": '"other"', "If-Modified-Since": formatdate(MTIME + 3600, usegmt=True)}, 200),
    ({"Range": "bytes=0-9", "If-Range": ETAG}, 206),
    ({"Range": "bytes=0-9", "If-Range": '"other"'}, 200),
    ({"Range": "bytes=0-9", "If-Range": "W/" + ETAG}, 200),
    ({"Range": "bytes=0-9", "If-Range": LAST_MODIFIED}, 206),
    ({"Range": "bytes=0-9", "If-Range": formatdate(MTIME - 60, usegmt=True)}, 200),
], ids=lambda v: str(v))
def test_conditional_requests(dl, headers, status):
    r = get(dl, "/blob.bin", **headers)
    assert r.status_code == status
    assert (r.headers["ETag"], r.headers["Last-Modified"]) == (ETAG, LAST_MODIFIED)
    if status == 304:
        assert r.content == b""
    else:
        assert len(r.content) == (10 if status == 206 else SIZE)


def disposition_of(dl, name):
    path = b"/" + name
    target = b"/api/sftp/download?path=" + b"".join(b"%%%02X" % c for c in path)
    reply = raw_request(dl.service.port, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nX-API-Key: "
                        + API_KEY.encode() + b"\r\nConnection: close\r\n\r\n")
    head = reply.partition(b"\r\n\r\n")[0].split(b"\r\n")
    assert head[0] == b"HTTP/1.1 200 OK"
    fields = dict(line.split(b": ", 1) for line in head[1:])
    return fields[b"Content-Disposition"], fields[b"X-File-Name"]


@pytest.mark.parametrize("name", list(NAMES) + [BAD_UTF8], ids=repr)
def test_file_names(dl, name):
    raw = name if isinstance(name, bytes) else name.encode()
    expected = NAMES.get(name, b'attachment; filename="' + raw + b'"')
    # Header values carry control bytes as blanks.
    assert disposition_of(dl, raw) == (expected, raw.rpartition(b"\\")[2].replace(b"\x1b", b" "))


def test_curl_saves_a_quoted_name_under_a_name_it_can_read(dl, tmp_path):
    name = 'report "final"; v2.txt'
    url = url_of(dl, requests.utils.quote("/" + name))
    saved = tmp_path / "saved"
    saved.mkdir()
    subprocess.run(["curl", "-sS", "-f", "-OJ", "-H", f"X-API-Key: {API_KEY}", url], cwd=saved, check=True)
    assert [p.name for p in saved.iterdir()] == ["report _final_; v2.txt"]


def test_cross_origin_pages_may_send_and_read_the_download_headers(dl):
    pre = requests.options(dl.service.url + "/api/sftp/download", headers={
        "Origin": "https://app.example", "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "range, if-none-match"})
    allowed = {h.strip().lower() for h in pre.headers["Access-Control-Allow-Headers"].split(",")}
    assert {"range", "if-none-match", "if-modified-since", "if-range", "x-api-key"} <= allowed
    r = get(dl, "/blob.bin", Range="bytes=0-0")
    exposed = {h.strip() for h in r.headers["Access-Control-Expose-Headers"].split(",")}
    assert {"Content-Disposition", "Content-Range", "Accept-Ranges", "ETag", "Last-Modified", "X-File-Name",
            "X-File-Size"} <= exposed


def test_a_file_that_cannot_be_read_gets_an_error_not_a_200(dl):
    r = get(dl, "/unreadable.txt")
    assert (r.status_code, r.json()) == (500, {"message": "Failed to read remote file: permission denied",
                                               "success": False})
    assert "Content-Disposition" not in r.headers
    empty = get(dl, "/empty.bin")
    assert (empty.status_code, empty.content, empty.headers["Content-Length"]) == (200, b"", "0")
    # The last byte of an empty file is all of it, none: the whole (empty) file, as nginx answers.
    suffix = get(dl, "/empty.bin", Range="bytes=-1")
    assert (suffix.status_code, suffix.content, suffix.headers["Content-Length"]) == (200, b"", "0")


def url_of(dl, path):
    return f"{dl.service.url}/api/sftp/download?path={path}"


@pytest.mark.parametrize("client", ["curl", "wget"])
def test_resume_after_a_cut(dl, tree, tmp_path, client):
    big = tree[1][b"big.bin"]
    out = tmp_path / "big.bin"
    out.write_bytes(big[:len(big) * 2 // 5])  # what a cut at 40 % left behind
    header = f"X-API-Key: {API_KEY}"
    argv = {"curl": ["curl", "-sS", "-f", "-C", "-", "-o", str(out), "-H", header, url_of(dl, "/big.bin")],
            "wget": ["wget", "-q", "-c", "-O", str(out), f"--header={header}", url_of(dl, "/big.bin")]}[client]
    subprocess.run(argv, check=True, timeout=60)
    assert sha(out.read_bytes()) == sha(big)


def test_aria2c_splits_a_download_over_four_connections(dl, tree, tmp_path):
    run = subprocess.run(["aria2c", "-x4", "-s4", "-k1M", "--min-split-size=1M", "--file-allocation=none",
                          "--console-log-level=warn", "--summary-interval=0", "-d", str(tmp_path), "-o", "big.bin",
                          f"--header=X-API-Key: {API_KEY}", url_of(dl, "/big.bin")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Invalid range header" not in run.stdout + run.stderr
    assert sha((tmp_path / "big.bin").read_bytes()) == sha(tree[1][b"big.bin"])


BLOB_PATH = "/data/blob-5242887.bin"


@pytest.mark.parametrize("reported, length", [
    # The file grew after the STAT: it arrives whole as of its size then, not cut a piece short.
    (1_000_000, 1_000_000),
    (32768 + 1, 32768 + 1),
    # No file is 2^63 bytes or more: the size is taken as unknown, and the file sent to its end.
    (2 ** 63, None),
    (2 ** 64 - 1, None),
    # A server that gives no size: the same, rather than an empty download.
    ("none", None),
], ids=["grew", "grew-past-one-piece", "2^63", "2^64-1", "no-size"])
def test_a_size_that_is_not_the_files(misbehaving, sftp_tree, reported, length):
    api = misbehaving("--size", f"{BLOB_PATH}={reported}")
    content = (sftp_tree / BLOB_PATH.lstrip("/")).read_bytes()
    r = api.get("download", path=BLOB_PATH, headers={"Range": "bytes=0-99"} if length is None else {})
    head = api.get("download", method="HEAD", path=BLOB_PATH)
    assert r.status_code == head.status_code == 200
    if length is None:
        for absent in ("Content-Length", "X-File-Size", "ETag", "Content-Range"):
            assert absent not in r.headers, r.headers
            assert absent not in head.headers, head.headers
        # HEAD carries the framing that GET has.
        assert r.headers["Transfer-Encoding"] == head.headers["Transfer-Encoding"] == "chunked"
        assert r.content == content
    else:
        assert (r.headers["Content-Length"], r.headers["X-File-Size"]) == (str(length), str(length))
        assert head.headers["Content-Length"] == str(length) and "Transfer-Encoding" not in head.headers
        assert r.content == content[:length]
