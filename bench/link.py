"""Rows for a long link: the lab's sshd reached through tests/fixtures/delay_proxy.py, which holds
every byte back by a fixed delay in each direction (25 and 50 ms: round trips of 50 and 100 ms),
as between a relay and an SFTP server in another region. On loopback a client that waits for each
reply loses little; here every wait costs a round trip.

For each delay the step starts a proxy and, behind it, a service instance with the defaults (a
fresh SSH connection per request), one with SFTP_POOL_SIZE=8, rclone serve http with its defaults
and one with --dir-cache-time 0s, all dialling the proxy with a known_hosts that names sshd's key
under the proxy's address; OpenSSH's sftp and ssh dial the proxy too. All of them are stopped
when the delay's rows are done. Then, contenders taking turns as in the other rows:

  - download of LINK_SIZE: the service (curl, login included) against sftp -R 64 -B 32768 (login
    included), rclone serve http (its connection already open) and ssh -c aes128-gcm cat, the
    channel's ceiling;
  - listings on the pooled instance, warmed up, against rclone --dir-cache-time 0s: the 1-file
    directory, also counted in round trips, and the 1,000 entries;
  - GET /api/sftp/test on the instance without a pool (a fresh SSH session: connect, log in, the
    working directory and its listing) against sftp -b with pwd and ls.

The targets apply at LINK_TARGET_DELAY_MS; the rows at the other delays are for information.
"""

import json
import re
import socket
import time
from dataclasses import dataclass, field
from pathlib import Path

from contenders import Request, check_http, expect_bytes, expect_ok, quote_path, timed
from lab import Endpoint, SetupError, make_link_file, start_delay_proxy, start_rclone, start_service
from report import Row, fmt, print_table
from settings import (DIR_ENTRIES, LINK_BIG_LIST_ROUNDS, LINK_DELAYS_MS, LINK_DOWNLOAD_ROUNDS, LINK_FRESH_ROUNDS,
                      LINK_LIST_ROUNDS, LINK_SIZE, LINK_TARGET_DELAY_MS, LINK_TIMEOUT, MIB, POOL_SIZE, log)
from stats import interleaved, median, round_ratios, spread

WARM_UP = 3  # unmeasured listings per contender: the pool's first session, rclone's connection
# The targets at LINK_TARGET_DELAY_MS.
DOWNLOAD_VS_SFTP = 2.0  # at least, throughput ratio
DOWNLOAD_VS_RCLONE = 1.5  # at least
POOLED_LISTING_ROUND_TRIPS = 2.5  # at most, the pooled 1-file listing
FRESH_TEST_VS_SFTP = 1.0  # at most, latency ratio

SERVICE, POOLED, SFTP, SSH_CAT, RCLONE, RCLONE_LIVE = (
    "service", f"service (pool of {POOL_SIZE})", "sftp", "ssh cat", "rclone", "rclone --dir-cache-time 0s")


@dataclass
class Link:
    """One delay's proxy and the contenders behind it."""
    delay_ms: int
    proxy: Endpoint
    known_hosts: Path  # names sshd's key under the proxy's address
    endpoints: dict = field(default_factory=dict)  # contender -> Endpoint (service and rclone instances)
    why: dict = field(default_factory=dict)  # contender -> why it is missing
    greeting_ms: float | None = None  # from connecting to the proxy to sshd's greeting

    @property
    def round_trip_ms(self):
        return 2 * self.delay_ms

    @property
    def prefix(self):
        return f"link {self.delay_ms} ms each way"

    def target(self, value):
        """The target at the delay the targets apply to; None (for information) at the others."""
        return value if self.delay_ms == LINK_TARGET_DELAY_MS else None


def bench_link(lab, c, summary):
    path = make_link_file(lab)
    for delay_ms in LINK_DELAYS_MS:
        started = []
        try:
            link = open_link(lab, delay_ms, started)
            link_rows(lab, c, link, path, summary)
        except SetupError as e:
            # Without the proxy there is nothing to measure at this delay; the other rows go on.
            log(str(e))
            summary.append(Row(f"link {delay_ms} ms each way: rows skipped", None, None, None, None, None, "",
                               note="the delay proxy did not start"))
        finally:
            for name in reversed(started):
                if name in lab.procs:
                    lab.stop(name)


