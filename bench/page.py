#!/usr/bin/python3
"""The browser page with folders of 20,000 and 100,000 entries (empty files on the lab's sshd), in
headless Chromium through Selenium: how long after the listing's reply arrives its first rows are
on the screen, what one keystroke in the name filter and one sort click cost up to the next frame,
and whether scrolling the whole list makes any long task (over 50 ms, as Chromium's
PerformanceObserver "longtask" reports them).

Measured inside the page, with nothing of the page changed: a script added before the page loads
notes when the first row of the folder is inserted (a MutationObserver) and the frame after it;
the reply's arrival is its resource timing entry's responseEnd. A keystroke is the field's value
set and its input event sent, timed to the frame after (a requestAnimationFrame, then a task); a
sort is a click on the column's header, timed the same way. The scroll moves the window by half its
height each frame for 300 frames, jumps to 30 places all over the list, and comes back up from the
end for 300 frames.

Targets: first rows <= 300 ms; a keystroke <= 50 ms (the slowest of the strokes typed, narrowing
and widening); a sort <= 150 ms (the slowest of name, name descending, size, date and back to the
service's order); no long task while scrolling.

As the step "page" of bench.py, against the lab's service; alone, against each binary given (the
first as "before", e.g. an older build), on an sshd of its own (root needed, as for every sshd):

    /usr/bin/python3 bench/page.py /work/baseline/vantorel build/vantorel
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "integration"))
import servers  # noqa: E402

from report import Row, print_table  # noqa: E402
from settings import log  # noqa: E402

# PAGE_SIZES: other folder sizes, comma-separated (e.g. 20000 alone for a slow older page).
SIZES = tuple(int(n) for n in os.environ.get("PAGE_SIZES", "20000,100000").split(",") if n.strip())
FIRST_ROWS_TARGET = 300  # ms, at most
KEYSTROKE_TARGET = 50  # ms, at most
SORT_TARGET = 150  # ms, at most
LONG_TASKS_TARGET = 0  # long tasks while scrolling, at most
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 120  # seconds for a listing of 100,000 entries on a loaded machine
# What the filter is set to, one stroke each: narrowing, then widening back to every entry.
STROKES = ["1", "12", "123", "1234", "123", "12", "1", ""]

# Runs before the page's own scripts: notes the first row of the folder in __bench.folder and the
# frame after it, and every long task.
PROBE = """
window.__bench = { folder: "", drawn: 0, painted: 0, longTasks: [] };
performance.setResourceTimingBufferSize(100000);
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) window.__bench.longTasks.push([e.startTime, e.duration]);
}).observe({ type: "longtask", buffered: true });
new MutationObserver(() => {
  const b = window.__bench;
  if (!b.folder || b.drawn) return;
  const tr = document.querySelector("#rows tr[data-name^='" + b.folder + "-']");
  if (!tr) return;
  b.drawn = performance.now();
  requestAnimationFrame(() => setTimeout(() => { b.painted = performance.now(); }, 0));
}).observe(document, { childList: true, subtree: true });
window.__nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
"""

TIME_STROKE = """
const done = arguments[arguments.length - 1];
const el = document.getElementById("name-input");
const t0 = performance.now();
el.value = arguments[0];
el.dispatchEvent(new Event("input", { bubbles: true }));
window.__nextFrame().then(() => done(performance.now() - t0));
"""

TIME_SORT = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
document.querySelector("button.sort[data-key=" + arguments[0] + "]").click();
window.__nextFrame().then(() => done(performance.now() - t0));
"""

# Scrolls as a reader does, a frame at a time: half a window a frame down for 300 frames, then 30
# jumps to places all over the list (a drag of the scroll bar), then half a window a frame up for
# 300 frames from the end; returns the long tasks that started meanwhile and the longest gap
# between two frames.
SCROLL = """
const done = arguments[arguments.length - 1];
const b = window.__bench;
const end = () => document.documentElement.scrollHeight - innerHeight;
const moves = [];
for (let i = 0; i < 300; i++) moves.push(() => scrollBy(0, innerHeight / 2));
for (let i = 0; i < 30; i++) moves.push(() => scrollTo(0, end() * ((i * 7919) % 30) / 29));
moves.push(() => scrollTo(0, end()));
for (let i = 0; i < 300; i++) moves.push(() => scrollBy(0, -innerHeight / 2));
const start = performance.now();
let last = start, longestFrame = 0, at = 0;
function step(now) {
  longestFrame = Math.max(longestFrame, now - last);
  last = now;
  if (at === moves.length) {
    done({ longTasks: b.longTasks.filter(([t]) => t >= start), longestFrame, seconds: (now - start) / 1000 });
    return;
  }
  moves[at++]();
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
"""


def make_folders(root):
    """page-N/ with N empty files under root, made the first time; their names start "eN-"."""
    folders = {}
    for n in SIZES:
        folder = root / f"page-{n}"
        if not folder.exists():
            folder.mkdir(mode=0o755)
            for i in range(n):
                # Names of the usual kinds and lengths, some with numbers to sort naturally.
                (folder / f"e{n}-{i * 7919 % n:06d}-report_{i % 13}.{('csv', 'txt', 'json', 'log')[i % 4]}").touch()
        folders[n] = folder.name
    return folders


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as ChromeService

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--window-size=1280,800"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=ChromeService(executable_path=CHROMEDRIVER), options=options)
    driver.set_script_timeout(WAIT)
    driver.set_page_load_timeout(WAIT)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE})
    return driver


