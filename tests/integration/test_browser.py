"""The browser page at /ui/ in headless Chromium: the key prompt, the listing, folders and the
back button, the extension filter, sorting, the text preview, a download through the browser's
own download manager, hostile file names shown as text, signed links (LINK_SECRET) that keep the
key out of every URL, and the current folder downloaded as one zip. Screenshots go to
screenshots/ next to this file (git-ignored) for a look by eye."""

import hashlib
import os
import re
import shutil
import time
import zipfile
from pathlib import Path

import pytest
import requests

import servers
from conftest import API_KEY, relay_env, wait_until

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


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("browser")
    (root / "docs" / "deeper").mkdir(parents=True)
    files = {
        "docs/notes.txt": b"some notes\n",
        "docs/data.csv": b"a,b\n1,2\n",
        "docs/deeper/inner.txt": b"inner\n",
        "crlf.txt": b"first\r\nsecond\r\nthird\r\n",
        QUOTED: QUOTED_BODY,
        SCRIPT_NAME: PAYLOAD,
        RTL_NAME: b"rtl\n",
        "big.bin": b"\0" * 300_000,
    }
    for name, body in files.items():
        (root / name).write_bytes(body)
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


def text_of(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id)


def api_requests(service):
    """The request lines of the service's access log (ACCESS_LOG=1; the key's value is masked)."""
    return [line for line in service.log().splitlines() if re.search(r"\S (GET|HEAD) /api/sftp/", line)]


def copy_buttons(driver):
    """{row name: (aria-label, tabIndex)} of the rows with a Copy link button."""
    return {name: (label, tab) for name, label, tab in driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows tr .copy-link')).map(b =>"
        " [b.closest('tr').dataset.name, b.getAttribute('aria-label'), b.tabIndex])")}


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
    root_names = ["docs", QUOTED, SCRIPT_NAME, RTL_NAME, "crlf.txt", "big.bin"]

    # A wrong key is refused with a message and the prompt comes back; the right one opens the root.
    d.get(svc.url + "/ui/")
    key = wait_for(d, lambda: d.find_element(By.ID, "key-input").is_displayed() and d.find_element(By.ID, "key-input"),
                   "key prompt")
    key.send_keys("wrong-key", Keys.ENTER)
    wait_for(d, lambda: "refused" in text_of(d, "key-message"), "message for a wrong key")
    assert d.find_element(By.ID, "key-input").is_displayed()
    assert not d.find_element(By.ID, "browser").is_displayed()
    shoot(d, "key-refused-light")
    d.find_element(By.ID, "key-input").send_keys(API_KEY, Keys.ENTER)
    wait_for(d, lambda: sorted(names(d)) == sorted(root_names), "root listing")
    assert d.execute_script("return sessionStorage.getItem('vantorel.apiKey')") == API_KEY
    # Without LINK_SECRET there are no signed links to copy.
    assert copy_buttons(d) == {}
    wait_for(d, lambda: f"{server.host}:{server.port}" in text_of(d, "health"), "health line")
    assert names(d)[0] == "docs"  # the service's order: folders first
    shoot(d, "desktop-light")
    shoot(d, "narrow-light", width=375)
    shoot(d, "desktop-dark", dark=True)

    # Sorting by name, then by size (descending on the second click); folders stay on top.
    def order(*some):
        shown = names(d)
        return [n for n in shown if n in some]
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=name]").click()
    assert names(d)[0] == "docs" and order("big.bin", QUOTED, "crlf.txt") == ["big.bin", QUOTED, "crlf.txt"]
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=name]").click()
    assert names(d)[0] == "docs" and order("big.bin", QUOTED, "crlf.txt") == ["crlf.txt", QUOTED, "big.bin"]
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=size]").click()
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=size]").click()
    assert names(d)[:3] == ["docs", "big.bin", QUOTED]

    # A folder opens on click, the filter narrows it, and the back button walks the history.
    row(d, "docs").click()
    wait_for(d, lambda: sorted(names(d)) == sorted(["..", "deeper", "notes.txt", "data.csv"]), "docs listing")
    assert d.current_url.endswith("#/docs")
    ext = d.find_element(By.ID, "ext-input")
    ext.send_keys("csv", Keys.ENTER)
    wait_for(d, lambda: sorted(names(d)) == sorted(["..", "deeper", "data.csv"]), "filtered listing")
    assert d.current_url.endswith("#/docs?ext=csv")
    d.back()
    wait_for(d, lambda: "notes.txt" in names(d), "unfiltered docs after back")
    assert d.find_element(By.ID, "ext-input").get_attribute("value") == ""
    d.back()
    wait_for(d, lambda: sorted(names(d)) == sorted(root_names), "root after back")

    # The CRLF file previews as plain lines.
    row(d, "crlf.txt").click()
    wait_for(d, lambda: text_of(d, "preview-text") == "first\nsecond\nthird", "CRLF preview")
    shoot(d, "preview-narrow-dark", width=375, dark=True)

    # The download goes through the browser's download manager, under the file's own name.
    row(d, QUOTED).click()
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
    script_row = row(d, SCRIPT_NAME)
    assert script_row.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent") == SCRIPT_NAME
    d.execute_script("arguments[0].focus()", script_row)
    script_row.send_keys(Keys.ENTER)
    wait_for(d, lambda: text_of(d, "preview-text") == PAYLOAD.decode().rstrip("\n"), "payload shown as text")
    assert text_of(d, "preview-name") == SCRIPT_NAME
    with pytest.raises(NoAlertPresentException):
        d.switch_to.alert.text
    assert d.execute_script("return window.__pwned") is None
    shoot(d, "preview-desktop-light")
    assert d.execute_script("return document.querySelectorAll('#rows script, #preview script, #preview img').length") == 0
    assert row(d, RTL_NAME).find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent") == RTL_NAME

    # The connection test shows the server's reply.
    d.find_element(By.ID, "test-button").click()
    wait_for(d, lambda: f"{server.host}:{server.port}" in text_of(d, "test-details"), "connection test")
    assert "error" not in d.find_element(By.ID, "test-summary").get_attribute("class")

    # The page ran without a policy violation (no inline script or style anywhere).
    violations = [e for e in d.get_log("browser") if "Content Security Policy" in e.get("message", "")]
    assert violations == []