def open_link(lab, delay_ms, started):
    """The proxy and the instances behind it; an instance that does not start is noted, not fatal."""
    name = f"proxy-{delay_ms}ms"
    proxy = start_delay_proxy(lab, name, delay_ms)
    started.append(name)
    known_hosts = lab.priv / f"known_hosts-{name}"
    known_hosts.write_text("".join(f"[127.0.0.1]:{proxy.port} {k}\n" for k in lab.sshd.host_keys))
    link = Link(delay_ms, proxy, known_hosts)
    link.greeting_ms = greeting_ms(proxy.port)
    log(f"{link.prefix}: proxy on port {proxy.port}, sshd's greeting {fmt(link.greeting_ms)} ms after connecting "
        f"(a round trip is {link.round_trip_ms} ms)")
    via_proxy = {"SFTP_PORT": str(proxy.port), "SFTP_KNOWN_HOSTS": str(known_hosts)}
    instances = (
        (SERVICE, f"service-{delay_ms}ms", lambda n: start_service(lab, n, via_proxy)),
        (POOLED, f"service-pool-{delay_ms}ms",
         lambda n: start_service(lab, n, {**via_proxy, "SFTP_POOL_SIZE": str(POOL_SIZE)})),
        (RCLONE, f"rclone-{delay_ms}ms",
         lambda n: start_rclone(lab, n, port=proxy.port, known_hosts=known_hosts, conf_name=f"rclone-{name}.conf")),
        (RCLONE_LIVE, f"rclone-live-{delay_ms}ms",
         lambda n: start_rclone(lab, n, ["--dir-cache-time", "0s"], port=proxy.port, known_hosts=known_hosts,
                                conf_name=f"rclone-{name}.conf")),
    )
    for contender, proc_name, start in instances:
        try:
            link.endpoints[contender] = start(proc_name)
        except SetupError as e:
            log(str(e))
            link.why[contender] = f"{contender} did not start"
        if proc_name in lab.procs:
            started.append(proc_name)
    return link


def greeting_ms(port):
    """Milliseconds from connecting to the proxy to the first bytes of sshd's greeting: the
    proxy's round trip (the connection reaches sshd one delay later, the greeting comes back one
    delay after that)."""
    try:
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            if not s.recv(64).startswith(b"SSH-"):
                return None
        return (time.perf_counter() - t0) * 1000
    except OSError:
        return None


def expect_connected(status, body):
    """The connection test's answer: a 200 saying it connected."""
    expect_ok(status, body)
    doc = json.loads(body)
    if doc.get("success") is not True:
        raise RuntimeError(f"connection test failed: {doc.get('message', '')[:200]}")


def link_rows(lab, c, link, path, summary):
    key = {"X-API-Key": lab.api_key}
    port, known_hosts = link.proxy.port, link.known_hosts
    ep = link.endpoints

    def rel(p):  # rclone serves the data folder
        return quote_path(p.relative_to(lab.data))

    def service_url(endpoint, route, p):
        return f"http://127.0.0.1:{endpoint.port}{route}?path={quote_path(p)}"

    # Everything each contender is asked, and a first try of each (which also opens rclone's
    # connection and the pool's first session): a contender that fails here is left out.
    downloads, probes = {}, {}
    if SERVICE in ep:
        downloads[SERVICE] = c.curl_http(service_url(ep[SERVICE], "/api/sftp/download", path),
                                         [f"X-API-Key: {lab.api_key}"])
        # Fast but wrong bytes would make every download figure meaningless.
        probes[SERVICE] = Request(ep[SERVICE].port, f"/api/sftp/download?path={quote_path(lab.mid)}", key,
                                  expect_bytes(lab.mid.read_bytes()))
    if POOLED in ep:
        # rclone serve http keeps its SFTP connection between requests, and so does the pool.
        downloads[POOLED] = c.curl_http(service_url(ep[POOLED], "/api/sftp/download", path),
                                        [f"X-API-Key: {lab.api_key}"])
    downloads[SFTP] = c.sftp_get(path, port=port, known_hosts=known_hosts)
    downloads[SSH_CAT] = c.ssh_cat(path, port=port, known_hosts=known_hosts)
    if RCLONE in ep:
        downloads[RCLONE] = c.curl_http(f"http://127.0.0.1:{ep[RCLONE].port}/{rel(path)}")
        probes[RCLONE] = c.rclone_download_request(ep[RCLONE], lab.small)
    one_name = next(lab.onedir.iterdir()).name
    plain = sorted(p.name for p in lab.listdir.iterdir() if re.fullmatch(r"[A-Za-z0-9_.-]+", p.name))[:5]
    listings = {}  # contender -> {"one": Request, "many": Request}
    if POOLED in ep:
        listings[POOLED] = {"one": c.service_list_request(ep[POOLED], lab.onedir, 1),
                            "many": c.service_list_request(ep[POOLED], lab.listdir, DIR_ENTRIES)}
    if RCLONE_LIVE in ep:
        listings[RCLONE_LIVE] = {"one": c.rclone_list_request(ep[RCLONE_LIVE], lab.onedir, [one_name]),
                                 "many": c.rclone_list_request(ep[RCLONE_LIVE], lab.listdir, plain)}
    fresh = {SFTP: c.sftp_batch(f"pwd-ls-{link.delay_ms}ms", ["pwd", "ls"], port=port, known_hosts=known_hosts)}
    if SERVICE in ep:
        fresh = {SERVICE: Request(ep[SERVICE].port, "/api/sftp/test", key, expect_connected), **fresh}

    def attempt(contender, what, thing):
        if contender in link.why:
            return
        try:
            measure_one(thing, c)
        except Exception as e:
            link.why[contender] = f"{contender}: {e}"
            log(f"not available over the link: {what}: {e}")

    for contender, req in probes.items():
        attempt(contender, f"{contender} download of {req.target}", req)
    attempt(SFTP, "sftp get", c.sftp_get(lab.small, port=port, known_hosts=known_hosts))
    attempt(SSH_CAT, "ssh cat", c.ssh_cat(lab.small, port=port, known_hosts=known_hosts))
    for contender, reqs in listings.items():
        for kind, req in reqs.items():
            attempt(contender, f"{contender} listing ({kind})", req)
    if SERVICE in fresh:
        attempt(SERVICE, "service connection test", fresh[SERVICE])

    def available(table):
        return [(n, x) for n, x in table.items() if n not in link.why]

    download_rows(link, available(downloads), c, summary)
    listing_rows(link, dict(available(listings)), c, summary)
    fresh_rows(link, available(fresh), c, summary)


