"""Rows for HTTPS on the listener (TLS_CERT_FILE, TLS_KEY_FILE): two instances with the same
settings and a pool of four sessions, one plain and one with a certificate chain made for the run
by the tests' small CA (tests/integration/tls_pki.py), each fetched with curl, in one run:

  - download of the large file, MB/s: HTTPS at least 0.9 x plain HTTP's throughput;
  - listing of the 1,000-entry folder from the pool, ms, each contender on one kept-alive
    connection (as the page and HTTP libraries reuse theirs; Python's http.client): HTTPS at most
    1.3 x plain HTTP's time;
  - the same listing with a new curl, and so a new connection and handshake, each time: for
    information (a fresh curl pays its own TLS set-up, most of the difference, on the client).

curl checks the chain against the run's root (--cacert); both instances are tried once, their
answers checked, before anything is timed.
"""

import http.client
import ssl
import time

from contenders import check_http, expect_listing, quote_path, timed
from lab import SetupError, start_service
from report import Row, fmt, print_table
from settings import DIR_ENTRIES, DOWNLOAD_ROUNDS, LIST_ROUNDS, MIB, log
from stats import interleaved, median, round_ratios

from tls_pki import Pki  # the tests' helpers are on the path through lab

DOWNLOAD_VS_PLAIN = 0.9  # at least, throughput ratio
LIST_VS_PLAIN = 1.3  # at most, time ratio
TIMEOUT = 600
HTTPS, PLAIN = "HTTPS", "plain HTTP"


def bench_tls(lab, c, summary):
    started = []
    try:
        pki = Pki(lab.priv / "tls-pki")
        pair = pki.issue("bench")
        pool = {"SFTP_POOL_SIZE": "4"}
        plain = start_service(lab, "service-plain", pool)
        started.append(plain.name)
        tls = start_service(lab, "service-tls", {**pool, "TLS_CERT_FILE": str(pair.fullchain),
                                                 "TLS_KEY_FILE": str(pair.privkey)})
        started.append(tls.name)
        urls = {PLAIN: f"http://127.0.0.1:{plain.port}", HTTPS: f"https://127.0.0.1:{tls.port}"}

        def curl(name, route, path):
            return ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", "--cacert",
                    str(pki.root), "-H", f"X-API-Key: {lab.api_key}",
                    f"{urls[name]}/api/sftp/{route}?path={quote_path(path)}"]

        download_rows(lab, c, summary, curl)
        kept_alive_list_rows(lab, summary, pki, plain.port, tls.port)
        list_rows(lab, c, summary, curl)
    except SetupError as e:
        log(str(e))
        summary.append(Row("tls: rows skipped", None, None, None, None, None, "", note=str(e).splitlines()[0]))
    finally:
        for n in reversed(started):
            if n in lab.procs:
                lab.stop(n)


def download_rows(lab, c, summary, curl):
    size = lab.big.stat().st_size
    contenders = [(n, curl(n, "download", lab.big)) for n in (HTTPS, PLAIN)]
    for _, argv in contenders:  # tried once, checked
        check_http(timed(argv, TIMEOUT, env=c.curl_env)[1], size)

    def measure(_name, argv):
        secs, out = timed(argv, TIMEOUT, env=c.curl_env)
        check_http(out, size)
        return secs

    log(f"tls: download of {size // MIB} MiB, {DOWNLOAD_ROUNDS} rounds of each")
    secs, failed = interleaved(contenders, DOWNLOAD_ROUNDS, measure, alternate=True)
    rates = {n: [None if s is None else size / s / 1e6 for s in v] for n, v in secs.items()}
    print_table(f"HTTPS: download of {size // MIB} MiB (MB/s, higher is better)",
                ["contender", *[f"r{i + 1}" for i in range(DOWNLOAD_ROUNDS)], "median", "note"],
                [[n, *[fmt(v) for v in rates.get(n, [])], fmt(median(rates.get(n, []))), failed.get(n, "")]
                 for n, _ in contenders])
    rr = round_ratios(rates.get(HTTPS, []), rates.get(PLAIN, []))
    summary.append(Row(f"HTTPS download {size // MIB} MiB, MB/s, vs plain HTTP (per-round ratio, higher is better)",
                       median(rates.get(HTTPS, [])), median(rates.get(PLAIN, [])), median(rr), ">=",
                       DOWNLOAD_VS_PLAIN, "x", note=failed.get(HTTPS) or failed.get(PLAIN, "")))


