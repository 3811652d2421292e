"""The page's writes in headless Chromium against OpenSSH's sshd, for a key that may write: files
dropped on the list and uploaded over tus through a link that is cut mid-upload and comes back, a
new folder, a rename, a move by dragging a row onto a folder, a delete and its confirmation, the
service's reason in a toast; none of it for a read-only key; the Mount card with WEBDAV=1; Open for
files a browser shows. Each new state is checked by axe-core and shot at both widths and schemes."""

import hashlib
import shutil
import tempfile
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, relay_env
from test_browser import (AXE, browser, check_state, csp_violations, names, pytestmark, row, shown,  # noqa: F401
                          text_of, wait_for)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

WRITE_RIGHTS = "archive,link,read,test,write"
MIB = 1024 * 1024


@pytest.fixture(scope="module")
def served():
    """The folder sshd serves and the service's SFTP_ROOT, writable by the sshd account."""
    top = Path(tempfile.mkdtemp(prefix="vt-page-writes-"))
    top.chmod(0o755)
    root = top / "share"
    root.mkdir()
    root.chmod(0o777)
    yield root
    shutil.rmtree(top)


@pytest.fixture
def share(served):
    """The share, emptied after each test."""
    yield served
    for entry in served.iterdir():
        shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()


def start(service_factory, sshd, served, tmp_path, rights=WRITE_RIGHTS, **extra):
    return service_factory(env=relay_env(sshd, tmp_path, SFTP_ROOT=str(served), API_KEY_RIGHTS=rights, **extra))


def open_page(d, url):
    d.get(url + "/ui/")
    wait_for(d, lambda: shown(d, "key-input"), "key prompt")
    d.find_element(By.ID, "key-input").send_keys(API_KEY, Keys.ENTER)
    wait_for(d, lambda: not d.find_element(By.ID, "listing").get_attribute("aria-busy")
             and text_of(d, "status") not in ("", "Loading…"), "first listing")


def pattern(size, seed):
    """size bytes from a linear congruential generator: the page makes the same ones (PATTERN_JS)."""
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


PATTERN_JS = """
const pattern = (size, seed) => {
  const out = new Uint8Array(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; out[i] = x >>> 24; }
  return out;
};
"""

# Drops files (name, size, seed) on the element the selector names, through a DataTransfer built here.
DROP_FILES = PATTERN_JS + """
const [selector, files] = arguments;
const dt = new DataTransfer();
for (const [name, size, seed] of files) dt.items.add(new File([pattern(size, seed)], name, { lastModified: 1700000000000 }));
const target = document.querySelector(selector);
for (const type of ["dragenter", "dragover", "drop"]) {
  target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
}
"""

# Drags the row of one name onto the row of another, as the browser would.
DRAG_ROW = """
const [from, onto] = arguments;
const rowOf = (n) => Array.from(document.querySelectorAll('#rows tr')).find((tr) => tr.dataset.name === n);
const dt = new DataTransfer();
const link = rowOf(from).querySelector('a.name');
link.dispatchEvent(new DragEvent('dragstart', { dataTransfer: dt, bubbles: true, cancelable: true }));
const target = rowOf(onto).querySelector('td.col-size');
for (const type of ['dragenter', 'dragover', 'drop']) {
  target.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
}
link.dispatchEvent(new DragEvent('dragend', { dataTransfer: dt, bubbles: true }));
"""


def upload_lines(d):
    return d.execute_script(
        "return Array.from(document.querySelectorAll('#upload-list li')).map(li => [li.querySelector('.upload-name')"
        ".textContent, li.dataset.state, li.querySelector('.upload-line').textContent])")


def temporaries(root):
    return [p for p in root.rglob(".vantorel-upload-*")]


def test_dropped_files_upload_and_resume_after_the_link_is_cut(service_factory, sshd, share, tmp_path, browser):
    svc = start(service_factory, sshd, share, tmp_path)
    d = browser
    files = [("one.bin", 3 * MIB + 11, 1), ("two.bin", 2 * MIB + 5, 2), ("three.bin", 3 * MIB, 3)]
    # A slow link to the service that can be cut and brought back at the same address (so the
    # page keeps its origin and its key).
    proxy = servers.start_delay_proxy("127.0.0.1", svc.port, 5, rate=512 * 1024)
    try:
        port = proxy.port
        open_page(d, f"http://127.0.0.1:{port}")
        assert shown(d, "write-bar")
        d.execute_script(DROP_FILES, "#rows", files)
        wait_for(d, lambda: len(upload_lines(d)) == 3 and all(s == "sending" for _, s, _ in upload_lines(d)), "uploads")
        wait_for(d, lambda: any(p.stat().st_size > 0 for p in temporaries(share)), "bytes on the server")
        wait_for(d, lambda: all(" of " in line for _, _, line in upload_lines(d)), "progress lines")
        problems = []
        check_state(d, "upload-in-progress", problems)
        assert problems == [], "\n".join(problems)
        # The link breaks mid-upload: each upload says it tries again; the link comes back.
        assert any(p.stat().st_size < size for p in temporaries(share) for _, size, _ in files)
        proxy.stop()
        wait_for(d, lambda: any("trying again" in line for _, _, line in upload_lines(d)), "a retry after the cut")
        proxy = servers.start_delay_proxy("127.0.0.1", svc.port, 5, listen_port=port)
        wait_for(d, lambda: [s for _, s, _ in upload_lines(d)] == ["done"] * 3, "uploads resumed to the end")
        wait_for(d, lambda: {"one.bin", "two.bin", "three.bin"} <= set(names(d)), "the listing read again")
    finally:
        proxy.stop()
    for name, size, seed in files:
        assert hashlib.sha256((share / name).read_bytes()).digest() == hashlib.sha256(pattern(size, seed)).digest(), name
    assert temporaries(share) == []
    assert d.execute_script("return Object.keys(localStorage).filter(k => k.startsWith('vantorel.upload.'))") == []
