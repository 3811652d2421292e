"""The browser page at /ui/ in headless Chromium: the key prompt, the listing of the login folder,
folders and the back button, the extension and name filters, sorting, the text preview beside the
list or as a sheet, images and binary files, the address that restores all of it, the keyboard,
links that turn out to be folders, a download through the browser's own download manager, hostile
file names shown as text, signed links (LINK_SECRET) that keep the key out of every URL, the
current folder downloaded as one zip, and a load that asks the service only what it needs. Every state is checked by axe-core (scripts/install-deps
--test installs it) and shot at two widths in both colour schemes into screenshots/ next to this
file (git-ignored), for a look by eye."""

import hashlib
import os
import re
import subprocess
import struct
import time
import urllib.parse
import zipfile
import zlib
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, BIN, relay_env

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, WebDriverException
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover - depends on the machine
    webdriver = None

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SHOTS = Path(__file__).resolve().parent / "screenshots"
AXE = Path(os.environ.get("VANTOREL_AXE", "/usr/local/lib/vantorel-test/node_modules/axe-core/axe.min.js"))
WAIT = 60  # seconds; generous, for a loaded machine

pytestmark = pytest.mark.skipif(
    webdriver is None or not os.access(CHROMIUM, os.X_OK) or not os.access(CHROMEDRIVER, os.X_OK),
    reason="needs chromium, chromium-driver and python3-selenium (scripts/install-deps)")

QUOTED = 'caf\u00e9 "x".txt'
# A file name cannot hold "/": U+2215 (division slash) closes the tag in its place.
SCRIPT_NAME = '<script>alert(1)<\u2215script><img src=x onerror="window.__pwned=1;alert(1)">.txt'
RTL_NAME = "\u200fabc\u05d0\u05d1.txt"
# A payload that would set a flag on the page if anything ever parsed it as HTML.
PAYLOAD = b'<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script>\n'
QUOTED_BODY = bytes(range(256)) * 40 + "caf\u00e9\n".encode()
ROOT_NAMES = ["docs", "many", "media", "to-docs", QUOTED, SCRIPT_NAME, RTL_NAME, "crlf.txt", "big.bin"]
DOCS_NAMES = ["..", "deeper", "notes.txt", "data.csv"]
IMAGE_LIMIT = 10 * 1024 * 1024  # the page's: larger images are not fetched


