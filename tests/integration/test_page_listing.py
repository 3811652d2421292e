"""The page's listing in headless Chromium against an asyncssh SFTP server: a folder of thousands of
entries drawn a window at a time with the table's row count and each row's index right while it
scrolls, the keyboard across the drawn window, type-ahead, the sticky path bar and header, the row
menu, the live extension filter, rows one line high at phone width, a preview of 1000 lines whose
meta line stays above its bar; and every action's progress and failure: a folder archive that is
"Preparing…" and then refused with the service's own words (413 past ARCHIVE_MAX_FILES, 404 for a
folder gone), a download whose file went away. New states are checked by axe-core and shot at both
widths and schemes."""

import shutil
import time
import urllib.parse

import pytest
import requests

import servers
from conftest import API_KEY, relay_env
from test_browser import (AXE, browser, check_state, csp_violations, focused, login,  # noqa: F401
                          menu_button, menu_items, names, pytestmark, reveal, row, rowcount, run_action, shoot,
                          shown, text_of, wait_for)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

MANY = 3000
# The big folder: MANY files in an order no sort gives, and a few names to type ahead to.
BIG_NAMES = [f"entry-{i * 7 % MANY:04d}.txt" for i in range(MANY)] + ["mango.txt", "melon.txt", "zebra.csv"]
LONG_NAME = "quarterly-report-of-the-northern-region-with-all-its-appendices-2026-12-final.xlsx"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("listing")
    big = root / "big"
    big.mkdir()
    for name in BIG_NAMES:
        (big / name).touch()
    docs = root / "docs"
    docs.mkdir()
    (docs / LONG_NAME).write_bytes(b"x" * 22313)
    (docs / "lines.txt").write_text("".join(f"line {i}\n" for i in range(2000)))
    (docs / "table.csv").write_text("a,b\n")
    (docs / "gone.txt").write_text("soon gone\n")
    (root / "going").mkdir()
    (root / "going" / "a.txt").write_text("a\n")
    return root


@pytest.fixture(scope="module")
def server(tree):
    srv = servers.start_sftp_server(tree)
    yield srv
    srv.stop()


def drawn(driver):
    """(data-index, aria-rowindex, name) of every row in the document, in document order."""
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows tr'), tr =>"
        " [Number(tr.dataset.index), Number(tr.getAttribute('aria-rowindex')), tr.dataset.name])")


def in_view(driver, name):
    """The row of name is wholly in the window, below the sticky header."""
    return driver.execute_script("""
        const tr = Array.from(document.querySelectorAll('#rows tr')).find(t => t.dataset.name === arguments[0]);
        if (!tr) return false;
        const r = tr.getBoundingClientRect(), head = document.querySelector('#listing thead').getBoundingClientRect();
        return r.top >= head.bottom - 1 && r.bottom <= innerHeight + 1;""", name)


def check_window(driver, order):
    """The drawn rows: each at its index in order (the parent's row first), few of them."""
    rows = drawn(driver)
    assert 0 < len(rows) < 100, len(rows)
    for index, rowindex, name in rows:
        assert rowindex == index + 2 and name == order[index], (index, rowindex, name)
    assert [r[0] for r in rows] == sorted(r[0] for r in rows)  # the document's order is the list's


def sorted_big():
    """The big folder sorted by name as the page sorts: numbers as numbers, case left out."""
    return [".."] + sorted(BIG_NAMES, key=str.lower)


def test_a_big_folder_scrolls_with_its_rows_counted(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path))
    d = browser
    login(d, svc)
    d.get(svc.url + "/ui/#~/big")
    wait_for(d, lambda: rowcount(d) == MANY + 4, "the big folder's rows")  # its entries and the parent's row
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=name]").click()
    order = sorted_big()
    wait_for(d, lambda: names(d)[:3] == order[:3], "sorted by name")
    check_window(d, order)
    assert d.find_element(By.ID, "listing").get_attribute("aria-rowcount") == str(MANY + 5)  # and the header's

    # Scrolled to the middle, to the end and back: the rows there, and only those, are drawn.
    for where in ("document.documentElement.scrollHeight / 2", "document.documentElement.scrollHeight", "0"):
        d.execute_script(f"scrollTo(0, {where})")
        wait_for(d, lambda: (rows := drawn(d)) and any(in_view(d, r[2]) for r in rows)
                 and len(rows) < 100, f"rows drawn at {where}")
        check_window(d, order)
    d.execute_script("scrollTo(0, document.documentElement.scrollHeight)")
    wait_for(d, lambda: drawn(d)[-1][2] == order[-1], "the last row at the end")

    # The path bar and the table's header stay at the top of the window, the header under the bar.
    d.execute_script("scrollTo(0, document.documentElement.scrollHeight / 3)")
    bars = d.execute_script(
        "const c = document.getElementById('crumbs').getBoundingClientRect(),"
        " h = document.querySelector('#listing thead').getBoundingClientRect(); return [c.top, c.bottom, h.top];")
    assert bars[0] == 0 and abs(bars[2] - bars[1]) <= 1, bars
    shoot(d, "big-folder-scrolled-light")

    # The name filter narrows all of it, counted again.
    d.find_element(By.ID, "name-input").send_keys("m")
    wait_for(d, lambda: rowcount(d) == 3, "filtered to the m names")  # the parent's row, mango, melon
    assert names(d) == ["..", "mango.txt", "melon.txt"]
    assert csp_violations(d) == []


