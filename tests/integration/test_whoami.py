"""/api/sftp/whoami: what a page needs to know before it shows anything."""

import pytest
import requests

from conftest import API_KEY, relay_env

# What API_KEY's key is: "default", every right it had before keys had names, no expiry.
DEFAULT = {"name": "default", "folder": "/", "rights": ["archive", "link", "read", "test", "test-overrides"],
           "expires": None, "success": True, "webdav": None}


def whoami(service, key=API_KEY):
    return requests.get(service.url + "/api/sftp/whoami", headers={"X-API-Key": key})


def test_home_and_links(service_factory, sftp_server, tmp_path):
    plain = service_factory(env=relay_env(sftp_server, tmp_path))
    r = whoami(plain)
    assert r.status_code == 200
    body = r.json()
    assert body == {**DEFAULT, "home": body["home"], "links": False}
    assert body["home"].startswith("/")

    shared = service_factory(env=relay_env(sftp_server, tmp_path, SFTP_ROOT="data", LINK_SECRET="s" * 32))
    assert whoami(shared).json() == {**DEFAULT, "home": "/", "links": True}


def test_needs_the_key_and_tells_when_no_session_can_be_had(service_factory, tmp_path):
    svc = service_factory(env={"API_KEY": API_KEY, "SFTP_HOST": "127.0.0.1", "SFTP_PORT": "1",
                               "SFTP_KNOWN_HOSTS": str(tmp_path / "none")})
    assert whoami(svc, key="wrong").status_code == 401
    assert whoami(svc).json() == {**DEFAULT, "home": "", "links": False}


@pytest.mark.parametrize("on, webdav", [("1", "/dav/"), ("0", None)])
def test_says_where_the_webdav_tree_is_when_it_is_on(service_factory, sftp_server, tmp_path, on, webdav):
    svc = service_factory(env=relay_env(sftp_server, tmp_path, WEBDAV=on,
                                        WEBDAV_PROPERTIES=str(tmp_path / "props.sqlite")))
    assert whoami(svc).json()["webdav"] == webdav