def test_signed_links_keep_the_key_out_of_urls(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path, LINK_SECRET="browser-link-secret", ACCESS_LOG="1"))
    d = browser
    root_files = [QUOTED, SCRIPT_NAME, RTL_NAME, "crlf.txt", "big.bin"]

    d.get(svc.url + "/ui/")
    wait_for(d, lambda: d.find_element(By.ID, "key-input").is_displayed(), "key prompt")
    d.find_element(By.ID, "key-input").send_keys(API_KEY, Keys.ENTER)
    wait_for(d, lambda: "docs" in names(d), "root listing")
    # Every file row has its button, named after the file and out of the Tab order; folders none.
    assert copy_buttons(d) == {n: ("Copy link to " + n, -1) for n in root_files}
    shoot(d, "links-desktop-light")
    shoot(d, "links-desktop-dark", dark=True)
    shoot(d, "links-narrow-light", width=375)
    shoot(d, "links-narrow-dark", width=375, dark=True)

    # A folder, a preview in it: its download link is a signed one.
    row(d, "docs").click()
    wait_for(d, lambda: sorted(names(d)) == sorted(["..", "deeper", "notes.txt", "data.csv"]), "docs listing")
    assert set(copy_buttons(d)) == {"notes.txt", "data.csv"}
    row(d, "notes.txt").click()
    link = d.find_element(By.ID, "download-link")
    wait_for(d, lambda: "path=/docs/notes.txt&" in link.get_attribute("href")
             and "signature=" in link.get_attribute("href"), "signed download link")
    d.back()
    wait_for(d, lambda: "big.bin" in names(d), "root after back")

    # A plain click on Download saves the file through the signed link.
    row(d, QUOTED).click()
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
    assert sum("/api/sftp/link?path=%2Fcaf" in line for line in api_requests(svc)) == 2
    d.execute_script("Date.now = () => new Date().getTime()")

    # Copy link writes the absolute URL to the clipboard; it downloads without the key. The
    # button does not open the row's preview.
    d.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": svc.url, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    row(d, "crlf.txt").find_element(By.CSS_SELECTOR, ".copy-link").click()
    wait_for(d, lambda: text_of(d, "toast").startswith("Link copied: crlf.txt"), "confirmation")
    shoot(d, "link-copied-desktop-dark", dark=True)
    copied = d.execute_async_script(
        "navigator.clipboard.readText().then(arguments[0], e => arguments[0]('unreadable: ' + e))")
    assert copied.startswith(svc.url + "/api/sftp/download?path=/crlf.txt&"), copied
    assert requests.get(copied, timeout=WAIT).content == b"first\r\nsecond\r\nthird\r\n"
    assert text_of(d, "preview-name") == QUOTED

    # A refused clipboard: the link is shown selected in a read-only field. Reached by keyboard:
    # Right arrow from the row to its button, Enter; Escape closes the field and returns there.
    d.execute_script("navigator.clipboard.writeText = () => Promise.reject(new DOMException('no', 'NotAllowedError'))")
    script_row = row(d, SCRIPT_NAME)
    d.execute_script("arguments[0].focus()", script_row)
    script_row.send_keys(Keys.ARROW_RIGHT)
    button = script_row.find_element(By.CSS_SELECTOR, ".copy-link")
    assert d.switch_to.active_element == button
    button.send_keys(Keys.ENTER)
    out = d.find_element(By.ID, "link-output")
    wait_for(d, lambda: out.is_displayed() and out.get_attribute("value"), "link shown for copying by hand")
    assert d.switch_to.active_element == out and out.get_attribute("readonly") is not None
    assert d.execute_script("return arguments[0].selectionEnd - arguments[0].selectionStart", out) == \
        len(out.get_attribute("value"))
    assert text_of(d, "toast") == ""  # no stale "Link copied" beside it
    shoot(d, "link-box-narrow-light", width=375)
    assert requests.get(out.get_attribute("value"), timeout=WAIT).content == PAYLOAD
    out.send_keys(Keys.ESCAPE)
    assert not d.find_element(By.ID, "link-box").is_displayed() and d.switch_to.active_element == button

    # Nowhere a URL with the key: not in the page (every attribute, the href and src ones among
    # them), not in the address, not in any request that reached the service, the download included.
    hrefs = d.execute_script(
        "return Array.from(document.querySelectorAll('[href], [src]'), e => e.getAttribute('href') || e.getAttribute('src'))")
    requests_seen = api_requests(svc)
    assert any("/api/sftp/download?path=/caf" in line and "signature=***" in line for line in requests_seen)
    for text in [d.current_url, d.execute_script("return document.documentElement.outerHTML"), *hrefs, *requests_seen]:
        assert API_KEY not in text and "api_key" not in text, text
    violations = [e for e in d.get_log("browser") if "Content Security Policy" in e.get("message", "")]
    assert violations == []


