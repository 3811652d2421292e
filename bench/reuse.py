"""Rows for SSH session reuse: the service as it starts by default (a fresh SSH connection per
request) and a second instance with SFTP_POOL_SIZE=8, beside rclone serve http with
--dir-cache-time 0s, which keeps its SFTP connections open between requests but, without its
directory cache, reads the directory on the server for every listing as the service does.

All three run on the lab's one sshd, which keeps OpenSSH's default MaxStartups (10:30:100): past 10
connections not yet logged in, it drops new ones at random, which a burst of requests runs into.
"""

import http.client
import threading
import time

from contenders import http_get, warm_up
from lab import SetupError, start_rclone, start_service
from measure import list_cpu_row
from procfs import established_to, proc_status
from report import Row, fmt, print_table
from settings import (BURST, BURST_ROUNDS, BURST_TIMEOUT, LIST_TIMEOUT, MIB, POOL_SIZE, REUSE_REQUESTS,
                      SMALL_SIZE, SSHD_MAX_STARTUPS, log)
from stats import interleaved, median, round_ratios, spread

POOL_OFF, POOL_ON, RCLONE = "service (pool off)", f"service (pool of {POOL_SIZE})", "rclone"
# How the summary names the two service instances; its service column is the service already.
SHORT = {POOL_OFF: "pool off", POOL_ON: f"pool of {POOL_SIZE}"}
PEER = "rclone --dir-cache-time 0s"
WARM_UP = 3  # sequential requests per contender before the latency rounds
SETTLE = 1.0  # seconds between bursts, for the previous burst's sshd processes to end


def bench_reuse(lab, c, summary):
    """The rows, on a pooled instance and an rclone of their own, both stopped when the rows are
    done: each run starts them afresh, so that the pool's memory is read on a fresh instance."""
    try:
        reuse_rows(lab, c, summary)
    finally:
        for ep in (lab.pool, lab.rclone_live):
            if ep is not None and ep.name in lab.procs:
                lab.stop(ep.name)
        lab.pool = lab.rclone_live = None


def reuse_rows(lab, c, summary):
    why = {}  # contender -> why it is missing
    idle_rss = None
    try:
        lab.pool = start_service(lab, "service-pool", {"SFTP_POOL_SIZE": str(POOL_SIZE)})
        time.sleep(0.5)
        http_get(lab.pool.port, "/health")
        idle_rss = proc_status(lab.pool.pid)["VmRSS"]
    except SetupError as e:
        log(str(e))
        why[POOL_ON] = "the service with a pool did not start"
    try:
        lab.rclone_live = start_rclone(lab, "rclone-live", ["--dir-cache-time", "0s"])
    except SetupError as e:
        log(str(e))
        why[RCLONE] = "rclone --dir-cache-time 0s did not start"

    one_name = next(lab.onedir.iterdir()).name
    requests = {}  # contender -> {"list": Request, "download": Request}
    for name, endpoint in ((POOL_OFF, lab.service), (POOL_ON, lab.pool), (RCLONE, lab.rclone_live)):
        if name in why:
            continue
        if endpoint is lab.rclone_live:
            reqs = {"list": c.rclone_list_request(endpoint, lab.onedir, [one_name]),
                    "download": c.rclone_download_request(endpoint, lab.small)}
        else:
            reqs = {"list": c.service_list_request(endpoint, lab.onedir, 1),
                    "download": c.service_download_request(endpoint, lab.small)}
        try:
            for req in reqs.values():  # the first request of each kind: also opens rclone's connection
                req.send(LIST_TIMEOUT)
            requests[name] = reqs
        except Exception as e:
            why[name] = f"{name}: {e}"
            log(f"not available: {why[name]}")

    # The pool is filled and measured first, while the pooled instance has served nothing else.
    memory = pool_memory(lab, c, requests, idle_rss, why)
    latency(requests, "list", "list 1-file dir", why, summary)
    latency(requests, "download", f"download {SMALL_SIZE // 1024} KiB", why, summary)
    bursts(lab, requests, why, summary)
    summary.append(memory)
    # After the bursts the pool holds idle sessions: each listing takes one, as in steady use.
    summary.append(list_cpu_row(lab, lab.pool, f" with a pool of {POOL_SIZE}", 1.5, why.get(POOL_ON)))


