"""Rows for WebDAV (/dav/, WEBDAV=1), through one instance with the write key and a pool of four
sessions (the JSON rows it is put beside go through the same instance):

  - PROPFIND depth 1 (allprop) of the 1,000-entry folder and of a folder of WEBDAV_BIG_ENTRIES
    empty files, against the JSON listing of the same folder (at most 1.2 x its time) and against
    `rclone serve webdav` over an sftp remote on the same sshd (at most 0.5 x), its directory
    cache emptied through its remote control (vfs/forget) before each of its rounds, as the
    service keeps none. (With --dir-cache-time 0s instead, rclone lists the folder again for each
    entry it describes: 40 s for 1,000 entries.)
  - GET of the large file through /dav/ against /api/sftp/download (at least 0.95 x its MB/s);
  - `rclone copy` of WEBDAV_SMALL_FILES local files of UPLOAD_SMALL_SIZE into a fresh folder
    through /dav/ against the same copy through rclone serve webdav (no target: the figure shows
    what a client pays per file).

Every contender is tried once, its answer checked, before anything is timed. When the build has
no /dav/ tree (the PROPFIND does not answer 207), the step says so and its rows are skipped.
"""

import os
import shutil
import subprocess
import urllib.request

from contenders import quote_path, timed
from lab import SetupError, fresh_dir, make_uploads_dir, make_write_keys, servers, start_rclone, start_writer
from report import Row, fmt, print_table
from settings import (DOWNLOAD_ROUNDS, MIB, UPLOAD_SMALL_SIZE, UPLOAD_TIMEOUT, WEBDAV_BIG_ENTRIES,
                      WEBDAV_COPY_ROUNDS, WEBDAV_LIST_ROUNDS, WEBDAV_SMALL_FILES, log)
from stats import interleaved, median, round_ratios

DAV, JSON, RCLONE = "/dav/ PROPFIND", "JSON listing", "rclone serve webdav"
VS_JSON = 1.2  # at most, time ratio
VS_RCLONE = 0.5  # at most, time ratio
GET_VS_DOWNLOAD = 0.95  # at least, throughput ratio
PROPFIND_BODY = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
LIST_TIMEOUT = 300


def bench_webdav(lab, c, summary):
    uploads = make_uploads_dir(lab)
    _, key = make_write_keys(lab)
    started = []
    try:
        service = start_writer(lab, "service-dav", {"WEBDAV": "1", "SFTP_POOL_SIZE": "4",
                                                    "WEBDAV_PROPERTIES": str(lab.priv / "dav-properties.sqlite")})
        started.append(service.name)
        rclone = None
        try:
            rc_port = servers.free_port()
            rclone = start_rclone(lab, "rclone-dav", protocol="webdav",
                                  extra_args=["--rc", "--rc-no-auth", "--rc-addr", f"127.0.0.1:{rc_port}"])
            rclone.rc_port = rc_port
            started.append(rclone.name)
        except SetupError as e:
            log(str(e))
        dav = Dav(lab, c, service, rclone, key)
        try:
            dav.check_propfind(lab.listdir)
        except Exception as e:
            log(f"webdav: {e}; its rows are skipped")
            summary.append(Row("webdav: rows skipped", None, None, None, None, None, "", note=str(e)))
            return
        big = make_big_folder(lab)
        for folder in (lab.listdir, big):
            listing_rows(dav, summary, folder)
        get_rows(dav, summary)
        copy_rows(dav, summary, uploads)
    except SetupError as e:
        log(str(e))
        summary.append(Row("webdav: rows skipped", None, None, None, None, None, "", note=str(e).splitlines()[0]))
    finally:
        for n in reversed(started):
            if n in lab.procs:
                lab.stop(n)


def make_big_folder(lab):
    """WEBDAV_BIG_ENTRIES empty files in one folder of the data set, made once."""
    path = lab.data / f"dav-{WEBDAV_BIG_ENTRIES}"
    if not path.exists():
        path.mkdir()
        for i in range(WEBDAV_BIG_ENTRIES):
            (path / f"entry-{i:05d}.txt").touch()
    return path


