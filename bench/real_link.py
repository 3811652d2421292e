"""Rows for a real link: two network namespaces, one holding an OpenSSH sshd (the SFTP server) and
one holding the service and the clients, joined through the kernel's own TCP by a link with a
chosen one-way delay, loss and bandwidth.

The kernel here has no netem, so the link is built from Debian's vde tools: in each namespace a tap
device plugged into a vde_switch hub, the two hubs joined by wirefilter (-d delay in each direction,
-l loss in each direction), and the bandwidth set by the kernel's tbf qdisc on each tap (wirefilter's
own -b where tbf is refused). The link is checked before its rows: ping for the round trip, iperf3
for the bandwidth (TCP, 4 streams) and the loss (UDP below the bandwidth).

For each bandwidth and loss (REAL_LINK_RATES_MBIT x REAL_LINK_LOSSES at REAL_LINK_DELAY_MS each
way) the contenders take turns downloading one file from the server's namespace: the service fresh
(a login per request), with a pool, and with a pool and one SSH connection per download
(GET /api/sftp/download with curl), sftp -R 64 get, ssh cat, rclone copyto with its defaults and
with 4 streams, and iperf3 with 1 and 4 streams (server to client, the download's direction). The
server's side sends with cubic (set on its route: the namespace's default may be restricted to
others); every table states the congestion control and socket buffers read inside its namespace.

Everything the step creates carries one random prefix and is undone whatever happens (try/finally,
and atexit for an interpreter that ends early): every process ended by the id of its group,
namespaces (and the taps in them) deleted, sockets removed.
"""

import atexit
import json
import os
import random
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from contenders import check_http, quote_path
from lab import SetupError, child_setup, stop_group, write_file
from procfs import proc_status
from report import Row, fmt, print_table
from settings import (BIN, MIB, REAL_LINK_DELAY_MS, REAL_LINK_IPERF_SECONDS, REAL_LINK_LOSSES, REAL_LINK_RATES_MBIT,
                      REAL_LINK_ROUNDS, REAL_LINK_SIZES, REAL_LINK_STREAMS, REAL_LINK_TIMEOUT, REAL_LINKS_ONLY,
                      POOL_SIZE, log)
from stats import interleaved, median

SERVER_ADDR, CLIENT_ADDR = "10.213.0.1", "10.213.0.2"
SUBNET = "10.213.0.0/24"
TOOLS = ("ip", "tc", "vde_switch", "wirefilter", "iperf3", "ping", "rclone", "sshpass", "curl")
FRESH, POOLED, ONE_STREAM, SFTP, SSH_CAT, RCLONE, RCLONE4, IPERF1, IPERF4 = (
    "service fresh", f"service pooled ({POOL_SIZE})", "service pooled, one stream (SFTP_STREAMS=1)",
    "sftp -R 64 get", "ssh cat", "rclone copyto (defaults)", "rclone copyto, 4 streams", "iperf3, 1 stream",
    "iperf3, 4 streams")
# The service instances: name, port, settings of their own.
SERVICES = (("service-fresh", 8081, {}),
            ("service-pooled", 8082, {"SFTP_POOL_SIZE": str(POOL_SIZE), "SFTP_STREAMS": str(REAL_LINK_STREAMS),
                                      "METRICS": "1"}),
            ("service-one-stream", 8083, {"SFTP_POOL_SIZE": str(POOL_SIZE), "SFTP_STREAMS": "1"}))
# What a file must reach before the service splits it over several sessions, on the lossy links
# (whose files are smaller than the service's default threshold), as rclone's cutoff is set there.
LOSSY_STREAM_MIN_BYTES = 1 << 20
# The congestion control of the server's sends, which these rows were first measured with (this
# machine's default is bbr).
CONGESTION_CONTROL = "cubic"


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None and not Path("/usr/sbin", t).exists()]