def send_all(request, n, timeout):
    """Sends n copies of a request at once, each on its own connection from its own thread.

    Returns the wall time from the common start to the last answer, and the reasons of the
    requests that failed (an error status, a wrong body, no answer in time)."""
    start = threading.Barrier(n + 1)
    ends, failures = [None] * n, [None] * n

    def one(i):
        start.wait()
        try:
            request.send(timeout)
        except Exception as e:
            failures[i] = str(e) or type(e).__name__
        ends[i] = time.perf_counter()

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    deadline = time.monotonic() + timeout + 10
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    reasons = [f for f in failures if f]
    reasons += ["no answer in time"] * sum(1 for e in ends if e is None)
    done = [e for e in ends if e is not None]
    return (max(done) if done else time.perf_counter()) - t0, reasons


def pool_memory(lab, c, requests, idle_rss, why):
    """The row for the pooled service's RSS at rest with its pool filled, beside its own RSS at start.

    Short requests at once would mostly share a few sessions (a request waits for a session in use
    to come back before it dials one), so the pool is filled with downloads whose clients read
    nothing until every one of them holds a session of its own, and then read to the end: each
    session goes back to the pool clean."""
    metric = f"RSS with {POOL_SIZE} idle pooled sessions, MiB vs none at start (for information)"
    if POOL_ON not in requests:
        return Row(metric, None, None, None, None, None, "", note=why.get(POOL_ON, ""))
    log(f"memory: {POOL_SIZE} downloads held open to fill the pool, then RSS at rest")
    request = c.service_download_request(lab.pool, lab.mid)
    conns = [http.client.HTTPConnection("127.0.0.1", request.port, timeout=LIST_TIMEOUT) for _ in range(POOL_SIZE)]
    failures = []
    try:
        for conn in conns:
            conn.request("GET", request.target, headers=request.headers)
        deadline = time.monotonic() + LIST_TIMEOUT
        while established_to(lab.pool.pid, lab.sshd_port) < POOL_SIZE and time.monotonic() < deadline:
            time.sleep(0.05)
        for conn in conns:
            try:
                resp = conn.getresponse()
                request.check(resp.status, resp.read())
            except Exception as e:
                failures.append(str(e) or type(e).__name__)
    finally:
        for conn in conns:
            conn.close()
    time.sleep(1.0)
    held = established_to(lab.pool.pid, lab.sshd_port)
    rss = proc_status(lab.pool.pid)["VmRSS"]
    log(f"  {rss / MIB:.1f} MiB holding {held} SSH connections, {idle_rss / MIB:.1f} MiB at start")
    note = f"{held} SSH connections held"
    if failures:
        note += f"; {len(failures)} requests failed: {failures[0]}"
    return Row(metric, rss / MIB, idle_rss / MIB, None, None, None, "", note=note)


def latency(requests, kind, label, why, summary):
    """Median time of one request on a fresh HTTP connection, contenders taking turns."""
    contenders = [(n, reqs[kind]) for n, reqs in requests.items()]
    warm_up((req for _, req in contenders), WARM_UP, LIST_TIMEOUT)
    log(f"{label}: {REUSE_REQUESTS} rounds of {', '.join(n for n, _ in contenders)}")
    ms, failed = interleaved(contenders, REUSE_REQUESTS, lambda name, req: req.send(LIST_TIMEOUT) * 1000,
                             progress=False)
    rows = []
    for n, _ in contenders:
        lo, hi = spread(ms[n])
        rows.append([n, fmt(lo, 2), fmt(median(ms[n]), 2), fmt(hi, 2), failed.get(n, "")])
    title = label[0].upper() + label[1:]
    print_table(f"{title}, {REUSE_REQUESTS} requests each, a fresh HTTP connection per request "
                f"(ms; lower is better)", ["contender", "min", "median", "max", "note"], rows)
    ratios = {n: round_ratios(ms[n], ms[RCLONE]) for n in (POOL_OFF, POOL_ON) if n in ms and RCLONE in ms}
    if ratios:
        print_table(f"{title}: per-round ratio service / rclone (latency)",
                    ["pair", "min", "median", "max"],
                    [[f"{n} / rclone", *(fmt(v, 2) for v in (spread(rr)[0], median(rr), spread(rr)[1]))]
                     for n, rr in ratios.items()])
    rclone_ms = median(ms.get(RCLONE, []))
    for n, target in ((POOL_OFF, None), (POOL_ON, 1.0)):
        note = why.get(n) or failed.get(n) or why.get(RCLONE) or failed.get(RCLONE) or ""
        suffix = " (for information)" if target is None else ""
        summary.append(Row(f"{label}, ms, {SHORT[n]} vs {PEER}{suffix}", median(ms.get(n, [])), rclone_ms,
                           median(ratios.get(n, [])), None if target is None else "<=", target, "x", note=note))


