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
from test_browser import (AXE, browser, check_state, csp_violations, listed, names, row, shown, text_of,  # noqa: F401
                          wait_for)
from test_browser import pytestmark as browser_mark
try:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:  # pragma: no cover - the module is skipped then (browser_mark)
    By = Keys = None

pytestmark = [browser_mark,
              pytest.mark.skipif(not AXE.is_file(), reason=f"needs axe-core at {AXE} (scripts/install-deps --test)")]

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
for (const [name, size, seed] of files) {
  dt.items.add(new File([pattern(size, seed)], name, { lastModified: 1700000000000 }));
}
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
    proxy = servers.start_delay_proxy("127.0.0.1", svc.port, 5, rate=256 * 1024)
    try:
        port = proxy.port
        open_page(d, f"http://127.0.0.1:{port}")
        assert shown(d, "write-bar")
        d.execute_script(DROP_FILES, "#rows", files)
        wait_for(d, lambda: len(upload_lines(d)) == 3 and all(s == "sending" for _, s, _ in upload_lines(d)), "uploads")
        wait_for(d, lambda: any(p.stat().st_size > 0 for p in temporaries(share)), "bytes on the server")
        # The browser hands the bytes to the connection faster than they reach the server; the
        # page then shows the server's own count, its speed and the time left.
        wait_for(d, lambda: all(line.startswith("On the server: ") and "/s · " in line
                                for _, _, line in upload_lines(d)),
                 "the server's progress")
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
        landed = hashlib.sha256((share / name).read_bytes()).digest()
        assert landed == hashlib.sha256(pattern(size, seed)).digest(), name
    assert temporaries(share) == []
    assert d.execute_script("return Object.keys(localStorage).filter(k => k.startsWith('vantorel.upload.'))") == []


def row_action(d, name, label):
    """Runs the action labelled label from the menu of name's row."""
    row(d, name).find_element(By.CSS_SELECTOR, ".row-menu-button").click()
    items = wait_for(d, lambda: d.find_elements(By.CSS_SELECTOR, "#row-menu [role=menuitem]"), "the row's menu")
    next(i for i in items if i.text == label).click()


def menu_labels(d, name):
    row(d, name).find_element(By.CSS_SELECTOR, ".row-menu-button").click()
    items = wait_for(d, lambda: d.find_elements(By.CSS_SELECTOR, "#row-menu [role=menuitem]"), "menu")
    labels = [i.text for i in items]
    d.find_element(By.CSS_SELECTOR, "#row-menu [role=menuitem]").send_keys(Keys.ESCAPE)
    return labels


def answer(d, text=None):
    """Fills the dialog's field with text (when given) and confirms it."""
    wait_for(d, lambda: d.find_element(By.ID, "ask-dialog").is_displayed(), "the dialog")
    if text is not None:
        field = d.find_element(By.ID, "ask-input")
        field.clear()
        field.send_keys(text)
    d.find_element(By.ID, "ask-ok").click()


def test_new_folder_rename_move_and_delete(service_factory, sshd, share, tmp_path, browser):
    (share / "old").mkdir()
    (share / "old" / "a.txt").write_bytes(b"a" * 1500)
    (share / "old" / "deep").mkdir()
    (share / "old" / "deep" / "b.txt").write_bytes(b"b" * 548)
    (share / "notes.txt").write_bytes(b"notes\n")
    (share / "target").mkdir()
    for folder in ("old", "old/deep", "target"):
        (share / folder).chmod(0o777)  # the sshd account writes in them
    svc = start(service_factory, sshd, share, tmp_path)
    d = browser
    open_page(d, svc.url)
    problems = []

    d.find_element(By.ID, "new-folder").click()
    answer(d, "fresh")
    wait_for(d, lambda: "fresh" in names(d), "the new folder listed")
    assert (share / "fresh").is_dir()

    # A name that is taken: the service's own reason in the toast.
    reason = requests.post(svc.url + "/api/sftp/mkdir", params={"path": "fresh"}, headers={"X-API-Key": API_KEY})
    assert reason.status_code == 409
    d.find_element(By.ID, "new-folder").click()
    answer(d, "fresh")
    wait_for(d, lambda: reason.json()["message"] in text_of(d, "toast"), "the failure toast")
    assert "error" in d.find_element(By.ID, "toast").get_attribute("class")
    check_state(d, "failure-toast", problems)

    row_action(d, "notes.txt", "Rename")
    answer(d, "renamed.txt")
    wait_for(d, lambda: "renamed.txt" in names(d) and "notes.txt" not in names(d), "the renamed file")
    assert (share / "renamed.txt").read_bytes() == b"notes\n"

    # A row dragged onto a folder's row moves into it.
    d.execute_script(DRAG_ROW, "renamed.txt", "target")
    wait_for(d, lambda: "renamed.txt" not in names(d), "the moved file gone from here")
    assert (share / "target" / "renamed.txt").read_bytes() == b"notes\n"

    # The confirmation names what goes, counted from the folder's listings.
    row_action(d, "old", "Delete")
    wait_for(d, lambda: d.find_element(By.ID, "ask-dialog").is_displayed(), "the confirmation")
    assert text_of(d, "ask-text") == ("Delete the folder “old” and the 2 files and 1 folder inside it (2.0 KiB)? "
                                      "This cannot be undone.")
    assert d.switch_to.active_element.get_attribute("id") == "ask-cancel"  # a slip of Enter keeps the folder
    check_state(d, "confirm-delete", problems)
    d.find_element(By.ID, "ask-ok").click()
    wait_for(d, lambda: "old" not in names(d), "the deleted folder")
    assert not (share / "old").exists()
    assert problems == [], "\n".join(problems)
    assert csp_violations(d) == []


