"""The browser page's files: built into the binary, served without a key, with their type, an
ETag and a policy that lets only the page's own files run (and images from blob: URLs, which the
page makes from images it fetched with the key)."""

from pathlib import Path

import pytest
import requests

WEB = Path(__file__).resolve().parents[2] / "web"
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}
POLICY = {"default-src": "'self'", "img-src": "'self' blob:", "base-uri": "'none'", "form-action": "'self'",
          "frame-ancestors": "'none'", "object-src": "'none'"}


def test_ui_redirects_to_the_page(service):
    r = requests.get(service.url + "/ui?x=1", allow_redirects=False)
    assert (r.status_code, r.headers["Location"]) == (301, "/ui/?x=1")


@pytest.mark.parametrize("name", sorted(p.name for p in WEB.iterdir() if p.suffix in TYPES))
def test_every_file_is_served_as_built(service, name):
    path = "/ui/" if name == "index.html" else "/ui/" + name
    r = requests.get(service.url + path)
    assert r.status_code == 200
    assert r.content == (WEB / name).read_bytes()
    assert r.headers["Content-Type"] == TYPES[Path(name).suffix]
    policy = dict(d.strip().split(" ", 1) for d in r.headers["Content-Security-Policy"].split(";"))
    assert policy == POLICY
    assert (r.headers["X-Content-Type-Options"], r.headers["Referrer-Policy"]) == ("nosniff", "no-referrer")
    again = requests.get(service.url + path, headers={"If-None-Match": r.headers["ETag"]})
    assert (again.status_code, again.content) == (304, b"")


def test_other_paths_keep_the_status_reply(service):
    r = requests.get(service.url + "/ui/no-such-file.js")
    assert r.status_code == 200 and r.json()["service"] == "Quenlar Vantorel Service"
