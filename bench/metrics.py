"""Rows for what METRICS=1 costs: with it, every request is counted by route and status, timed into
a histogram and its body bytes added up, and every SSH dial is counted and timed.

The step starts two instances of the service of its own, alike but for METRICS (1 on one, unset on
the other); both keep a pool of POOL_SIZE sessions, so that a listing is a request the service
answers in a millisecond or so and the recording's share of it is as large as it gets. The two
take turns, the first of each round alternating:

  - a listing of one/ (a single entry), a fresh HTTP connection per request as in the sharing rows,
    in milliseconds;
  - /health with keep-alive from wrk, in requests per second.

Two identical instances compared this way did not come out equal on this 2-core VM: the one
started first answered listings 4 to 15 % slower than the other for as long as both ran, whichever
it was (where each process of the chain script, service, sshd session ran, and how often a reply
had to wake a process on the other core). So the step runs on one core: this script, and with it
the instances and wrk it starts, and the lab's sshd listener, and with it the session processes it
forks for the instances' pools; both affinities are given back at the end. Pinned so, identical
instances came out within 1.5 % of each other in each block. The comparison also runs in
METRICS_BLOCKS blocks, each on a fresh pair started in the other order than the block before, and
the figures and ratios are the medians of the rounds of all blocks.

At the end of each block the script scrapes /metrics from the instance with METRICS=1 (with the key
as a bearer token, as Prometheus sends it) and checks that vantorel_http_requests_total for the
listing route counts at least the listings it answered there, so that the comparison is known to be
between an instance that recorded and one that did not; the instance without METRICS must not serve
the metrics. A miss there is a row of its own that fails.
"""

import http.client
import os
import re
from contextlib import contextmanager

from contenders import Request, expect_listing, http_get, quote_path
from lab import SetupError, start_service
from measure import run_wrk
from report import Row, fmt, print_table
from settings import (LIST_TIMEOUT, METRICS_BLOCKS, METRICS_LIST_ROUNDS, METRICS_WRK_ROUNDS, METRICS_WRK_SECONDS,
                      POOL_SIZE, log)
from stats import interleaved, median, round_ratios, spread

# The targets: recording a request is a few counter and histogram updates (well under a
# microsecond each), against some 20 µs of CPU for a /health request and a millisecond or so for
# a pooled listing, so METRICS=1 should cost under 2 % of either.
HEALTH_RATIO = 0.98
LIST_RATIO = 1.02
WARM_UP = 3  # unmeasured listings per instance before the rounds: the pool's first session
WRK_WARM_UP = 1  # seconds of unmeasured wrk on each instance before the /health rounds

ON, OFF = "METRICS=1", "METRICS unset"
LIST_ROUTE = "/api/sftp/list"
COUNTER = "vantorel_http_requests_total"
SAMPLE = re.compile(r"^(\w+)\{([^}]*)\}\s+(\S+)")
LABEL = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')


class Tally:
    """What the blocks measured, pooled: figures by instance and per-round ratios, in round order."""

    def __init__(self):
        self.ms, self.rps = {ON: [], OFF: []}, {ON: [], OFF: []}
        self.list_ratios, self.health_ratios = [], []
        self.notes = {"list": [], "health": []}  # failed requests and wrk's complaints, each once
        # Listings the instances with METRICS=1 answered, and those their /metrics counted, at most
        # as many as answered in each block (so that no block makes up for another).
        self.answered = self.counted = 0
        self.why = ""  # why a block's count falls short or cannot be trusted
        self.stopped = ""  # why the blocks stopped early

    def note(self, kind, text):
        if text and text not in self.notes[kind]:
            self.notes[kind].append(text)


@contextmanager
def one_cpu(pids):
    """Keeps the processes (0: this thread) and what they start meanwhile on one CPU, the last this
    script may use; gives each its own set back at the end. Yields the CPU."""
    cpu = max(os.sched_getaffinity(0))
    saved = {}
    try:
        for pid in pids:
            saved[pid] = os.sched_getaffinity(pid)
            os.sched_setaffinity(pid, {cpu})
        yield cpu
    finally:
        for pid, cpus in saved.items():
            try:
                os.sched_setaffinity(pid, cpus)
            except OSError:  # it has ended
                pass


def bench_metrics(lab, summary):
    tally = Tally()
    with one_cpu([0, lab.procs["sshd"].pid]) as cpu:
        log(f"metrics: this script and sshd on CPU {cpu} for the step, and what they start meanwhile")
        run_blocks(lab, tally)
    report(tally, summary)


def run_blocks(lab, tally):
    for block in range(METRICS_BLOCKS):
        order = (OFF, ON) if block % 2 == 0 else (ON, OFF)
        log(f"metrics: block {block + 1}/{METRICS_BLOCKS}, started in the order {order[0]}, {order[1]}")
        started = []
        try:
            run_block(lab, tally, order, started)
        except (SetupError, RuntimeError, OSError, http.client.HTTPException) as e:
            log(f"metrics: block {block + 1}: {e}")
            tally.stopped = f"block {block + 1}: {str(e).splitlines()[0]}"
            break
        finally:
            for name in reversed(started):
                if name in lab.procs:
                    lab.stop(name)


