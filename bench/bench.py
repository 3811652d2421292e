#!/usr/bin/python3
"""Puts the service beside the tools a user would pick instead, on one loopback sshd and one data set.

Sets up, all inside one temporary directory and torn down at the end (lab.py):
  - a password account (root only) and an OpenSSH sshd on a free loopback port with internal-sftp;
  - test data on a tmpfs: a large file, a 10 MiB file, a 4 KiB file, a directory of 1,000 mixed
    entries and one holding a single file;
  - the service, rclone's HTTP server over the same sshd, and nginx serving a static file; for the
    session-reuse rows a second service instance keeping idle sessions and a second rclone without
    its directory cache; for the sharing rows four instances with signed links, with and without a
    pool and a shared folder; for the metrics rows two pooled instances, METRICS=1 and unset; for
    the long-link rows a delay proxy in front of sshd with instances of the service and rclone
    behind it; for the HTTP limits rows, instances of their own that reach no SFTP server.

Then measures, in interleaved rounds, download throughput, listing latency, the service's CPU per
listing, its memory at rest and under concurrent downloads, /health requests per second (measure.py)
byte ranges and a download split over four connections (ranges.py), what reusing SSH sessions
changes for small requests and bursts (reuse.py), what confining requests to a folder (SFTP_ROOT)
costs a small request and what a signed link costs a HEAD against the key (sharing.py), what
METRICS=1 costs /health and a pooled listing (metrics.py), what a keys file of 1,000 entries costs a
pooled listing against a single API_KEY (keys.py), downloads, listings and connection tests
over a long link, sshd behind a proxy that delays every byte by 25 or 50 ms each way (link.py),
downloads over a real link between two network namespaces (delay, loss, bandwidth) against sftp,
ssh cat, rclone and iperf3 (real_link.py),
folder archives against sftp -r get followed by zip -0 -r (archive.py), uploads against sftp put and
rclone serve webdav, on loopback and over a long link, and many small uploads against one sftp
session (upload.py), a copy made by the server against a download piped into an upload
(copies.py), WebDAV listings, a GET and an rclone copy through /dav/ against the JSON routes and
rclone serve webdav (webdav.py), and what thousands of
half-open connections cost, what the connection cap answers and what the HTTP limits cost /health
(limits.py), the browser page with folders of 20,000 and 100,000 entries in headless Chromium
(page.py), and prints a table of service, peer, ratio, target and verdict (report.py).

Every measured row runs BENCH_RUNS times in a row on the one lab (three times in a full run); the
summary gives the medians across the runs and each run's figure. Then, once, a profile of the
service (profiling.py): system calls per listing and per MiB with strace, where the CPU time goes
with perf, and its CPU time per listing and per MiB.

Environment:
  VANTOREL_BIN   the service binary (default: build/vantorel beside this folder)
  BENCH_QUICK=1  64 MiB file and fewer, shorter rounds, for trying the scripts out
  BENCH_RUNS     consecutive runs of the measured rows (default 3, in quick mode 1)
  BENCH_ONLY     only these steps, by name, comma-separated (see STEPS)
  BENCH_STRICT=1 exit 1 when a target is missed
  BENCH_JSON     write the figures as JSON to this path as well
"""

import os
import signal
import sys
import time

from archive import bench_archive
from contenders import Contenders, availability, http_get, versions
from copies import bench_copy
from lab import Lab, SetupError, make_data, mount_data, require_root, start_rclone, start_service, start_sshd
from limits import bench_limits
from link import bench_link
from machine import describe, machine
from measure import bench_download, bench_health, bench_list, bench_list_cpu, bench_memory, bench_mid_latency
from keys import bench_keys
from metrics import bench_metrics
from page import bench_page
from procfs import proc_status
from real_link import bench_real_link
from profiling import bench_profile, print_profile
from ranges import bench_ranges
from report import print_summary, write_json
from reuse import bench_reuse
from settings import JSON_PATH, MODE, ONLY, RUNS, STRICT, log
from sharing import bench_sharing
from stats import across_runs
from tls import bench_tls
from upload import bench_upload
from webdav import bench_webdav

# The steps in the order they run, by the names BENCH_ONLY takes: every one but the last makes
# rows and runs once per run; the profile runs once after the runs.
STEPS = ["download", "ranges", "mid", "list", "cpu", "memory", "health", "reuse", "sharing", "metrics", "keys",
         "link", "real-link", "archive", "upload", "copy", "webdav", "tls", "limits", "page", "profile"]


