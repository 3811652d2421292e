"""Rows for the two settings that share files: SFTP_ROOT, which confines every request to one
folder of the server at the cost of one more SFTP round trip per request (the REALPATH that shows
the path lies inside the folder), and LINK_SECRET, whose signed links download a file without the
API key.

The step starts four instances of the service of its own, stopped when its rows are done, alike
but for SFTP_POOL_SIZE (unset: a fresh SSH connection per request, the default; or POOL_SIZE, as
in the session-reuse rows) and SFTP_ROOT (unset, or the data folder). All four have LINK_SECRET,
so that the folder is the only difference between two instances compared. Both ask for the same
directory (one/) and file (small.bin): by the server's absolute path where SFTP_ROOT is unset, from
"/" where it is the data folder, so that the server does the same work but for the REALPATH.

  - latency of a listing of one/ and of a download of small.bin, a fresh HTTP connection per
    request as in the session-reuse rows, the instance with the folder and the one without taking
    turns, in each pool mode;
  - HEAD of small.bin on the pooled instance without the folder, through a signed link (no key)
    against with the X-API-Key header, in requests per second.

wrk, which drives the /health rows, cannot send these HEADs: its HTTP parser is never told that a
reply to HEAD has no body, so it waits for the Content-Length's 4,096 bytes that never come and
counts no request at all. curl knows (-I), and with --parallel it keeps SHARING_PARALLEL keep-alive
connections busy from one process: a round is one curl run of a fixed number of HEADs.
"""

import http.client
import json
import secrets
import urllib.parse

from contenders import Request, expect_bytes, expect_listing, expect_ok, quote_path, timed, warm_up
from lab import SetupError, start_service
from report import Row, fmt, print_table
from settings import (LIST_TIMEOUT, POOL_SIZE, SHARING_FRESH_ROUNDS, SHARING_HEAD_ROUNDS, SHARING_HEAD_SECONDS,
                      SHARING_PARALLEL, SHARING_POOLED_ROUNDS, SMALL_SIZE, log)
from stats import interleaved, median, round_ratios, spread

# The targets. Ratios of SFTP_ROOT set to unset are of latency (at most); that of a signed link to
# the key is of throughput (at least).
#
# On a pooled session a listing of one/ waits for the server twice (OPENDIR, then two READDIRs
# sent together; the CLOSE is not waited for) and a 4 KiB download at least three times (STAT,
# OPEN, READ); the folder adds one REALPATH to each. On loopback such a round trip through sshd
# costs about 0.2 ms on this kind of machine, against about 1 ms for the whole request on its own
# HTTP connection, so the folder should add a tenth to a fifth: 1.25 is that one round trip with
# room for a shared machine's noise.
POOLED_ROOT_RATIO = 1.25
# Without a pool the folder's REALPATH goes out together with the path's, still one round trip
# more, which the key exchange and login (a fifth of a second or more here) dwarf, so the ratio
# should be about 1; 1.1 leaves room for the spread of the logins while catching a second login
# or a wait.
FRESH_ROOT_RATIO = 1.1
# Checking a link is one HMAC-SHA256 over a short text (a few microseconds), against the SFTP
# round trips of a HEAD (STAT, OPEN) and its HTTP request.
SIGNED_HEAD_RATIO = 0.9
WARM_UP = 3  # unmeasured requests per instance before the latency rounds: the pool's first session
HEAD_WARM_UP = 200  # HEADs per curl run before the rounds, two per contender
HEAD_MIN, HEAD_MAX = 500, 500_000  # HEADs in one round
HEAD_TIMEOUT = 10 * SHARING_HEAD_SECONDS + 60  # seconds for one curl run of a round

POOL_OFF, POOL_ON = "pool off", f"pool of {POOL_SIZE}"
UNSET, SET = "SFTP_ROOT unset", "SFTP_ROOT set"
KEYED, SIGNED = "X-API-Key", "signed link"


def bench_sharing(lab, c, summary):
    """The rows, on instances of their own that are stopped when the rows are done."""
    started = []
    try:
        sharing_rows(lab, c, summary, started)
    finally:
        for name in reversed(started):
            if name in lab.procs:
                lab.stop(name)