def kept_alive_list_rows(lab, summary, pki, plain_port, tls_port):
    target = f"/api/sftp/list?path={quote_path(lab.listdir)}"
    headers = {"X-API-Key": lab.api_key}
    check = expect_listing(DIR_ENTRIES)
    conns = {PLAIN: http.client.HTTPConnection("127.0.0.1", plain_port, timeout=TIMEOUT),
             HTTPS: http.client.HTTPSConnection("127.0.0.1", tls_port, timeout=TIMEOUT,
                                                context=ssl.create_default_context(cafile=str(pki.root)))}

    def measure(name, _argv):
        conn = conns[name]
        t0 = time.perf_counter()
        conn.request("GET", target, headers=headers)
        reply = conn.getresponse()
        body = reply.read()
        secs = time.perf_counter() - t0
        check(reply.status, body)
        return secs * 1000

    try:
        for name in conns:  # tried once, checked: the connections are open from here on
            measure(name, None)
        contenders = [(HTTPS, None), (PLAIN, None)]
        log(f"tls: pooled listing of 1,000 entries on a kept-alive connection, {LIST_ROUNDS} rounds of each")
        ms, failed = interleaved(contenders, LIST_ROUNDS, measure, alternate=True)
    finally:
        for conn in conns.values():
            conn.close()
    print_table("HTTPS: listing of 1,000 entries from the pool, one kept-alive connection each (ms, lower is better)",
                ["contender", *[f"r{i + 1}" for i in range(LIST_ROUNDS)], "median", "note"],
                [[n, *[fmt(v, 1) for v in ms.get(n, [])], fmt(median(ms.get(n, [])), 1), failed.get(n, "")]
                 for n, _ in contenders])
    rr = round_ratios(ms.get(HTTPS, []), ms.get(PLAIN, []))
    summary.append(Row("HTTPS pooled listing of 1,000 entries, kept-alive connection, ms, vs plain HTTP (time ratio)",
                       median(ms.get(HTTPS, [])), median(ms.get(PLAIN, [])), median(rr), "<=", LIST_VS_PLAIN, "x",
                       note=failed.get(HTTPS) or failed.get(PLAIN, ""), digits=1))


def list_rows(lab, c, summary, curl):
    contenders = [(n, curl(n, "list", lab.listdir)) for n in (HTTPS, PLAIN)]
    for _, argv in contenders:  # tried once (this also fills each pool), checked
        check_http(timed(argv, TIMEOUT, env=c.curl_env)[1])

    def measure(_name, argv):
        secs, out = timed(argv, TIMEOUT, env=c.curl_env)
        check_http(out)
        return secs * 1000

    log(f"tls: pooled listing of 1,000 entries, {LIST_ROUNDS} rounds of each")
    ms, failed = interleaved(contenders, LIST_ROUNDS, measure, alternate=True)
    print_table("HTTPS: listing of 1,000 entries from the pool, a new curl each (ms, lower is better)",
                ["contender", *[f"r{i + 1}" for i in range(LIST_ROUNDS)], "median", "note"],
                [[n, *[fmt(v, 1) for v in ms.get(n, [])], fmt(median(ms.get(n, [])), 1), failed.get(n, "")]
                 for n, _ in contenders])
    rr = round_ratios(ms.get(HTTPS, []), ms.get(PLAIN, []))
    summary.append(Row("HTTPS pooled listing of 1,000 entries, a new curl each, ms, vs plain HTTP (time ratio)",
                       median(ms.get(HTTPS, [])), median(ms.get(PLAIN, [])), median(rr), None, None, "x",
                       note=failed.get(HTTPS) or failed.get(PLAIN, ""), digits=1))