def test_the_keyboard_across_the_drawn_window(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path))
    d = browser
    login(d, svc)
    d.get(svc.url + "/ui/#~/big")
    wait_for(d, lambda: rowcount(d) == MANY + 4, "the big folder")
    d.find_element(By.CSS_SELECTOR, "button.sort[data-key=name]").click()
    order = sorted_big()
    name_link = wait_for(d, lambda: row(d, order[1]).find_element(By.CSS_SELECTOR, "a.name"), "first entry")
    d.execute_script("arguments[0].focus()", name_link)

    def press(key, times=1):
        for _ in range(times):
            d.switch_to.active_element.send_keys(key)

    # Down past the rows drawn at first, Page Down and Up, End and Home: the focus lands on the
    # row, drawn and in view under the header, and it stays the list's one Tab stop.
    page = None
    for key, times, expected in [(Keys.ARROW_DOWN, 60, 61), (Keys.PAGE_DOWN, 1, None), (Keys.PAGE_UP, 1, 61),
                                 (Keys.END, 1, len(order) - 1), (Keys.ARROW_UP, 1, len(order) - 2),
                                 (Keys.HOME, 1, 0), (Keys.ARROW_UP, 1, 0)]:
        press(key, times)
        at = order.index(focused(d))
        if expected is None:
            page = at - 61
            assert page > 5, page
        else:
            assert at == expected, (key, times, focused(d))
        assert in_view(d, focused(d)), focused(d)
        assert d.execute_script("return document.querySelectorAll('#rows [tabindex=\"0\"]').length") == 1
        check_window(d, order)
    # The focused row stays in the document while the page scrolls away from it.
    press(Keys.ARROW_DOWN, 3)
    d.execute_script("scrollTo(0, document.documentElement.scrollHeight)")
    wait_for(d, lambda: drawn(d)[-1][2] == order[-1], "the end drawn")
    assert focused(d) == order[3]
    press(Keys.ARROW_DOWN)
    assert focused(d) == order[4] and in_view(d, order[4])

    # Type-ahead: letters go to the next name that starts with them; the same letter again moves on.
    for typed, expected in [("m", "mango.txt"), ("m", "melon.txt"), ("z", "zebra.csv"), ("entry-20", "entry-2000.txt")]:
        time.sleep(0.8)  # a pause, so that the letters start a new word; nothing is timed
        d.switch_to.active_element.send_keys(typed)
        wait_for(d, lambda: focused(d) == expected, f"type-ahead {typed!r}")
        assert in_view(d, expected)

    # The row menu: Right arrow to its button, Down arrow opens it, Escape closes it and gives the
    # focus back to the button, Left arrow back to the name.
    press(Keys.ARROW_RIGHT)
    button = d.switch_to.active_element
    assert button.get_attribute("aria-label") == "Actions for entry-2000.txt"
    press(Keys.ARROW_DOWN)
    assert menu_items(d) == ["Download"] and d.switch_to.active_element.text == "Download"
    press(Keys.ESCAPE)
    assert menu_items(d) == [] and d.switch_to.active_element == button
    assert button.get_attribute("aria-expanded") == "false"
    press(Keys.ARROW_LEFT)
    assert focused(d) == "entry-2000.txt"