class Dav:
    """The curl and rclone command lines of the step's contenders."""

    def __init__(self, lab, c, service, rclone, key):
        self.lab, self.c, self.service, self.rclone, self.key = lab, c, service, rclone, key
        self.body = lab.priv / "propfind.xml"
        self.body.write_text(PROPFIND_BODY)
        self.netrc = lab.priv / "netrc-dav"
        self.netrc.write_text(f"machine 127.0.0.1 login bench password {key}\n")
        os.chmod(self.netrc, 0o600)

    def dav_url(self, path):
        return f"http://127.0.0.1:{self.service.port}/dav{quote_path(path)}"

    def forget(self):
        """Empties rclone's directory cache, so that its next listing reads the folder anew."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.rclone.rc_port}/vfs/forget", data=b"{}",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            r.read()

    def rclone_url(self, path):
        return f"http://127.0.0.1:{self.rclone.port}/{quote_path(path.relative_to(self.lab.data))}"

    def propfind(self, url, login=True):
        # The key from a netrc file: it stays off the command line.
        return ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-X", "PROPFIND",
                "-H", "Depth: 1", "-H", "Content-Type: application/xml", "--data-binary", f"@{self.body}",
                *(["--netrc-file", str(self.netrc)] if login else []), url + "/"]

    def contenders(self, folder):
        out = [(DAV, self.propfind(self.dav_url(folder))),
               (JSON, ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                       f"X-API-Key: {self.key}",
                       f"http://127.0.0.1:{self.service.port}/api/sftp/list?path={quote_path(folder)}"])]
        if self.rclone is not None:
            out.append((RCLONE, self.propfind(self.rclone_url(folder), login=False)))
        return out

    def check_propfind(self, folder):
        _, out = timed(self.propfind(self.dav_url(folder)), LIST_TIMEOUT, env=self.c.curl_env, capture=True)
        code = out.decode(errors="replace").split()[0]
        if code != "207":
            raise RuntimeError(f"PROPFIND of /dav/ answered {code}, not 207: this build has no WebDAV tree")

    def rclone_env(self, url, user, password):
        obscured = subprocess.run(["rclone", "obscure", "-"], input=password, capture_output=True, text=True,
                                  check=True).stdout.strip()
        rdir = fresh_dir(self.lab.priv / f"rclone-client-{user}")
        return {"PATH": "/usr/bin:/bin", "HOME": str(rdir), "RCLONE_CONFIG": str(rdir / "rclone.conf"),
                "RCLONE_WEBDAV_URL": url, "RCLONE_WEBDAV_VENDOR": "other", "RCLONE_WEBDAV_USER": user,
                "RCLONE_WEBDAV_PASS": obscured}


def check_status(text, expected):
    code = text.split()[0] if text.split() else "?"
    if code != expected:
        raise RuntimeError(f"answered {code}, not {expected}")


def listing_rows(dav, summary, folder):
    entries = len(os.listdir(folder))
    expected = {DAV: "207", JSON: "200", RCLONE: "207"}
    contenders, why = [], {}
    for name, argv in dav.contenders(folder):
        try:
            _, out = timed(argv, LIST_TIMEOUT, env=dav.c.curl_env, capture=True)
            check_status(out.decode(errors="replace"), expected[name])
            contenders.append((name, argv))
        except Exception as e:
            why[name] = f"{name}: {e}"
            log(f"not available (webdav listing): {why[name]}")

    def measure(name, argv):
        if name == RCLONE:
            dav.forget()
        secs, out = timed(argv, LIST_TIMEOUT, env=dav.c.curl_env, capture=True)
        check_status(out.decode(errors="replace"), expected[name])
        return secs

    log(f"webdav: listing of {entries} entries, {WEBDAV_LIST_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    secs, failed = interleaved(contenders, WEBDAV_LIST_ROUNDS, measure)
    failed.update(why)
    names = (DAV, JSON, RCLONE)
    print_table(f"WebDAV: depth-1 listing of {entries:,} entries (seconds, lower is better)",
                ["contender", *[f"r{i + 1}" for i in range(WEBDAV_LIST_ROUNDS)], "median", "note"],
                [[n, *[fmt(v, 3) for v in secs.get(n, [None] * WEBDAV_LIST_ROUNDS)], fmt(median(secs.get(n, [])), 3),
                  failed.get(n, "")] for n in names])
    for peer, target in ((JSON, VS_JSON), (RCLONE, VS_RCLONE)):
        rr = round_ratios(secs.get(DAV, []), secs.get(peer, []))
        summary.append(Row(f"webdav PROPFIND depth 1, {entries:,} entries, s, vs {peer} (time ratio: lower is "
                           f"better)", median(secs.get(DAV, [])), median(secs.get(peer, [])), median(rr), "<=",
                           target, "x", note=failed.get(DAV) or failed.get(peer, ""), digits=3))


def get_rows(dav, summary):
    big, size = dav.lab.big, dav.lab.big.stat().st_size
    get_argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--netrc-file",
                str(dav.netrc), dav.dav_url(big)]
    download_argv = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                     f"X-API-Key: {dav.key}",
                     f"http://127.0.0.1:{dav.service.port}/api/sftp/download?path={quote_path(big)}"]
    contenders = [("/dav/ GET", get_argv), ("download route", download_argv)]

    def measure(name, argv):
        secs, out = timed(argv, UPLOAD_TIMEOUT, env=dav.c.curl_env, capture=True)
        code, got = out.decode(errors="replace").split()
        if code != "200" or int(got) != size:
            raise RuntimeError(f"answered {code} with {got} of {size} bytes")
        return secs

    log(f"webdav: GET of {size // MIB} MiB, {DOWNLOAD_ROUNDS} rounds")
    secs, failed = interleaved(contenders, DOWNLOAD_ROUNDS, measure, alternate=True)
    rates = {n: [None if s is None else size / s / 1e6 for s in v] for n, v in secs.items()}
    print_table(f"WebDAV: GET of {size // MIB} MiB (MB/s, higher is better)",
                ["contender", *[f"r{i + 1}" for i in range(DOWNLOAD_ROUNDS)], "median", "note"],
                [[n, *[fmt(v) for v in rates[n]], fmt(median(rates[n])), failed.get(n, "")] for n, _ in contenders])
    rr = round_ratios(rates["/dav/ GET"], rates["download route"])
    summary.append(Row(f"webdav GET {size // MIB} MiB, MB/s, vs the download route (higher is better)",
                       median(rates["/dav/ GET"]), median(rates["download route"]), median(rr), ">=",
                       GET_VS_DOWNLOAD, "x", note=failed.get("/dav/ GET") or failed.get("download route", "")))


def copy_rows(dav, summary, uploads):
    if dav.rclone is None:
        summary.append(Row("webdav rclone copy: row skipped", None, None, None, None, None, "",
                           note="rclone serve webdav did not start"))
        return
    local = fresh_dir(dav.lab.tmp / "dav-small-files")
    block = os.urandom(UPLOAD_SMALL_SIZE)
    for i in range(WEBDAV_SMALL_FILES):
        (local / f"small-{i:04d}.bin").write_bytes(block[i % 256:] + block[:i % 256])
    envs = {"rclone copy to /dav/": dav.rclone_env(dav.dav_url(uploads), "bench", dav.key),
            "rclone copy to " + RCLONE: dav.rclone_env(dav.rclone_url(uploads), "nobody", "none")}
    contenders = [(name, ["rclone", "copy", "--transfers", "4", str(local), ":webdav:" + target])
                  for name, target in (("rclone copy to /dav/", "via-dav"), ("rclone copy to " + RCLONE, "via-rclone"))]
    rounds = iter(range(1_000_000))

    def measure(name, argv):
        # A new folder each round: rclone serve's directory cache still holds the one removed.
        folder = f"{argv[-1].split(':')[-1]}-{next(rounds)}"
        target = uploads / folder
        if name.endswith(RCLONE):
            dav.forget()
        try:
            t0 = timed([*argv[:-1], ":webdav:" + folder], UPLOAD_TIMEOUT, env=envs[name], capture=False)[0]
            copied = len(os.listdir(target))
            if copied != WEBDAV_SMALL_FILES:
                raise RuntimeError(f"{copied} of {WEBDAV_SMALL_FILES} files arrived")
            return t0
        finally:
            shutil.rmtree(target, ignore_errors=True)

    log(f"webdav: rclone copy of {WEBDAV_SMALL_FILES} files, {WEBDAV_COPY_ROUNDS} rounds")
    secs, failed = interleaved(contenders, WEBDAV_COPY_ROUNDS, measure, alternate=True)
    names = [n for n, _ in contenders]
    print_table(f"WebDAV: rclone copy of {WEBDAV_SMALL_FILES} files of {UPLOAD_SMALL_SIZE // 1024} KiB (seconds, "
                f"lower is better)", ["contender", *[f"r{i + 1}" for i in range(WEBDAV_COPY_ROUNDS)], "median", "note"],
                [[n, *[fmt(v, 2) for v in secs[n]], fmt(median(secs[n]), 2), failed.get(n, "")] for n in names])
    rr = round_ratios(secs[names[0]], secs[names[1]])
    summary.append(Row(f"webdav rclone copy of {WEBDAV_SMALL_FILES} small files, s, vs through {RCLONE} (time "
                       f"ratio)", median(secs[names[0]]), median(secs[names[1]]), median(rr), None, None, "x",
                       note=failed.get(names[0]) or failed.get(names[1], "")))
