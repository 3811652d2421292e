"""Rows for folder archives: GET /api/sftp/archive (zip, entries stored) of a folder of many small
files and of one of a few large files, beside what a user does without the route: `sftp -r get`
of the folder into a local folder (in RAM, /dev/shm), then `zip -0 -r` of that copy (to
/dev/null). Both log in afresh for each round (the service instance has no pool).

On loopback against the lab's sshd, then through tests/fixtures/delay_proxy.py in front of it
(ARCHIVE_DELAY_MS each way) with an instance of the service of its own behind the proxy, stopped
once the rows are done. Each contender is tried once before anything is timed; the service's
archive is saved then and checked with unzip -t and its entry count.

Targets: on the many small files the service takes at most 0.5 x the time of sftp + zip (a time
ratio, service / peer, lower is better); on the large files it moves at least 1.0 x the bytes per
second (a throughput ratio, service / peer, higher is better).
"""

import random
import shutil
import subprocess
import tempfile
import zipfile
from pathlib import Path

from contenders import check_http, quote_path, timed
from lab import SetupError, start_delay_proxy, start_service, write_file
from report import Row, fmt, print_table
from settings import (ARCHIVE_DELAY_MS, ARCHIVE_LARGE_FILES, ARCHIVE_LARGE_SIZE, ARCHIVE_LINK_ROUNDS, ARCHIVE_ROUNDS,
                      ARCHIVE_SMALL_FILES, ARCHIVE_SMALL_SIZE, ARCHIVE_TIMEOUT, KIB, MIB, log)
from stats import interleaved, median, round_ratios

SERVICE, PEER = "service", "sftp -r get + zip -0 -r"
SMALL_TARGET = 0.5  # at most, time ratio service / peer
LARGE_TARGET = 1.0  # at least, throughput ratio service / peer


def make_archive_data(lab):
    """archive-small/ and archive-large/ beside the other data, made the first time."""
    small, large = lab.data / "archive-small", lab.data / "archive-large"
    if not small.exists():
        rng = random.Random(20261217)
        small.mkdir()
        for i in range(ARCHIVE_SMALL_FILES):
            (small / f"file-{i:04d}.bin").write_bytes(rng.randbytes(ARCHIVE_SMALL_SIZE))
        large.mkdir()
        for i in range(ARCHIVE_LARGE_FILES):
            write_file(large / f"part-{i}.bin", ARCHIVE_LARGE_SIZE, rng)
    return small, large


def bench_archive(lab, c, summary):
    small, large = make_archive_data(lab)
    scratch = Path(tempfile.mkdtemp(prefix="vtbench-archive.", dir="/dev/shm"))
    lab.undo.append(("remove the archive rows' copies", lambda: shutil.rmtree(scratch, ignore_errors=True)))
    archive_rows(lab, c, summary, "loopback", lab.service, None, None, ARCHIVE_ROUNDS, small, large, scratch)
    name = f"proxy-archive-{ARCHIVE_DELAY_MS}ms"
    started = []
    try:
        proxy = start_delay_proxy(lab, name, ARCHIVE_DELAY_MS)
        started.append(name)
        known_hosts = lab.priv / f"known_hosts-{name}"
        known_hosts.write_text("".join(f"[127.0.0.1]:{proxy.port} {k}\n" for k in lab.sshd.host_keys))
        service = start_service(lab, f"service-archive-{ARCHIVE_DELAY_MS}ms",
                                {"SFTP_PORT": str(proxy.port), "SFTP_KNOWN_HOSTS": str(known_hosts)})
        started.append(service.name)
        archive_rows(lab, c, summary, f"link {ARCHIVE_DELAY_MS} ms each way", service, proxy.port, known_hosts,
                     ARCHIVE_LINK_ROUNDS, small, large, scratch)
    except SetupError as e:
        log(str(e))
        summary.append(Row(f"archive, link {ARCHIVE_DELAY_MS} ms each way: rows skipped", None, None, None, None,
                           None, "", note=str(e).splitlines()[0]))
    finally:
        for n in reversed(started):
            if n in lab.procs:
                lab.stop(n)