def png(width, height):
    """A PNG of width x height pixels: a gradient, so that a screenshot shows it."""
    rows = b"".join(b"\0" + b"".join(bytes([40 + x * 200 // width, 90, 40 + y * 200 // height, 255])
                                     for x in range(width)) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="120" height="80"><rect width="120" height="80" '
       b'fill="#2a7"/><circle cx="60" cy="40" r="28" fill="#fff"/></svg>')
# How media/ previews: an image (its natural width), a notice in place of the preview, or text.
MEDIA = {
    "pic.png": (png(160, 100), ("image", 160)),
    "drawing.svg": (SVG, ("image", 120)),
    "nul.bin": (b"text\0with a NUL\n", ("notice", "Binary file, 16 B")),
    "noise.dat": (bytes(range(0x80, 0x100)) * 4 + b"\n", ("notice", "Binary file, 513 B")),
    "latin1.txt": ("Fran\u00e7ois, caf\u00e9 au lait\n".encode("latin-1"), ("text", "Fran\ufffdois, caf\ufffd au lait")),
    "empty.txt": (b"", ("text", "(empty)")),
    # A first line of 64 KiB is longer than the service reads: no line to show, and the page says why.
    "long-line.txt": (b"x" * 65536 + b"\nsecond\n", ("notice", "The first line is longer than 64 KiB, so no line "
                                                   "can be shown. Download the file to see it.")),
    # Past the limit: not fetched at all.
    "huge.png": (b"\x89PNG\r\n\x1a\n" + b"\0" * (IMAGE_LIMIT - 7),
                 ("notice", "Image too large to preview, 10.0 MiB (the limit is 10 MiB)")),
}


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("browser")
    for folder in ("docs/deeper", "many", "media"):
        (root / folder).mkdir(parents=True)
    files = {
        "docs/notes.txt": b"some notes\n",
        "docs/data.csv": b"a,b\n1,2\n",
        "docs/deeper/inner.txt": b"inner\n",
        "crlf.txt": b"first\r\nsecond\r\nthird\r\n",
        QUOTED: QUOTED_BODY,
        SCRIPT_NAME: PAYLOAD,
        RTL_NAME: b"rtl\n",
        "big.bin": b"\0" * 300_000,
        **{f"many/file-{i:03}.txt": f"file {i}\n".encode() for i in range(80)},
        **{f"media/{name}": body for name, (body, _) in MEDIA.items()},
    }
    for name, body in files.items():
        (root / name).write_bytes(body)
    # A link to a folder: listed as a file (its own attributes), it opens as the folder.
    os.symlink("docs", root / "to-docs")
    return root


@pytest.fixture(scope="module")
def server(tree):
    srv = servers.start_sftp_server(tree)
    yield srv
    srv.stop()


@pytest.fixture
def browser(tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-extensions",
                "--window-size=1280,900", f"--user-data-dir={tmp_path / 'profile'}"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
        "download.directory_upgrade": True,
        "safebrowsing.enabled": False,
    })
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=ChromeService(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    driver.downloads = downloads
    try:
        yield driver
    finally:
        driver.quit()


def wait_for(driver, predicate, what):
    def check(d):
        try:
            return predicate()
        except WebDriverException:
            return False
    return WebDriverWait(driver, WAIT, poll_frequency=0.1).until(check, message=what)


def names(driver):
    """The names of the listing's rows, in the order shown."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows tr')).map(tr => tr.dataset.name)")


def row(driver, name):
    el = driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows tr')).find(tr => tr.dataset.name === arguments[0])",
        name)
    assert el is not None, (name, names(driver))
    return el


def name_link(driver, name):
    """The name link of a row: what takes the focus and opens the entry."""
    return row(driver, name).find_element(By.CSS_SELECTOR, "a.name")


def text_of(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id)


def shown(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def focused(driver):
    """The name of the row whose link or button has the focus, else the focused element's id."""
    return driver.execute_script(
        "const a = document.activeElement, tr = a && a.closest('#rows tr');"
        "return tr ? tr.dataset.name : a && (a.id || a.tagName)")


def listed(driver):
    """The page shows a listing that is not loading any more."""
    return driver.execute_script(
        "return !document.getElementById('workspace').hidden && !document.getElementById('listing')"
        ".hasAttribute('aria-busy') && document.getElementById('status').textContent !== 'Loading…'")


def login(driver, svc, key=API_KEY):
    """Opens the page and enters the key; returns once the login folder is listed."""
    driver.get(svc.url + "/ui/")
    wait_for(driver, lambda: shown(driver, "key-input"), "key prompt")
    driver.find_element(By.ID, "key-input").send_keys(key, Keys.ENTER)
    wait_for(driver, lambda: listed(driver), "first listing")


def go(driver, svc, route):
    """Changes the page's address to /ui/ + route (a "#..." one stays in the same document)."""
    driver.get(svc.url + "/ui/" + route)


def retype(field, text):
    """Replaces what the field holds by text, typed."""
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(Keys.BACKSPACE)
    if text:
        field.send_keys(text)


def address(driver):
    """The page's address after "#": its path and its parameters."""
    path, _, query = urllib.parse.urlsplit(driver.current_url).fragment.partition("?")
    return path, urllib.parse.parse_qs(query)


def csp_violations(driver):
    return [e for e in driver.get_log("browser") if "Content Security Policy" in e.get("message", "")]


def api_requests(service):
    """The request lines of the service's access log (ACCESS_LOG=1; the key's value is masked)."""
    return [line for line in service.log().splitlines() if re.search(r"\S (GET|HEAD) /api/sftp/", line)]


def copy_buttons(driver):
    """{row name: (its menu button's aria-label, tabIndex)} of the rows whose menu offers Copy link;
    each menu is opened by its button and closed again."""
    return {name: (label, tab) for name, label, tab in driver.execute_script("""
        const out = [];
        for (const b of document.querySelectorAll('#rows tr .row-menu-button')) {
          b.click();
          const items = Array.from(document.querySelectorAll('#row-menu [role=menuitem]'), i => i.textContent);
          b.click();
          if (items.includes('Copy link'))
            out.push([b.closest('tr').dataset.name, b.getAttribute('aria-label'), b.tabIndex]);
        }
        return out;""")}


def menu_button(driver, name):
    return row(driver, name).find_element(By.CSS_SELECTOR, ".row-menu-button")


def menu_items(driver):
    """The labels of the open row menu's items."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#row-menu:not([hidden]) [role=menuitem]'), i => i.textContent)")


def run_action(driver, name, label):
    """Opens the row's menu with a click and clicks its item label."""
    menu_button(driver, name).click()
    item = wait_for(driver, lambda: next((i for i in driver.find_elements(By.CSS_SELECTOR, "#row-menu [role=menuitem]")
                                          if i.text == label), None), f"menu item {label}")
    item.click()


def wait_download(driver, body):
    """The file the browser saved, once it holds body's length; its bytes must be body."""
    def saved():
        # Chromium writes into a hidden temporary file (".org.chromium.…"), then a ".crdownload".
        done = [p for p in driver.downloads.iterdir() if not p.name.startswith(".") and not p.name.endswith(".crdownload")]
        return done[0] if done and done[0].stat().st_size == len(body) else None
    path = wait_for(driver, saved, "downloaded file")
    assert hashlib.sha256(path.read_bytes()).hexdigest() == hashlib.sha256(body).hexdigest()
    return path


def shoot(driver, name, width=None, dark=False):
    SHOTS.mkdir(exist_ok=True)
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})
    if width:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": 900, "deviceScaleFactor": 1, "mobile": True})
    time.sleep(0.3)  # one frame at the new size and scheme; nothing is asserted on it
    driver.save_screenshot(str(SHOTS / f"{name}.png"))
    if width:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})


