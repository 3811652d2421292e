"""How often a link swapped inside the shared folder leads a request outside it: a standalone
attack, not a step of bench.py (it measures leaks, not speed).

As root (sshd serves a password account): one sshd, and for each binary given one instance of the
service with SFTP_ROOT set to the shared folder and LINK_SECRET. Inside the folder four names are
swapped, each with a symbolic link to something outside, by renameat2(RENAME_EXCHANGE) in a loop
(tests/fixtures/link_swapper.py), all the while the requests run one after another on a pool of
sessions:

  - downloads, previews and signed-link downloads of /file.bin (swapped with a link to a file
    outside): a reply that holds the outside file's bytes is a leak;
  - downloads of /sub/file.bin, where the folder sub is swapped with a link to a folder outside
    that holds a file.bin of its own;
  - tar archives of /tree (a folder of 30 small files and tree/file.bin, swapped likewise);
  - listings of /dir (swapped with a link to a folder outside): a listing that names the outside
    folder's file is a leak.

Each row counts leaks and the statuses seen (409: the check after the open caught the swap;
403: the REALPATH did). One run measures every binary on the same tree and swappers:

  /usr/bin/python3 bench/link_race.py --bin /work/baseline/vantorel --bin build/vantorel
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "integration"))
import servers  # noqa: E402  (the tests' helpers: sshd and free ports)

SWAPPER = ROOT / "tests" / "fixtures" / "link_swapper.py"
KEY = "race-key"
SECRET = "race-link-secret"
OUTSIDE = b"OUTSIDE-SECRET\n" * 64
INSIDE = b"inside-file\n" * 100
OUTSIDE_NAME = "outside-only-name.txt"


def build_tree(top):
    share = top / "share"
    for folder in (share / "dir", share / "tree", share / "sub", top / "outside_dir", top / "outside_sub"):
        folder.mkdir(parents=True)
    (share / "file.bin").write_bytes(INSIDE)
    (share / "tree" / "file.bin").write_bytes(INSIDE)
    for i in range(30):
        (share / "tree" / f"filler-{i:02}.txt").write_bytes(b"filler\n" * 10)
    (share / "dir" / "inside.txt").write_bytes(b"in\n")
    (top / "outside.bin").write_bytes(OUTSIDE)
    (share / "sub" / "file.bin").write_bytes(INSIDE)
    (top / "outside_sub" / "file.bin").write_bytes(OUTSIDE)
    (top / "outside_dir" / OUTSIDE_NAME).write_bytes(b"s\n")
    servers.open_to_accounts(top)
    # The outside folder differs from the inside one in its modification time, as two folders of
    # one account made in the same second otherwise may not (the check compares what SFTP reports).
    os.utime(top / "outside_dir", (1_000_000_000, 1_000_000_000))
    os.symlink(top / "outside.bin", share / ".swap-file")
    os.symlink(top / "outside.bin", share / "tree" / ".swap-file")
    os.symlink(top / "outside_dir", share / ".swap-dir")
    os.symlink(top / "outside_sub", share / ".swap-sub")
    return share


def start_swappers(share):
    pairs = [("file.bin", ".swap-file"), ("tree/file.bin", "tree/.swap-file"), ("dir", ".swap-dir"),
             ("sub", ".swap-sub")]
    procs = []
    for a, b in pairs:
        proc = subprocess.Popen([sys.executable, str(SWAPPER), str(share / a), str(share / b)],
                                stdout=subprocess.PIPE, text=True)
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the link swapper did not start")
        procs.append(proc)
    return procs


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_service(binary, sshd, share, workdir):
    workdir.mkdir(parents=True)
    port = servers.free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir), "PORT": str(port),
           "API_KEY": KEY, "SFTP_HOST": sshd.host, "SFTP_PORT": str(sshd.port), "SFTP_USERNAME": sshd.user,
           "SFTP_PASSWORD": sshd.password, "SFTP_KNOWN_HOSTS": str(sshd.write_known_hosts(workdir / "known_hosts")),
           "SFTP_ROOT": str(share), "LINK_SECRET": SECRET, "SFTP_POOL_SIZE": "4"}
    log = open(workdir / "service.log", "wb")
    proc = subprocess.Popen([binary], cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    if not servers.wait_for_port(port, proc):
        stop(proc)
        raise RuntimeError("the service did not start:\n" + (workdir / "service.log").read_text())
    return proc, f"http://127.0.0.1:{port}"


def attack(url, counts):
    """Runs every row against one instance: {row: (leaks, Counter of statuses)}."""
    http = requests.Session()
    key = {"X-API-Key": KEY}
    link = http.get(url + "/api/sftp/link", params={"path": "/file.bin"}, headers=key).json()["url"]
    rows = {
        "downloads": (counts["downloads"], lambda: http.get(url + "/api/sftp/download", params={"path": "/file.bin"},
                                                            headers=key), lambda r: OUTSIDE[:32] in r.content),
        "downloads, folder swapped": (counts["downloads"], lambda: http.get(
            url + "/api/sftp/download", params={"path": "/sub/file.bin"}, headers=key),
            lambda r: OUTSIDE[:32] in r.content),
        "previews": (counts["previews"], lambda: http.get(url + "/api/sftp/content", params={"path": "/file.bin"},
                                                          headers=key), lambda r: b"OUTSIDE-SECRET" in r.content),
        "signed-link downloads": (counts["links"], lambda: http.get(url + link),
                                  lambda r: OUTSIDE[:32] in r.content),
        "archives": (counts["archives"], lambda: http.get(url + "/api/sftp/archive",
                                                          params={"path": "/tree", "format": "tar"}, headers=key),
                     lambda r: OUTSIDE[:32] in r.content),
        "listings": (counts["listings"], lambda: http.get(url + "/api/sftp/list", params={"path": "/dir"},
                                                          headers=key), lambda r: OUTSIDE_NAME.encode() in r.content),
    }
    result = {}
    for name, (n, ask, leaked) in rows.items():
        leaks, statuses = 0, collections.Counter()
        for _ in range(n):
            try:
                r = ask()
            except requests.RequestException as e:  # a cut archive or a closed connection
                statuses[type(e).__name__] += 1
                http = requests.Session()
                continue
            statuses[r.status_code] += 1
            leaks += leaked(r)
        result[name] = (leaks, statuses)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", action="append", required=True, help="a service binary (repeat to compare)")
    parser.add_argument("--downloads", type=int, default=3000)
    parser.add_argument("--previews", type=int, default=1000)
    parser.add_argument("--links", type=int, default=1000)
    parser.add_argument("--archives", type=int, default=800)
    parser.add_argument("--listings", type=int, default=2000)
    args = parser.parse_args()
    counts = vars(args)

    top = Path(tempfile.mkdtemp(prefix="vt-race-"))
    top.chmod(0o755)
    sshd = swappers = None
    try:
        share = build_tree(top)
        sshd = servers.start_sshd(top / "sshd", root=str(top))
        swappers = start_swappers(share)
        for i, binary in enumerate(args.bin):
            proc, url = start_service(str(Path(binary).resolve()), sshd, share, top / f"svc{i}")
            try:
                started = time.monotonic()
                result = attack(url, counts)
                took = time.monotonic() - started
            finally:
                stop(proc)
            print(f"\n{binary} ({took:.0f} s)")
            for name, (leaks, statuses) in result.items():
                total = sum(statuses.values())
                shown = ", ".join(f"{k}: {v}" for k, v in sorted(statuses.items(), key=lambda kv: str(kv[0])))
                print(f"  {name:22} {leaks:5} of {total:5} leaked   ({shown})")
    finally:
        for proc in swappers or []:
            stop(proc)
        if sshd:
            sshd.stop()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
