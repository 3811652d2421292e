"""The relay against OpenSSH's sshd, the server most users run."""

import hashlib
import signal

import pytest
import requests

import servers
from conftest import API_KEY, Api, relay_env


@pytest.fixture(scope="module")
def served(sftp_tree):
    """A copy of the served folder that the sshd account can read (pytest's own is private)."""
    with servers.readable_copy(sftp_tree, "vt-sshd-") as root:
        yield root


@pytest.fixture
def api(service_factory, sshd, tmp_path):
    return Api(service_factory(env=relay_env(sshd, tmp_path)), sshd)


def test_connection_test(api, served):
    body = api.get("test").json()
    assert body["success"] is True, body
    assert body["current_dir"] == str(served)
    assert body["file_count"] == 1


def test_wrong_password(service_factory, sshd, tmp_path):
    api = Api(service_factory(env=relay_env(sshd, tmp_path, SFTP_PASSWORD="wrong")), sshd)
    assert api.get("test").json()["message"] == (
        f"SFTP connection failed: SSH dial error to {sshd.address}: ssh: handshake failed: "
        "ssh: unable to authenticate, attempted methods [none password], no supported methods remain")


def test_listing(api, served):
    body = api.get("list", path=str(served / "data" / "in"), ext="csv").json()
    assert [f["name"] for f in body["files"]] == ["report.csv", "REPORT2.CSV", "in\\report.csv"]


@pytest.mark.parametrize("name", ["empty.txt", "blob-32768.bin", "blob-32769.bin", "blob-5242887.bin"])
def test_download(api, served, name):
    path = served / "data" / name
    r = api.get("download", path=str(path))
    assert r.status_code == 200
    assert hashlib.sha256(r.content).digest() == hashlib.sha256(path.read_bytes()).digest()


def test_preview_and_missing_file(api, served):
    body = api.get("content", path=str(served / "data" / "crlf.txt"), lines="2").json()
    assert (body["content"], body["lines_read"], body["size"]) == ("one\ntwo", 2, 17)
    r = api.get("download", path=str(served / "nope"))
    assert (r.status_code, r.json()["message"]) == (404, "Remote file not found: file does not exist")


def test_a_path_ending_in_nul_gives_headers_without_it(api, served):
    # sftp-server ends a name at a NUL, so the file is found; the NUL goes into no header raw.
    path = served / "data" / "crlf.txt"
    r = api.get("download", path=str(path) + "\x00")
    assert r.status_code == 200
    assert r.content == path.read_bytes()
    assert r.headers["Content-Disposition"] == "attachment; filename=\"crlf.txt_\"; filename*=UTF-8''crlf.txt%00"
    assert r.headers["X-File-Name"] == "crlf.txt"


def test_a_preview_of_an_endless_file_stops_at_the_byte_limit(service_factory, sshd, tmp_path):
    # /dev/urandom never ends; the preview must, with the memory it holds bounded by the limit.
    api = Api(service_factory(env=relay_env(sshd, tmp_path, CONTENT_MAX_BYTES=str(1 << 20))), sshd)
    r = requests.get(api.service.url + "/api/sftp/content", params={"path": "/dev/urandom", "lines": "999999999"},
                     headers={"X-API-Key": API_KEY}, timeout=60)
    body = r.json()
    assert (r.status_code, body["success"], body["truncated"]) == (200, True, True)
    assert len(body["content"].encode()) < 4 << 20  # escaped bytes take more room, but not without end


def test_a_server_that_never_ends_its_channel_holds_no_thread_and_no_stop(service_factory, served, tmp_path):
    # The subsystem's shell lives on after sftp-server has ended at our EOF, so the channel stays
    # open: closing a session waits a bounded time, then drops the connection.
    subsystem = servers.OPENSSH_SFTP_SERVER + "; exec sleep 30"
    with servers.start_sshd(tmp_path / "sshd", subsystem=subsystem) as server:
        svc = service_factory(env=relay_env(server, tmp_path, SFTP_POOL_SIZE="1", SHUTDOWN_TIMEOUT="2"))
        api = Api(svc, server)
        assert api.get("test").json()["success"] is True  # a session of its own, closed after the reply
        assert api.get("list", path=str(served)).status_code == 200  # a pooled one, closed at the stop
        svc.proc.send_signal(signal.SIGTERM)
        assert svc.proc.wait(timeout=20) == 0