def sharing_rows(lab, c, summary, started):
    secret = secrets.token_hex(32)
    instances = {}  # (pool mode, folder) -> Endpoint
    why = {}  # pool mode -> why its rows have no figures
    for mode, pool_env in ((POOL_OFF, {}), (POOL_ON, {"SFTP_POOL_SIZE": str(POOL_SIZE)})):
        for folder, root_env in ((UNSET, {}), (SET, {"SFTP_ROOT": str(lab.data)})):
            name = f"sharing-{'pool' if pool_env else 'off'}{'-root' if root_env else ''}"
            try:
                instances[mode, folder] = start_service(lab, name, {**pool_env, **root_env, "LINK_SECRET": secret})
            except SetupError as e:
                log(str(e))
                why.setdefault(mode, f"the instance with {mode}, {folder} did not start")
            if name in lab.procs:
                started.append(name)

    def requests_of(endpoint, folder):
        """The listing of one/ and the download of small.bin, the paths as that instance takes them."""
        def path(p):
            return f"/{p.relative_to(lab.data)}" if folder == SET else str(p)
        key = {"X-API-Key": lab.api_key}
        return {"list": Request(endpoint.port, f"/api/sftp/list?path={quote_path(path(lab.onedir))}", key,
                                expect_listing(1)),
                "download": Request(endpoint.port, f"/api/sftp/download?path={quote_path(path(lab.small))}", key,
                                    expect_bytes(lab.small.read_bytes()))}

    requests = {}  # pool mode -> {folder -> {"list": Request, "download": Request}}
    for mode in (POOL_OFF, POOL_ON):
        if mode in why:
            continue
        try:
            reqs = {folder: requests_of(instances[mode, folder], folder) for folder in (UNSET, SET)}
            for by_kind in reqs.values():
                for req in by_kind.values():
                    req.send(LIST_TIMEOUT)
            requests[mode] = reqs
        except Exception as e:
            why[mode] = f"{mode}: {e}"
            log(f"not available: {why[mode]}")

    for kind, label in (("list", "list 1-file dir"), ("download", f"download {SMALL_SIZE // 1024} KiB")):
        for mode, target, rounds in ((POOL_ON, POOLED_ROOT_RATIO, SHARING_POOLED_ROUNDS),
                                     (POOL_OFF, FRESH_ROOT_RATIO, SHARING_FRESH_ROUNDS)):
            root_latency(requests.get(mode), mode, kind, label, target, rounds, why.get(mode, ""), summary)
    head_rows(lab, c, instances.get((POOL_ON, UNSET)), why.get(POOL_ON, ""), summary)


def root_latency(reqs, mode, kind, label, target, rounds, unavailable, summary):
    """Median ms of one request with SFTP_ROOT set and unset, taking turns, and the row of their ratio."""
    metric = f"sharing: {label}, ms, {SET} vs unset, {mode}"
    if reqs is None:
        summary.append(Row(metric, None, None, None, "<=", target, "x", note=unavailable))
        return
    contenders = [(folder, reqs[folder][kind]) for folder in (UNSET, SET)]
    warm_up((req for _, req in contenders), WARM_UP, LIST_TIMEOUT)
    log(f"sharing: {label}, {mode}: {rounds} rounds of {SET} and unset")
    ms, failed = interleaved(contenders, rounds, lambda _, req: req.send(LIST_TIMEOUT) * 1000,
                             progress=False, alternate=True)
    rr = round_ratios(ms[SET], ms[UNSET])
    rows = []
    for folder, _ in contenders:
        lo, hi = spread(ms[folder])
        rows.append([folder, fmt(lo, 2), fmt(median(ms[folder]), 2), fmt(hi, 2), failed.get(folder, "")])
    lo, hi = spread(rr)
    rows.append(["ratio set / unset", fmt(lo, 2), fmt(median(rr), 2), fmt(hi, 2), ""])
    print_table(f"Sharing: {label}, {mode}, {rounds} requests each, a fresh HTTP connection per request "
                f"(ms; lower is better)", ["SFTP_ROOT", "min", "median", "max", "note"], rows)
    summary.append(Row(metric, median(ms[SET]), median(ms[UNSET]), median(rr), "<=", target, "x",
                       note=failed.get(SET) or failed.get(UNSET) or ""))


def ask(port, method, target, headers):
    """One request on a fresh connection: (status, headers by lower-case name, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIST_TIMEOUT)
    try:
        conn.request(method, target, headers=headers)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def expect_head_of_small(port, target, headers):
    """A HEAD of target answers 200 with small.bin's length and no body."""
    status, got, body = ask(port, "HEAD", target, headers)
    if status != 200:
        raise RuntimeError(f"HEAD answered {status}")
    if got.get("content-length") != str(SMALL_SIZE) or body:
        raise RuntimeError(f"HEAD gave Content-Length {got.get('content-length')} and {len(body)} bytes, "
                           f"expected {SMALL_SIZE} and none")


def signed_target(endpoint, lab):
    """A signed link to small.bin from the instance, checked: it downloads the file's bytes without
    a key, and the same path without the signature is refused (so the signature is what grants it)."""
    path = quote_path(lab.small)
    status, _, body = ask(endpoint.port, "GET", f"/api/sftp/link?path={path}", {"X-API-Key": lab.api_key})
    expect_ok(status, body)
    doc = json.loads(body)
    url = doc.get("url", "")
    if doc.get("success") is not True or not url.startswith("/api/sftp/download?"):
        raise RuntimeError(f"the link route answered {body[:200]!r}")
    status, _, body = ask(endpoint.port, "GET", url, {})
    expect_bytes(lab.small.read_bytes())(status, body)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    if query.get("path") != [str(lab.small)]:
        raise RuntimeError(f"the link names the path {query.get('path')}, expected {lab.small}")
    status, _, _ = ask(endpoint.port, "GET", f"/api/sftp/download?path={path}", {})
    if status != 401:
        raise RuntimeError(f"the download without key or signature answered {status}, expected 401")
    return url


