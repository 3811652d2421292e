"""Rows for uploads: PUT /api/sftp/file of the large file (curl -T, a fresh SSH session per request
as the service does by default) beside `sftp -R 64 put` of it (login included) and a PUT of it to
`rclone serve webdav` over an sftp remote on the same sshd (its connection already open); the
service's peak RSS during each of its uploads; then UPLOAD_SMALL_FILES small files, one PUT each
from one curl over one HTTP connection to an instance with SFTP_POOL_SIZE=POOL_SIZE, beside one
sftp session that puts them all.

On loopback against the lab's sshd, then through tests/fixtures/delay_proxy.py in front of it
(UPLOAD_DELAY_MS each way) with a service instance and an rclone of their own behind the proxy,
stopped once the rows are done; there the file is of LINK_SIZE. The service instances hold a
KEYS_FILE whose one key has the write right. Every contender writes its own name in uploads/,
removed after each round, so that each round creates its file; each is tried once before anything
is timed, and the service's file is then compared with its source.

When the build has no upload route (PUT /api/sftp/file does not answer 201 with the file's entry),
the step says so and its rows are skipped.

Targets: on loopback the service moves at least 1.2 x the bytes per second of sftp, through the
proxy at least 2 x; its RSS stays at most 24 MiB during an upload; the small files take at most
0.5 x the time of sftp.
"""

import hashlib
import json
import random
import shutil

from contenders import quote_path, timed
from lab import (SetupError, make_link_file, make_uploads_dir, make_write_keys, start_delay_proxy, start_rclone,
                 start_writer)
from procfs import proc_status, reset_peak_rss
from report import Row, fmt, print_table
from settings import (KIB, MIB, POOL_SIZE, UPLOAD_DELAY_MS, UPLOAD_LINK_ROUNDS, UPLOAD_ROUNDS,
                      UPLOAD_SMALL_FILES, UPLOAD_SMALL_ROUNDS, UPLOAD_SMALL_SIZE, UPLOAD_TIMEOUT, log)
from stats import interleaved, median, round_ratios

SERVICE, SFTP, RCLONE = "service", "sftp -R 64 put", "rclone serve webdav"
VS_SFTP, VS_SFTP_LINK = 1.2, 2.0  # at least, throughput ratio service / sftp
PEAK_RSS_MIB = 24.0  # at most
SMALL_VS_SFTP = 0.5  # at most, time ratio service / sftp


class RouteMissing(Exception):
    pass


def put_argv(port, key, source, target):
    url = f"http://127.0.0.1:{port}/api/sftp/file?path={quote_path(target)}"
    return ["curl", "-sS", "-T", str(source), "-o", "/dev/null", "-w", "%{http_code} %{size_upload}",
            "-H", f"X-API-Key: {key}", url]


def check_put(out, size):
    """curl's "-w '%{http_code} %{size_upload}'" line after a PUT: created (or replaced), all sent."""
    code, sent = out.decode().split()
    if code not in ("200", "201"):
        raise RuntimeError(f"HTTP {code}")
    if int(float(sent)) != size:
        raise RuntimeError(f"sent {sent} bytes of {size}")


def probe_route(port, key, uploads, curl_env):
    """One small PUT: RouteMissing when the build does not have the route, else a failure as it is."""
    source = uploads.parent / "small.bin"
    target = uploads / "probe.bin"
    target.unlink(missing_ok=True)
    argv = ["curl", "-sS", "-T", str(source), "-w", "\n%{http_code}", "-H", f"X-API-Key: {key}",
            f"http://127.0.0.1:{port}/api/sftp/file?path={quote_path(target)}"]
    _, out = timed(argv, 60, env=curl_env, capture=True)
    body, _, code = out.decode(errors="replace").rpartition("\n")
    try:
        doc = json.loads(body)
    except ValueError:
        doc = None
    try:
        if not (code == "201" and isinstance(doc, dict) and "file" in doc):
            # Without the route the path falls to another handler: the status page, a 404 or a 405.
            if code in ("200", "404", "405", "501"):
                raise RouteMissing(f"PUT /api/sftp/file answered {code} without a file entry: this build has no "
                                   f"upload route")
            raise RuntimeError(f"PUT /api/sftp/file answered {code}: {' '.join(body.split())[:200]}")
        if target.read_bytes() != source.read_bytes():
            raise RuntimeError("the uploaded probe differs from its source")
    finally:
        target.unlink(missing_ok=True)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            h.update(chunk)
    return h.hexdigest()