def test_a_read_only_key_sees_no_write_control(service_factory, sshd, share, tmp_path, browser):
    (share / "f.txt").write_bytes(b"f\n")
    (share / "sub").mkdir()
    svc = start(service_factory, sshd, share, tmp_path, rights="archive,link,read,test", LINK_SECRET="s" * 32)
    d = browser
    open_page(d, svc.url)
    wait_for(d, lambda: "f.txt" in names(d), "listing")
    assert not shown(d, "write-bar") and not shown(d, "mount-button")
    # Nothing of the writes is in the focus order, hidden or not.
    focusable = d.execute_script(
        "return Array.from(document.querySelectorAll('#write-bar *, #ask-dialog *')).filter(e => e.checkVisibility())"
        ".map(e => e.id)")
    assert focusable == []
    assert menu_labels(d, "f.txt") == ["Download", "Copy link"]
    assert "Rename" not in menu_labels(d, "sub") and "Delete" not in menu_labels(d, "sub")
    # A drop does nothing.
    d.execute_script(DROP_FILES, "#rows", [("dropped.bin", 10, 1)])
    assert d.execute_script("return document.getElementById('uploads')") is None
    assert not (share / "dropped.bin").exists()


@pytest.mark.parametrize("webdav", ["1", "0"])
def test_the_mount_card_shows_with_webdav_on(service_factory, sshd, share, tmp_path, browser, webdav):
    svc = start(service_factory, sshd, share, tmp_path, WEBDAV=webdav, WEBDAV_PROPERTIES=str(tmp_path / "p.sqlite"))
    d = browser
    open_page(d, svc.url)
    if webdav == "0":
        assert not shown(d, "mount-button") and not shown(d, "mount-section")
        return
    wait_for(d, lambda: shown(d, "mount-button"), "the Mount button")
    d.find_element(By.ID, "mount-button").click()
    wait_for(d, lambda: shown(d, "mount-section"), "the Mount card")
    lines = d.execute_script("return Array.from(document.querySelectorAll('#mount-body code')).map(c => c.textContent)")
    base = f"http://127.0.0.1:{svc.port}/dav/"
    assert f"net use Z: {base} /user:me KEY" in lines and f"dav://127.0.0.1:{svc.port}/dav/" in lines
    assert f"{base} me KEY" in lines and f"mount -t davfs {base} /mnt/files" in lines
    assert API_KEY not in d.find_element(By.ID, "mount-body").text
    assert "refuses this plain HTTP address" in d.find_element(By.ID, "mount-body").text
    assert len(d.find_elements(By.CSS_SELECTOR, "#mount-body button")) == len(lines)
    problems = []
    check_state(d, "mount-card", problems)
    assert problems == [], "\n".join(problems)
    # The address works as the card says: the key as a Basic login's password, any name.
    r = requests.request("PROPFIND", base, auth=("me", API_KEY), headers={"Depth": "0"})
    assert r.status_code == 207