@dataclass
class RealLink:
    """One link's namespaces, devices and processes; close() undoes them all and may run twice."""
    delay_ms: int
    loss_pct: float
    rate_mbit: int
    congestion_control: str = CONGESTION_CONTROL
    prefix: str = field(default_factory=lambda: "vtl" + secrets.token_hex(3))
    procs: list = field(default_factory=list)  # Popen, each the leader of its own process group
    namespaces: list = field(default_factory=list)
    dir: Path | None = None
    shaped_by: str = ""

    @property
    def server_ns(self):
        return self.prefix + "s"

    @property
    def client_ns(self):
        return self.prefix + "c"

    @property
    def tap(self):
        return self.prefix + "t"

    def in_ns(self, ns, argv):
        return ["ip", "netns", "exec", ns, *argv]

    def sh(self, argv, timeout=30, check=True):
        res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        if check and res.returncode != 0:
            raise SetupError(f"{' '.join(argv)}: {res.stderr.decode(errors='replace').strip()}")
        return res.stdout.decode(errors="replace")

    def spawn(self, name, argv, env=None, cwd=None):
        """A process in its own group, its standard input a pipe kept open (vde's tools end at its end)."""
        logf = open(self.dir / f"{name}.log", "wb")
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=logf, stderr=subprocess.STDOUT, env=env,
                                cwd=cwd, start_new_session=True, preexec_fn=child_setup)
        logf.close()
        self.procs.append(proc)
        return proc

    def log_of(self, name):
        path = self.dir / f"{name}.log"
        return path.read_text(errors="replace")[-2000:] if path.exists() else ""

    def open(self):
        atexit.register(self.close)
        self.dir = Path(tempfile.mkdtemp(prefix=self.prefix + "."))
        for ns, addr in ((self.server_ns, SERVER_ADDR), (self.client_ns, CLIENT_ADDR)):
            self.sh(["ip", "netns", "add", ns])
            self.namespaces.append(ns)
            self.sh(["ip", "-n", ns, "link", "set", "lo", "up"])
            self.sh(["ip", "-n", ns, "tuntap", "add", "dev", self.tap, "mode", "tap"])
            self.sh(["ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", self.tap])
            self.sh(["ip", "-n", ns, "link", "set", self.tap, "up"])
        # Per route, because a namespace may set as its default only the algorithms the host allows
        # to everyone (net.ipv4.tcp_allowed_congestion_control), which need not include this one.
        self.sh(["ip", "-n", self.server_ns, "route", "replace", SUBNET, "dev", self.tap, "src", SERVER_ADDR,
                 "congctl", self.congestion_control])
        wire_args = ["-d", str(self.delay_ms)]
        if self.loss_pct:
            wire_args += ["-l", f"{self.loss_pct:g}"]
        # tbf on each tap's way out: the rate in both directions, a queue of about one delay.
        burst = max(64 * 1024, self.rate_mbit * 1000 * 1000 // 8 // 250)
        for ns in self.namespaces:
            self.sh(["tc", "-n", ns, "qdisc", "add", "dev", self.tap, "root", "tbf", "rate", f"{self.rate_mbit}mbit",
                     "burst", str(burst), "latency", f"{self.delay_ms}ms"], check=False)
        if all(self.has_tbf(ns) for ns in self.namespaces):
            self.shaped_by = "tbf"
        else:
            wire_args += ["-b", str(self.rate_mbit * 1000 * 1000 // 8)]  # bytes per second
            self.shaped_by = "wirefilter -b"
        for side, ns in (("s", self.server_ns), ("c", self.client_ns)):
            self.spawn(f"switch-{side}", self.in_ns(ns, ["vde_switch", "--hub", "--tap", self.tap,
                                                          "--sock", str(self.dir / f"sw{side}")]))
        if not wait_until(lambda: all((self.dir / f"sw{s}" / "ctl").exists() for s in "sc"), 10):
            raise SetupError("vde_switch did not start: " + self.log_of("switch-s") + self.log_of("switch-c"))
        self.spawn("wirefilter", ["wirefilter", "-v", f"{self.dir / 'sws'}:{self.dir / 'swc'}", *wire_args])
        if not wait_until(lambda: self.ping(1, timeout=5) is not None, 15):
            raise SetupError("the link does not carry a ping: " + self.log_of("wirefilter"))

    def has_tbf(self, ns):
        return "tbf" in self.sh(["tc", "-n", ns, "qdisc", "show", "dev", self.tap], check=False)

    def ping(self, count, timeout=60):
        """The median round trip in ms over count pings from the client's side, or None."""
        res = subprocess.run(self.in_ns(self.client_ns, ["ping", "-n", "-c", str(count), "-i", "0.2", "-W", "5",
                                                         SERVER_ADDR]),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        times = [float(t) for t in re.findall(rb"time=([\d.]+)", res.stdout)]
        return median(times) if times else None

    def close(self):
        while self.procs:
            proc = self.procs.pop()
            try:
                if proc.stdin:
                    proc.stdin.close()
                stop_group(proc)
            except Exception as e:
                log(f"real link: stopping pid {proc.pid}: {e}")
        while self.namespaces:
            ns = self.namespaces.pop()
            # What outlived its group: sshd's per-connection processes start sessions of their own.
            res = subprocess.run(["ip", "netns", "pids", ns], stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=30)
            for pid in res.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            # Deleting the namespace deletes the tap inside it.
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=30)
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def wait_until(cond, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


def server_tcp(link):
    """The server's congestion control and socket buffers, as its namespace applies them: the
    route's congctl where the route to the client sets one, the namespace's default otherwise."""
    keys = ("net.ipv4.tcp_congestion_control", "net.ipv4.tcp_wmem", "net.ipv4.tcp_rmem")
    out = link.sh(link.in_ns(link.server_ns, ["sysctl", "-n", *keys]), check=False).splitlines()
    cc, wmem, rmem = (out + ["?", "?", "?"])[:3]
    route = link.sh(["ip", "-n", link.server_ns, "route", "show", SUBNET], check=False)
    on_route = re.search(r"congctl (?:lock )?(\S+)", route)
    cc = f"{on_route.group(1)} (route; namespace default {cc.strip()})" if on_route else cc.strip()
    return f"server: {cc}, tcp_wmem {' '.join(wmem.split())}, tcp_rmem {' '.join(rmem.split())}"


def iperf(link, streams, seconds, udp_mbit=None):
    """iperf3 from the server to the client (-R): (MB/s received, UDP loss % or None)."""
    argv = ["iperf3", "-c", SERVER_ADDR, "-R", "-J", "-t", str(seconds), "-P", str(streams)]
    if udp_mbit:
        argv += ["-u", "-b", f"{udp_mbit}M"]
    res = subprocess.run(link.in_ns(link.client_ns, argv), stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=seconds + 60)
    doc = json.loads(res.stdout or b"{}")
    if "error" in doc or res.returncode != 0:
        raise RuntimeError(f"iperf3: {doc.get('error', res.stderr.decode(errors='replace').strip())}")
    end = doc["end"]
    if udp_mbit:
        return end["sum"]["bits_per_second"] / 8e6, end["sum"].get("lost_percent")
    return end["sum_received"]["bits_per_second"] / 8e6, None


def start_sshd(link, sshd_config, host_keys):
    """A second sshd of an sshd's configuration (its host keys and account), on port 22 of the
    server's side; returns a known_hosts file that accepts those keys there."""
    lines = [ln for ln in Path(sshd_config).read_text().splitlines()
             if not ln.startswith(("Port ", "ListenAddress ", "PidFile "))]
    conf = link.dir / "sshd_config"
    conf.write_text("\n".join([*lines, "Port 22", f"ListenAddress {SERVER_ADDR}",
                               f"PidFile {link.dir / 'sshd.pid'}", "MaxStartups 100:30:200", ""]))
    proc = link.spawn("sshd", link.in_ns(link.server_ns, ["/usr/sbin/sshd", "-D", "-e", "-f", str(conf)]))
    known_hosts = link.dir / "known_hosts"
    known_hosts.write_text("".join(f"{SERVER_ADDR} {k}\n" for k in host_keys))
    ok = wait_until(lambda: proc.poll() is None and link.sh(link.in_ns(link.client_ns, [
        "bash", "-c", f"exec 3<>/dev/tcp/{SERVER_ADDR}/22 && head -c 4 <&3"]), timeout=15, check=False) == "SSH-", 20)
    if not ok:
        raise SetupError("sshd on the link did not start: " + link.log_of("sshd"))
    return known_hosts


def service_env(api_key, user, password, known_hosts, **extra):
    """Settings of a service in the client's namespace that relays the link's sshd."""
    return {"API_KEY": api_key, "SFTP_HOST": SERVER_ADDR, "SFTP_PORT": "22", "SFTP_USERNAME": user,
            "SFTP_PASSWORD": password, "SFTP_KNOWN_HOSTS": str(known_hosts), **extra}


def start_service(link, name, port, settings, binary=BIN):
    """The service in the client's namespace on 127.0.0.1:port, once its /health answers; its process."""
    workdir = link.dir / name
    workdir.mkdir()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(workdir), "PORT": str(port), **settings}
    proc = link.spawn(name, link.in_ns(link.client_ns, [str(binary)]), env=env, cwd=workdir)
    health = link.in_ns(link.client_ns, ["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{port}/health"])
    if not wait_until(lambda: proc.poll() is None and
                      subprocess.run(health, stdin=subprocess.DEVNULL, capture_output=True).returncode == 0, 20):
        raise SetupError(f"the service ({name}) did not start in the client's namespace: " + link.log_of(name))
    return proc


def rclone_conf(lab, link, known_hosts):
    obscured = subprocess.run(["rclone", "obscure", "-"], input=lab.password.encode(), capture_output=True,
                              check=True, timeout=30).stdout.decode().strip()
    conf = link.dir / "rclone.conf"
    conf.write_text(f"[vtl]\ntype = sftp\nhost = {SERVER_ADDR}\nport = 22\nuser = {lab.user}\npass = {obscured}\n"
                    f"known_hosts_file = {known_hosts}\nshell_type = none\ndisable_hashcheck = true\n")
    os.chmod(conf, 0o600)
    return conf


def bench_real_link(lab, c, summary):
    why = None
    if os.geteuid() != 0:
        why = "needs root (network namespaces)"
    elif missing_tools():
        why = f"missing {', '.join(missing_tools())} (scripts/install-deps --bench)"
    elif not BIN.exists():
        why = f"no service binary at {BIN}"
    if why:
        log(f"real link: rows skipped: {why}")
        summary.append(Row("real link: rows skipped", None, None, None, None, None, "", note=why))
        return
    for loss, size in zip(REAL_LINK_LOSSES, REAL_LINK_SIZES):
        path = lab.data / f"real-link-{size // MIB}.bin"
        if not path.exists():
            write_file(path, size, random.Random(20270102))
        for rate in REAL_LINK_RATES_MBIT:
            if REAL_LINKS_ONLY is not None and (rate, float(loss)) not in REAL_LINKS_ONLY:
                continue
            label = f"real link {2 * REAL_LINK_DELAY_MS} ms round trip, {rate} Mbit/s, {loss:g} % loss"
            link = RealLink(REAL_LINK_DELAY_MS, loss, rate)
            try:
                link.open()
                link_rows(lab, c, link, label, path, size, summary)
            except Exception as e:  # a link that cannot be built or measured is a skipped row, not the end
                log(f"{label}: rows skipped: {e}")
                summary.append(Row(f"{label}: rows skipped", None, None, None, None, None, "",
                                   note=" ".join(str(e).split())[:160]))
            finally:
                link.close()
        path.unlink(missing_ok=True)


def link_rows(lab, c, link, label, path, size, summary):
    tcp = server_tcp(link)
    link.spawn("iperf3", link.in_ns(link.server_ns, ["iperf3", "-s", "-B", SERVER_ADDR]))
    time.sleep(0.5)
    rtt = link.ping(10)
    bw, _ = iperf(link, 4, REAL_LINK_IPERF_SECONDS)
    _, udp_loss = iperf(link, 1, REAL_LINK_IPERF_SECONDS, udp_mbit=min(50, link.rate_mbit // 2))
    checked = (f"checked: ping {fmt(rtt)} ms, iperf3 TCP x4 {fmt(bw)} MB/s, UDP loss {fmt(udp_loss, 2)} % "
               f"(set: {2 * link.delay_ms} ms, {link.rate_mbit} Mbit/s by {link.shaped_by}, {link.loss_pct:g} %)")
    log(f"{label}: {checked}; {tcp}")
    known_hosts = start_sshd(link, lab.priv / "sshd" / "sshd_config", lab.sshd.host_keys)
    lossy = {"SFTP_STREAM_MIN_BYTES": str(LOSSY_STREAM_MIN_BYTES)} if link.loss_pct else {}
    procs = {name: start_service(link, name, port, service_env(lab.api_key, lab.user, lab.password, known_hosts,
                                                               **extra, **lossy))
             for name, port, extra in SERVICES}
    conf = rclone_conf(lab, link, known_hosts)
    dest = Path(tempfile.mkdtemp(prefix=link.prefix + "-dest.", dir="/dev/shm"))
    try:
        measure_link(lab, c, link, label, path, size, summary, tcp, checked, known_hosts, conf, dest,
                     procs["service-pooled"])
    finally:
        shutil.rmtree(dest, ignore_errors=True)


def dials_ok(link, key, port):
    """Sessions the instance on port has opened to the SFTP server, from its /metrics."""
    res = subprocess.run(link.in_ns(link.client_ns, ["curl", "-sf", "-H", f"X-API-Key: {key}",
                                                     f"http://127.0.0.1:{port}/metrics"]),
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    found = re.search(rb'^vantorel_ssh_dials_total\{result="ok"\} ([0-9.e+]+)$', res.stdout, re.M)
    if res.returncode != 0 or found is None:
        raise RuntimeError(f"no vantorel_ssh_dials_total in /metrics of port {port} (curl exited {res.returncode})")
    return float(found.group(1))


def targets(link, mbps):
    """(what, ours, peer, bound) for this link: the pooled service against the peers it must beat."""
    out = []
    if not link.loss_pct and link.rate_mbit >= 1000:
        out += [(POOLED, IPERF4, 0.8), (POOLED, RCLONE4, 2.5), (ONE_STREAM, IPERF1, 0.9)]
    elif not link.loss_pct:
        out += [(POOLED, IPERF4, 0.9)]  # the link's own measure
    else:
        out += [(POOLED, RCLONE4, 1.5), (POOLED, SFTP, 5)]
    return out


def measure_link(lab, c, link, label, path, size, summary, tcp, checked, known_hosts, conf, dest, pooled):
    key = [f"X-API-Key: {lab.api_key}"]
    quoted = f"/api/sftp/download?path={quote_path(path)}"
    rclone_env = {"PATH": "/usr/bin:/bin", "HOME": str(link.dir), "RCLONE_CONFIG": str(conf)}
    out = dest / "copy.bin"
    rclone = ["rclone", "copyto", f"vtl:{path}", str(out), "--log-level", "ERROR"]
    ports = {name: port for name, port, _ in SERVICES}
    pooled_port = ports["service-pooled"]
    commands = {
        FRESH: (c.curl_http(f"http://127.0.0.1:{ports['service-fresh']}{quoted}", key), c.curl_env),
        POOLED: (c.curl_http(f"http://127.0.0.1:{pooled_port}{quoted}", key), c.curl_env),
        ONE_STREAM: (c.curl_http(f"http://127.0.0.1:{ports['service-one-stream']}{quoted}", key), c.curl_env),
        SFTP: (c.sftp_get(path, port=22, known_hosts=known_hosts), c.ssh_env),
        SSH_CAT: (c.ssh_cat(path, port=22, known_hosts=known_hosts), c.ssh_env),
        RCLONE: (rclone, rclone_env),
        RCLONE4: (rclone + ["--multi-thread-streams", "4", "--multi-thread-cutoff", "1M"], rclone_env),
    }
    logins = []  # sessions the pooled instance opened during each of its downloads

    def at_server(argv):  # the OpenSSH clients name the lab's loopback address; here the server's
        return [a.replace("@127.0.0.1", f"@{SERVER_ADDR}") for a in argv]

    def measure(name, thing):
        if name in (IPERF1, IPERF4):
            return iperf(link, thing, REAL_LINK_IPERF_SECONDS)[0]
        argv, env = thing
        before = dials_ok(link, lab.api_key, pooled_port) if name == POOLED else None
        t0 = time.perf_counter()
        res = subprocess.run(link.in_ns(link.client_ns, at_server(argv)), env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE if argv[0] == "curl" else subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=REAL_LINK_TIMEOUT)
        secs = time.perf_counter() - t0
        if res.returncode != 0:
            err = res.stderr.decode(errors="replace").strip()[:200]
            raise RuntimeError(f"{argv[0]} exited {res.returncode}: {err}")
        if argv[0] == "curl":
            check_http(res.stdout, size)
        if argv[0] == "rclone":
            got = out.stat().st_size
            out.unlink()
            if got != size:
                raise RuntimeError(f"rclone wrote {got} bytes of {size}")
        if before is not None:
            logins.append(dials_ok(link, lab.api_key, pooled_port) - before)
        return size / secs / 1e6

    # The pools' first sessions, opened before the timed rounds.
    for port in (pooled_port, ports["service-one-stream"]):
        subprocess.run(link.in_ns(link.client_ns, c.curl_http(f"http://127.0.0.1:{port}/api/sftp/list?path=/", key)),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=REAL_LINK_TIMEOUT)
    contenders = [*commands.items(), (IPERF1, 1), (IPERF4, 4)]
    log(f"{label}: download {size // MIB} MiB, {REAL_LINK_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    mbps, failed = interleaved(contenders, REAL_LINK_ROUNDS, measure)
    title = f"{label[0].upper()}{label[1:]}: download of {size // MIB} MiB (MB/s, higher is better)"
    print_table(f"{title}; {checked}; {tcp}",
                ["contender", *[f"r{i + 1}" for i in range(REAL_LINK_ROUNDS)], "median", "note"],
                [[n, *[fmt(v) for v in mbps.get(n, [])], fmt(median(mbps.get(n, []))), failed.get(n, "")]
                 for n, _ in contenders])
    judged = targets(link, mbps)
    for ours, peer, bound in judged:
        a, b = median(mbps.get(ours, [])), median(mbps.get(peer, []))
        summary.append(Row(f"{label}: download {size // MIB} MiB, MB/s, {ours} vs {peer}", a, b,
                           a / b if a and b else None, ">=", bound, "x",
                           note=failed.get(ours, "") or failed.get(peer, "")))
    for ours, peer in ((POOLED, RCLONE4), (POOLED, IPERF1), (POOLED, SFTP)):
        if any(o == ours and p == peer for o, p, _ in judged):
            continue
        a, b = median(mbps.get(ours, [])), median(mbps.get(peer, []))
        summary.append(Row(f"{label}: download {size // MIB} MiB, MB/s, {ours} vs {peer} (for information)", a, b,
                           a / b if a and b else None, None, None, "x",
                           note=failed.get(ours, "") or failed.get(peer, "")))
    summary.append(Row(f"{label}: logins per download of {size // MIB} MiB, {POOLED}, "
                       f"SFTP_STREAMS={REAL_LINK_STREAMS}", max(logins) if logins else None, None, None, "<=",
                       REAL_LINK_STREAMS, "logins", note=failed.get(POOLED, "") or
                       f"each download: {' / '.join(fmt(n, 0) for n in logins)}", digits=0))
    if size == max(REAL_LINK_SIZES):
        hwm = proc_status(pooled.pid).get("VmHWM")
        summary.append(Row(f"{label}: peak RSS of {POOLED} up to its last download of {size // MIB} MiB, MiB",
                           hwm / MIB if hwm else None, None, None, "<=", 48, "MiB"))