def measured_steps(lab, c, avail, idle_rss):
    """(name, function taking the run's list of rows) for each selected step that makes rows."""
    steps = {
        "download": lambda rows: bench_download(lab, c, avail, rows),
        "ranges": lambda rows: bench_ranges(lab, c, avail, rows),
        "mid": lambda rows: bench_mid_latency(lab, c, avail, rows),
        "list": lambda rows: bench_list(lab, c, avail, rows),
        "cpu": lambda rows: bench_list_cpu(lab, c, avail, rows),
        "memory": lambda rows: bench_memory(lab, c, avail, rows, idle_rss),
        "health": lambda rows: bench_health(lab, rows),
        "reuse": lambda rows: bench_reuse(lab, c, rows),
        "sharing": lambda rows: bench_sharing(lab, c, rows),
        "metrics": lambda rows: bench_metrics(lab, rows),
        "keys": lambda rows: bench_keys(lab, rows),
        "link": lambda rows: bench_link(lab, c, rows),
        "real-link": lambda rows: bench_real_link(lab, c, rows),
        "archive": lambda rows: bench_archive(lab, c, rows),
        "upload": lambda rows: bench_upload(lab, c, rows),
        "copy": lambda rows: bench_copy(lab, c, rows),
        "webdav": lambda rows: bench_webdav(lab, c, rows),
        "tls": lambda rows: bench_tls(lab, c, rows),
        "limits": lambda rows: bench_limits(lab, rows),
        "page": lambda rows: bench_page(lab, c, rows),
    }
    return [(name, f) for name, f in steps.items() if selected(name)]


def selected(name):
    return not ONLY or name in ONLY


def announce(line):
    """A heading among the tables on standard output, and in the log when that goes elsewhere."""
    print(f"\n{line}", flush=True)
    try:
        same = os.path.samestat(os.fstat(1), os.fstat(2))
    except OSError:
        same = False
    if not same:
        log(line)


def main():
    unknown = [n for n in ONLY if n not in STEPS]
    if unknown:
        log(f"bench: BENCH_ONLY names unknown steps ({', '.join(unknown)}); the steps are {', '.join(STEPS)}")
        return 2
    where = machine()
    print(f"Vantorel benchmarks, {MODE}, {RUNS} run{'s' if RUNS > 1 else ''}: {time.strftime('%Y-%m-%d %H:%M:%S')}"
          + (f", only {', '.join(ONLY)}" if ONLY else ""))
    print(f"Machine: {describe(where)}")
    for k, v in versions().items():
        print(f"  {k}: {v}")
    sys.stdout.flush()
    lab = Lab.create()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    runs = []  # one list of rows per run, the last possibly cut short
    profile = None
    started = time.monotonic()
    try:
        require_root()
        mount_data(lab)
        make_data(lab)
        start_sshd(lab)
        lab.service = start_service(lab)
        time.sleep(0.5)
        http_get(lab.service.port, "/health")
        idle_rss = proc_status(lab.service.pid)["VmRSS"]
        try:
            lab.rclone = start_rclone(lab)
        except SetupError as e:
            log(str(e))
        c = Contenders(lab)
        avail = availability(lab, c)
        steps = measured_steps(lab, c, avail, idle_rss)
        for i in range(RUNS if steps else 0):
            one, five, fifteen = os.getloadavg()
            announce(f"Run {i + 1} of {RUNS} ({time.strftime('%H:%M:%S')}, load average {one:.2f} / {five:.2f} / "
                     f"{fifteen:.2f})")
            rows = []
            runs.append(rows)
            for _, step in steps:
                step(rows)
        if selected("profile"):
            profile = bench_profile(lab, c, avail)
    except SetupError as e:
        log(f"bench: {e}")
        return 2
    except KeyboardInterrupt as e:
        log(f"bench: interrupted ({e}); cleaning up")
        return 130
    finally:
        summary = across_runs(runs)
        if summary:
            print_summary(summary, MODE, time.monotonic() - started, describe(where), len(runs))
        if profile is not None:
            print_profile(profile)
        if JSON_PATH and (summary or profile is not None):
            write_json(JSON_PATH, MODE, where, summary, runs, profile)
        lab.cleanup()
    failed = [r for r in summary if r.verdict() == "FAIL"]
    return 1 if STRICT and failed else 0


if __name__ == "__main__":
    sys.exit(main())
