"""/api/sftp/content: the first lines of a file as JSON."""

import pytest


def preview(api, path, **params):
    r = api.get("content", path=path, **params)
    return r.status_code, r.json()


def test_example_reply_byte_for_byte(api):
    r = api.get("content", path="/data/in/notes.txt", lines="2")
    assert r.content == (b'{"content":"alpha\\nbeta","filename":"notes.txt","lines_read":2,'
                         b'"path":"/data/in/notes.txt","size":18,"size_human":"18 B","success":true}\n')


@pytest.mark.parametrize("lines,count", [
    (None, 100), ("", 100), ("0", 100), ("-5", 100), ("abc", 100), ("5.0", 100), (" 5", 100), ("+5", 5),
    ("007", 7), ("99999999999999999999", 100), ("1000", 250),
])
def test_lines_parameter(api, lines, count):
    params = {} if lines is None else {"lines": lines}
    status, body = preview(api, "/data/many-lines.txt", **params)
    assert status == 200 and body["lines_read"] == count
    assert body["content"].split("\n") == [f"line {i}" for i in range(1, count + 1)]


@pytest.mark.parametrize("path,count,content", [
    ("/data/empty.txt", 0, ""),
    ("/data/lf.txt", 1, ""),
    ("/data/crlf.txt", 3, "one\ntwo\nthree"),
    ("/data/long-first-line.txt", 0, ""),
    ("/data/link-to-file", 4, "alpha\nbeta\n\ngamma"),
])
def test_line_rules(api, path, count, content):
    status, body = preview(api, path)
    assert status == 200
    assert (body["lines_read"], body["content"]) == (count, content)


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