def test_browse_preview_download(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path, ACCESS_LOG="1"))
    d = browser
    root_names = ROOT_NAMES

    # A wrong key is refused with a message and the prompt comes back (with no key to go back to,
    # it cannot be cancelled); the right one opens the login folder.
    d.get(svc.url + "/ui/")
    key = wait_for(d, lambda: d.find_element(By.ID, "key-input").is_displayed() and d.find_element(By.ID, "key-input"),
                   "key prompt")
    key.send_keys("wrong-key", Keys.ENTER)
    wait_for(d, lambda: "refused" in text_of(d, "key-message"), "message for a wrong key")
    assert d.find_element(By.ID, "key-input").is_displayed()
    assert not d.find_element(By.ID, "browser").is_displayed()
    assert not shown(d, "key-cancel")
    d.find_element(By.ID, "key-input").send_keys(Keys.ESCAPE)
    assert shown(d, "key-input")
    shoot(d, "key-refused-light")
    d.find_element(By.ID, "key-input").send_keys(API_KEY, Keys.ENTER)
    wait_for(d, lambda: sorted(names(d)) == sorted(root_names), "root listing")
    assert d.execute_script("return sessionStorage.getItem('vantorel.apiKey')") == API_KEY
    # The first listing asks for the empty path: the account's login folder, which this server
    # has at "/"; the path bar says so.
    lists = [line for line in api_requests(svc) if "/api/sftp/list?" in line]
    assert "/api/sftp/list?path= " in lists[0], lists
    wait_for(d, lambda: text_of(d, "crumbs") == "⌂/ (login folder)", "login folder's place")
    # Without LINK_SECRET there are no signed links to copy.
    assert copy_buttons(d) == {}
    wait_for(d, lambda: f"{server.host}:{server.port}" in text_of(d, "health"), "health line")
    assert set(names(d)[:3]) == {"docs", "many", "media"}  # the service's order: folders first
    shoot(d, "desktop-light")
    shoot(d, "narrow-light", width=375)
    shoot(d, "desktop-dark", dark=True)

    # Sorting by name, then by size (descending on the second click); folders stay on top.
    def order(*some):
        shown = names(d)
        return [n for n in shown if n in some]
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=name]").click()
    assert names(d)[:3] == ["docs", "many", "media"] and order("big.bin", QUOTED, "crlf.txt") == ["big.bin", QUOTED, "crlf.txt"]
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=name]").click()
    assert names(d)[:3] == ["media", "many", "docs"] and order("big.bin", QUOTED, "crlf.txt") == ["crlf.txt", QUOTED, "big.bin"]
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=size]").click()
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=size]").click()
    assert set(names(d)[:3]) == {"docs", "many", "media"} and names(d)[3:5] == ["big.bin", QUOTED]

    # A folder opens on click, the filter narrows it, and the back button walks the history.
    name_link(d, "docs").click()
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES), "docs listing")
    assert d.current_url.endswith("#~/docs")
    ext = d.find_element(By.ID, "ext-input")
    ext.send_keys("csv", Keys.ENTER)
    wait_for(d, lambda: sorted(names(d)) == sorted(["..", "deeper", "data.csv"]), "filtered listing")
    assert d.current_url.endswith("#~/docs?ext=csv")
    d.back()
    wait_for(d, lambda: "notes.txt" in names(d), "unfiltered docs after back")
    assert d.find_element(By.ID, "ext-input").get_attribute("value") == ""
    d.back()
    wait_for(d, lambda: sorted(names(d)) == sorted(root_names), "root after back")

    # The CRLF file previews as plain lines.
    name_link(d, "crlf.txt").click()
    wait_for(d, lambda: text_of(d, "preview-text") == "first\nsecond\nthird", "CRLF preview")
    shoot(d, "preview-narrow-dark", width=375, dark=True)

    # The download goes through the browser's download manager, under the file's own name.
    name_link(d, QUOTED).click()
    link = wait_for(d, lambda: d.find_element(By.ID, "download-link"), "download link")
    wait_for(d, lambda: "caf%C3%A9" in link.get_attribute("href"), "download link of the file")
    link.click()
    path = wait_download(d, QUOTED_BODY)
    # Chromium replaces characters that some file systems forbid, such as '"', with '_'.
    assert path.name in (QUOTED, QUOTED.replace('"', "_")), path.name
    assert d.current_url.startswith(svc.url + "/ui/")  # the page stayed
    # The access log sees the browser's download; without signed links its key rides in the query.
    assert any("/api/sftp/download?" in line and "api_key=***" in line for line in api_requests(svc))

    # A name and a body that look like HTML are shown as text; the row opens with Enter.
    script_link = name_link(d, SCRIPT_NAME)
    assert script_link.get_attribute("textContent") == SCRIPT_NAME
    d.execute_script("arguments[0].focus()", script_link)
    script_link.send_keys(Keys.ENTER)
    wait_for(d, lambda: text_of(d, "preview-text") == PAYLOAD.decode().rstrip("\n"), "payload shown as text")
    assert text_of(d, "preview-name") == SCRIPT_NAME
    with pytest.raises(NoAlertPresentException):
        d.switch_to.alert.text
    assert d.execute_script("return window.__pwned") is None
    shoot(d, "preview-desktop-light")
    assert d.execute_script("return document.querySelectorAll('#rows script, #rows img, #preview script,"
                            " #preview-name *').length") == 0
    assert row(d, RTL_NAME).find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent") == RTL_NAME

    # The connection test shows the server's reply.
    d.find_element(By.ID, "test-button").click()
    wait_for(d, lambda: f"{server.host}:{server.port}" in text_of(d, "test-details"), "connection test")
    assert "error" not in d.find_element(By.ID, "test-summary").get_attribute("class")

    # The page ran without a policy violation (no inline script or style anywhere).
    assert csp_violations(d) == []