def measure_one(thing, c):
    """Seconds for one request the script sends itself (a Request) or one command run to the end."""
    if isinstance(thing, Request):
        return thing.send(LINK_TIMEOUT)
    env = c.curl_env if thing[0] == "curl" else c.ssh_env
    secs, out = timed(thing, LINK_TIMEOUT, env=env)
    if thing[0] == "curl":
        check_http(out)
    return secs


def note_for(link, *names, failed=None):
    """The first reason one of the named contenders has no figure."""
    for n in names:
        if n in link.why:
            return link.why[n]
        if failed and n in failed:
            return failed[n]
    return ""


def download_rows(link, contenders, c, summary):
    size = LINK_SIZE

    def measure(name, argv):
        secs, out = timed(argv, LINK_TIMEOUT, env=c.curl_env if argv[0] == "curl" else c.ssh_env)
        if argv[0] == "curl":
            check_http(out, size)
        return size / secs / 1e6

    log(f"{link.prefix}: download {size // MIB} MiB, {LINK_DOWNLOAD_ROUNDS} rounds of "
        f"{', '.join(n for n, _ in contenders)}")
    mbps, failed = interleaved(contenders, LINK_DOWNLOAD_ROUNDS, measure)
    rtt = link.round_trip_ms / 1000

    def per_rtt(v):  # MiB moved per round trip
        return None if v is None else v * 1e6 * rtt / MIB

    print_table(f"{link.prefix.capitalize()}: download of {size // MIB} MiB (MB/s per round, higher is better; "
                f"MiB per {link.round_trip_ms} ms round trip from the median)",
                ["contender", *[f"r{i + 1}" for i in range(LINK_DOWNLOAD_ROUNDS)], "median", "MiB per RTT", "note"],
                [[n, *[fmt(v) for v in mbps[n]], fmt(median(mbps[n])), fmt(per_rtt(median(mbps[n])), 2),
                  failed.get(n, "")] for n, _ in contenders])
    svc = median(mbps.get(SERVICE, []))
    # Each peer beside the service as it would be set up against it: a login per download
    # against sftp and ssh, which log in each time; the pool against rclone, which keeps its
    # connection.
    peers = ((SERVICE, SFTP, "sftp -R 64 -B 32768", DOWNLOAD_VS_SFTP),
             (POOLED, RCLONE, "rclone serve http", DOWNLOAD_VS_RCLONE),
             (SERVICE, SSH_CAT, "ssh -c aes128-gcm cat (the channel's ceiling)", None))
    ratio_rows = []
    for ours, peer, label, target in peers:
        rr = round_ratios(mbps[ours], mbps[peer]) if ours in mbps and peer in mbps else []
        if rr:
            ratio_rows.append([f"{ours} / {peer}", *[fmt(v, 2) for v in rr], fmt(median(rr), 2)])
        target = link.target(target)
        suffix = " (for information)" if target is None else ""
        summary.append(Row(f"{link.prefix}: download {size // MIB} MiB, MB/s, {ours} vs {label}{suffix}",
                           median(mbps.get(ours, [])), median(mbps.get(peer, [])), median(rr),
                           None if target is None else ">=", target, "x",
                           note=note_for(link, ours, peer, failed=failed)))
    if ratio_rows:
        print_table(f"{link.prefix.capitalize()}: download, per-round ratio service / peer (throughput)",
                    ["pair", *[f"r{i + 1}" for i in range(LINK_DOWNLOAD_ROUNDS)], "median"], ratio_rows)
    summary.append(Row(f"{link.prefix}: download, MiB per {link.round_trip_ms} ms round trip, login included "
                       f"(peer: sftp; for information)", per_rtt(svc), per_rtt(median(mbps.get(SFTP, []))), None,
                       None, None, "", note=note_for(link, SERVICE, failed=failed)))


