"""What a hostile SFTP server's long names cost the service: peak memory (VmHWM) and time of one
listing and one archive, against the test fixture's --long-names (many names of 250,000 bytes)
and --deep-chain (a chain of nested folders with 200-byte names).

Usage: /usr/bin/python3 bench/hostile_names.py BINARY [CASE...]
Cases: list-long, archive-long, archive-chain (default: all). COUNT, DEPTH in the environment
change the number of long names (default 4000) and the chain's depth (default 4500).
Each case starts its own SFTP server and service, and stops both by process id.
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "integration"))
import servers  # noqa: E402
sys.path.insert(0, str(Path(__file__).resolve().parent))
from procfs import proc_status  # noqa: E402

KEY = "bench-key"
COUNT = int(os.environ.get("COUNT", "4000"))
DEPTH = int(os.environ.get("DEPTH", "4500"))
CASES = {
    "list-long": (["--long-names", f"/wide={COUNT}:250000"], "list", {"path": "/wide"}),
    "archive-long": (["--long-names", f"/wide={COUNT}:250000"], "archive", {"path": "/wide", "format": "zip"}),
    "archive-chain": (["--deep-chain", f"/deep={DEPTH}:200"], "archive", {"path": "/deep", "format": "tar"}),
}


def run(binary, name):
    switches, route, params = CASES[name]
    with tempfile.TemporaryDirectory() as work:
        root = Path(work) / "root"
        (root / "wide").mkdir(parents=True)
        (root / "deep").mkdir()
        server = servers.start_sftp_server(root, *switches)
        try:
            known = server.write_known_hosts(Path(work) / "known_hosts")
            port = servers.free_port()
            env = {"PATH": "/usr/bin:/bin", "HOME": work, "PORT": str(port), "API_KEY": KEY,
                   "SFTP_HOST": server.host, "SFTP_PORT": str(server.port), "SFTP_USERNAME": server.user,
                   "SFTP_PASSWORD": server.password, "SFTP_KNOWN_HOSTS": str(known)}
            with open(Path(work) / "service.log", "wb") as log:
                proc = subprocess.Popen([binary], cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=log)
            try:
                servers.wait_for_port(port, proc)
                start = time.monotonic()
                r = requests.get(f"http://127.0.0.1:{port}/api/sftp/{route}", params=params,
                                 headers={"X-API-Key": KEY}, stream=True, timeout=600)
                body = 0
                head = b""
                for chunk in r.iter_content(1 << 20):
                    if len(head) < 200:
                        head += chunk[:200]
                    body += len(chunk)
                took = time.monotonic() - start
                hwm = proc_status(proc.pid)["VmHWM"]
                text = head[:160].decode("utf-8", "replace") if r.status_code != 200 or route == "list" else ""
                print(f"{name:14} status {r.status_code}  body {body / 1e6:10.1f} MB  {took:6.1f} s  "
                      f"peak RSS {hwm / 2**20:8.1f} MiB  {text!r}", flush=True)
            finally:
                proc.kill()
                proc.wait()
        finally:
            server.stop()


def main():
    binary = os.path.abspath(sys.argv[1])
    for name in sys.argv[2:] or list(CASES):
        run(binary, name)


if __name__ == "__main__":
    main()