def console_errors(driver):
    return [e["message"] for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def test_a_load_asks_only_what_it_needs(service_factory, server, tmp_path, browser):
    """What the page needs to know besides the listing (the login folder, whether links are signed)
    it asks once a load, after the first listing: no connection test (a fresh SSH login) and no
    probe for signed links that answers 404 when there are none."""
    svc = service_factory(env=relay_env(server, tmp_path, ACCESS_LOG="1"))
    d = browser
    login(d, svc)
    wait_for(d, lambda: text_of(d, "crumbs") == "⌂/ (login folder)", "login folder's place")
    # A load with the key in the tab: the page lists the folder in the address at once.
    go(d, svc, "#~/docs")
    d.refresh()
    wait_for(d, lambda: listed(d) and sorted(names(d)) == sorted(DOCS_NAMES), "docs after reload")
    wait_for(d, lambda: text_of(d, "crumbs") == "⌂/ (login folder)›docs", "login folder's place after reload")
    seen = wait_for(d, lambda: (lines := api_requests(svc)) and sum("/api/sftp/whoami " in line for line in lines) == 2
                    and lines, "one whoami a load")
    assert [line for line in seen if "/api/sftp/link" in line or "/api/sftp/test" in line] == []
    assert console_errors(d) == []


def test_signed_links_keep_the_key_out_of_urls(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path, LINK_SECRET="browser-link-secret", ACCESS_LOG="1"))
    d = browser
    root_files = [n for n in ROOT_NAMES if n not in ("docs", "many", "media")]

    login(d, svc)
    # Every file row's menu offers a link; its button is named after the file and out of the Tab
    # order; a folder's menu offers its zip, no link.
    assert copy_buttons(d) == {n: ("Actions for " + n, -1) for n in root_files}
    menu_button(d, "docs").click()
    assert menu_items(d) == ["Download as zip"]
    menu_button(d, "docs").click()
    shoot(d, "links-desktop-light")
    shoot(d, "links-desktop-dark", dark=True)
    shoot(d, "links-narrow-light", width=375)
    shoot(d, "links-narrow-dark", width=375, dark=True)

    # A folder, a preview in it: its download link is a signed one.
    name_link(d, "docs").click()
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES), "docs listing")
    assert set(copy_buttons(d)) == {"notes.txt", "data.csv"}
    name_link(d, "notes.txt").click()
    link = d.find_element(By.ID, "download-link")
    wait_for(d, lambda: "path=docs/notes.txt&" in link.get_attribute("href")
             and "signature=" in link.get_attribute("href"), "signed download link")
    d.back()  # the preview closes
    wait_for(d, lambda: not shown(d, "preview"), "preview closed after back")
    d.back()
    wait_for(d, lambda: "big.bin" in names(d), "root after back")

    # A plain click on Download saves the file through the signed link.
    name_link(d, QUOTED).click()
    wait_for(d, lambda: "caf%C3%A9" in link.get_attribute("href") and "signature=" in link.get_attribute("href"),
             "signed download link of the file")
    link.click()
    wait_download(d, QUOTED_BODY)

    # Once the link is about to expire (here: the page's clock two hours on), a click fetches a
    # fresh one and then downloads.
    for done in d.downloads.iterdir():
        done.unlink()
    d.execute_script("Date.now = ((now) => () => now() + 7200e3)(Date.now)")
    link.click()
    wait_download(d, QUOTED_BODY)
    # Two download links; the preview's Open asks for its own (inline=1) beside them.
    assert sum("/api/sftp/link?path=caf" in line and "inline=1" not in line for line in api_requests(svc)) == 2
    d.execute_script("Date.now = () => new Date().getTime()")

    # Copy link writes the absolute URL to the clipboard; it downloads without the key. The
    # button does not open the row's preview.
    d.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": svc.url, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    run_action(d, "crlf.txt", "Copy link")
    wait_for(d, lambda: text_of(d, "toast").startswith("Link copied: crlf.txt"), "confirmation")
    # The toast says until when, with the date: the link's year is in it.
    assert re.search(r"\(valid until .*20\d\d.*\)$", text_of(d, "toast")), text_of(d, "toast")
    shoot(d, "link-copied-desktop-dark", dark=True)
    copied = d.execute_async_script(
        "navigator.clipboard.readText().then(arguments[0], e => arguments[0]('unreadable: ' + e))")
    assert copied.startswith(svc.url + "/api/sftp/download?path=crlf.txt&"), copied
    assert requests.get(copied, timeout=WAIT).content == b"first\r\nsecond\r\nthird\r\n"
    assert text_of(d, "preview-name") == QUOTED

    # A refused clipboard: the link is shown selected in a read-only field. Reached by keyboard:
    # Right arrow from the row to its menu button, Enter opens the menu on its first item, Down
    # to Copy link, Enter; Escape closes the field and returns to the menu button.
    d.execute_script("navigator.clipboard.writeText = () => Promise.reject(new DOMException('no', 'NotAllowedError'))")
    script_row = row(d, SCRIPT_NAME)
    script_link = name_link(d, SCRIPT_NAME)
    d.execute_script("arguments[0].focus()", script_link)
    script_link.send_keys(Keys.ARROW_RIGHT)
    button = script_row.find_element(By.CSS_SELECTOR, ".row-menu-button")
    assert d.switch_to.active_element == button and button.get_attribute("aria-haspopup") == "menu"
    button.send_keys(Keys.ENTER)
    assert button.get_attribute("aria-expanded") == "true" and menu_items(d) == ["Download", "Copy link"]
    assert d.switch_to.active_element.text == "Download"
    d.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
    assert d.switch_to.active_element.text == "Copy link"
    d.switch_to.active_element.send_keys(Keys.ENTER)
    out = d.find_element(By.ID, "link-output")
    wait_for(d, lambda: out.is_displayed() and out.get_attribute("value"), "link shown for copying by hand")
    assert d.switch_to.active_element == out and out.get_attribute("readonly") is not None
    assert d.execute_script("return arguments[0].selectionEnd - arguments[0].selectionStart", out) == \
        len(out.get_attribute("value"))
    assert text_of(d, "toast") == ""  # no stale "Link copied" beside it
    assert requests.get(out.get_attribute("value"), timeout=WAIT).content == PAYLOAD
    out.send_keys(Keys.ESCAPE)
    assert not d.find_element(By.ID, "link-box").is_displayed() and d.switch_to.active_element == button
    assert shown(d, "preview")  # that Escape was the field's, not the preview's
    # At phone width, with no preview over the list.
    d.find_element(By.ID, "preview-close").click()
    run_action(d, SCRIPT_NAME, "Copy link")
    wait_for(d, lambda: out.is_displayed() and out.get_attribute("value"), "link shown again")
    shoot(d, "link-box-narrow-light", width=375)
    out.send_keys(Keys.ESCAPE)

    # An image preview is fetched with the key in a header and shown from a blob: URL.
    go(d, svc, "#~/media?preview=pic.png")
    img = d.find_element(By.ID, "preview-image")
    wait_for(d, lambda: img.get_property("naturalWidth") > 0, "image preview")
    assert img.get_attribute("src").startswith("blob:")

    # Nowhere a URL with the key: not in the page (every attribute, the href and src ones among
    # them), not in the address, not in any request that reached the service, the download included.
    hrefs = d.execute_script(
        "return Array.from(document.querySelectorAll('[href], [src]'), e => e.getAttribute('href') || e.getAttribute('src'))")
    requests_seen = api_requests(svc)
    assert any("/api/sftp/download?path=caf" in line and "signature=***" in line for line in requests_seen)
    # Links were asked for files only (whoami said the service signs them), the login folder's
    # place came without a connection test.
    assert not [line for line in requests_seen if re.search(r"/api/sftp/link\?path=(/|%2F)[ &]", line)
                or "/api/sftp/test" in line]
    assert any(h.startswith("#~/media?preview=") for h in hrefs) and any(h.startswith("blob:") for h in hrefs)
    for text in [d.current_url, d.execute_script("return document.documentElement.outerHTML"), *hrefs, *requests_seen]:
        assert API_KEY not in text and "api_key" not in text, text
    assert csp_violations(d) == []


