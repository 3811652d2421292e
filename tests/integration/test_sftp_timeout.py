"""SFTP_IO_TIMEOUT: a server that stops answering while a reply is awaited fails the request as a
lost connection, its session is closed rather than reused, and the service goes on serving."""

import json
import threading
import time

import pytest
import requests

from conftest import API_KEY

LIMIT = {"SFTP_IO_TIMEOUT": "1"}
# Far above the 1 s limit: only a request that waits without end runs into it.
BOUND = 15


def get(api, route, **params):
    return requests.get(f"{api.service.url}/api/sftp/{route}", params=params, headers={"X-API-Key": API_KEY},
                        timeout=BOUND)


def events(log, kind):
    lines = log.read_text().splitlines() if log.exists() else []
    return sum(1 for line in lines if json.loads(line)["event"] == kind)


def wait_until(predicate, timeout=BOUND):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.05)
    return predicate()


@pytest.mark.parametrize("switch, route, path, message", [
    ("--stall", "list", "/data/empty", "Failed to read directory '/data/empty': connection lost"),
    ("--stall-read", "download", "/data/in/notes.txt", "Failed to read remote file: connection lost"),
], ids=["listing", "download"])
def test_silence_fails_the_request_as_a_lost_connection(misbehaving, switch, route, path, message):
    api = misbehaving(switch, path, **LIMIT)
    reply = get(api, route, path=path)
    assert reply.status_code == 500
    assert reply.json() == {"message": message, "success": False}
    assert requests.get(api.service.url + "/health", timeout=BOUND).status_code == 200
    assert get(api, "list", path="/data/in").json()["total"] > 0


def test_silence_at_the_sftp_start(misbehaving):
    body = get(misbehaving("--stall-init", **LIMIT), "test").json()
    assert body["success"] is False
    assert body["message"] == ("SFTP connection failed: SFTP client init error: error receiving version packet "
                               "from server: error reading packet length: 0 of 4: connection lost: "
                               "no data from the server for 1 s")


def test_with_reuse_a_silent_session_is_closed_and_the_next_request_gets_a_fresh_one(misbehaving, tmp_path):
    log = tmp_path / "connections.log"
    api = misbehaving("--stall", "/data/empty", "--auth-log", str(log), SFTP_POOL_SIZE="2", **LIMIT)
    reply = get(api, "list", path="/data/empty")
    assert reply.json() == {"message": "Failed to read directory '/data/empty': connection lost", "success": False}
    # Closing gives up on the silent server too, instead of waiting for its end of the stream.
    assert wait_until(lambda: events(log, "lost") == 1)
    assert get(api, "list", path="/data/in").json()["total"] > 0
    assert events(log, "connect") == 2


def test_without_a_limit_the_request_waits_until_the_connection_ends(misbehaving):
    api = misbehaving("--stall", "/data/empty")
    result = {}
    waiting = threading.Thread(target=lambda: result.update(reply=get(api, "list", path="/data/empty")))
    waiting.start()
    waiting.join(3)
    assert waiting.is_alive()
    api.server.stop()
    waiting.join(BOUND)
    assert not waiting.is_alive()
    assert result["reply"].json() == {"message": "Failed to read directory '/data/empty': connection lost",
                                      "success": False}
