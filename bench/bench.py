#!/usr/bin/python3
"""Puts the service beside the tools a user would pick instead, on one loopback sshd and one data set.

Sets up, all inside one temporary directory and torn down at the end (lab.py):
  - a password account (root only) and an OpenSSH sshd on a free loopback port with internal-sftp;
  - test data on a tmpfs: a large file, a 10 MiB file, a 4 KiB file, a directory of 1,000 mixed
    entries and one holding a single file;
  - the service, rclone's HTTP server over the same sshd, and nginx serving a static file; for the
    session-reuse rows a second service instance keeping idle sessions and a second rclone without
    its directory cache; for the HTTP limits rows, instances of their own that reach no SFTP server.

Then measures, in interleaved rounds, download throughput, listing latency, the service's CPU per
listing, its memory at rest and under concurrent downloads, /health requests per second (measure.py)
byte ranges and a download split over four connections (ranges.py), what reusing SSH
sessions changes for small requests and bursts (reuse.py), and what thousands of half-open
connections cost, what the connection cap answers and what the HTTP limits cost /health
(limits.py), and prints a table of service, peer, ratio, target and verdict (report.py).

Environment:
  VANTOREL_BIN   the service binary (default: build/vantorel beside this folder)
  BENCH_QUICK=1  64 MiB file and fewer, shorter rounds, for trying the scripts out
  BENCH_STRICT=1 exit 1 when a target is missed
  BENCH_JSON     write the figures as JSON to this path as well
"""

import os
import signal
import sys
import time

from contenders import Contenders, availability, http_get, versions
from lab import Lab, SetupError, make_data, mount_data, require_root, start_rclone, start_service, start_sshd
from limits import bench_limits
from measure import bench_download, bench_health, bench_list, bench_list_cpu, bench_memory, bench_mid_latency
from procfs import proc_status
from ranges import bench_ranges
from report import print_summary, write_json
from reuse import bench_reuse
from settings import JSON_PATH, MODE, STRICT, log


def main():
    load_at_start = os.getloadavg()[0]
    print(f"Vantorel benchmarks, {MODE}: {time.strftime('%Y-%m-%d %H:%M:%S')}, {os.cpu_count()} cores, "
          f"load average {load_at_start:.2f} at start")
    for k, v in versions().items():
        print(f"  {k}: {v}")
    sys.stdout.flush()
    lab = Lab.create()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    summary = []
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
        bench_download(lab, c, avail, summary)
        bench_ranges(lab, c, avail, summary)
        bench_mid_latency(lab, c, avail, summary)
        bench_list(lab, c, avail, summary)
        bench_list_cpu(lab, c, avail, summary)
        bench_memory(lab, c, avail, summary, idle_rss)
        bench_health(lab, summary)
        bench_reuse(lab, c, summary)
        bench_limits(lab, summary)
    except SetupError as e:
        log(f"bench: {e}")
        return 2
    except KeyboardInterrupt as e:
        log(f"bench: interrupted ({e}); cleaning up")
        return 130
    finally:
        if summary:
            print_summary(summary, MODE, time.monotonic() - started, load_at_start)
            if JSON_PATH:
                write_json(JSON_PATH, summary, MODE)
        lab.cleanup()
    failed = [r for r in summary if r.verdict() == "FAIL"]
    return 1 if STRICT and failed else 0


if __name__ == "__main__":
    sys.exit(main())
