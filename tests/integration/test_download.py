"""/api/sftp/download: headers, streamed bytes, errors, and a copy cut short."""

import hashlib
import socket

import pytest

from conftest import ALLOW_HEADERS, ALLOW_METHODS, API_KEY, EXPOSE_HEADERS, raw_request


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
    assert lines[1:13] == [
        "Access-Control-Allow-Origin: *",
        "Access-Control-Allow-Methods: " + ALLOW_METHODS,
        "Access-Control-Allow-Headers: " + ALLOW_HEADERS,
        "Access-Control-Expose-Headers: " + EXPOSE_HEADERS,
        "Accept-Ranges: bytes",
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
