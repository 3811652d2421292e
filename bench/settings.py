"""What one run measures and for how long: sizes, rounds and time limits, from the environment."""

import os
import sys
from pathlib import Path

QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
STRICT = os.environ.get("BENCH_STRICT", "") not in ("", "0")
JSON_PATH = os.environ.get("BENCH_JSON", "")
ROOT = Path(__file__).resolve().parents[1]
BIN = Path(os.environ.get("VANTOREL_BIN", ROOT / "build" / "vantorel"))
MODE = "quick (BENCH_QUICK=1)" if QUICK else "full"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def runs_setting(default):
    """BENCH_RUNS as a count of at least 1; anything else falls back to the default, with a word why."""
    raw = os.environ.get("BENCH_RUNS", "").strip()
    if not raw:
        return default
    try:
        n = int(raw)
    except ValueError:
        n = 0
    if n < 1:
        log(f"BENCH_RUNS={raw!r} is not a count of runs; using {default}")
        return default
    return n


# Consecutive runs of every measured row on the one lab; the summary gives their medians.
RUNS = runs_setting(1 if QUICK else 3)
# BENCH_ONLY: the steps to run, by name (bench.py checks the names); empty for all of them.
ONLY = [n.strip() for n in os.environ.get("BENCH_ONLY", "").split(",") if n.strip()]

MIB = 1 << 20
KIB = 1 << 10
if QUICK:
    BIG_SIZE = 64 * MIB
    DOWNLOAD_ROUNDS = 3
    MID_ROUNDS = 3
    LIST_ROUNDS = 5
    CPU_REQUESTS = 40
    WRK_ROUNDS = 1
    WRK_SECONDS = 3
    REUSE_REQUESTS = 10
    BURST_ROUNDS = 2
    LIMITS_WRK_ROUNDS = 3
else:
    BIG_SIZE = 1024 * MIB
    DOWNLOAD_ROUNDS = 7
    MID_ROUNDS = 5
    LIST_ROUNDS = 15
    CPU_REQUESTS = 200
    WRK_ROUNDS = 3
    WRK_SECONDS = 10
    REUSE_REQUESTS = 30
    BURST_ROUNDS = 5
    LIMITS_WRK_ROUNDS = 5
MID_SIZE = 10 * MIB
SMALL_SIZE = 4 * KIB
DIR_ENTRIES = 1000
CONCURRENT = 8

# Session reuse: the second service instance keeps this many idle sessions; the burst sends this
# many listings at once, each contender first warmed up with POOL_SIZE listings at once.
POOL_SIZE = 8
BURST = 64
# OpenSSH's default: beyond 10 unauthenticated connections sshd starts dropping new ones.
SSHD_MAX_STARTUPS = "10:30:100"

# The sharing rows (SFTP_ROOT and signed links): rounds of one request each, the folder set and
# unset taking turns (many on the pooled instances, where a request takes a millisecond and one
# extra round trip is the difference to see; fewer without a pool, where each is a login); then
# rounds of HEAD requests from one curl with SHARING_PARALLEL transfers at once (as many as the pool
# keeps), signed link and API key taking turns, each round sized from a warm-up to last about
# SHARING_HEAD_SECONDS.
if QUICK:
    SHARING_POOLED_ROUNDS = 100
    SHARING_FRESH_ROUNDS = 20
    SHARING_HEAD_ROUNDS = 3
    SHARING_HEAD_SECONDS = 3
else:
    SHARING_POOLED_ROUNDS = 300
    SHARING_FRESH_ROUNDS = 50
    SHARING_HEAD_ROUNDS = 5
    SHARING_HEAD_SECONDS = 10
SHARING_PARALLEL = POOL_SIZE

# The cost of METRICS=1: blocks, each on a fresh pair of instances (with it and without), of rounds of
# one pooled listing each (a millisecond or so apiece, so many of them), then wrk rounds on /health
# (shorter and more of them than the other /health rows, for a ratio of a few percent); the two
# instances take turns.
if QUICK:
    METRICS_BLOCKS = 2
    METRICS_LIST_ROUNDS = 500
    METRICS_WRK_ROUNDS = 8
    METRICS_WRK_SECONDS = 1