def rowcount(driver):
    """The rows the listing says it has, its header's row left out."""
    return int(driver.find_element(By.ID, "listing").get_attribute("aria-rowcount")) - 1


def reveal(driver, name):
    """Scrolls the page down until the row of name is drawn; returns its name link."""
    for _ in range(200):
        # Found, it is brought to the middle of the window and looked up again once drawn there:
        # the row found at the window's edge may be taken away by the next frame's drawing.
        found = driver.execute_async_script(
            "const [name, done] = arguments;"
            "const find = () => Array.from(document.querySelectorAll('#rows tr')).find(tr => tr.dataset.name === name);"
            "const tr = find(); if (!tr) return done(null);"
            "tr.scrollIntoView({block: 'center'});"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(find() || null)));", name)
        if found is not None:
            return found.find_element(By.CSS_SELECTOR, "a.name")
        driver.execute_script("scrollBy(0, 200)")
        time.sleep(0.05)  # a frame for the rows in view to be drawn; nothing is asserted on it
    raise AssertionError(f"{name} never drawn")


def geometry(driver, element_id):
    return driver.execute_script(
        "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
        "return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}", element_id)


def test_preview_beside_the_list_or_as_a_sheet(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path))
    d = browser
    login(d, svc)
    go(d, svc, "#~/many")
    wait_for(d, lambda: rowcount(d) == 81, "a long folder")

    # Wide: the preview opens beside the list, in view, and the list stays where it was scrolled:
    # the row is where it was in the window (the list, narrower beside the preview, may wrap its
    # filters above it, and the page keeps the row in place).
    target = reveal(d, "file-070.txt")
    d.execute_script("arguments[0].scrollIntoView({block: 'center'})", target)
    place = "return Math.round(arguments[0].getBoundingClientRect().top)"
    before = d.execute_script(place, target)
    assert d.execute_script("return scrollY") > 0
    target.click()
    wait_for(d, lambda: text_of(d, "preview-text") == "file 70", "preview")
    assert d.execute_script(place, target) == before
    assert d.current_url.endswith("#~/many?preview=file-070.txt")
    preview, listing = geometry(d, "preview"), geometry(d, "browser")
    assert preview["left"] >= listing["right"] and 0 <= preview["top"] < d.execute_script("return innerHeight")
    # Escape closes it; the focus stays on the file's row and the list where it was.
    d.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_for(d, lambda: not shown(d, "preview"), "preview closed by Escape")
    assert focused(d) == "file-070.txt" and d.execute_script(place, target) == before
    assert d.current_url.endswith("#~/many")

    # Narrow: a sheet over the whole window, with the focus in it; its Close button closes it,
    # and the list under it is where it was.
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {"width": 375, "height": 700, "deviceScaleFactor": 1, "mobile": True})
    d.execute_script("scrollTo(0, 0)")
    target = reveal(d, "file-050.txt")
    d.execute_script("arguments[0].scrollIntoView({block: 'center'})", target)
    before = d.execute_script(place, target)
    target.click()
    wait_for(d, lambda: text_of(d, "preview-text") == "file 50", "preview as a sheet")
    assert geometry(d, "preview") == {"left": 0, "right": 375, "top": 0, "bottom": 700}
    assert focused(d) == "preview-name"
    d.find_element(By.ID, "preview-close").click()
    wait_for(d, lambda: not shown(d, "preview"), "sheet closed")
    assert focused(d) == "file-050.txt" and d.execute_script(place, target) == before
    d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_the_address_restores_folder_filters_and_preview(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path))
    d = browser
    login(d, svc)
    go(d, svc, "#~/docs")
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES), "docs listing")

    # The name filter: live, any part of the name, any case, folders too, nothing as a pattern;
    # the parent's row stays.
    name_input = d.find_element(By.ID, "name-input")
    for typed, expected in [("NOT", ["notes.txt"]), ("a.c", ["data.csv"]), ("e", ["deeper", "notes.txt"]),
                            ("*", []), ("", ["deeper", "notes.txt", "data.csv"])]:
        retype(name_input, typed)
        wait_for(d, lambda: sorted(names(d)) == sorted([".."] + expected), f"filtered by {typed!r}")
        assert address(d) == ("~/docs", {"q": [typed]} if typed else {})
    assert text_of(d, "status") == "3 entries"
    name_input.send_keys("zzz")
    wait_for(d, lambda: text_of(d, "status") == "No name here contains “zzz”.", "no match")

    # Extension and name filter and a preview, then a reload: all of it comes back.
    retype(name_input, "NOT")
    d.find_element(By.ID, "ext-input").send_keys("txt", Keys.ENTER)
    wait_for(d, lambda: listed(d) and address(d)[1].get("ext") == ["txt"], "listing by extension")
    assert names(d) == ["..", "notes.txt"]
    name_link(d, "notes.txt").click()
    wait_for(d, lambda: text_of(d, "preview-text") == "some notes", "preview")
    assert d.current_url.endswith("#~/docs?ext=txt&q=NOT&preview=notes.txt")
    d.refresh()
    wait_for(d, lambda: text_of(d, "preview-text") == "some notes", "preview after reload")
    assert names(d) == ["..", "notes.txt"]
    assert [d.find_element(By.ID, i).get_attribute("value") for i in ("name-input", "ext-input")] == ["NOT", "txt"]
    # Back closes the preview and keeps the rest.
    d.back()
    wait_for(d, lambda: not shown(d, "preview"), "preview closed by back")
    assert names(d) == ["..", "notes.txt"] and d.current_url.endswith("#~/docs?ext=txt&q=NOT")


