"""The HTTP layer against clients that bend the protocol: framing it cannot follow, oversized
header blocks, requests without Host, bodies announced with Expect: 100-continue, and clients
that read slowly."""

import hashlib
import re
import socket
import time

import pytest

from conftest import API_KEY, Api, raw_request, relay_env

HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n"
# A second request hidden in what the first one's framing should cover.
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


def status_lines(reply):
    return re.findall(rb"HTTP/1\.1 \d{3} [^\r]*", reply)


@pytest.fixture
def svc(service_factory):
    return service_factory(env={"API_KEY": API_KEY, "ACCESS_LOG": "true"})


@pytest.mark.parametrize("coding", [b"xchunked", b"identity", b"chunked, identity", b"gzip"])
def test_a_transfer_coding_other_than_a_final_chunked_gets_501_and_the_connection_closes(svc, coding):
    body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED)
    reply = raw_request(svc.port, HEALTH + b"Transfer-Encoding: " + coding + b"\r\n\r\n" + body)
    assert status_lines(reply) == [b"HTTP/1.1 501 Not Implemented"]
    assert b"Connection: close" in reply
    assert "/smuggled" not in svc.log()


def test_a_final_chunked_body_is_read_and_dropped(svc):
    body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED)
    reply = raw_request(svc.port, HEALTH + b"Transfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n" + body)
    assert status_lines(reply) == [b"HTTP/1.1 200 OK"]
    assert "/smuggled" not in svc.log()


@pytest.mark.parametrize("header", [
    b"X-Big: " + b"a" * 70000 + b"\r\n",                              # one long line
    b"".join(b"X-%d: %s\r\n" % (i, b"b" * 90) for i in range(700)),  # many short ones
    b"X-Edge: " + b"c" * (65536 - len(HEALTH) - 12) + b"\r\n",        # exactly 64 KiB in all
    b"X-Huge: " + b"d" * 960_000 + b"\r\n",
], ids=["long line", "many lines", "exactly 64 KiB", "almost 1 MB"])
def test_a_header_block_of_64_kib_or_more_gets_431_and_no_log_line(svc, header):
    reply = raw_request(svc.port, HEALTH + header + b"\r\n", timeout=10)
    assert status_lines(reply) == [b"HTTP/1.1 431 Request Header Fields Too Large"]
    assert b"Connection: close" in reply
    assert "panic" not in svc.log()


def test_a_header_block_just_under_64_kib_is_served(svc):
    start = HEALTH + b"Connection: close\r\n"
    block = start + b"X-Edge: " + b"c" * (65535 - len(start) - 12) + b"\r\n\r\n"
    assert len(block) == 65535
    assert status_lines(raw_request(svc.port, block)) == [b"HTTP/1.1 200 OK"]


@pytest.mark.parametrize("request_bytes, status", [
    (b"GET /health HTTP/1.1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n", b"400 Bad Request"),
    (b"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400 Bad Request"),
    (b"GET /health HTTP/1.0\r\n\r\n", b"200 OK"),
])
def test_host_is_required_of_http_1_1_and_once_only(svc, request_bytes, status):
    reply = raw_request(svc.port, request_bytes)
    assert status_lines(reply) == [b"HTTP/1.1 " + status]
    assert "/smuggled" not in svc.log()


def test_no_100_continue_goes_out_before_the_key_is_checked(svc):
    head = b"POST /api/sftp/list?path=/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        s.sendall(head)
        first = s.recv(65536)
        assert first.startswith(b"HTTP/1.1 401 ")
        assert b"Connection: close" in first
        s.sendall(b"hello")  # a client that sends its body anyway has it read away, then the close
        rest = b""
        while chunk := s.recv(65536):
            rest += chunk
    assert b"100 Continue" not in first + rest


def test_a_body_sent_without_expect_is_dropped_and_the_connection_serves_on(svc):
    with socket.create_connection(("127.0.0.1", svc.port), timeout=5) as s:
        s.sendall(b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + HEALTH + b"\r\n")
        reply = b""
        while len(status_lines(reply)) < 2:
            reply += s.recv(65536)
    assert status_lines(reply) == [b"HTTP/1.1 200 OK"] * 2


@pytest.mark.parametrize("framing, body, serves_on", [
    (b"Content-Length: 65536\r\n", b"a" * 65536, True),
    (b"Content-Length: 65537\r\n", b"a" * 65537, False),
    (b"Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n\r\n", False),
], ids=["64 KiB", "past 64 KiB", "chunked"])
def test_a_body_no_route_reads_is_dropped_up_to_64_kib_else_the_reply_closes(svc, framing, body, serves_on):
    reply = raw_request(svc.port, b"POST /health HTTP/1.1\r\nHost: x\r\n" + framing + b"\r\n" + body +
                        HEALTH + b"Connection: close\r\n\r\n")
    assert status_lines(reply) == [b"HTTP/1.1 200 OK"] * (2 if serves_on else 1)
    first = reply.split(b"\r\n\r\n", 1)[0]
    assert (b"Connection: close" in first) == (not serves_on)
    assert reply.rstrip().endswith(b"}")  # the reply came whole before the close


def test_a_slow_but_steady_reader_is_not_cut_by_the_send_limit(service_factory, sftp_server, sftp_tree, tmp_path):
    api = Api(service_factory(env=relay_env(sftp_server, tmp_path, HTTP_SEND_TIMEOUT="2")), sftp_server)
    expected = (sftp_tree / "data" / "blob-5242887.bin").read_bytes()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # so the client's pace is the sender's
    s.settimeout(10)
    s.connect(("127.0.0.1", api.service.port))
    with s:
        s.sendall(b"GET /api/sftp/download?path=/data/blob-5242887.bin HTTP/1.1\r\nHost: x\r\n"
                  b"X-API-Key: " + API_KEY.encode() + b"\r\nConnection: close\r\n\r\n")
        data = b""
        end = time.monotonic() + 6  # three send limits, with a few KiB taken twice a second
        while time.monotonic() < end:
            chunk = s.recv(4096)
            assert chunk, "the connection was cut while the client was reading"
            data += chunk
            time.sleep(0.5)
        while chunk := s.recv(1 << 20):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert len(body) == len(expected), head
    assert hashlib.sha256(body).hexdigest() == hashlib.sha256(expected).hexdigest()