@pytest.mark.parametrize("links", [True, False], ids=["signed links", "fetched into a blob"])
def test_open_shows_for_files_a_browser_shows(service_factory, sshd, share, tmp_path, browser, links):
    from test_browser import png
    (share / "pic.png").write_bytes(png(40, 30))
    (share / "page.html").write_bytes(b"<script>window.__pwned = 1</script>\n")
    env = {"LINK_SECRET": "s" * 32} if links else {}
    svc = start(service_factory, sshd, share, tmp_path, **env)
    d = browser
    open_page(d, svc.url)
    d.get(svc.url + "/ui/#~?preview=page.html")
    wait_for(d, lambda: shown(d, "preview") and text_of(d, "preview-name") == "page.html", "html preview")
    assert not shown(d, "open-link")
    d.get(svc.url + "/ui/#~?preview=pic.png")
    wait_for(d, lambda: shown(d, "open-link"), "Open for the image")
    link = d.find_element(By.ID, "open-link")
    assert (link.get_attribute("target"), link.get_attribute("rel")) == ("_blank", "noopener")
    if links:
        href = wait_for(d, lambda: link.get_attribute("href"), "the signed inline link")
        assert "signature=" in href and "inline=1" in href and "api_key" not in href
        problems = []
        check_state(d, "preview-with-open", problems)
        assert problems == [], "\n".join(problems)
        return
    assert link.get_attribute("href") is None  # no URL carries the key
    before = set(d.window_handles)
    link.click()
    tab = wait_for(d, lambda: (set(d.window_handles) - before) or None, "a new tab").pop()
    d.switch_to.window(tab)
    wait_for(d, lambda: d.current_url.startswith("blob:"), "the image from a blob: URL")
    assert d.execute_script("return document.images.length && document.images[0].naturalWidth") == 40


def test_an_upload_cut_off_by_a_reload_resumes_when_the_file_is_chosen_again(service_factory, sshd, share, tmp_path,
                                                                               browser):
    svc = start(service_factory, sshd, share, tmp_path)
    d = browser
    dropped = [("big.bin", 2 * MIB + 3, 9)]
    proxy = servers.start_delay_proxy("127.0.0.1", svc.port, 5, rate=256 * 1024)
    try:
        port = proxy.port
        open_page(d, f"http://127.0.0.1:{port}")
        d.execute_script(DROP_FILES, "#rows", dropped)
        wait_for(d, lambda: any(p.stat().st_size > 0 for p in temporaries(share)), "bytes on the server")
        proxy.stop()
        d.get("about:blank")  # the page that began it is gone
        proxy = servers.start_delay_proxy("127.0.0.1", svc.port, 5, listen_port=port)
        d.get(f"http://127.0.0.1:{port}/ui/")
        wait_for(d, lambda: shown(d, "write-bar") and listed(d), "the listing after the reload (the tab kept the key)")
        d.execute_script(DROP_FILES, "#rows", dropped)
        resume = wait_for(d, lambda: d.find_element(By.CSS_SELECTOR, "#upload-list button[aria-label^='Resume']"),
                          "the offer to resume")
        assert upload_lines(d) == [["big.bin", "asking", "An earlier upload of this file stopped part way."]]
        resume.click()
        wait_for(d, lambda: upload_lines(d)[0][1] == "done", "the resumed upload")
    finally:
        proxy.stop()
    assert (share / "big.bin").read_bytes() == pattern(2 * MIB + 3, 9)
    assert temporaries(share) == []
    # Resumed from where the server stood: the upload was made once.
    assert sum(" op=tus-create " in line for line in svc.log().splitlines()) == 1


def test_cancel_ends_the_upload_on_the_server(service_factory, sshd, share, tmp_path, browser):
    svc = start(service_factory, sshd, share, tmp_path)
    d = browser
    with servers.start_delay_proxy("127.0.0.1", svc.port, 5, rate=128 * 1024) as proxy:
        open_page(d, f"http://127.0.0.1:{proxy.port}")
        d.execute_script(DROP_FILES, "#rows", [("gone.bin", 2 * MIB, 4)])
        wait_for(d, lambda: any(p.stat().st_size > 0 for p in temporaries(share)), "bytes on the server")
        d.find_element(By.CSS_SELECTOR, "#upload-list button[aria-label='Cancel the upload of gone.bin']").click()
        wait_for(d, lambda: upload_lines(d) == [["gone.bin", "cancelled", "Cancelled"]], "the cancelled upload")
        wait_for(d, lambda: temporaries(share) == [], "the partial file removed (tus DELETE)")
    assert not (share / "gone.bin").exists()
    assert " op=tus-delete " in svc.log()
    assert d.execute_script("return Object.keys(localStorage).filter(k => k.startsWith('vantorel.upload.'))") == []