def test_images_and_binary_files(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path, ACCESS_LOG="1"))
    d = browser
    login(d, svc)
    go(d, svc, "#~/media")
    wait_for(d, lambda: len(names(d)) == len(MEDIA) + 1, "media listing")
    img = d.find_element(By.ID, "preview-image")
    for name, (_, (kind, expected)) in MEDIA.items():
        name_link(d, name).click()
        if kind == "image":
            wait_for(d, lambda: shown(d, "preview-image-box") and img.get_property("naturalWidth") == expected, name)
            assert img.get_attribute("src").startswith("blob:") and img.get_attribute("alt") == name
        elif kind == "notice":
            wait_for(d, lambda: shown(d, "preview-notice") and text_of(d, "preview-notice") == expected, name)
            assert not shown(d, "preview-text") and not shown(d, "preview-image-box")
        else:
            wait_for(d, lambda: shown(d, "preview-text") and text_of(d, "preview-text") == expected, name)
        assert shown(d, "download-link") and text_of(d, "preview-name") == name
        if name == "long-line.txt":
            shoot(d, "long-line-desktop-light")
            shoot(d, "long-line-narrow-dark", width=375, dark=True)
    # The image past the limit was not fetched; the others were, with the key in a header.
    fetched = [line for line in api_requests(svc) if "/api/sftp/download?" in line]
    assert any("pic.png" in line for line in fetched) and not any("huge.png" in line for line in fetched)
    assert csp_violations(d) == []  # the blob: images are allowed by the policy


