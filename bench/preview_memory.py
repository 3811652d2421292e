#!/usr/bin/python3
"""Peak memory of the service under many previews of an endless random file at once.

Each binary given is started in turn against one OpenSSH sshd (root needed: start_sshd makes the
password account) whose folder holds a link to /dev/urandom; PREVIEWS clients at once ask for its
preview with lines=100000000, so each preview reads CONTENT_MAX_BYTES (16 MiB) of random bytes,
which are some 63 MB of JSON. The row of a binary is its VmHWM (from /proc/PID/status) once every
reply has been read, with the bytes and the seconds the replies took.

    /usr/bin/python3 bench/preview_memory.py /work/baseline/vantorel build/vantorel
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "integration"))
import servers  # noqa: E402

PREVIEWS = int(os.environ.get("PREVIEWS", "100"))
LINES = "100000000"
API_KEY = "bench-key"
MIB = 1024 * 1024


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def measure(binary, sshd, workdir, path):
    known_hosts = sshd.write_known_hosts(workdir / "known_hosts")
    port = servers.free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(workdir), "PORT": str(port), "API_KEY": API_KEY,
           "SFTP_HOST": sshd.host, "SFTP_PORT": str(sshd.port), "SFTP_USERNAME": sshd.user,
           "SFTP_PASSWORD": sshd.password, "SFTP_KNOWN_HOSTS": str(known_hosts)}
    log = open(workdir / ("service-%d.log" % port), "wb")
    proc = subprocess.Popen([binary], env=env, cwd=workdir, stdout=log, stderr=subprocess.STDOUT)
    try:
        if not servers.wait_for_port(port, proc, timeout=20.0):
            raise RuntimeError("the service did not start")
        url = "http://127.0.0.1:%d/api/sftp/content" % port
        results = []

        def one():
            try:
                with requests.get(url, params={"path": path, "lines": LINES}, headers={"X-API-Key": API_KEY},
                                  stream=True, timeout=600) as r:
                    size = sum(len(piece) for piece in r.iter_content(1 << 20))
                    results.append((r.status_code, size, r.headers.get("Transfer-Encoding", "")))
            except requests.RequestException as e:
                results.append((0, 0, str(e)))

        started = time.monotonic()
        threads = [threading.Thread(target=one) for _ in range(PREVIEWS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.monotonic() - started
        return vm_hwm(proc.pid), results, seconds
    finally:
        proc.terminate()
        proc.wait(30)
        log.close()


def main():
    binaries = sys.argv[1:] or [os.environ.get("VANTOREL_BIN", "build/vantorel")]
    top = Path(tempfile.mkdtemp(prefix="vt-preview-mem-"))
    top.chmod(0o755)
    root = top / "root"
    root.mkdir(mode=0o755)
    os.symlink("/dev/urandom", root / "random")
    sshd = servers.start_sshd(top / "sshd", root=root, config=["MaxStartups 200", "MaxSessions 200"])
    rows = []
    try:
        for binary in binaries:
            hwm, results, seconds = measure(str(Path(binary).resolve()), sshd, top, str(root / "random"))
            ok = [r for r in results if r[0] == 200]
            framing = sorted({r[2] or "length" for r in ok})
            rows.append((binary, hwm))
            print("%-40s VmHWM %8.1f MiB  %d/%d previews 200, %.0f MB of JSON each on average, %s, %.1f s"
                  % (binary, hwm / MIB, len(ok), len(results), sum(r[1] for r in ok) / max(len(ok), 1) / 1e6,
                     "/".join(framing), seconds), flush=True)
            for bad in [r for r in results if r[0] != 200][:3]:
                print("    failed:", bad)
    finally:
        sshd.stop()
        shutil.rmtree(top, ignore_errors=True)
    if len(rows) == 2:
        print("peak memory, second against first: %.3f" % (rows[1][1] / rows[0][1]))


if __name__ == "__main__":
    main()
