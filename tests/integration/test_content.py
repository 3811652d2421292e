"""/api/sftp/content: the first lines of a file as JSON."""

import pytest

import servers
from conftest import Api, relay_env


def preview(api, path, **params):
    r = api.get("content", path=path, **params)
    return r.status_code, r.json()


def test_example_reply_byte_for_byte(api):
    r = api.get("content", path="/data/in/notes.txt", lines="2")
    assert r.content == (b'{"content":"alpha\\nbeta","filename":"notes.txt","lines_read":2,'
                         b'"path":"/data/in/notes.txt","size":18,"size_human":"18 B","success":true}\n')


@pytest.mark.parametrize("reported", [2 ** 64 - 1, 2 ** 63, "none"])
def test_a_size_no_file_has_is_shown_as_unknown(misbehaving, reported):
    api = misbehaving("--size", f"/data/in/notes.txt={reported}")
    r = api.get("content", path="/data/in/notes.txt", lines="2")
    assert r.content == (b'{"content":"alpha\\nbeta","filename":"notes.txt","lines_read":2,'
                         b'"path":"/data/in/notes.txt","size":null,"size_human":"unknown","success":true}\n')


def test_a_large_preview_streams_the_same_document(service_factory, tmp_path):
    """A reply past 64 KiB leaves as it is made, chunked, and is the document a whole one would be."""
    root = tmp_path / "root"
    root.mkdir()
    lines = [("line %d <&> \u00e9" % i).encode() for i in range(20_000)] + [b"bad \xff\xfe"]
    data = b"\r\n".join(lines) + b"\n"
    (root / "big.txt").write_bytes(data)
    server = servers.start_sftp_server(root)
    try:
        api = Api(service_factory(env=relay_env(server, tmp_path)), server)
        r = api.get("content", path="/big.txt", lines="100000")
        head = api.get("content", method="HEAD", path="/big.txt", lines="100000")
    finally:
        server.stop()
    for reply in (r, head):
        assert reply.status_code == 200
        assert reply.headers["Transfer-Encoding"] == "chunked" and "Content-Length" not in reply.headers
        assert reply.headers["Content-Type"] == "application/json"
    assert r.content.startswith(b'{"content":"line 0 \\u003c\\u0026\\u003e \xc3\xa9\\nline 1 ')
    assert r.json() == {"content": "\n".join(line.decode() for line in lines[:-1]) + "\nbad \ufffd\ufffd",
                        "filename": "big.txt", "lines_read": len(lines), "path": "/big.txt", "size": len(data),
                        "size_human": "%.2f KB" % (len(data) / 1024), "success": True}
    assert r.content.endswith(b',"success":true}\n')


@pytest.mark.parametrize("lines,count", [
    (None, 100), ("", 100), ("0", 100), ("-5", 100), ("abc", 100), ("5.0", 100), (" 5", 100), ("+5", 5),
    ("007", 7), ("99999999999999999999", 100), ("1000", 250),
])
def test_lines_parameter(api, lines, count):
    params = {} if lines is None else {"lines": lines}
    status, body = preview(api, "/data/many-lines.txt", **params)
    assert status == 200 and body["lines_read"] == count
    assert body["content"].split("\n") == [f"line {i}" for i in range(1, count + 1)]


# A first line too long to show answers no lines, marked truncated so that it does not read as an
# empty file.
@pytest.mark.parametrize("path,count,content,truncated", [
    ("/data/empty.txt", 0, "", False),
    ("/data/lf.txt", 1, "", False),
    ("/data/crlf.txt", 3, "one\ntwo\nthree", False),
    ("/data/long-first-line.txt", 0, "", True),
    ("/data/link-to-file", 4, "alpha\nbeta\n\ngamma", False),
])
def test_line_rules(api, path, count, content, truncated):
    status, body = preview(api, path)
    assert status == 200
    assert (body["lines_read"], body["content"]) == (count, content)
    assert body.get("truncated", False) is truncated


def test_longest_line_passes(api):
    status, body = preview(api, "/data/longest-line.txt")
    assert body["lines_read"] == 2 and body["content"] == "y" * 65535 + "\nnext"
    assert body["size"] == 65535 + 6 and body["size_human"] == "64.00 KB"


def test_binary_bytes_are_escaped(api):
    r = api.get("content", path="/data/binary.bin")
    assert b'"content":"ok\\ufffd\\ufffd\\u0000\\u0001\\u003ctag\\u003e\\u0026\\nsecond\\u001b"' in r.content


@pytest.mark.parametrize("path,status,message", [
    ("", 400, "Missing required parameter 'path'."),
    ("/data/none.txt", 404, "Remote file not found: file does not exist"),
])
def test_errors(api, path, status, message):
    assert preview(api, path) == (status, {"message": message, "success": False})


def test_directory_is_refused_or_empty(api):
    status, body = preview(api, "/data/in")
    if status == 500:
        assert body["message"].startswith("Failed to open remote file: ")
    else:
        assert (status, body["lines_read"], body["content"]) == (200, 0, "")


def test_filename_rules(api):
    assert preview(api, "/data/in/in\\report.csv")[1]["filename"] == "report.csv"


@pytest.mark.parametrize("max_bytes, lines, truncated", [
    (100, "999999999", True),   # the byte limit comes first: the preview ends there, and says so
    (100, "5", False),          # the line limit comes first
    (None, "999999999", False),  # the default limit is far beyond this file
])
def test_a_preview_reads_at_most_the_byte_limit(service_factory, sftp_server, sftp_tree, tmp_path, max_bytes,
                                                 lines, truncated):
    env = relay_env(sftp_server, tmp_path, **({"CONTENT_MAX_BYTES": str(max_bytes)} if max_bytes else {}))
    api = Api(service_factory(env=env), sftp_server)
    data = (sftp_tree / "data" / "many-lines.txt").read_bytes()
    body = api.get("content", path="/data/many-lines.txt", lines=lines).json()
    seen = data[:max_bytes] if truncated else data
    expected = seen.decode().split("\n")
    if expected[-1] == "":
        expected.pop()
    expected = expected[:int(lines)]
    assert (body["content"], body["lines_read"]) == ("\n".join(expected), len(expected))
    assert body.get("truncated", False) is truncated
    assert ("truncated" in body) is truncated