def test_layout_formats_and_the_live_extension_filter(service_factory, server, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path, LINK_SECRET="listing-link-secret"))
    d = browser
    login(d, svc)
    d.get(svc.url + "/ui/#~/docs")
    wait_for(d, lambda: LONG_NAME in names(d), "docs")
    # No preview: the list takes the whole width of the page.
    width = d.execute_script("return [document.getElementById('browser').getBoundingClientRect().width,"
                             " document.querySelector('main').getBoundingClientRect().width]")
    assert width[0] >= width[1] - 40, width
    # A long name is cut in the middle, its end whole, the whole name in its tooltip; one size
    # format, with the exact count on hover.
    link = row(d, LONG_NAME).find_element(By.CSS_SELECTOR, "a.name")
    assert link.get_attribute("title") == LONG_NAME and link.get_attribute("textContent") == LONG_NAME
    assert link.find_element(By.CSS_SELECTOR, ".name-end").get_attribute("textContent") == "-final.xlsx"
    size = row(d, LONG_NAME).find_element(By.CSS_SELECTOR, ".col-size")
    assert (size.text, size.get_attribute("title")) == ("21.8 KiB", "22,313 bytes")
    shoot(d, "list-full-width-light")

    # The preview opens beside the list, with the whole name and the same size format.
    link.click()
    wait_for(d, lambda: shown(d, "preview-text") or shown(d, "preview-notice"), "preview")
    assert text_of(d, "preview-name") == LONG_NAME
    meta = d.find_element(By.ID, "preview-meta")
    wait_for(d, lambda: meta.text.startswith("21.8 KiB"), "preview's size")
    assert meta.get_attribute("title") == "22,313 bytes"
    preview, browser_card = (d.execute_script(f"return document.getElementById('{i}').getBoundingClientRect().left")
                             for i in ("preview", "browser"))
    assert preview > browser_card

    # The row menu open, shot.
    menu_button(d, "table.csv").click()
    assert menu_items(d) == ["Download", "Copy link"]
    shoot(d, "row-menu-open-light")
    shoot(d, "row-menu-open-dark", dark=True)
    d.switch_to.active_element.send_keys(Keys.ESCAPE)

    # The extension filter applies as it is typed, no Enter needed; clearing it brings all back.
    d.find_element(By.ID, "preview-close").click()
    d.find_element(By.ID, "ext-input").send_keys("csv")
    wait_for(d, lambda: names(d) == ["..", "table.csv"], "filtered by extension as typed")
    assert urllib.parse.parse_qs(d.current_url.partition("?")[2]) == {"ext": ["csv"]}
    d.find_element(By.ID, "ext-clear").click()
    wait_for(d, lambda: LONG_NAME in names(d), "all again")

    # At phone width every row is one line high, and a preview of 1000 lines keeps its size and
    # path line above its Lines/Download bar.
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {"width": 375, "height": 812, "deviceScaleFactor": 1,
                                                             "mobile": True})
    try:
        heights = d.execute_script(
            "return Array.from(document.querySelectorAll('#rows tr'), tr => [tr.getBoundingClientRect().height,"
            " tr.querySelector('a.name').getBoundingClientRect().height])")
        assert all(h == heights[0][0] for h, _ in heights) and all(line < 30 for _, line in heights), heights
        row(d, "lines.txt").find_element(By.CSS_SELECTOR, "a.name").click()
        wait_for(d, lambda: text_of(d, "preview-text").startswith("line 0"), "lines preview")
        Select(d.find_element(By.ID, "lines-select")).select_by_value("1000")
        wait_for(d, lambda: text_of(d, "preview-text").endswith("line 999"), "1000 lines")
        meta, bar = (d.execute_script(f"return document.querySelector('{s}').getBoundingClientRect().bottom")
                     for s in ("#preview-meta", ".preview-bar"))
        bar_top = d.execute_script("return document.querySelector('.preview-bar').getBoundingClientRect().top")
        assert meta <= bar_top + 1 < bar, (meta, bar_top)
        shoot(d, "preview-1000-lines-narrow-light")
    finally:
        d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def test_archives_and_downloads_show_progress_and_failure(service_factory, server, tree, tmp_path, browser):
    svc = service_factory(env=relay_env(server, tmp_path, ARCHIVE_MAX_FILES="10", LINK_SECRET="listing-link-secret"))
    d = browser
    login(d, svc)
    d.get(svc.url + "/ui/#~/big")
    wait_for(d, lambda: rowcount(d) == MANY + 4, "the big folder")
    refused = requests.get(svc.url + "/api/sftp/archive", params={"path": "/big", "format": "zip"},
                           headers={"X-API-Key": API_KEY})
    assert refused.status_code == 413

    # Over a slow link, "Preparing…" shows until the reply; then the service's reason for 413.
    d.execute_cdp_cmd("Network.enable", {})
    d.execute_cdp_cmd("Network.emulateNetworkConditions", {"offline": False, "latency": 1500,
                                                           "downloadThroughput": -1, "uploadThroughput": -1})
    button = d.find_element(By.ID, "archive-button")
    button.click()
    wait_for(d, lambda: button.text == "Preparing…" and text_of(d, "toast") == "Preparing… big.zip", "preparing")
    assert button.get_attribute("aria-busy") == "true"
    shoot(d, "archive-preparing-light")
    d.execute_cdp_cmd("Network.emulateNetworkConditions", {"offline": False, "latency": 0,
                                                           "downloadThroughput": -1, "uploadThroughput": -1})
    wait_for(d, lambda: text_of(d, "toast") == "big.zip failed: " + refused.json()["message"], "413's words")
    assert "error" in d.find_element(By.ID, "toast").get_attribute("class")
    shoot(d, "archive-refused-light")
    shoot(d, "archive-refused-narrow-dark", width=375, dark=True)
    assert button.text == "Download folder (zip)" and button.get_attribute("aria-busy") is None
    problems = []
    check_state(d, "archive-refused", problems)

    # A folder that went away: 404's words, from its row's menu.
    d.get(svc.url + "/ui/#~")
    wait_for(d, lambda: "going" in names(d), "the login folder")
    shutil.rmtree(tree / "going")
    gone = requests.get(svc.url + "/api/sftp/archive", params={"path": "/going", "format": "zip"},
                        headers={"X-API-Key": API_KEY})
    assert gone.status_code == 404
    run_action(d, "going", "Download as zip")
    wait_for(d, lambda: text_of(d, "toast") == "going.zip failed: " + gone.json()["message"], "404's words")

    # A signed link to a file that went away: the preview's Download says why, as does the row's.
    d.get(svc.url + "/ui/#~/docs?preview=gone.txt")
    wait_for(d, lambda: text_of(d, "preview-text") == "soon gone", "preview of the file")
    link = d.find_element(By.ID, "download-link")
    wait_for(d, lambda: "signature=" in link.get_attribute("href"), "signed link")
    (tree / "docs" / "gone.txt").unlink()
    missing = requests.get(svc.url + "/api/sftp/download", params={"path": "docs/gone.txt"},
                           headers={"X-API-Key": API_KEY})
    assert missing.status_code == 404
    link.click()
    wait_for(d, lambda: text_of(d, "toast") == "Download of gone.txt failed: " + missing.json()["message"],
             "the download's failure")
    check_state(d, "download-failed", problems)
    run_action(d, "gone.txt", "Download")
    wait_for(d, lambda: text_of(d, "toast") == "Download of gone.txt failed: " + missing.json()["message"],
             "the row's download failure")
    assert list(d.downloads.iterdir()) == []
    assert problems == [], "\n".join(problems)