def test_keyboard(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path))
    d = browser
    login(d, svc)
    # After the key, the focus is on the first row, the list's only Tab stop.
    wait_for(d, lambda: focused(d) in ("docs", "many", "media"), "focus on the first row")
    first = focused(d)
    assert d.execute_script("return document.querySelectorAll('#rows [tabindex=\"0\"]').length") == 1
    for key, expected in [(Keys.END, names(d)[-1]), (Keys.HOME, first), (Keys.ARROW_DOWN, names(d)[1]),
                          (Keys.ARROW_UP, first)]:
        d.switch_to.active_element.send_keys(key)
        assert focused(d) == expected, key
    # Tab leaves the list in one step, Shift+Tab comes back to the same row.
    d.switch_to.active_element.send_keys(Keys.END)
    last = focused(d)
    d.switch_to.active_element.send_keys(Keys.TAB)
    assert focused(d) not in names(d)
    d.switch_to.active_element.send_keys(Keys.SHIFT, Keys.TAB)
    assert focused(d) == last

    # Enter opens a folder with the focus on its first row; Backspace and Alt+Up go to the
    # parent (not back in the history: this folder was reached from the login folder directly),
    # with the focus on the folder we came from.
    go(d, svc, "#~/docs/deeper")
    wait_for(d, lambda: names(d) == ["..", "inner.txt"] and focused(d) == "inner.txt", "deeper, focused")
    d.switch_to.active_element.send_keys(Keys.BACKSPACE)
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES) and focused(d) == "deeper", "parent, focused")
    assert d.current_url.endswith("#~/docs")
    d.switch_to.active_element.send_keys(Keys.ALT, Keys.ARROW_UP)
    wait_for(d, lambda: focused(d) == "docs" and d.current_url.endswith("#~"), "login folder, focused")
    d.switch_to.active_element.send_keys(Keys.ENTER)
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES) and focused(d) == "deeper", "docs by Enter")

    # The key dialog, with a key set: Cancel and Escape close it and give the focus back.
    for close in ("cancel", "escape"):
        d.find_element(By.ID, "key-button").click()
        assert shown(d, "key-cancel") and focused(d) == "key-input" and not shown(d, "browser")
        if close == "cancel":
            d.find_element(By.ID, "key-cancel").click()
        else:
            d.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for(d, lambda: shown(d, "browser"), f"dialog closed by {close}")
        assert not shown(d, "key-section") and focused(d) == "key-button"
    # A wrong new key leaves the old one in use.
    d.find_element(By.ID, "key-button").click()
    d.switch_to.active_element.send_keys("wrong-key", Keys.ENTER)
    wait_for(d, lambda: "refused" in text_of(d, "key-message"), "refused")
    d.find_element(By.ID, "key-cancel").click()
    assert shown(d, "browser") and d.execute_script("return sessionStorage.getItem('vantorel.apiKey')") == API_KEY


@pytest.fixture
def sshd_tree(tree, tmp_path):
    """The same tree, where OpenSSH's account can read it (pytest's folders are private)."""
    with servers.readable_copy(tree, "vt-browser-") as root:
        yield root


@pytest.mark.parametrize("kind", ["asyncssh", "openssh"])
def test_links_to_folders_open_as_folders(kind, request, service_factory, server, tmp_path, browser):
    """OpenSSH opens a folder as a file and reads nothing from it; asyncssh refuses to open it.
    Either way the page asks the download route (400 for a folder) and opens the folder."""
    if kind == "openssh":
        served = request.getfixturevalue("sshd_tree")
        server = servers.start_sshd(tmp_path / "sshd", root=str(served))
        request.addfinalizer(server.stop)
        login_dir = str(served)
    else:
        login_dir = "/"
    svc = service_factory(env=relay_env(server, tmp_path))
    d = browser
    login(d, svc)
    # The path bar names the login folder's place.
    wait_for(d, lambda: text_of(d, "crumbs").replace("›", "/").replace("⌂", "").replace(" (login folder)", "")
             in (login_dir, "/" + login_dir), "the login folder's place")

    # A link to a folder is listed as a file; opening it opens the folder, in place of the preview
    # in the history.
    assert "to-docs" in names(d) and row(d, "to-docs").get_attribute("class") == "file"
    name_link(d, "to-docs").click()
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES), "the linked folder")
    assert d.current_url.endswith("#~/to-docs") and not shown(d, "preview")
    d.back()
    wait_for(d, lambda: "to-docs" in names(d) and d.current_url.endswith("#~"), "back in the login folder")
    assert not shown(d, "preview")
    # An address that names a folder as the preview opens the folder.
    go(d, svc, "#~?preview=docs")
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES) and d.current_url.endswith("#~/docs"), "docs")


# axe-core's serious and critical findings, as "rule (impact): help [targets]".
AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, { resultTypes: ["violations"] }).then(
  (r) => done(r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => v.id + " (" + v.impact + "): " + v.help + " " + JSON.stringify(v.nodes.map((n) => n.target)))),
  (e) => done(["axe failed: " + e]));