def bench_upload(lab, c, summary):
    uploads = make_uploads_dir(lab)
    _, key = make_write_keys(lab)
    started = []
    try:
        service = start_writer(lab, "service-writer")
        started.append(service.name)
        try:
            probe_route(service.port, key, uploads, c.curl_env)
        except Exception as e:  # the route missing, or failing: nothing here can be measured
            log(f"upload: {e}; its rows are skipped")
            summary.append(Row("upload: rows skipped", None, None, None, None, None, "", note=str(e)))
            return
        rclone = None
        try:
            rclone = start_rclone(lab, "rclone-webdav", protocol="webdav")
            started.append(rclone.name)
        except SetupError as e:
            log(str(e))
        big_rows(lab, c, summary, "loopback", service, rclone, None, None, lab.big, UPLOAD_ROUNDS, VS_SFTP, key,
                 uploads)
        small_rows(lab, c, summary, key, uploads, started)
    except SetupError as e:
        log(str(e))
        summary.append(Row("upload: rows skipped", None, None, None, None, None, "", note=str(e).splitlines()[0]))
        return
    finally:
        for n in reversed(started):
            if n in lab.procs:
                lab.stop(n)
    link_rows(lab, c, summary, key, uploads)


def link_rows(lab, c, summary, key, uploads):
    name = f"proxy-upload-{UPLOAD_DELAY_MS}ms"
    where = f"link {UPLOAD_DELAY_MS} ms each way"
    started = []
    try:
        proxy = start_delay_proxy(lab, name, UPLOAD_DELAY_MS)
        started.append(name)
        known_hosts = lab.priv / f"known_hosts-{name}"
        known_hosts.write_text("".join(f"[127.0.0.1]:{proxy.port} {k}\n" for k in lab.sshd.host_keys))
        service = start_writer(lab, f"service-writer-{UPLOAD_DELAY_MS}ms",
                               {"SFTP_PORT": str(proxy.port), "SFTP_KNOWN_HOSTS": str(known_hosts)})
        started.append(service.name)
        rclone = None
        try:
            # The remote's config names the proxy's port, which is new in each run.
            rclone = start_rclone(lab, f"rclone-webdav-{UPLOAD_DELAY_MS}ms", port=proxy.port, known_hosts=known_hosts,
                                  conf_name=f"rclone-{name}-{proxy.port}.conf", protocol="webdav")
            started.append(rclone.name)
        except SetupError as e:
            log(str(e))
        big_rows(lab, c, summary, where, service, rclone, proxy.port, known_hosts, make_link_file(lab),
                 UPLOAD_LINK_ROUNDS, VS_SFTP_LINK, key, uploads)
    except SetupError as e:
        log(str(e))
        summary.append(Row(f"upload, {where}: rows skipped", None, None, None, None, None, "",
                           note=str(e).splitlines()[0]))
    finally:
        for n in reversed(started):
            if n in lab.procs:
                lab.stop(n)


def big_rows(lab, c, summary, where, service, rclone, port, known_hosts, source, rounds, target, key, uploads):
    size = source.stat().st_size
    targets = {SERVICE: uploads / "service.bin", SFTP: uploads / "sftp.bin", RCLONE: uploads / "rclone.bin"}
    argvs = {
        SERVICE: put_argv(service.port, key, source, targets[SERVICE]),
        SFTP: c.sftp_batch(f"put-{source.name}", [f'put "{source}" "{targets[SFTP]}"'], extra=["-R", "64"],
                           port=port, known_hosts=known_hosts),
    }
    if rclone is not None:
        argvs[RCLONE] = ["curl", "-sS", "-T", str(source), "-o", "/dev/null", "-w", "%{http_code} %{size_upload}",
                         f"http://127.0.0.1:{rclone.port}/{quote_path(targets[RCLONE].relative_to(lab.data))}"]
    envs = {SERVICE: c.curl_env, RCLONE: c.curl_env, SFTP: c.ssh_env}
    peaks = []

    def measure(name, argv):
        targets[name].unlink(missing_ok=True)
        if name == SERVICE:
            reset_peak_rss(service.pid)
        try:
            secs, out = timed(argv, UPLOAD_TIMEOUT, env=envs[name])
            if name == SERVICE:
                peaks.append(proc_status(service.pid)["VmHWM"])
            if argv[0] == "curl":
                # rclone answers 201 for a new file, as the service does.
                check_put(out, size)
            if targets[name].stat().st_size != size:
                raise RuntimeError(f"the uploaded file holds {targets[name].stat().st_size} bytes of {size}")
            return secs
        finally:
            targets[name].unlink(missing_ok=True)

    contenders, why = [], {}
    for name in (SERVICE, SFTP, RCLONE):
        if name not in argvs:
            why[name] = f"{name} did not start"
            continue
        try:
            targets[name].unlink(missing_ok=True)
            _, out = timed(argvs[name], UPLOAD_TIMEOUT, env=envs[name])
            if argvs[name][0] == "curl":
                check_put(out, size)
            if name == SERVICE and sha256(targets[name]) != sha256(source):
                raise RuntimeError("the uploaded file differs from its source")
            contenders.append((name, argvs[name]))
        except Exception as e:
            why[name] = f"{name}: {e}"
            log(f"not available ({where}): {why[name]}")
        finally:
            targets[name].unlink(missing_ok=True)
    peaks.clear()
    log(f"upload of {size // MIB} MiB ({where}): {rounds} rounds of {', '.join(n for n, _ in contenders)}")
    secs, failed = interleaved(contenders, rounds, measure, alternate=True)
    failed.update(why)
    mbps = {n: [None if t is None else size / t / 1e6 for t in ts] for n, ts in secs.items()}
    print_table(f"Upload of {size // MIB} MiB ({where}; MB/s per round, higher is better)",
                ["contender", *[f"r{i + 1}" for i in range(rounds)], "median", "note"],
                [[n, *[fmt(v) for v in mbps.get(n, [None] * rounds)], fmt(median(mbps.get(n, []))), failed.get(n, "")]
                 for n in (SERVICE, SFTP, RCLONE)])
    for peer, goal in ((SFTP, target), (RCLONE, None)):
        rr = round_ratios(mbps.get(SERVICE, []), mbps.get(peer, []))
        summary.append(Row(f"upload {size // MIB} MiB, MB/s, service vs {peer}, {where} (throughput ratio)",
                           median(mbps.get(SERVICE, [])), median(mbps.get(peer, [])), median(rr),
                           ">=" if goal else None, goal, "x", note=failed.get(SERVICE) or failed.get(peer, "")))
    if where == "loopback":
        summary.append(Row(f"service peak RSS during an upload of {size // MIB} MiB, MiB",
                           median(peaks) / MIB if peaks else None, None, None, "<=", PEAK_RSS_MIB, "MiB",
                           note=failed.get(SERVICE, "")))