def test_new_states_pass_axe(service_factory, server, tmp_path, browser):
    if not AXE.is_file():
        pytest.skip(f"needs axe-core at {AXE} (scripts/install-deps --test)")
    svc = service_factory(env=relay_env(server, tmp_path, LINK_SECRET="listing-link-secret"))
    d = browser
    problems = []
    login(d, svc)
    d.get(svc.url + "/ui/#~/big")
    wait_for(d, lambda: rowcount(d) == MANY + 4, "the big folder")
    check_state(d, "big-folder", problems)
    d.execute_script("scrollTo(0, document.documentElement.scrollHeight / 2)")
    check_state(d, "big-folder-scrolled", problems)
    d.get(svc.url + "/ui/#~/docs")
    wait_for(d, lambda: LONG_NAME in names(d), "docs")
    check_state(d, "list-full-width", problems)
    menu_button(d, LONG_NAME).click()
    wait_for(d, lambda: menu_items(d) == ["Download", "Copy link"], "the menu")
    check_state(d, "row-menu-open", problems)
    d.switch_to.active_element.send_keys(Keys.ESCAPE)
    row(d, "lines.txt").find_element(By.CSS_SELECTOR, "a.name").click()
    wait_for(d, lambda: text_of(d, "preview-text").startswith("line 0"), "preview")
    check_state(d, "preview-open", problems)
    assert problems == [], "\n".join(problems)