else:
    METRICS_BLOCKS = 4
    METRICS_LIST_ROUNDS = 1000
    METRICS_WRK_ROUNDS = 10
    METRICS_WRK_SECONDS = 2

# The cost of a keys file: blocks, each on a fresh pair of pooled instances (a KEYS_FILE of this many
# entries, and a single API_KEY), of rounds of one listing each.
KEYS_ENTRIES = 1000
KEYS_BLOCKS = 2 if QUICK else 4
KEYS_LIST_ROUNDS = 500 if QUICK else 1000

# HTTP limits: this many connections that send one header line and then nothing, to an instance
# whose cap is above them and whose header limit is short enough to wait out; then as many again
# to an instance with the default cap.
HALF_OPEN = 5000
HALF_OPEN_MAX_CONNECTIONS = 6000
HALF_OPEN_HEADER_TIMEOUT = 10  # seconds (the service's default is 60)
DEFAULT_MAX_CONNECTIONS = 1024  # the service's default HTTP_MAX_CONNECTIONS

# The long-link rows: sshd reached through tests/fixtures/delay_proxy.py, which holds every byte
# back by each of these delays in each direction (so a round trip takes twice as long). The targets
# apply at LINK_TARGET_DELAY_MS; the rows at the other delays are for information. The download
# there is of a file of LINK_SIZE (the large file itself in quick mode, where it is as large).
LINK_DELAYS_MS = (25, 50)
LINK_TARGET_DELAY_MS = 50
LINK_SIZE = 64 * MIB
if QUICK:
    LINK_DOWNLOAD_ROUNDS = 3
    LINK_LIST_ROUNDS = 10  # the pooled 1-file listing
    LINK_BIG_LIST_ROUNDS = 3  # the 1,000-entry listing
    LINK_FRESH_ROUNDS = 5  # the connection test against sftp -b
else:
    LINK_DOWNLOAD_ROUNDS = 5
    LINK_LIST_ROUNDS = 20
    LINK_BIG_LIST_ROUNDS = 7
    LINK_FRESH_ROUNDS = 9
LINK_TIMEOUT = 300  # seconds for one command or request over the link: 64 MiB at 0.25 MB/s

# Folder archives (zip, stored) against sftp -r get + zip -0 -r: a folder of many small files and one
# of a few large files, on loopback and through a delay proxy of ARCHIVE_DELAY_MS each way. sftp
# waits for about four round trips per small file, so the rounds over the link are few.
ARCHIVE_SMALL_FILES = 1000
ARCHIVE_SMALL_SIZE = 4 * KIB
ARCHIVE_LARGE_FILES = 4
ARCHIVE_LARGE_SIZE = (64 if QUICK else 256) * MIB
ARCHIVE_DELAY_MS = 25
ARCHIVE_ROUNDS = 3 if QUICK else 5
ARCHIVE_LINK_ROUNDS = 1 if QUICK else 3
ARCHIVE_TIMEOUT = 900  # seconds for one command: 1,000 files at four 50 ms round trips each is 200 s

# The profile step, run once after the runs: listings under strace and under perf, and the large
# file once under each (in quick mode, under strace, the 10 MiB file three times instead: a traced
# download runs several times slower).
PROFILE_STRACE_LISTINGS = 20
PROFILE_PERF_LISTINGS = 40 if QUICK else 100
PROFILE_STRACE_MID_DOWNLOADS = 3 if QUICK else 0
PROFILE_CPU_LISTINGS = 20
PROFILE_FREQ = 999  # perf samples per second
# The fuller report of the last profile, kept after the run's directory is gone (git-ignored).
PROFILE_KEEP = ROOT / "bench" / "last-profile.txt"

