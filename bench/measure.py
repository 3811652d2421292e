"""The rows that put the service beside OpenSSH, curl, rclone and nginx: download throughput,
listing latency, CPU per listing, memory under concurrent downloads and /health requests per second."""

import subprocess
import time

from contenders import check_http, http_get, quote_path, timed
from lab import SetupError, run, start_nginx
from procfs import RssPoller, children_cpu_seconds, proc_cpu_seconds, proc_status, reset_peak_rss
from report import Row, fmt, print_table
from settings import (BIG_SIZE, CONCURRENT, CPU_REQUESTS, DIR_ENTRIES, DOWNLOAD_ROUNDS, DOWNLOAD_TIMEOUT,
                      LIST_ROUNDS, LIST_TIMEOUT, MIB, MID_ROUNDS, MID_SIZE, RUNS, WRK_ROUNDS, WRK_SECONDS, log)
from stats import interleaved, median, round_ratios


def bench_download(lab, c, avail, summary):
    size = BIG_SIZE
    contenders = []
    if avail["service_download"]:
        contenders.append(("service", c.service_download(lab.big)))
    contenders += [("sftp", c.sftp_get(lab.big)), ("ssh cat", c.ssh_cat(lab.big))]
    if avail["rclone"]:
        contenders.append(("rclone", c.rclone_download(lab.big)))
    envs = {"service": c.curl_env, "rclone": c.curl_env, "sftp": c.ssh_env, "ssh cat": c.ssh_env}

    relay_pid = {"service": lab.service.pid, "rclone": lab.rclone.pid if lab.rclone else None}
    # CPU of the client side: the commands this script ran, plus the relay process where there is one.
    # sshd's share is not counted: its session processes detach from the listener, whose child
    # times stay near zero.
    client_cpu = {n: [] for n, _ in contenders}

    def measure(name, argv):
        relay = relay_pid.get(name)
        c0, r0 = children_cpu_seconds(), proc_cpu_seconds(relay) if relay else 0
        secs, out = timed(argv, DOWNLOAD_TIMEOUT, env=envs[name])
        if argv[0] == "curl":
            check_http(out, size)
        client_cpu[name].append(children_cpu_seconds() - c0 + (proc_cpu_seconds(relay) - r0 if relay else 0))
        return secs

    log(f"download {size // MIB} MiB: {DOWNLOAD_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    times, failed = interleaved(contenders, DOWNLOAD_ROUNDS, measure)
    mbps = {n: [None if t is None else size / t / 1e6 for t in ts] for n, ts in times.items()}
    rows = []
    for n, _ in contenders:
        rows.append([n, *[fmt(v) for v in mbps[n]], fmt(median(mbps[n])), fmt(median(client_cpu[n]), 2),
                     failed.get(n, "")])
    print_table(f"Download of {size // MIB} MiB (MB/s per round, higher is better; median CPU seconds of the "
                f"client side, relay included)",
                ["contender", *[f"r{i + 1}" for i in range(DOWNLOAD_ROUNDS)], "median", "client CPU s", "note"],
                rows)
    if "service" in times:
        ratio_rows = []
        for peer in ("sftp", "ssh cat", "rclone"):
            if peer in mbps:
                rr = round_ratios(mbps["service"], mbps[peer])
                ratio_rows.append([f"service / {peer}", *[fmt(v, 2) for v in rr], fmt(median(rr), 2)])
        print_table("Download: per-round ratio service / peer (throughput)",
                    ["pair", *[f"r{i + 1}" for i in range(DOWNLOAD_ROUNDS)], "median"], ratio_rows)
    svc = median(mbps.get("service", []))
    targets = {"sftp": (1.2, "OpenSSH sftp -R 64 -B 32768 (default cipher)"),
               "ssh cat": (0.8, "ssh -c aes128-gcm cat (raw channel)"),
               "rclone": (1.5, "rclone serve http over sftp")}
    for peer, (target, label) in targets.items():
        rr = round_ratios(mbps["service"], mbps[peer]) if "service" in mbps and peer in mbps else []
        summary.append(Row(f"download {size // MIB} MiB, MB/s vs {label}", svc, median(mbps.get(peer, [])),
                           median(rr), ">=", target, "x",
                           note=failed.get("service") or failed.get(peer) or ("" if avail["service_download"]
                                                                              else avail["service_download_why"])))


def bench_mid_latency(lab, c, avail, summary):
    """A 10 MiB download is dominated by session set-up: for information beside the large file."""
    contenders = []
    if avail["service_download"]:
        contenders.append(("service", c.service_download(lab.mid)))
    contenders.append(("sftp", c.sftp_get(lab.mid)))
    envs = {"service": c.curl_env, "sftp": c.ssh_env}

    def measure(name, argv):
        secs, out = timed(argv, 120, env=envs[name])
        if argv[0] == "curl":
            check_http(out, MID_SIZE)
        return secs * 1000

    log(f"download 10 MiB: {MID_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    ms, failed = interleaved(contenders, MID_ROUNDS, measure)
    rr = round_ratios(ms["service"], ms["sftp"]) if "service" in ms else []
    summary.append(Row("download 10 MiB, ms vs sftp (for information)", median(ms.get("service", [])),
                       median(ms["sftp"]), median(rr), None, None, "", note=failed.get("service", "")))


def bench_list(lab, c, avail, summary):
    contenders = []
    if avail["service_list"]:
        contenders.append(("service", c.service_list(lab.listdir)))
    contenders.append(("sftp -b", c.sftp_ls(lab.listdir)))
    if avail["curl_sftp"]:
        contenders.append(("curl sftp", c.curl_sftp_ls(lab.listdir)))
    envs = {"service": c.curl_env, "sftp -b": c.ssh_env, "curl sftp": c.curl_env}

    def measure(name, argv):
        secs, out = timed(argv, LIST_TIMEOUT, env=envs[name])
        if name == "service":
            check_http(out)
        return secs * 1000

    log(f"listing of {DIR_ENTRIES} entries: {LIST_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    ms, failed = interleaved(contenders, LIST_ROUNDS, measure)
    rows = []
    for n, _ in contenders:
        vals = [v for v in ms[n] if v is not None]
        rows.append([n, fmt(min(vals) if vals else None), fmt(median(ms[n])), fmt(max(vals) if vals else None),
                     failed.get(n, "")])
    print_table(f"Listing of {DIR_ENTRIES} entries, one fresh SSH session each (ms; lower is better)",
                ["contender", "min", "median", "max", "note"], rows)
    if "service" in ms:
        ratio_rows = []
        for peer in ("sftp -b", "curl sftp"):
            if peer in ms:
                rr = round_ratios(ms["service"], ms[peer])
                vals = [v for v in rr if v is not None]
                ratio_rows.append([f"service / {peer}", fmt(min(vals) if vals else None, 2), fmt(median(rr), 2),
                                   fmt(max(vals) if vals else None, 2)])
        print_table("Listing: per-round ratio service / peer (latency)", ["pair", "min", "median", "max"],
                    ratio_rows)
    svc = median(ms.get("service", []))
    why = "" if avail["service_list"] else avail["service_list_why"]
    rr = round_ratios(ms["service"], ms["sftp -b"]) if "service" in ms else []
    summary.append(Row("list 1,000 entries, ms vs sftp -b 'ls -l'", svc, median(ms["sftp -b"]), median(rr),
                       "<=", 0.75, "x", note=failed.get("service") or failed.get("sftp -b") or why))
    if avail["curl_sftp"]:
        rr = round_ratios(ms["service"], ms["curl sftp"]) if "service" in ms else []
        summary.append(Row("list 1,000 entries, ms vs curl sftp://", svc, median(ms["curl sftp"]), median(rr),
                           "<=", 0.9, "x", note=failed.get("service") or failed.get("curl sftp") or why))
    else:
        summary.append(Row("list 1,000 entries, ms vs curl sftp://", svc, None, None, "<=", 0.9, "x",
                           note=avail["curl_sftp_why"]))


def bench_list_cpu(lab, c, avail, summary):
    unavailable = None if avail["service_list"] else avail["service_list_why"]
    summary.append(list_cpu_row(lab, lab.service, "", 5.0, unavailable))


def list_cpu_row(lab, endpoint, label, target, unavailable=None):
    """CPU time (utime + stime) of endpoint's process per listing of the 1,000-entry directory,
    over CPU_REQUESTS sequential requests, each on a new HTTP connection."""
    name = f"service CPU per list request{label} (utime+stime over {CPU_REQUESTS}), ms"
    if unavailable is not None:
        return Row(name, None, None, None, "<=", target, "ms", note=unavailable)
    path = f"/api/sftp/list?path={quote_path(lab.listdir)}"
    headers = {"X-API-Key": lab.api_key}
    log(f"service CPU{label}: {CPU_REQUESTS} list requests")
    before = proc_cpu_seconds(endpoint.pid)
    t0 = time.monotonic()
    for i in range(CPU_REQUESTS):
        status, _ = http_get(endpoint.port, path, headers)
        if status != 200:
            return Row(name, None, None, None, "<=", target, "ms", note=f"request {i + 1} answered {status}")
    wall = time.monotonic() - t0
    per = (proc_cpu_seconds(endpoint.pid) - before) / CPU_REQUESTS * 1000
    log(f"  {per:.2f} ms CPU per request, {wall / CPU_REQUESTS * 1000:.0f} ms wall per request")
    return Row(name, per, None, None, "<=", target, "ms")


def concurrent_downloads(pid, argvs, env):
    """Starts all downloads at once; returns (wall seconds, peak RSS by polling, VmHWM, failures)."""
    hwm_reset = reset_peak_rss(pid)
    with RssPoller(pid) as poller:
        t0 = time.perf_counter()
        procs = [subprocess.Popen(a, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for a in argvs]
        failures = []
        deadline = time.monotonic() + DOWNLOAD_TIMEOUT * 2
        for p in procs:
            try:
                out, err = p.communicate(timeout=max(1, deadline - time.monotonic()))
                check_http(out, BIG_SIZE)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                failures.append("time-out")
            except Exception as e:
                failures.append(str(e))
        wall = time.perf_counter() - t0
    hwm = proc_status(pid).get("VmHWM") if hwm_reset else None
    return wall, poller.peak, hwm, failures


def bench_memory(lab, c, avail, summary, idle_rss):
    # Read once, before the first run: every run repeats that figure.
    summary.append(Row("service idle RSS after start, MiB", idle_rss / MIB, None, None, "<=", 8.0, "MiB",
                       note="read once, before the first run" if RUNS > 1 else ""))
    results = {}
    for name, ok, pid, argv in (("service", avail["service_download"], lab.service.pid, c.service_download(lab.big)),
                                ("rclone", avail["rclone"], lab.rclone.pid if lab.rclone else None,
                                 c.rclone_download(lab.big) if avail["rclone"] else None)):
        if not ok:
            continue
        log(f"{CONCURRENT} concurrent downloads of {BIG_SIZE // MIB} MiB from {name}")
        wall, polled, hwm, failures = concurrent_downloads(pid, [argv] * CONCURRENT, c.curl_env)
        peak = max(polled, hwm or 0)
        results[name] = (wall, peak, failures)
        log(f"  {wall:.1f} s, peak RSS {peak / MIB:.1f} MiB (polled {polled / MIB:.1f}, "
            f"VmHWM {fmt(hwm / MIB if hwm else None)}){' failures: ' + '; '.join(failures) if failures else ''}")
    rows = [[n, fmt(w), fmt(CONCURRENT * BIG_SIZE / w / 1e6), fmt(p / MIB), "; ".join(f) or ""]
            for n, (w, p, f) in results.items()]
    if rows:
        print_table(f"{CONCURRENT} concurrent downloads of {BIG_SIZE // MIB} MiB",
                    ["server", "wall s", "total MB/s", "peak RSS MiB", "failures"], rows)
    svc, rcl = results.get("service"), results.get("rclone")
    note = "" if avail["service_download"] else avail["service_download_why"]
    if svc and svc[2]:
        note = "downloads failed: " + "; ".join(svc[2])
    summary.append(Row(f"peak RSS, {CONCURRENT} concurrent downloads, MiB vs rclone serve http",
                       svc[1] / MIB if svc else None, rcl[1] / MIB if rcl else None,
                       svc[1] / rcl[1] if svc and rcl else None, "<=", 40.0, "MiB", note=note))
    if svc:
        after = proc_status(lab.service.pid)["VmRSS"]
        summary.append(Row("service RSS at rest after the load, MiB (for information)", after / MIB, None, None,
                           None, None, ""))


WRK_RPS_MARK = "Requests/sec:"


def run_wrk(port, seconds=WRK_SECONDS):
    res = run(["wrk", "-t2", "-c64", f"-d{seconds}s", f"http://127.0.0.1:{port}/health"], seconds + 60,
              stdout=subprocess.PIPE)
    text = res.stdout.decode()
    rps, problems = None, []
    for line in text.splitlines():
        line = line.strip()
        if line.startswith(WRK_RPS_MARK):
            rps = float(line[len(WRK_RPS_MARK):])
        elif line.startswith("Non-2xx") or line.startswith("Socket errors"):
            problems.append(line)
    if rps is None:
        raise RuntimeError("no Requests/sec in wrk's output:\n" + text)
    return rps, problems


def bench_health(lab, summary):
    status, body = http_get(lab.service.port, "/health")
    if status != 200:
        summary.append(Row("/health req/s, keep-alive, vs nginx static file", None, None, None, ">=", 0.7, "x",
                           note=f"/health answered {status}"))
        return
    if lab.nginx is None:  # started by the first run, kept for the others
        lab.nginx = start_nginx(lab, body)
    s2, nbody = http_get(lab.nginx.port, "/health")
    if s2 != 200 or len(nbody) != len(body):
        raise SetupError(f"nginx answered {s2} with {len(nbody)} bytes, expected {len(body)}")
    log(f"/health ({len(body)} bytes) with wrk -t2 -c64 -d{WRK_SECONDS}s: {WRK_ROUNDS} rounds of service, nginx")
    rps = {"service": [], "nginx": []}
    notes = []
    for r in range(WRK_ROUNDS):
        for name, port in (("service", lab.service.port), ("nginx", lab.nginx.port)):
            v, problems = run_wrk(port)
            rps[name].append(v)
            notes += [f"{name}: {p}" for p in problems]
        log(f"  round {r + 1}/{WRK_ROUNDS}: service {rps['service'][-1]:.0f}, nginx {rps['nginx'][-1]:.0f} req/s")
    rr = round_ratios(rps["service"], rps["nginx"])
    print_table(f"/health, keep-alive, wrk -t2 -c64 -d{WRK_SECONDS}s (req/s; higher is better)",
                ["server", *[f"r{i + 1}" for i in range(WRK_ROUNDS)], "median"],
                [["service", *[fmt(v, 0) for v in rps["service"]], fmt(median(rps["service"]), 0)],
                 ["nginx", *[fmt(v, 0) for v in rps["nginx"]], fmt(median(rps["nginx"]), 0)],
                 ["ratio", *[fmt(v, 2) for v in rr], fmt(median(rr), 2)]])
    summary.append(Row(f"/health req/s, keep-alive, vs nginx static file ({len(body)} B)", median(rps["service"]),
                       median(rps["nginx"]), median(rr), ">=", 0.7, "x", note="; ".join(notes)))