# Drags the row of a name onto the path bar's element of a folder (by its label).
DRAG_ROW_TO_CRUMB = """
const [from, label] = arguments;
const tr = Array.from(document.querySelectorAll('#rows tr')).find((r) => r.dataset.name === from);
const crumb = Array.from(document.querySelectorAll('#crumbs a.crumb')).find((a) => a.textContent.includes(label));
const dt = new DataTransfer();
const start = new DragEvent('dragstart', { dataTransfer: dt, bubbles: true, cancelable: true });
tr.querySelector('a.name').dispatchEvent(start);
for (const type of ['dragenter', 'dragover', 'drop']) {
  crumb.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
}
"""


def test_drops_onto_a_folder_row_and_the_path_bar_and_over_a_file(service_factory, sshd, share, tmp_path, browser):
    (share / "sub").mkdir()
    (share / "sub").chmod(0o777)
    (share / "sub" / "inner.txt").write_bytes(b"inner\n")
    (share / "taken.bin").write_bytes(b"old")
    svc = start(service_factory, sshd, share, tmp_path)
    d = browser
    open_page(d, svc.url)

    # Files dropped on a folder's row go into that folder.
    d.execute_script(DROP_FILES, "#rows tr.dir[data-name='sub'] td", [("into-sub.bin", 1000, 5)])
    wait_for(d, lambda: upload_lines(d) and upload_lines(d)[0][1] == "done", "the upload into sub")
    assert (share / "sub" / "into-sub.bin").read_bytes() == pattern(1000, 5)

    # A file of the same name here: the page asks before replacing it.
    d.execute_script(DROP_FILES, "#rows", [("taken.bin", 300, 6)])
    wait_for(d, lambda: d.find_element(By.ID, "ask-dialog").is_displayed(), "the question")
    assert text_of(d, "ask-text") == "“taken.bin” is here already; the upload replaces it."
    d.find_element(By.ID, "ask-ok").click()
    wait_for(d, lambda: len(upload_lines(d)) == 2 and upload_lines(d)[1][1] == "done", "the replacing upload")
    assert (share / "taken.bin").read_bytes() == pattern(300, 6)

    # A row dragged onto the path bar's top moves there.
    d.get(svc.url + "/ui/#~/sub")
    wait_for(d, lambda: "inner.txt" in names(d), "sub listed")
    d.execute_script(DRAG_ROW_TO_CRUMB, "inner.txt", "/")
    wait_for(d, lambda: "inner.txt" not in names(d), "the row moved away")
    assert (share / "inner.txt").read_bytes() == b"inner\n"


def test_a_picked_folder_uploads_with_its_folders(service_factory, sshd, share, tmp_path, browser):
    picked = tmp_path / "picked" / "top"
    (picked / "sub" / "deeper").mkdir(parents=True)
    files = {"a.txt": b"a\n", "sub/b.txt": b"b\n", "sub/deeper/c.bin": bytes(range(256))}
    for rel, body in files.items():
        (picked / rel).write_bytes(body)
    svc = start(service_factory, sshd, share, tmp_path)
    d = browser
    open_page(d, svc.url)
    picker = d.find_element(By.ID, "folder-picker")
    d.execute_script("arguments[0].hidden = false", picker)  # the driver hands files to a shown input only
    picker.send_keys(str(picked))
    wait_for(d, lambda: [s for _, s, _ in upload_lines(d)] == ["done"] * 3, "the folder's files")
    assert sorted(name for name, _, _ in upload_lines(d)) == ["top/a.txt", "top/sub/b.txt", "top/sub/deeper/c.bin"]
    for rel, body in files.items():
        assert (share / "top" / rel).read_bytes() == body, rel
    wait_for(d, lambda: "top" in names(d), "the new folder listed")


def test_an_upload_the_service_refuses_says_why(service_factory, sshd, share, tmp_path, browser):
    svc = start(service_factory, sshd, share, tmp_path, UPLOAD_MAX_BYTES="1000")
    d = browser
    open_page(d, svc.url)
    d.execute_script(DROP_FILES, "#rows", [("large.bin", 5000, 7)])
    wait_for(d, lambda: upload_lines(d) and upload_lines(d)[0][1] == "failed", "the refused upload")
    refused = requests.post(svc.url + "/api/sftp/uploads", headers={
        "X-API-Key": API_KEY, "Tus-Resumable": "1.0.0", "Upload-Length": "5000",
        "Upload-Metadata": "path L2xhcmdlLmJpbg=="})  # /large.bin
    assert refused.status_code == 413
    reason = refused.json()["message"]
    assert upload_lines(d)[0][2] == "Failed: " + reason
    assert reason in text_of(d, "toast")
    # Nothing worth a retry: it failed at once, and it offers to try again.
    assert d.find_elements(By.CSS_SELECTOR, "#upload-list button[aria-label='Try the upload of large.bin again']")
    assert not (share / "large.bin").exists()
