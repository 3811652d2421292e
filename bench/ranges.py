"""Rows for byte ranges on the large file: the last tenth fetched with a Range against the whole
file, and aria2c splitting the download over four connections (four SSH sessions, so that several
sshd processes can use more than one core) against one curl stream."""

import hashlib
import shutil
import subprocess
import tempfile
from pathlib import Path

from contenders import timed
from report import Row, fmt, print_table
from settings import BIG_SIZE, DOWNLOAD_ROUNDS, DOWNLOAD_TIMEOUT, MIB, log
from stats import interleaved, median, round_ratios


def check_code(out, expected, size):
    code, got = out.decode().split()
    if code != expected or int(got) != size:
        raise RuntimeError(f"HTTP {code} with {got} bytes, expected {expected} with {size}")


def bench_ranges(lab, c, avail, summary):
    if not avail["service_download"]:
        note = avail["service_download_why"]
        summary.append(Row("download last 10 % with Range, ms vs whole file", None, None, None, None, None, "",
                           note=note))
        summary.append(Row("download, MB/s, aria2c -x4 -s4 vs one curl stream (for information)", None, None, None,
                           None, None, "", note=note))
        return
    url = c.service_url("/api/sftp/download", lab.big)
    key = f"X-API-Key: {lab.api_key}"
    tail_start = BIG_SIZE - BIG_SIZE // 10
    # aria2c writes where it can seek; a RAM folder keeps the disk out of the figure.
    out_dir = Path(tempfile.mkdtemp(prefix="vtbench-aria2.", dir="/dev/shm"))
    lab.undo.append(("remove aria2c's output", lambda: shutil.rmtree(out_dir, ignore_errors=True)))
    contenders = [
        ("whole", c.curl_http(url, [key])),
        ("last 10 %", c.curl_http(url, [key, f"Range: bytes={tail_start}-"])),
        ("aria2c -x4 -s4", ["aria2c", "-q", "-x4", "-s4", "-k1M", "--min-split-size=1M", "--file-allocation=none",
                            "--allow-overwrite=true", "--auto-file-renaming=false", "-d", str(out_dir), "-o",
                            "big.bin", f"--header={key}", url]),
    ]

    def measure(name, argv):
        secs, out = timed(argv, DOWNLOAD_TIMEOUT, env=c.curl_env)
        if name == "whole":
            check_code(out, "200", BIG_SIZE)
        elif name == "last 10 %":
            check_code(out, "206", BIG_SIZE - tail_start)
        else:
            got = out_dir / "big.bin"
            if got.stat().st_size != BIG_SIZE:
                raise RuntimeError(f"aria2c wrote {got.stat().st_size} bytes of {BIG_SIZE}")
            got.unlink()
        return secs

    if shutil.which("aria2c") is None:
        contenders.pop()
    log(f"ranges on {BIG_SIZE // MIB} MiB: {DOWNLOAD_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    # The split download is checked byte for byte once, before anything is timed.
    if len(contenders) == 3:
        subprocess.run(contenders[2][1], env=c.curl_env, check=True, timeout=DOWNLOAD_TIMEOUT,
                       stdout=subprocess.DEVNULL)
        digest = hashlib.sha256((out_dir / "big.bin").read_bytes()).hexdigest()
        (out_dir / "big.bin").unlink()
        if digest != hashlib.sha256(lab.big.read_bytes()).hexdigest():
            raise RuntimeError("aria2c's copy of the large file differs from it")
    times, failed = interleaved(contenders, DOWNLOAD_ROUNDS, measure)
    ms = {n: [None if t is None else t * 1000 for t in ts] for n, ts in times.items()}
    print_table(f"Ranges on the {BIG_SIZE // MIB} MiB file (ms per round, lower is better)",
                ["contender", *[f"r{i + 1}" for i in range(DOWNLOAD_ROUNDS)], "median", "note"],
                [[n, *[fmt(v) for v in ms[n]], fmt(median(ms[n])), failed.get(n, "")] for n, _ in contenders])

    tail = round_ratios(ms["last 10 %"], ms["whole"])
    # For information: the part's time holds a whole session set-up, so the ratio sits above 0.1.
    summary.append(Row(f"download last 10 % of {BIG_SIZE // MIB} MiB with Range, ms vs whole file (for information)",
                       median(ms["last 10 %"]), median(ms["whole"]), median(tail), None, None, "x",
                       note=failed.get("last 10 %") or failed.get("whole", "")))
    if "aria2c -x4 -s4" in ms:
        mbps = {n: [None if t is None else BIG_SIZE / t / 1000 for t in ts] for n, ts in ms.items()}
        split = round_ratios(mbps["aria2c -x4 -s4"], mbps["whole"])
        summary.append(Row(f"download {BIG_SIZE // MIB} MiB, MB/s, aria2c -x4 -s4 vs one curl stream "
                           "(for information)", median(mbps["aria2c -x4 -s4"]), median(mbps["whole"]),
                           median(split), None, None, "", note=failed.get("aria2c -x4 -s4", "")))