@pytest.mark.parametrize("links", [True, False], ids=["signed links", "key in the query"])
def test_the_current_folder_downloads_as_one_zip(service_factory, server, tmp_path, browser, links):
    env = {"ACCESS_LOG": "1", **({"LINK_SECRET": "browser-link-secret"} if links else {})}
    svc = service_factory(env=relay_env(server, tmp_path, **env))
    d = browser
    d.get(svc.url + "/ui/#/docs")
    wait_for(d, lambda: d.find_element(By.ID, "key-input").is_displayed(), "key prompt")
    d.find_element(By.ID, "key-input").send_keys(API_KEY, Keys.ENTER)
    wait_for(d, lambda: "notes.txt" in names(d), "docs listing")
    d.find_element(By.ID, "archive-button").click()

    def saved():
        done = d.downloads / "docs.zip"
        return done if done.exists() and not any(p.name.endswith(".crdownload") for p in d.downloads.iterdir()) \
            else None
    with zipfile.ZipFile(wait_for(d, saved, "docs.zip")) as z:
        assert z.namelist() == ["data.csv", "deeper/", "deeper/inner.txt", "notes.txt"]
        assert z.read("notes.txt") == b"some notes\n"
    archive_requests = [line for line in api_requests(svc) if "/api/sftp/archive?path=" in line]
    assert len(archive_requests) == 1
    assert ("signature=***" in archive_requests[0]) == links