def small_rows(lab, c, summary, key, uploads, started):
    folder = lab.data / "upload-small"
    if not folder.exists():
        rng = random.Random(20270102)
        folder.mkdir()
        for i in range(UPLOAD_SMALL_FILES):
            (folder / f"file-{i:04d}.bin").write_bytes(rng.randbytes(UPLOAD_SMALL_SIZE))
    files = sorted(folder.iterdir())
    dest = {SERVICE: uploads / "small-service", SFTP: uploads / "small-sftp"}
    for d in dest.values():
        d.mkdir(exist_ok=True)
        shutil.chown(d, lab.user)
    pooled = start_writer(lab, "service-writer-pool", {"SFTP_POOL_SIZE": str(POOL_SIZE)})
    started.append(pooled.name)
    # One curl, one connection: a PUT per file, each answer's status on a line of its own.
    config = lab.priv / "put-small.curl"
    config.write_text("".join(
        f'upload-file = "{f}"\nurl = "http://127.0.0.1:{pooled.port}/api/sftp/file?path='
        f'{quote_path(dest[SERVICE] / f.name)}"\noutput = "/dev/null"\n' for f in files))
    argvs = {
        SERVICE: ["curl", "-sS", "-K", str(config), "-H", f"X-API-Key: {key}", "-w", "%{http_code}\n"],
        SFTP: c.sftp_batch("put-small", [f'put "{f}" "{dest[SFTP] / f.name}"' for f in files], extra=["-R", "64"]),
    }
    envs = {SERVICE: c.curl_env, SFTP: c.ssh_env}

    def measure(name, argv):
        for f in dest[name].iterdir():
            f.unlink()
        secs, out = timed(argv, UPLOAD_TIMEOUT, env=envs[name])
        if name == SERVICE:
            codes = out.decode().split()
            bad = [code for code in codes if code != "201"]
            if len(codes) != len(files) or bad:
                raise RuntimeError(f"{len(codes)} answers, {len(bad)} not 201 (first: {bad[:1]})")
        got = sum(1 for _ in dest[name].iterdir())
        if got != len(files):
            raise RuntimeError(f"{got} files arrived of {len(files)}")
        return secs

    contenders, why = [], {}
    for name in (SERVICE, SFTP):
        try:
            measure(name, argvs[name])
            contenders.append((name, argvs[name]))
        except Exception as e:
            why[name] = f"{name}: {e}"
            log(f"not available (small uploads): {why[name]}")
    label = f"{UPLOAD_SMALL_FILES:,} uploads of {UPLOAD_SMALL_SIZE // KIB} KiB"
    log(f"{label}: {UPLOAD_SMALL_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    secs, failed = interleaved(contenders, UPLOAD_SMALL_ROUNDS, measure, alternate=True)
    failed.update(why)
    print_table(f"{label} (service: one PUT each over one connection, pool of {POOL_SIZE}; sftp: one session; "
                f"seconds per round, lower is better)",
                ["contender", *[f"r{i + 1}" for i in range(UPLOAD_SMALL_ROUNDS)], "median", "note"],
                [[n, *[fmt(v, 2) for v in secs.get(n, [None] * UPLOAD_SMALL_ROUNDS)], fmt(median(secs.get(n, [])), 2), failed.get(n, "")]
                 for n in (SERVICE, SFTP)])
    rr = round_ratios(secs.get(SERVICE, []), secs.get(SFTP, []))
    summary.append(Row(f"{label}, s, service (pool of {POOL_SIZE}) vs {SFTP} in one session (time ratio: lower is "
                       f"better)", median(secs.get(SERVICE, [])), median(secs.get(SFTP, [])), median(rr), "<=",
                       SMALL_VS_SFTP, "x", note=failed.get(SERVICE) or failed.get(SFTP, "")))