def wait(driver, script, what, *args):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = driver.execute_script(script, *args)
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"page bench: no {what} within {WAIT} s")


def measure_folder(driver, url, key, folder, n):
    """{first, strokes, sorts, scroll} for one folder, on a fresh load of the page."""
    driver.get(url + "/ui/")
    driver.execute_script("sessionStorage.setItem('vantorel.apiKey', arguments[0])", key)
    driver.refresh()
    wait(driver, "return document.querySelector('#rows tr') !== null", "first listing")
    driver.execute_script("window.__bench.folder = arguments[0]; location.hash = '#~/' + arguments[1]", f"e{n}",
                          folder)
    wait(driver, "return window.__bench.painted", f"rows of {folder}")
    first = driver.execute_script("""
        const reply = performance.getEntriesByType("resource")
          .filter((e) => e.name.includes("/api/sftp/list?") && e.name.includes(arguments[0])).at(-1);
        return window.__bench.painted - reply.responseEnd;""", folder)
    count = driver.execute_script("return document.querySelectorAll('#rows tr').length")
    strokes = [driver.execute_async_script(TIME_STROKE, s) for s in STROKES]
    sorts = [driver.execute_async_script(TIME_SORT, k) for k in ("name", "name", "size", "mtime", "mtime", "mtime")]
    scroll = driver.execute_async_script(SCROLL)
    return {"first": first, "strokes": strokes, "sorts": sorts, "scroll": scroll, "drawn": count}


def measure_service(url, key, folders):
    """Each folder in a browser of its own, so that no garbage of one page is collected in another's."""
    figures = {}
    for n in SIZES:
        driver = browser()
        try:
            figures[n] = measure_folder(driver, url, key, folders[n], n)
        finally:
            driver.quit()
    return figures


def rows_for(figures, label=""):
    rows = []
    for n, f in figures.items():
        where = f"page, {n:,} entries{label}"
        tasks = f["scroll"]["longTasks"]
        rows += [
            Row(f"{where}: first rows after the reply (ms)", f["first"], None, None, "<=", FIRST_ROWS_TARGET, "ms",
                note=f"{f['drawn']:,} rows in the document after the scroll"),
            Row(f"{where}: one filter keystroke, slowest (ms)", max(f["strokes"]), None, None, "<=",
                KEYSTROKE_TARGET, "ms", note=f"median {statistics.median(f['strokes']):.0f} ms"),
            Row(f"{where}: one sort, slowest (ms)", max(f["sorts"]), None, None, "<=", SORT_TARGET, "ms",
                note="name, name desc, size, date, date desc, service's order"),
            Row(f"{where}: long tasks while scrolling", len(tasks), None, None, "<=", LONG_TASKS_TARGET, "",
                digits=0, note=f"longest frame {f['scroll']['longestFrame']:.0f} ms"
                + (f", longest task {max(d for _, d in tasks):.0f} ms" if tasks else "")),
        ]
    return rows


def bench_page(lab, c, summary):
    """The step "page": the lab's service, folders on the lab's data."""
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        summary.append(Row("page: rows skipped", None, None, None, None, None, "",
                           note="needs chromium and chromedriver"))
        return
    folders = make_folders(lab.data)
    figures = measure_service(f"http://127.0.0.1:{lab.service.port}", lab.api_key, folders)
    rows = rows_for(figures)
    print_table("The page with large folders (headless Chromium, 1280 x 800)",
                ["metric", "figure", "target"], [[r.metric, f"{r.service:.0f}", f"<= {r.target}"] for r in rows])
    summary += rows


def main():
    binaries = sys.argv[1:] or [os.environ.get("VANTOREL_BIN", "build/vantorel")]
    top = Path(tempfile.mkdtemp(prefix="vt-page-"))
    top.chmod(0o755)
    root = top / "root"
    root.mkdir(mode=0o755)
    started = time.monotonic()
    folders = make_folders(root)
    log(f"page: folders made in {time.monotonic() - started:.1f} s")
    sshd = servers.start_sshd(top / "sshd", root=root)
    table = []
    try:
        for binary in binaries:
            known_hosts = sshd.write_known_hosts(top / "known_hosts")
            port = servers.free_port()
            env = {"PATH": "/usr/bin:/bin", "HOME": str(top), "PORT": str(port), "API_KEY": "bench-key",
                   "SFTP_HOST": sshd.host, "SFTP_PORT": str(sshd.port), "SFTP_USERNAME": sshd.user,
                   "SFTP_PASSWORD": sshd.password, "SFTP_KNOWN_HOSTS": str(known_hosts)}
            with open(top / f"service-{port}.log", "wb") as out:
                proc = subprocess.Popen([str(Path(binary).resolve())], env=env, cwd=top, stdout=out,
                                        stderr=subprocess.STDOUT)
                try:
                    if not servers.wait_for_port(port, proc, timeout=20.0):
                        raise RuntimeError(f"{binary} did not start")
                    # The account's login folder is root.
                    figures = measure_service(f"http://127.0.0.1:{port}", "bench-key", folders)
                finally:
                    proc.terminate()
                    proc.wait(30)
            for r in rows_for(figures):
                table.append([binary, r.metric, f"{r.service:.0f}", f"<= {r.target}", r.verdict(), r.note])
    finally:
        sshd.stop()
        shutil.rmtree(top, ignore_errors=True)
    print_table("The page with large folders (headless Chromium, 1280 x 800)",
                ["binary", "metric", "figure", "target", "result", "note"], table)


if __name__ == "__main__":
    main()