def run_block(lab, tally, order, started):
    """One pair of fresh instances: listing rounds, then wrk rounds, then the scrape."""
    instances = {}
    for which in order:
        name = "metrics-on" if which == ON else "metrics-off"
        env = {"SFTP_POOL_SIZE": str(POOL_SIZE), **({"METRICS": "1"} if which == ON else {})}
        try:
            instances[which] = start_service(lab, name, env)
        finally:
            if name in lab.procs:
                started.append(name)
    requests = {which: Request(ep.port, f"/api/sftp/list?path={quote_path(lab.onedir)}",
                               {"X-API-Key": lab.api_key}, expect_listing(1))
                for which, ep in instances.items()}
    for which in order:
        status, _ = http_get(instances[which].port, "/health")
        if status != 200:
            raise RuntimeError(f"/health of the instance with {which} answered {status}")
        for _ in range(1 + WARM_UP):  # the first also checks the answer
            requests[which].send(LIST_TIMEOUT)
    answered = 1 + WARM_UP

    # Listings first, while neither instance has served anything but the requests above.
    ms, failed = interleaved([(which, requests[which]) for which in order], METRICS_LIST_ROUNDS,
                             lambda _, req: req.send(LIST_TIMEOUT) * 1000, progress=False, alternate=True)
    answered += sum(1 for v in ms[ON] if v is not None)
    for which in order:
        tally.ms[which] += ms[which]
        tally.note("list", failed.get(which) and f"{which}: {failed[which]}")
    tally.list_ratios += round_ratios(ms[ON], ms[OFF])

    for which in order:  # unmeasured: the connection threads, and the caches of both sides
        run_wrk(instances[which].port, WRK_WARM_UP)

    def wrk(which, port):
        rps, trouble = run_wrk(port, METRICS_WRK_SECONDS)
        for t in trouble:
            tally.note("health", f"{which}: {t}")
        return rps

    rps, failed = interleaved([(which, instances[which].port) for which in order], METRICS_WRK_ROUNDS, wrk,
                              alternate=True)
    for which in order:
        tally.rps[which] += rps[which]
        tally.note("health", failed.get(which) and f"{which}: {failed[which]}")
    tally.health_ratios += round_ratios(rps[ON], rps[OFF])

    block_list, block_health = median(round_ratios(ms[ON], ms[OFF])), median(round_ratios(rps[ON], rps[OFF]))
    log(f"metrics: this block's ratios on / unset (medians): listing {fmt(block_list, 3)}, "
        f"/health {fmt(block_health, 3)}")
    counted, why = scrape_listings(lab, instances)
    tally.answered += answered
    tally.counted += min(counted, answered)
    if why or counted < answered:
        why = why or f"{COUNTER} counts {counted:.0f} listings of {answered} answered"
        tally.why = tally.why or why
        log(f"metrics: FAILED: the instance with {ON} did not record what it served: {why}")


def scrape_listings(lab, instances):
    """(the listing route's requests answered 200 by the /metrics of the instance with METRICS=1,
    why that count cannot be trusted or "")."""
    # Without METRICS the path is no route of its own and gets the status document of "/".
    _, body = http_get(instances[OFF].port, "/metrics", {"X-API-Key": lab.api_key})
    if counts(body) is not None:
        return 0, f"the instance with {OFF} serves {COUNTER}"
    status, body = http_get(instances[ON].port, "/metrics", {"Authorization": f"Bearer {lab.api_key}"})
    if status != 200:
        return 0, f"/metrics answered {status}"
    by_labels = counts(body)
    if by_labels is None:
        return 0, f"/metrics holds no {COUNTER}"
    return by_labels.get((LIST_ROUTE, "200"), 0), ""


def counts(body):
    """{(route, status): count} of COUNTER in a Prometheus text page, None when it has none."""
    out = None
    for line in body.decode(errors="replace").splitlines():
        m = SAMPLE.match(line)
        if not m or m.group(1) != COUNTER:
            continue
        labels = dict(LABEL.findall(m.group(2)))
        key = (labels.get("route"), labels.get("status"))
        out = out or {}
        out[key] = out.get(key, 0) + float(m.group(3))
    return out


def report(tally, summary):
    blocks = f"{METRICS_BLOCKS} blocks, each on a fresh pair of instances"
    for title, figures, ratios, digits in (
            (f"Metrics: list 1-file dir, pool of {POOL_SIZE}, {METRICS_LIST_ROUNDS} requests each per block, "
             f"{blocks}, a fresh HTTP connection per request (ms; lower is better)", tally.ms, tally.list_ratios, 2),
            (f"Metrics: /health, keep-alive, wrk -t2 -c64 -d{METRICS_WRK_SECONDS}s, {METRICS_WRK_ROUNDS} rounds per "
             f"block, {blocks} (req/s; higher is better)", tally.rps, tally.health_ratios, 0)):
        rows = []
        for which in (OFF, ON):
            lo, hi = spread(figures[which])
            rows.append([which, fmt(lo, digits), fmt(median(figures[which]), digits), fmt(hi, digits)])
        lo, hi = spread(ratios)
        rows.append(["ratio on / unset", fmt(lo, 3), fmt(median(ratios), 3), fmt(hi, 3)])
        print_table(title, ["instance", "min", "median", "max"], rows)
    def note(kind):
        parts = ([f"the instance with {ON} did not record what it served"] if tally.why else []) + (
            [f"stopped at {tally.stopped}"] if tally.stopped else []) + tally.notes[kind]
        return "; ".join(parts)

    summary += [
        Row(f"metrics: /health req/s, keep-alive, {ON} vs unset", median(tally.rps[ON]), median(tally.rps[OFF]),
            median(tally.health_ratios), ">=", HEALTH_RATIO, "x", note=note("health")),
        Row(f"metrics: list 1-file dir, ms, {ON} vs unset, pool of {POOL_SIZE}", median(tally.ms[ON]),
            median(tally.ms[OFF]), median(tally.list_ratios), "<=", LIST_RATIO, "x", note=note("list")),
        Row(f"metrics: /metrics counts the listings ({COUNTER}, route {LIST_ROUTE}, status 200) vs listings "
            f"answered", tally.counted if tally.answered else None, tally.answered or None, None, ">=",
            tally.answered or None, "listings", note=tally.why or tally.stopped, digits=0),
    ]
