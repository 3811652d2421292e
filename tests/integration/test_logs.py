"""JSON logs (LOG_FORMAT=json) and request ids: every line the process writes is one JSON object,
each reply names its request, and every line about a request carries that name, from the access
line to the SSH failure logged where the session was dialled. The text format's lines are covered
by the tests that read them (test_frame.py, the access-log tests)."""

import json
import re

import pytest
import requests

import servers
from conftest import API_KEY, raw_request, relay_env

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$")
NEW_ID = re.compile(r"^[0-9a-f]{16}$")


@pytest.fixture(scope="module")
def writable(tmp_path_factory):
    root = tmp_path_factory.mktemp("logs-root")
    (root / "here.txt").write_bytes(b"here\n")
    server = servers.start_sftp_server(root)
    yield server
    server.stop()


def records(service):
    """Every line of the service's log as a JSON object; fails on a line that is none."""
    out = []
    for line in service.log().splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            pytest.fail(f"not a JSON line: {line!r}")
        assert isinstance(record, dict), line
        assert list(record)[:3] == ["time", "level", "msg"], line
        assert TIME.match(record["time"]) and record["level"] in ("info", "warning", "error"), line
        out.append(record)
    return out


def about(service, request_id):
    return [r for r in records(service) if r.get("request_id") == request_id]


def test_every_line_is_json_from_banner_to_shutdown(service_factory, writable, tmp_path):
    svc = service_factory(env=relay_env(writable, tmp_path, LOG_FORMAT="json", ACCESS_LOG="1",
                                        API_KEY_RIGHTS="read,write", SFTP_POOL_IDLE="soon"))
    put = requests.put(svc.url + "/api/sftp/file", params={"path": "/new \"one\".txt"}, data=b"12345",
                       headers={"X-API-Key": API_KEY})
    assert put.status_code == 201, put.text
    listed = requests.get(svc.url + "/api/sftp/list", params={"path": "/", "api_key": API_KEY})
    assert listed.status_code == 200, listed.text
    svc.stop()

    lines = records(svc)
    msgs = [r["msg"] for r in lines]
    assert any(m.startswith("\U0001f680 Vantorel Service running on port") for m in msgs), msgs
    warning = next(r for r in lines if r["level"] == "warning" and r.get("setting") == "SFTP_POOL_IDLE")
    assert warning["msg"] == 'SFTP_POOL_IDLE is ignored: its value "soon" is not a whole number; using 60'
    assert "Shutdown complete" in msgs, msgs

    put_id = put.headers["X-Request-Id"]
    assert NEW_ID.match(put_id)
    access, audit = sorted(about(svc, put_id), key=lambda r: r["msg"])
    assert {k: access[k] for k in ("level", "msg", "client", "method", "path", "status", "bytes")} == {
        "level": "info", "msg": "request", "client": "127.0.0.1", "method": "PUT", "path": "/api/sftp/file",
        "status": 201, "bytes": len(put.content)}
    assert isinstance(access["duration_ms"], int) and "path=%2Fnew" in access["query"]
    assert {k: audit[k] for k in ("msg", "key", "client", "op", "path", "bytes", "status")} == {
        "msg": "write", "key": "default", "client": "127.0.0.1", "op": "put", "path": '/new "one".txt',
        "bytes": 5, "status": 201}

    # The key in the query stays masked in the JSON line as in the text one.
    (listing,) = about(svc, listed.headers["X-Request-Id"])
    assert listing["query"] == "path=%2F&api_key=***"
    assert API_KEY not in svc.log()


@pytest.mark.parametrize("log_format", ["json", "text"])
def test_a_refused_login_is_followed_from_the_reply_to_its_ssh_failure(service_factory, writable, tmp_path,
                                                                       log_format):
    svc = service_factory(env=relay_env(writable, tmp_path, SFTP_PASSWORD="not-the-password",
                                        LOG_FORMAT=log_format, ACCESS_LOG="1"))
    r = requests.get(svc.url + "/api/sftp/download", params={"path": "/here.txt"}, headers={"X-API-Key": API_KEY})
    assert r.status_code == 500, r.text
    request_id = r.headers["X-Request-Id"]
    if log_format == "text":
        # The same two lines, as text lines always read: the id is in none of them.
        log = svc.log()
        assert request_id not in log
        assert re.search(r" 127\.0\.0\.1 GET /api/sftp/download\?path=%2Fhere\.txt 500 \d+ \d+ms \"", log), log
        assert re.search(r"\d\d:\d\d:\d\d SFTP session failed: SSH dial error to " + re.escape(writable.address), log)
        return
    failure, access = sorted(about(svc, request_id), key=lambda x: x["msg"] == "request")
    assert (access["msg"], access["level"], access["status"]) == ("request", "error", 500)
    assert access["error"] == r.json()["message"]
    assert failure["level"] == "error" and failure["msg"].startswith("SFTP session failed: SSH dial error")
    assert failure["server"] == writable.address and failure["error"] in access["error"]


# (what the client sends as X-Request-Id, raw; from a trusted proxy; kept)
ID_CASES = [
    (b"edge-7:a.b_C", True, True),
    (b"edge-7:a.b_C", False, False),
    (b"x" * 128, True, True),
    (b"x" * 300, True, False),
    (b"abc\r\n def", True, False),       # a folded line: a line feed within the value
    (b'ab"} {"level":"info', True, False),
    (b"caf\xc3\xa9", True, False),
]


@pytest.mark.parametrize("given,trusted,kept", ID_CASES)
def test_a_request_id_is_kept_only_from_a_trusted_proxy_and_only_when_fit(service_factory, given, trusted, kept):
    env = {"API_KEY": API_KEY, "ACCESS_LOG": "1", "LOG_FORMAT": "json",
           "TRUSTED_PROXIES": "127.0.0.1" if trusted else "192.0.2.1"}
    svc = service_factory(env=env)
    reply = raw_request(svc.port, b"GET /health HTTP/1.1\r\nHost: x\r\nX-Request-Id: " + given +
                        b"\r\nConnection: close\r\n\r\n")
    head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    assert head.startswith("HTTP/1.1 200 "), head
    (sent,) = re.findall(r"\r\nX-Request-Id: ([^\r\n]*)", head)
    if kept:
        assert sent == given.decode()
    else:
        assert NEW_ID.match(sent), sent
    (line,) = [r for r in records(svc) if r["msg"] == "request"]
    assert line["request_id"] == sent


def test_every_reply_names_its_request(service_factory):
    """Refusals, misses, redirects and the page carry a new id each, as the served requests do."""
    svc = service_factory(env={"API_KEY": API_KEY})
    cases = [("/health", API_KEY, 200), ("/api/sftp/list", "wrong", 401), ("/api/sftp//list", API_KEY, 301),
             ("/api/sftp/link?path=/a", API_KEY, 404)]  # signed links are off without LINK_SECRET
    ids = set()
    for path, key, status in cases:
        r = requests.get(svc.url + path, headers={"X-API-Key": key}, allow_redirects=False)
        assert r.status_code == status, (path, r.status_code)
        assert NEW_ID.match(r.headers.get("X-Request-Id", "")), (path, r.headers)
        ids.add(r.headers["X-Request-Id"])
    assert len(ids) == len(cases)
