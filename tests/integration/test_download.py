"""/api/sftp/download: headers, streamed bytes, errors, and a copy cut short."""

import hashlib
import os
import socket

import pytest
import requests
import servers

from conftest import ALLOW_HEADERS, ALLOW_METHODS, API_KEY, EXPOSE_HEADERS, Api, raw_request, relay_env


@pytest.mark.parametrize("name", ["empty.txt", "blob-32768.bin", "blob-32769.bin", "blob-5242887.bin"])
def test_bytes_arrive_exactly(api, sftp_tree, name):
    r = api.get("download", path=f"/data/{name}")
    expected = (sftp_tree / "data" / name).read_bytes()
    assert r.status_code == 200
    assert hashlib.sha256(r.content).hexdigest() == hashlib.sha256(expected).hexdigest()
    assert r.headers["Content-Length"] == r.headers["X-File-Size"] == str(len(expected))


def test_headers_in_order(api):
    reply = raw_request(api.service.port,
                        f"GET /api/sftp/download?path=/data/in/report.csv HTTP/1.1\r\nHost: x\r\n"
                        f"X-API-Key: {API_KEY}\r\nConnection: close\r\n\r\n".encode())
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    assert lines[0] == "HTTP/1.1 200 OK"
    assert lines[1:14] == [
        "Access-Control-Allow-Origin: *",
        "Access-Control-Allow-Methods: " + ALLOW_METHODS,
        "Access-Control-Allow-Headers: " + ALLOW_HEADERS,
        "Access-Control-Expose-Headers: " + EXPOSE_HEADERS,
        "Accept-Ranges: bytes",
        "X-Content-Type-Options: nosniff",
        "Content-Type: application/octet-stream",
        'Content-Disposition: attachment; filename="report.csv"',
        "Content-Length: 8",
        "X-File-Size: 8",
        "X-File-Name: report.csv",
        'ETag: "%x-8"' % 1_700_000_200,
        "Last-Modified: Tue, 14 Nov 2023 22:16:40 GMT",
    ]
    assert body == b"a,b\n1,2\n"


@pytest.mark.parametrize("path,name,disposition", [
    ('/data/quote".txt', 'quote".txt', 'attachment; filename="quote_.txt"; filename*=UTF-8\'\'quote%22.txt'),
    ("/data/in/in\\report.csv", "report.csv", 'attachment; filename="report.csv"'),
    ("/data/link-to-file", "link-to-file", 'attachment; filename="link-to-file"'),
])
def test_file_names(api, path, name, disposition):
    r = api.get("download", path=path)
    assert r.status_code == 200
    assert r.headers["X-File-Name"] == name
    assert r.headers["Content-Disposition"] == disposition


def test_head_gets_headers_without_body(api):
    r = api.get("download", method="HEAD", path="/data/blob-32769.bin")
    assert r.status_code == 200
    assert r.headers["Content-Length"] == "32769"
    assert r.content == b""
    assert api.get("download", path="/data/in/README").content == b"readme\n"


@pytest.mark.parametrize("path,status,message", [
    ("", 400, "Missing required parameter 'path'."),
    ("/data/nothing-here", 404, "Remote file not found: file does not exist"),
    ("/data/in", 400, "Target path is a directory, not a file."),
    ("/data/link-to-dir", 400, "Target path is a directory, not a file."),
])
def test_errors(api, path, status, message):
    r = api.get("download", path=path)
    assert (r.status_code, r.json()) == (status, {"message": message, "success": False})
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["X-Content-Type-Options"] == "nosniff"


def test_dropped_connection_ends_the_body_short_and_the_service_goes_on(misbehaving):
    api = misbehaving("--drop-after", "1000000")
    port = api.service.port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET /api/sftp/download?path=/data/blob-5242887.bin HTTP/1.1\r\nHost: x\r\n"
                  f"X-API-Key: {API_KEY}\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"Content-Length: 5242887" in head
    assert 0 < len(body) < 5242887
    assert api.get("test").json()["success"] is True


# Opening in the browser (inline=1).

SHOWN = {"shot.PNG": b"\x89PNG\r\n\x1a\n" + b"\0" * 24, "report.pdf": b"%PDF-1.4\n%%EOF\n",
         "notes.txt": b"<html><script>alert(1)</script></html>\n", "page.html": b"<script>alert(1)</script>",
         "drawing.svg": b"<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>"}
SHOWN_TIME = 1_700_000_000
SECRET = "inline-link-secret"


@pytest.fixture(scope="module")
def shown_server(tmp_path_factory):
    root = tmp_path_factory.mktemp("shown")
    for name, body in SHOWN.items():
        (root / name).write_bytes(body)
        os.utime(root / name, (SHOWN_TIME, SHOWN_TIME))
    server = servers.start_sftp_server(root)
    yield server
    server.stop()