"""


def check_state(driver, state, problems):
    """Runs axe-core on the page at 1280 and 375 px, light and dark, and shoots each."""
    SHOTS.mkdir(exist_ok=True)
    for width in (1280, 375):
        for scheme in ("light", "dark"):
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": scheme}]})
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 1000})
            time.sleep(0.3)  # one frame at the new size and scheme; nothing is asserted on it
            if driver.execute_script("return typeof axe") == "undefined":
                driver.execute_script(AXE.read_text())
            problems += [f"{state}, {width} px, {scheme}: {p}" for p in driver.execute_async_script(AXE_RUN)]
            driver.save_screenshot(str(SHOTS / f"state-{state}-{width}-{scheme}.png"))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})


@pytest.mark.parametrize("links", [True, False], ids=["signed links", "key in the query"])
def test_the_current_folder_downloads_as_one_zip(service_factory, server, tmp_path, browser, links):
    env = {"ACCESS_LOG": "1", **({"LINK_SECRET": "browser-link-secret"} if links else {})}
    svc = service_factory(env=relay_env(server, tmp_path, **env))
    d = browser
    login(d, svc)
    go(d, svc, "#~/docs")
    wait_for(d, lambda: sorted(names(d)) == sorted(DOCS_NAMES), "docs listing")
    d.find_element(By.ID, "archive-button").click()

    def saved():
        done = d.downloads / "docs.zip"
        busy = any(p.name.endswith(".crdownload") for p in d.downloads.iterdir())
        return done if done.exists() and not busy else None
    with zipfile.ZipFile(wait_for(d, saved, "docs.zip")) as z:
        assert z.namelist() == ["data.csv", "deeper/", "deeper/inner.txt", "notes.txt"]
        assert z.read("notes.txt") == b"some notes\n"
    # Two requests: the page's look at the first byte, then the browser's download; both by the
    # signed link, or both with the key.
    def archive_lines():
        found = [line for line in api_requests(svc) if "/api/sftp/archive?path=" in line]
        return found if len(found) == 2 else None
    archive_requests = wait_for(d, archive_lines, "the archive requests in the access log")
    for line in archive_requests:
        assert ("signature=***" in line) == links and ("api_key=***" in line) != links, line


def key_new(name, rights):
    """A new key and its KEYS_FILE entry, as `vantorel key new` prints them."""
    out = subprocess.run([BIN, "key", "new", name, "--rights", rights, "--expires", "2099-01-02T03:04:05Z"],
                         capture_output=True, text=True, check=True).stdout
    key, entry = out.splitlines()
    return key, entry


def test_a_key_sees_only_what_it_may_do(service_factory, server, tmp_path, browser):
    reader, reader_entry = key_new("team-read", "read")
    nobody, nobody_entry = key_new("team-none", "-")
    keys_file = tmp_path / "keys"
    keys_file.write_text(reader_entry + "\n" + nobody_entry + "\n")
    # The service signs links, but this key may not make them.
    svc = service_factory(env=relay_env(server, tmp_path, KEYS_FILE=str(keys_file), API_KEY="",
                                        LINK_SECRET="browser-link-secret", ACCESS_LOG="1"))
    d = browser
    login(d, svc, reader)
    wait_for(d, lambda: shown(d, "key-name"), "the key's name")
    assert text_of(d, "key-name") == "Key: team-read (expires 2099-01-02 03:04:05 UTC)"
    assert "big.bin" in names(d)
    assert not shown(d, "archive-button") and not shown(d, "test-button") and shown(d, "key-button")
    assert copy_buttons(d) == {}
    shoot(d, "read-only-key")
    # A file still downloads, with the key in the query as without signed links.
    name_link(d, QUOTED).click()
    link = d.find_element(By.ID, "download-link")
    wait_for(d, lambda: "caf%C3%A9" in link.get_attribute("href") and "api_key=" in link.get_attribute("href"),
             "keyed download link of the file")
    assert "signature=" not in link.get_attribute("href")
    link.click()
    wait_download(d, QUOTED_BODY)
    assert not [line for line in api_requests(svc) if "/api/sftp/link?" in line]

    # A key that may not list: the service's reason in place of the listing, and the key's name.
    d.find_element(By.ID, "key-button").click()
    wait_for(d, lambda: shown(d, "key-input"), "key prompt")
    d.find_element(By.ID, "key-input").send_keys(nobody, Keys.ENTER)
    wait_for(d, lambda: text_of(d, "key-name").startswith("Key: team-none"), "the other key's name")
    wait_for(d, lambda: "error" in d.find_element(By.ID, "status").get_attribute("class"), "the refusal")
    refused = requests.get(svc.url + "/api/sftp/list", headers={"X-API-Key": nobody})
    assert refused.status_code == 403 and text_of(d, "status") == refused.json()["message"]
    assert names(d) == [] and not shown(d, "archive-button") and not shown(d, "test-button")
    shoot(d, "no-read-key")


def test_every_state_passes_axe(service_factory, server, tmp_path, browser):
    if not AXE.is_file():
        pytest.skip(f"needs axe-core at {AXE} (scripts/install-deps --test)")
    svc = service_factory(env=relay_env(server, tmp_path, LINK_SECRET="browser-link-secret"))
    d = browser
    problems = []

    d.get(svc.url + "/ui/")
    wait_for(d, lambda: shown(d, "key-input"), "key prompt")
    check_state(d, "key-prompt", problems)
    d.find_element(By.ID, "key-input").send_keys(API_KEY, Keys.ENTER)
    wait_for(d, lambda: listed(d) and copy_buttons(d), "listing")
    check_state(d, "listing", problems)
    d.find_element(By.ID, "name-input").send_keys("e")
    wait_for(d, lambda: "crlf.txt" not in names(d), "filtered listing")
    check_state(d, "filtered", problems)
    for state, route, ready in [
            ("text-preview", "#~?preview=crlf.txt", lambda: shown(d, "preview-text")),
            ("image-preview", "#~/media?preview=pic.png",
             lambda: d.find_element(By.ID, "preview-image").get_property("naturalWidth") > 0),
            ("binary-notice", "#~/media?preview=noise.dat", lambda: shown(d, "preview-notice")),
            ("error", "#~/no-such-folder", lambda: "error" in d.find_element(By.ID, "status").get_attribute("class"))]:
        go(d, svc, route)
        wait_for(d, ready, state)
        check_state(d, state, problems)
    assert problems == [], "\n".join(problems)
    assert csp_violations(d) == []
