"""A row for what a keys file costs a request: the key is looked up among a KEYS_FILE of 1,000
entries (999 of them random hashes, one the real key, made by `vantorel key new`) rather than
checked against the one API_KEY.

Two pooled instances alike but for how they hold the key (POOL_SIZE sessions each, so that a
listing is a request the service answers in a millisecond or so and the key's share of it is as
large as it gets) take turns at a listing of one/ (a fresh HTTP connection per request, as in the
metrics rows), the first of each round alternating. As there, the step runs on one CPU with the
lab's sshd, in KEYS_BLOCKS blocks each on a fresh pair started in the other order than the block
before; the figures and the ratio are the medians of the rounds of all blocks.
"""

import http.client
import secrets
import subprocess

from contenders import Request, expect_listing, http_get, quote_path
from lab import SetupError, start_service
from metrics import WARM_UP, one_cpu
from report import Row, fmt, print_table
from settings import BIN, KEYS_BLOCKS, KEYS_ENTRIES, KEYS_LIST_ROUNDS, LIST_TIMEOUT, POOL_SIZE, log
from stats import interleaved, median, round_ratios, spread

# The target: a key is found by its hash in a table, whatever the number of entries, so the file
# should cost a pooled listing under 2 %.
LIST_RATIO = 1.02
FILE, SINGLE = f"KEYS_FILE of {KEYS_ENTRIES}", "API_KEY"


def keys_file(lab):
    """(path of a keys file of KEYS_ENTRIES entries, the key of its one real entry)."""
    out = subprocess.run([str(BIN), "key", "new", "bench"], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    key, entry = out.splitlines()
    path = lab.tmp / "keys-1000"  # beside the instances' working directories, named apart
    lines = [f"k{i:04d} sha256:{secrets.token_hex(32)} . read -" for i in range(KEYS_ENTRIES - 1)] + [entry]
    path.write_text("\n".join(lines) + "\n")
    path.chmod(0o600)
    return path, key


def bench_keys(lab, summary):
    ms, ratios, notes = {FILE: [], SINGLE: []}, [], []
    path, key = keys_file(lab)
    envs = {FILE: {"API_KEY": "", "KEYS_FILE": str(path)}, SINGLE: {}}
    keys = {FILE: key, SINGLE: lab.api_key}
    with one_cpu([0, lab.procs["sshd"].pid]) as cpu:
        log(f"keys: this script and sshd on CPU {cpu} for the step, and what they start meanwhile")
        for block in range(KEYS_BLOCKS):
            order = (SINGLE, FILE) if block % 2 == 0 else (FILE, SINGLE)
            started = []
            try:
                instances = {}
                for which in order:
                    name = "keys-file" if which == FILE else "keys-single"
                    try:
                        instances[which] = start_service(lab, name, {"SFTP_POOL_SIZE": str(POOL_SIZE), **envs[which]})
                    finally:
                        if name in lab.procs:
                            started.append(name)
                requests = {which: Request(ep.port, f"/api/sftp/list?path={quote_path(lab.onedir)}",
                                           {"X-API-Key": keys[which]}, expect_listing(1))
                            for which, ep in instances.items()}
                for which in order:
                    status, _ = http_get(instances[which].port, "/health")
                    if status != 200:
                        raise RuntimeError(f"/health of the instance with {which} answered {status}")
                    for _ in range(1 + WARM_UP):  # the first also checks the answer
                        requests[which].send(LIST_TIMEOUT)
                got, failed = interleaved([(which, requests[which]) for which in order], KEYS_LIST_ROUNDS,
                                          lambda _, req: req.send(LIST_TIMEOUT) * 1000, progress=False,
                                          alternate=True)
                for which in order:
                    ms[which] += got[which]
                    if failed.get(which):
                        notes.append(f"{which}: {failed[which]}")
                ratios += round_ratios(got[FILE], got[SINGLE])
                log(f"keys: block {block + 1}/{KEYS_BLOCKS}, ratio file / single (median) "
                    f"{fmt(median(round_ratios(got[FILE], got[SINGLE])), 3)}")
            except (SetupError, RuntimeError, OSError, http.client.HTTPException) as e:
                log(f"keys: block {block + 1}: {e}")
                notes.append(f"stopped at block {block + 1}: {str(e).splitlines()[0]}")
                break
            finally:
                for name in reversed(started):
                    if name in lab.procs:
                        lab.stop(name)
    rows = []
    for which in (SINGLE, FILE):
        lo, hi = spread(ms[which])
        rows.append([which, fmt(lo, 2), fmt(median(ms[which]), 2), fmt(hi, 2)])
    lo, hi = spread(ratios)
    rows.append(["ratio file / single", fmt(lo, 3), fmt(median(ratios), 3), fmt(hi, 3)])
    print_table(f"Keys: list 1-file dir, pool of {POOL_SIZE}, {KEYS_LIST_ROUNDS} requests each per block, "
                f"{KEYS_BLOCKS} blocks, a fresh HTTP connection per request (ms; lower is better)",
                ["instance", "min", "median", "max"], rows)
    summary.append(Row(f"keys: list 1-file dir, ms, {FILE} vs {SINGLE}, pool of {POOL_SIZE}", median(ms[FILE]),
                       median(ms[SINGLE]), median(ratios), "<=", LIST_RATIO, "x", note="; ".join(notes)))
