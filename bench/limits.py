"""Rows for the service's HTTP limits: what thousands of connections that never finish their
request header cost it, whether the header limit gives all of it back, what the connection cap
answers past it, and what the limits cost /health's throughput.

Every instance here is the service's own, started with PORT and API_KEY only (no SFTP server is
reached) and stopped as soon as its rows are done, after the script has closed its connections:
  - half-open: HTTP_MAX_CONNECTIONS above the number of connections and no cap per client, so that
    all are accepted, and a short HTTP_HEADER_TIMEOUT, so that the limit can be waited out;
  - cap: the defaults but no cap per client (every client here is 127.0.0.1), so HTTP_MAX_CONNECTIONS
    is 1024, a quarter of it kept free by closing the connections that have waited longest in their
    header (each of them gets 503);
  - throughput: one instance with the defaults and one with every limit off, wrk taking turns.

Both this script and the servers it starts need a descriptor per connection: RLIMIT_NOFILE is
raised before the first of these instances starts, and they inherit it.
"""

import http.client
import resource
import selectors
import socket
import time

from contenders import http_get
from lab import SetupError, start_service
from measure import run_wrk
from procfs import proc_status, proc_threads
from report import Row, fmt, print_table
from settings import (DEFAULT_MAX_CONNECTIONS, HALF_OPEN, HALF_OPEN_HEADER_TIMEOUT, HALF_OPEN_MAX_CONNECTIONS,
                      LIMITS_WRK_ROUNDS, MIB, WRK_SECONDS, log)
from stats import median, round_ratios

# One header line; the blank line that would end the header block never comes.
LINE = b"GET /health HTTP/1.1\r\nHost: x\r\n"
LIMITS_OFF = {"HTTP_HEADER_TIMEOUT": "0", "HTTP_IDLE_TIMEOUT": "0", "HTTP_SEND_TIMEOUT": "0",
              "HTTP_MAX_CONNECTIONS": "0"}
# Descriptors needed beyond one per connection: the script's own files, pipes and sockets, the
# service's listener and log.
FD_SLACK = 1024
CONNECT_TIMEOUT = 10
# How long the service may take past the header limit to answer and close every connection (its
# watcher looks a few times a second, then each connection's thread writes its 408).
CLOSE_GRACE = 30
# How long the threads of closed connections may take to end.
THREADS_GRACE = 10


def raise_nofile(need):
    """Raises RLIMIT_NOFILE towards `need`: the hard limit where root may (the kernel caps it at
    fs.nr_open), the soft one up to the hard one. Servers started from now on inherit it.
    Returns the soft limit in force."""
    limit = resource.RLIMIT_NOFILE
    soft, hard = resource.getrlimit(limit)
    inf = resource.RLIM_INFINITY
    if hard != inf and hard < need:
        try:
            resource.setrlimit(limit, (soft, need))
        except (ValueError, OSError) as e:
            log(f"limits: cannot raise the hard descriptor limit from {hard} to {need}: {e}")
        soft, hard = resource.getrlimit(limit)
    wanted = hard if hard != inf else max(soft, need)
    if soft != inf and soft < wanted:
        try:
            resource.setrlimit(limit, (wanted, hard))
        except (ValueError, OSError) as e:
            log(f"limits: cannot raise the soft descriptor limit from {soft} to {wanted}: {e}")
        soft, hard = resource.getrlimit(limit)
    return soft