@pytest.fixture
def shown(service_factory, shown_server, tmp_path):
    return Api(service_factory(env=relay_env(shown_server, tmp_path, LINK_SECRET=SECRET)), shown_server)


def head_lines(port, target, key=True):
    reply = raw_request(port, f"GET {target} HTTP/1.1\r\nHost: x\r\n".encode()
                        + (f"X-API-Key: {API_KEY}\r\n".encode() if key else b"") + b"Connection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode().split("\r\n"), body


@pytest.mark.parametrize("name, shown_as", [
    ("shot.PNG", "image/png"),
    ("report.pdf", "application/pdf"),
    ("notes.txt", "text/plain; charset=utf-8"),
    ("page.html", None),
    ("drawing.svg", None),
])
def test_inline_shows_safe_types_sandboxed_and_saves_the_rest(shown, name, shown_as):
    size = len(SHOWN[name])
    presented = ([f"Content-Type: {shown_as}", f'Content-Disposition: inline; filename="{name}"',
                  "Content-Security-Policy: sandbox"] if shown_as else
                 ["Content-Type: application/octet-stream", f'Content-Disposition: attachment; filename="{name}"'])
    lines, body = head_lines(shown.service.port, f"/api/sftp/download?path=/{name}&inline=1")
    assert lines[0] == "HTTP/1.1 200 OK"
    expected = ["Accept-Ranges: bytes", "X-Content-Type-Options: nosniff", *presented, f"Content-Length: {size}",
                f"X-File-Size: {size}", f"X-File-Name: {name}", 'ETag: "%x-%x"' % (SHOWN_TIME, size),
                "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT"]
    assert lines[5:5 + len(expected)] == expected
    assert not any(line.startswith("Content-Security-Policy") for line in lines[5 + len(expected):])
    assert body == SHOWN[name]
    # inline=0, or none: saved, as ever.
    for query in ("&inline=0", ""):
        lines, _ = head_lines(shown.service.port, f"/api/sftp/download?path=/{name}{query}")
        assert lines[7:9] == ["Content-Type: application/octet-stream",
                              f'Content-Disposition: attachment; filename="{name}"'], query


def test_inline_keeps_ranges_validators_and_head(shown):
    r = shown.get("download", path="/report.pdf", inline="1", headers={"Range": "bytes=1-3"})
    assert (r.status_code, r.content, r.headers["Content-Range"]) == (206, b"PDF", "bytes 1-3/15")
    assert (r.headers["Content-Type"], r.headers["Content-Security-Policy"]) == ("application/pdf", "sandbox")
    etag = r.headers["ETag"]
    r = shown.get("download", path="/report.pdf", inline="1", headers={"If-None-Match": etag})
    assert (r.status_code, r.content) == (304, b"")
    r = shown.get("download", method="HEAD", path="/report.pdf", inline="1")
    assert (r.status_code, r.content, r.headers["Content-Length"]) == (200, b"", "15")
    assert r.headers["Content-Disposition"] == 'inline; filename="report.pdf"'


@pytest.mark.parametrize("value", ["2", "true", "yes", " 1"])
def test_inline_takes_one_or_zero(shown, value):
    for route, params in [("download", {"path": "/report.pdf"}), ("link", {"path": "/report.pdf"})]:
        r = shown.get(route, inline=value, **params)
        assert (r.status_code, r.json()) == (400, {"message": "Parameter 'inline' must be 1 or 0.", "success": False})


def test_a_signed_inline_link_shows_and_no_link_turns_between_saved_and_shown(shown):
    base = shown.service.url
    made = shown.get("link", path="/shot.PNG", inline="1").json()["url"]
    assert "&inline=1&signature=" in made
    r = requests.get(base + made)
    assert r.status_code == 200, r.text
    assert (r.headers["Content-Type"], r.headers["Content-Disposition"], r.headers["Content-Security-Policy"]) == (
        "image/png", 'inline; filename="shot.PNG"', "sandbox")
    saved = shown.get("link", path="/shot.PNG").json()["url"]
    assert "inline" not in saved
    assert requests.get(base + saved).headers["Content-Disposition"] == 'attachment; filename="shot.PNG"'
    for turned in (saved + "&inline=1", made.replace("&inline=1", ""), made.replace("&inline=1", "&inline=0")):
        r = requests.get(base + turned)
        assert (r.status_code, r.json()["message"]) == (401, "Invalid link signature"), turned
    r = requests.get(base + "/api/sftp/link", params={"path": "/", "route": "archive", "inline": "1"},
                     headers={"X-API-Key": API_KEY})
    assert (r.status_code, r.json()["message"]) == (400, "Parameter 'inline' is for download links only.")