def latency_rounds(link, label, contenders, rounds, warm_up, c):
    """Median ms of each contender, contenders taking turns; prints min, median and max, also in
    round trips."""
    for _, thing in contenders:
        for _ in range(warm_up):
            try:
                measure_one(thing, c)
            except Exception:
                break  # the timed rounds report it
    log(f"{link.prefix}: {label}, {rounds} rounds of {', '.join(n for n, _ in contenders)}")
    ms, failed = interleaved(contenders, rounds, lambda name, thing: measure_one(thing, c) * 1000, progress=False)
    rows = []
    for n, _ in contenders:
        lo, hi = spread(ms[n])
        mid = median(ms[n])
        rows.append([n, fmt(lo), fmt(mid), fmt(hi), fmt(None if mid is None else mid / link.round_trip_ms, 2),
                     failed.get(n, "")])
    print_table(f"{link.prefix.capitalize()}: {label} (ms; lower is better; round trips of {link.round_trip_ms} ms)",
                ["contender", "min", "median", "max", "round trips", "note"], rows)
    return ms, failed


def listing_rows(link, listings, c, summary):
    rtt = link.round_trip_ms
    for kind, label, rounds in (("one", "list 1-file dir", LINK_LIST_ROUNDS),
                                ("many", f"list {DIR_ENTRIES:,} entries", LINK_BIG_LIST_ROUNDS)):
        contenders = [(n, reqs[kind]) for n, reqs in listings.items()]
        ms, failed = latency_rounds(link, f"{label}, a fresh HTTP connection per request", contenders, rounds,
                                    WARM_UP, c) if contenders else ({}, {})
        svc, peer = median(ms.get(POOLED, [])), median(ms.get(RCLONE_LIVE, []))
        rr = round_ratios(ms[POOLED], ms[RCLONE_LIVE]) if POOLED in ms and RCLONE_LIVE in ms else []
        note = note_for(link, POOLED, RCLONE_LIVE, failed=failed)
        summary.append(Row(f"{link.prefix}: {label}, ms, pool of {POOL_SIZE} vs rclone --dir-cache-time 0s "
                           f"(for information)", svc, peer, median(rr), None, None, "x", note=note))
        if kind == "one":
            target = link.target(POOLED_LISTING_ROUND_TRIPS)
            suffix = " (for information)" if target is None else ""
            summary.append(Row(f"{link.prefix}: {label}, pool of {POOL_SIZE}, in {rtt} ms round trips "
                               f"(peer: rclone){suffix}", None if svc is None else svc / rtt,
                               None if peer is None else peer / rtt, None, None if target is None else "<=", target,
                               "round trips", note=note_for(link, POOLED, failed=failed)))


def fresh_rows(link, contenders, c, summary):
    ms, failed = latency_rounds(link, "connection test, fresh session, login included", contenders,
                                LINK_FRESH_ROUNDS, 0, c) if contenders else ({}, {})
    rr = round_ratios(ms[SERVICE], ms[SFTP]) if SERVICE in ms and SFTP in ms else []
    target = link.target(FRESH_TEST_VS_SFTP)
    suffix = " (for information)" if target is None else ""
    summary.append(Row(f"{link.prefix}: connection test (GET /api/sftp/test, no pool), ms vs sftp -b pwd + ls"
                       f"{suffix}", median(ms.get(SERVICE, [])), median(ms.get(SFTP, [])), median(rr),
                       None if target is None else "<=", target, "x", note=note_for(link, SERVICE, SFTP, failed=failed)))