class Clients:
    """Connections to 127.0.0.1:port that each send `line` and then nothing; all closed when the
    with block is left, however it is left."""

    def __init__(self, port, n, line=LINE):
        self.port, self.n, self.line = port, n, line
        self.opened = {}  # socket -> monotonic time its line was sent
        self.errors = []  # why a connection could not be opened
        self.replies = {}  # socket -> the first bytes the service sent on it
        self.ended = {}  # socket -> ("eof" or "reset", monotonic time the end was read)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for s in self.opened:
            s.close()

    def open(self):
        """Opens the connections one after the other; returns the seconds it took."""
        t0 = time.monotonic()
        for _ in range(self.n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.settimeout(CONNECT_TIMEOUT)
                s.connect(("127.0.0.1", self.port))
                s.sendall(self.line)
                s.setblocking(False)
            except OSError as e:
                s.close()
                self.errors.append(str(e) or type(e).__name__)
                continue
            self.opened[s] = time.monotonic()
        return time.monotonic() - t0

    def read(self, until, quiet=None):
        """Reads what the service sends until every connection has ended, the monotonic time
        `until` has come, or (with quiet) nothing has come for that many seconds."""
        sel = selectors.DefaultSelector()
        try:
            for s in self.opened:
                if s not in self.ended:
                    sel.register(s, selectors.EVENT_READ)
            last = time.monotonic()
            while len(self.ended) < len(self.opened):
                now = time.monotonic()
                if now >= until or (quiet is not None and now - last >= quiet):
                    break
                events = sel.select(min(0.2, until - now))
                for key, _ in events:
                    s = key.fileobj
                    try:
                        data, how = s.recv(4096), "eof"
                    except BlockingIOError:
                        continue
                    except ConnectionResetError:
                        data, how = b"", "reset"
                    if data:
                        reply = self.replies.get(s, b"")
                        if len(reply) < 1024:
                            self.replies[s] = reply + data
                        continue
                    self.ended[s] = (how, time.monotonic())
                    sel.unregister(s)
                if events:
                    last = time.monotonic()
        finally:
            sel.close()

    def answered(self, prefix, containing=b""):
        return sum(1 for r in self.replies.values() if r.startswith(prefix) and containing in r)

    def ended_by(self, how):
        return sum(1 for h, _ in self.ended.values() if h == how)

    @property
    def still_open(self):
        return len(self.opened) - len(self.ended)

    def end_span(self):
        """The shortest and longest time from a connection's line to its end, in seconds."""
        spans = [t - self.opened[s] for s, (_, t) in self.ended.items()]
        return (min(spans), max(spans)) if spans else (None, None)


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


def at_rest(ep):
    """RSS (bytes) and threads of an instance after one /health request, its thread ended."""
    status, _ = http_get(ep.port, "/health")
    if status != 200:
        raise RuntimeError(f"/health answered {status}")
    time.sleep(0.5)
    return proc_status(ep.pid)["VmRSS"], proc_threads(ep.pid)


def bench_limits(lab, summary):
    fd_limit = raise_nofile(HALF_OPEN + FD_SLACK)
    log(f"limits: RLIMIT_NOFILE {fd_limit} for this script and the instances it starts from now on")
    limits_throughput(lab, summary)
    half_open(lab, summary, fd_limit)
    cap(lab, summary, fd_limit)


def limits_throughput(lab, summary):
    """/health with keep-alive, the defaults against every limit off, in turns (ABBA)."""
    metric = "/health req/s, keep-alive, limits on (defaults) vs every limit off"
    eps = {}
    try:
        eps["on"] = start_service(lab, "service-limits-on", relay=False)
        eps["off"] = start_service(lab, "service-limits-off", LIMITS_OFF, relay=False)
        for name, ep in eps.items():
            status, _ = http_get(ep.port, "/health")
            if status != 200:
                raise RuntimeError(f"/health of limits {name} answered {status}")
        log(f"/health, limits on and off, wrk -t2 -c64 -d{WRK_SECONDS}s: {LIMITS_WRK_ROUNDS} rounds, "
            f"the order swapped each round")
        rps, notes = {"on": [], "off": []}, []
        for r in range(LIMITS_WRK_ROUNDS):
            for name in (("on", "off") if r % 2 == 0 else ("off", "on")):
                v, problems = run_wrk(eps[name].port)
                rps[name].append(v)
                notes += [f"limits {name}: {p}" for p in problems]
            log(f"  round {r + 1}/{LIMITS_WRK_ROUNDS}: on {rps['on'][-1]:.0f}, off {rps['off'][-1]:.0f} req/s")
    except (SetupError, RuntimeError, OSError, http.client.HTTPException) as e:
        log(f"limits on/off: {e}")
        summary.append(Row(metric, None, None, None, ">=", 0.95, "x", note=str(e).splitlines()[0]))
        return
    finally:
        for ep in eps.values():
            lab.stop(ep.name)
    rr = round_ratios(rps["on"], rps["off"])
    print_table(f"/health, keep-alive, wrk -t2 -c64 -d{WRK_SECONDS}s, limits on (defaults) and every limit off "
                f"(req/s; higher is better)",
                ["instance", *[f"r{i + 1}" for i in range(LIMITS_WRK_ROUNDS)], "median"],
                [["limits on", *[fmt(v, 0) for v in rps["on"]], fmt(median(rps["on"]), 0)],
                 ["limits off", *[fmt(v, 0) for v in rps["off"]], fmt(median(rps["off"]), 0)],
                 ["ratio", *[fmt(v, 2) for v in rr], fmt(median(rr), 2)]])
    summary.append(Row(metric, median(rps["on"]), median(rps["off"]), median(rr), ">=", 0.95, "x",
                       note="; ".join(notes)))


def half_open(lab, summary, fd_limit):
    """Connections that send one header line and stop: held, then answered 408 at the header limit."""
    n, limit = HALF_OPEN, HALF_OPEN_HEADER_TIMEOUT
    label = f"{n:,} half-open connections"
    setting = (f"HTTP_HEADER_TIMEOUT={limit} s for this row (default 60), "
               f"HTTP_MAX_CONNECTIONS={HALF_OPEN_MAX_CONNECTIONS}")
    metrics = {
        "held_rss": f"{label} held: RSS, MiB vs at rest (for information)",
        "held_threads": f"{label} held: threads vs at rest (for information)",
        "answered": f"{label} after the header limit: answered 408 (peer column: closed by the service; "
                    f"for information)",
        "after_threads": f"{label} after the header limit: threads vs at rest",
        "after_rss": f"{label} after the header limit: RSS, MiB vs at rest (for information)",
    }

    def skip(note):
        for key, metric in metrics.items():
            target = (("<=", None, "threads") if key == "after_threads" else (None, None, ""))
            summary.append(Row(metric, None, None, None, *target, note=note))

    if fd_limit < n + FD_SLACK:
        skip(f"RLIMIT_NOFILE is {fd_limit}, {n + FD_SLACK} needed")
        return
    env = {"HTTP_MAX_CONNECTIONS": str(HALF_OPEN_MAX_CONNECTIONS), "HTTP_HEADER_TIMEOUT": str(limit),
           "HTTP_MAX_CONNECTIONS_PER_CLIENT": "0"}
    try:
        ep = start_service(lab, "service-half-open", env, relay=False)
    except SetupError as e:
        log(str(e))
        skip("the instance did not start")
        return
    try:
        rest_rss, rest_threads = at_rest(ep)
        log(f"{label}, one header line each, {setting}")
        with Clients(ep.port, n) as clients:
            secs = clients.open()
            opened = len(clients.opened)
            first = min(clients.opened.values(), default=time.monotonic())
            last = max(clients.opened.values(), default=time.monotonic())
            # All are held once each has a thread of its own; measured well before the first limit.
            all_up = wait_until(lambda: proc_threads(ep.pid) >= rest_threads + opened,
                                max(0.0, first + limit / 2 - time.monotonic()))
            if all_up:
                time.sleep(min(0.5, max(0.0, first + limit / 2 - time.monotonic())))
            held_rss, held_threads = proc_status(ep.pid)["VmRSS"], proc_threads(ep.pid)
            log(f"  {opened:,} opened in {secs:.2f} s; held: {held_rss / MIB:.1f} MiB, {held_threads} threads")
            clients.read(last + limit + CLOSE_GRACE)
            got408 = clients.answered(b"HTTP/1.1 408 ")
            eof, reset, still = clients.ended_by("eof"), clients.ended_by("reset"), clients.still_open
            lo, hi = clients.end_span()
            others = len(clients.replies) - got408
            # Measured before this script closes its side: a connection the service left open
            # would still hold its thread.
            wait_until(lambda: proc_threads(ep.pid) <= rest_threads, THREADS_GRACE)
            time.sleep(1.0)
            after_rss, after_threads = proc_status(ep.pid)["VmRSS"], proc_threads(ep.pid)
    except (RuntimeError, OSError, http.client.HTTPException) as e:
        log(f"{label}: {e}")
        skip(str(e).splitlines()[0])
        return
    finally:
        lab.stop(ep.name)
    log(f"  after the limit: {got408:,} answered 408, {eof:,} closed, {reset:,} reset, {still:,} still open; "
        f"{after_rss / MIB:.1f} MiB, {after_threads} threads")
    print_table(f"{label}, one header line each ({setting})",
                ["when", "RSS MiB", "threads", "note"],
                [["at rest", fmt(rest_rss / MIB), rest_threads, ""],
                 ["held", fmt(held_rss / MIB), held_threads,
                  f"{opened:,} opened in {secs:.2f} s" + ("" if all_up else "; not all had a thread yet")],
                 ["after the limit", fmt(after_rss / MIB), after_threads,
                  f"{got408:,} answered 408 between {fmt(lo)} and {fmt(hi)} s after their line; "
                  f"{eof + reset:,} closed ({reset:,} by reset), {still:,} still open"]])
    problems = []
    if clients.errors:
        problems.append(f"{len(clients.errors):,} not opened: {clients.errors[0]}")
    if not all_up:
        problems.append(f"held figures with {held_threads - rest_threads:,} connection threads of {opened:,}")
    answered_note = f"408 {fmt(lo)} to {fmt(hi)} s after the line; {setting}"
    if reset or still or others:
        answered_note = f"{reset:,} reset, {still:,} still open, {others:,} other replies; " + answered_note
    per_conn = (held_rss - rest_rss) / max(1, held_threads - rest_threads) / 1024
    summary += [
        Row(metrics["held_rss"], held_rss / MIB, rest_rss / MIB, None, None, None, "",
            note="; ".join(problems + [f"{per_conn:.0f} KiB per connection", setting])),
        Row(metrics["held_threads"], held_threads, rest_threads, None, None, None, "", note="; ".join(problems),
            digits=0),
        Row(metrics["answered"], got408, eof + reset, None, None, None, "", note=answered_note, digits=0),
        Row(metrics["after_threads"], after_threads, rest_threads, None, "<=", rest_threads, "threads", digits=0),
        Row(metrics["after_rss"], after_rss / MIB, rest_rss / MIB, None, None, None, ""),
    ]


def cap(lab, summary, fd_limit):
    """As many connections at the default cap: once three quarters of it are taken, each new one
    closes the one that has waited longest in its header, with 503, so a new client is served."""
    n, cap_n = HALF_OPEN, DEFAULT_MAX_CONNECTIONS
    metric = (f"{n:,} half-open connections at the default cap ({cap_n:,}): closed with 503 to make room "
              f"(peer column: those past three quarters of the cap; for information)")
    if fd_limit < n + FD_SLACK:
        summary.append(Row(metric, None, None, None, None, None, "",
                           note=f"RLIMIT_NOFILE is {fd_limit}, {n + FD_SLACK} needed"))
        return
    try:
        # Every client here is 127.0.0.1: the cap per client is lifted so that the table's is met.
        ep = start_service(lab, "service-cap", {"HTTP_MAX_CONNECTIONS_PER_CLIENT": "0"}, relay=False)
    except SetupError as e:
        log(str(e))
        summary.append(Row(metric, None, None, None, None, None, "", note="the instance did not start"))
        return
    def health(conn):
        t0 = time.perf_counter()
        conn.request("GET", "/health")
        resp = conn.getresponse()
        body = resp.read()
        return resp.status, (time.perf_counter() - t0) * 1000, body

    try:
        _, rest_threads = at_rest(ep)
        log(f"{n:,} connections at the default cap of {cap_n:,}, one header line each")
        with Clients(ep.port, n) as clients:
            clients.open()
            clients.read(time.monotonic() + CLOSE_GRACE, quiet=1.0)
            refused = clients.answered(b"HTTP/1.1 503 ", b"Too many connections")
            held = clients.still_open
            others = len(clients.replies) - refused
            silent = len(clients.ended) - len(clients.replies)
            fresh = http.client.HTTPConnection("127.0.0.1", ep.port, timeout=30)
            try:
                new_status, new_ms, new_body = health(fresh)
            finally:
                fresh.close()
        # Once their threads have ended, a new connection is let in again.
        wait_until(lambda: proc_threads(ep.pid) <= rest_threads + 1, THREADS_GRACE)
        after_status, _ = http_get(ep.port, "/health")
    except (RuntimeError, OSError, http.client.HTTPException) as e:
        log(f"connection cap: {e}")
        summary.append(Row(metric, None, None, None, None, None, "", note=str(e).splitlines()[0]))
        return
    finally:
        lab.stop(ep.name)
    new_what = "Too many connections" if b"Too many connections" in new_body else ""
    log(f"  {refused:,} closed with 503, {held:,} held; /health while held: {new_status} {new_what} on a new "
        f"connection ({new_ms:.1f} ms); {after_status} once they were closed")
    note = (f"{held:,} held; /health while held: {new_status} on a new connection in {new_ms:.1f} ms; "
            f"{after_status} on a new one once they were closed")
    if clients.errors or others or silent:
        note = (f"{len(clients.errors):,} not opened, {others:,} other replies, {silent:,} closed without one; "
                + note)
    summary.append(Row(metric, refused, n - cap_n * 3 // 4, None, None, None, "", note=note, digits=0))