# Every external command runs under a time limit, so that a hung peer ends the run instead of stalling it.
DOWNLOAD_TIMEOUT = 30 + BIG_SIZE // MIB  # seconds: 1 MB/s would already be a failure
LIST_TIMEOUT = 60
# A request in the burst may wait for a session (SFTP_POOL_WAIT, 30 s by default) on top of its own time.
BURST_TIMEOUT = 90


# Uploads (PUT /api/sftp/file) of the large file against sftp -R 64 put and a PUT to rclone serve
# webdav over the same sshd, on loopback and through a delay proxy of UPLOAD_DELAY_MS each way
# (there of LINK_SIZE); then UPLOAD_SMALL_FILES files of UPLOAD_SMALL_SIZE, one PUT each to a pooled
# instance, against one sftp session that puts them all.
UPLOAD_ROUNDS = 3 if QUICK else 5
UPLOAD_LINK_ROUNDS = 1 if QUICK else 3
UPLOAD_DELAY_MS = 50
UPLOAD_SMALL_FILES = 1000
UPLOAD_SMALL_SIZE = 4 * KIB
UPLOAD_SMALL_ROUNDS = 3 if QUICK else 5
UPLOAD_TIMEOUT = 60 + 2 * BIG_SIZE // MIB  # seconds: 0.5 MB/s would already be a failure

# Copies (POST /api/sftp/copy, done by the server with copy-data) of the large file against the
# same copy made by downloading it from the service and uploading it again, in one pipe.
COPY_ROUNDS = 3 if QUICK else 5

# WebDAV (/dav/, WEBDAV=1): PROPFIND depth 1 of the 1,000-entry folder and of one of
# WEBDAV_BIG_ENTRIES empty files against the JSON listing and rclone serve webdav; GET of the large
# file against the download route; rclone copy of WEBDAV_SMALL_FILES files of UPLOAD_SMALL_SIZE
# through /dav/ against the same copy through rclone serve webdav.
WEBDAV_BIG_ENTRIES = 10_000
WEBDAV_LIST_ROUNDS = 3 if QUICK else 7
WEBDAV_SMALL_FILES = 200 if QUICK else 1000
WEBDAV_COPY_ROUNDS = 1 if QUICK else 3

# The real-link rows (real_link.py): two network namespaces joined by vde_switch and wirefilter,
# REAL_LINK_DELAY_MS each way, at each loss (percent, each way) and bandwidth; the download's size
# falls with the loss (at 1 % one TCP connection moves about 0.2 MB/s), so that a round stays within
# REAL_LINK_TIMEOUT. iperf3 runs REAL_LINK_IPERF_SECONDS a test.
REAL_LINK_DELAY_MS = 50
REAL_LINK_LOSSES = (0, 0.1, 1)
REAL_LINK_RATES_MBIT = (1000, 100)
# SFTP_STREAMS of the pooled instance (the service's default); its one-stream instance has 1.
REAL_LINK_STREAMS = 8
if QUICK:
    REAL_LINK_SIZES = (32 * MIB, 8 * MIB, 2 * MIB)
    REAL_LINK_ROUNDS = 1
    REAL_LINK_IPERF_SECONDS = 4
else:
    REAL_LINK_SIZES = (256 * MIB, 64 * MIB, 16 * MIB)
    REAL_LINK_ROUNDS = 3
    REAL_LINK_IPERF_SECONDS = 10
REAL_LINK_TIMEOUT = 600  # seconds for one download: 16 MiB at 0.03 MB/s


def real_links_setting():
    """BENCH_REAL_LINKS=RATE:LOSS,...: only these links (Mbit/s and percent, e.g. 1000:0,1000:1), so that
    links can run in processes of their own; empty or unreadable for all of them, with a word why."""
    raw = os.environ.get("BENCH_REAL_LINKS", "").strip()
    if not raw:
        return None
    try:
        return {(int(rate), float(loss)) for rate, loss in (item.split(":") for item in raw.split(","))}
    except ValueError:
        log(f"BENCH_REAL_LINKS={raw!r} is not a list of RATE:LOSS; running every link")
        return None


REAL_LINKS_ONLY = real_links_setting()