def curl_heads(lab, name, port, target, headers, n):
    """A curl command that sends n HEADs of target, SHARING_PARALLEL at a time on keep-alive
    connections, and prints each one's status on a line of its own. Its options sit in a config
    file in the private directory, which keeps the key off the command line. In parallel mode curl
    7.88 draws its progress meter even when silent: no-progress-meter keeps that work off the
    client's core."""
    url = f"http://127.0.0.1:{port}{target}"
    lines = ["head", "silent", "show-error", "no-progress-meter", "parallel", "parallel-immediate",
             f"parallel-max = {SHARING_PARALLEL}", 'write-out = "%{http_code}\\n"']
    lines += [f'header = "{h}: {v}"' for h, v in headers.items()]
    lines += [f'url = "{url}"\noutput = "/dev/null"'] * n
    conf = lab.priv / f"heads-{name.replace(' ', '-')}.curlrc"
    conf.write_text("\n".join(lines) + "\n")
    return ["curl", "-q", "-K", str(conf)]


def run_heads(lab, c, name, port, target, headers, n):
    """HEADs per second over one curl run of n HEADs; raises unless every one answered 200."""
    secs, out = timed(curl_heads(lab, name, port, target, headers, n), HEAD_TIMEOUT, env=c.curl_env)
    codes = out.decode().split()
    bad = [code for code in codes if code != "200"]
    if len(codes) != n or bad:
        raise RuntimeError(f"{len(codes) - len(bad)} of {n} HEADs answered 200"
                           + (f", first other status {bad[0]}" if bad else ""))
    return n / secs


def head_rows(lab, c, endpoint, unavailable, summary):
    metric = (f"sharing: HEAD {SMALL_SIZE // 1024} KiB file, req/s, {SIGNED} vs {KEYED}, {POOL_ON}, "
              f"{SHARING_PARALLEL} at a time")
    if endpoint is None:
        summary.append(Row(metric, None, None, None, ">=", SIGNED_HEAD_RATIO, "x",
                           note=unavailable or "no pooled instance"))
        return
    try:
        contenders = [(KEYED, (f"/api/sftp/download?path={quote_path(lab.small)}", {"X-API-Key": lab.api_key})),
                      (SIGNED, (signed_target(endpoint, lab), {}))]
        for _, (target, headers) in contenders:
            expect_head_of_small(endpoint.port, target, headers)
        # The first curl run of each fills the pool (a login per session it opens); the second
        # times a HEAD on a full pool, to size the rounds.
        for name, (target, headers) in contenders:
            run_heads(lab, c, name, endpoint.port, target, headers, HEAD_WARM_UP)
        rates = [run_heads(lab, c, name, endpoint.port, target, headers, HEAD_WARM_UP)
                 for name, (target, headers) in contenders]
    except Exception as e:
        log(f"sharing: HEAD: {e}")
        summary.append(Row(metric, None, None, None, ">=", SIGNED_HEAD_RATIO, "x", note=str(e).splitlines()[0]))
        return
    n = max(HEAD_MIN, min(HEAD_MAX, int(min(rates) * SHARING_HEAD_SECONDS)))
    log(f"sharing: HEAD of {SMALL_SIZE // 1024} KiB, curl --parallel-max {SHARING_PARALLEL}: {SHARING_HEAD_ROUNDS} "
        f"rounds of {n} HEADs each with the key and through a signed link, the order swapped each round "
        f"(warm-up: {', '.join(f'{name} {r:.0f}/s' for (name, _), r in zip(contenders, rates))})")
    rps, failed = interleaved(contenders, SHARING_HEAD_ROUNDS,
                              lambda name, how: run_heads(lab, c, name, endpoint.port, *how, n), alternate=True)
    rr = round_ratios(rps[SIGNED], rps[KEYED])
    print_table(f"Sharing: HEAD of {SMALL_SIZE // 1024} KiB, {POOL_ON}, rounds of {n} HEADs from curl, "
                f"{SHARING_PARALLEL} at a time on keep-alive connections (req/s; higher is better)",
                ["authorised by", *[f"r{i + 1}" for i in range(SHARING_HEAD_ROUNDS)], "median", "note"],
                [[name, *[fmt(v, 0) for v in rps[name]], fmt(median(rps[name]), 0), failed.get(name, "")]
                 for name, _ in contenders]
                + [["ratio signed / key", *[fmt(v, 2) for v in rr], fmt(median(rr), 2), ""]])
    summary.append(Row(metric, median(rps[SIGNED]), median(rps[KEYED]), median(rr), ">=", SIGNED_HEAD_RATIO, "x",
                       note=failed.get(SIGNED) or failed.get(KEYED) or ""))