def archive_rows(lab, c, summary, where, service, port, known_hosts, rounds, small, large, scratch):
    key = f"X-API-Key: {lab.api_key}"

    def service_argv(folder, out="/dev/null"):
        url = f"http://127.0.0.1:{service.port}/api/sftp/archive?path={quote_path(folder)}&format=zip"
        return ["curl", "-sS", "-o", out, "-w", "%{http_code} %{size_download}", "-H", key, url]

    def peer_argv(folder):
        sftp = c.sftp_batch(f"get-r-{folder.name}", [f'get -r "{folder}"'], extra=["-R", "64", "-B", "32768"],
                            port=port, known_hosts=known_hosts)
        copy = scratch / "copy"
        # A fresh local folder each round; the zip goes to /dev/null as the service's to curl's.
        script = 'rm -rf "$0" && mkdir "$0" && cd "$0" && "$@" && zip -0 -r -q - . > /dev/null'
        return ["sh", "-c", script, str(copy), *sftp]

    for label, folder, files, size in (
            (f"{ARCHIVE_SMALL_FILES:,} files of {ARCHIVE_SMALL_SIZE // KIB} KiB", small, ARCHIVE_SMALL_FILES,
             ARCHIVE_SMALL_SIZE),
            (f"{ARCHIVE_LARGE_FILES} files of {ARCHIVE_LARGE_SIZE // MIB} MiB", large, ARCHIVE_LARGE_FILES,
             ARCHIVE_LARGE_SIZE)):
        contenders, why = [], {}
        saved = scratch / "service.zip"
        try:
            _, out = timed(service_argv(folder, str(saved)), ARCHIVE_TIMEOUT, env=c.curl_env)
            check_http(out)
            check_zip(saved, files)
            contenders.append((SERVICE, service_argv(folder)))
        except Exception as e:
            why[SERVICE] = f"service: {e}"
            log(f"not available ({where}): {why[SERVICE]}")
        finally:
            saved.unlink(missing_ok=True)
        try:
            timed(peer_argv(folder), ARCHIVE_TIMEOUT, env=c.ssh_env)
            contenders.append((PEER, peer_argv(folder)))
        except Exception as e:
            why[PEER] = f"peer: {e}"
            log(f"not available ({where}): {why[PEER]}")

        def measure(name, argv):
            secs, out = timed(argv, ARCHIVE_TIMEOUT, env=c.curl_env if name == SERVICE else c.ssh_env)
            if name == SERVICE:
                check_http(out)
            return secs

        log(f"archive of {label} ({where}): {rounds} rounds of {', '.join(n for n, _ in contenders)}")
        secs, failed = interleaved(contenders, rounds, measure)
        failed.update(why)
        total = files * size
        print_table(f"Archive of {label} ({where}, zip stored; seconds per round, lower is better; MB/s from the "
                    f"median)", ["contender", *[f"r{i + 1}" for i in range(rounds)], "median", "MB/s", "note"],
                    [[n, *[fmt(v, 2) for v in secs.get(n, [])], fmt(median(secs.get(n, [])), 2),
                      fmt(None if median(secs.get(n, [])) is None else total / median(secs[n]) / 1e6),
                      failed.get(n, "")] for n in (SERVICE, PEER)])
        note = failed.get(SERVICE) or failed.get(PEER, "")
        if files == ARCHIVE_SMALL_FILES:
            rr = round_ratios(secs.get(SERVICE, []), secs.get(PEER, []))
            summary.append(Row(f"archive of {label} (zip stored), s, service vs {PEER}, {where} "
                               f"(time ratio: lower is better)", median(secs.get(SERVICE, [])),
                               median(secs.get(PEER, [])), median(rr), "<=", SMALL_TARGET, "x", note=note))
        else:
            mbps = {n: [None if t is None else total / t / 1e6 for t in ts] for n, ts in secs.items()}
            rr = round_ratios(mbps.get(SERVICE, []), mbps.get(PEER, []))
            summary.append(Row(f"archive of {label} (zip stored), MB/s, service vs {PEER}, {where} "
                               f"(throughput ratio: higher is better)", median(mbps.get(SERVICE, [])),
                               median(mbps.get(PEER, [])), median(rr), ">=", LARGE_TARGET, "x", note=note))


def check_zip(path, files):
    """The service's zip passes unzip -t (every CRC) and holds one entry per file."""
    run = subprocess.run(["unzip", "-tq", str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=ARCHIVE_TIMEOUT)
    if run.returncode != 0:
        raise RuntimeError("unzip -t: " + run.stdout.decode(errors="replace").strip()[-200:])
    with zipfile.ZipFile(path) as z:
        n = len(z.namelist())
    if n != files:
        raise RuntimeError(f"the zip holds {n} entries, expected {files}")