def bursts(lab, requests, why, summary):
    """BURST listings at once, each contender warmed up with POOL_SIZE listings at once first."""
    contenders = [(n, reqs["list"]) for n, reqs in requests.items()]
    failures = {n: [] for n, _ in contenders}  # per round that ran: the reasons of the failed requests

    def measure(name, req):
        time.sleep(SETTLE)
        # Opens the pool's sessions, or rclone's connections; only the burst after it is counted.
        warm_up = send_all(req, POOL_SIZE, BURST_TIMEOUT)[1]
        if warm_up:
            log(f"  {name}: {len(warm_up)} of {POOL_SIZE} warm-up requests failed: {warm_up[0]}")
        wall, reasons = send_all(req, BURST, BURST_TIMEOUT)
        failures[name].append(reasons)
        return wall * 1000

    startups = lab.sshd_max_startups or "unknown"
    sshd_note = "" if startups == SSHD_MAX_STARTUPS else \
        f"sshd MaxStartups is {startups}, not {SSHD_MAX_STARTUPS}"
    log(f"burst of {BURST} listings (sshd MaxStartups {startups}): {BURST_ROUNDS} rounds of "
        f"{', '.join(n for n, _ in contenders)}")
    ms, failed = interleaved(contenders, BURST_ROUNDS, measure)
    # Failures over the rounds that ran; None where no round ran.
    fails = {n: sum(len(r) for r in rounds) if rounds else None for n, rounds in failures.items()}
    first = {n: next((r[0] for r in rounds if r), "") for n, rounds in failures.items()}
    print_table(f"Burst of {BURST} listings of a 1-file directory at once (wall ms per round; lower is better)",
                ["contender", *[f"r{i + 1}" for i in range(BURST_ROUNDS)], "median", "failed requests", "note"],
                [[n, *[fmt(v, 0) for v in ms[n]], fmt(median(ms[n]), 0),
                  f"{fails[n] or 0} of {BURST * len(failures[n])}", failed.get(n) or first[n]]
                 for n, _ in contenders])
    for n in (POOL_OFF, POOL_ON):
        note = why.get(n) or failed.get(n) or first.get(n) or sshd_note
        summary.append(Row(f"burst of {BURST} listings, failed requests, {SHORT[n]} (peer: rclone)",
                           fails.get(n), fails.get(RCLONE), None, "<=", 0, "failures", note=note, digits=0))
    rclone_ms = median(ms.get(RCLONE, []))
    for n, target in ((POOL_OFF, None), (POOL_ON, 1.0)):
        rr = round_ratios(ms[n], ms[RCLONE]) if n in ms and RCLONE in ms else []
        note = why.get(n) or failed.get(n) or why.get(RCLONE) or failed.get(RCLONE) or sshd_note
        suffix = " (for information)" if target is None else ""
        summary.append(Row(f"burst of {BURST} listings, wall ms, {SHORT[n]} vs {PEER}{suffix}",
                           median(ms.get(n, [])), rclone_ms, median(rr), None if target is None else "<=", target,
                           "x", note=note))
