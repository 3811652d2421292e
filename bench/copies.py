"""Rows for copies: POST /api/sftp/copy of the large file, which the service hands to the server as
one copy-data request where the server offers it (OpenSSH 9.0 and later; the answer says
"server_side": true), beside the copy a client of the service makes without the route: a download
of the file from the service piped into an upload of it (PUT /api/sftp/file, chunked), two curls
in one shell pipe. Both go through one service instance that holds a KEYS_FILE whose one key has
the write right (a fresh SSH session per request, the default), against the lab's sshd on
loopback. Each contender writes its own name in uploads/, removed after each round; each is tried
once before anything is timed, and its copy compared with its source then.

When the build has no copy route (the POST does not answer 201 or 200 with a JSON body), the
step says so and its row is skipped.

Target: the copy takes at most 0.5 x the time of the download and upload.
"""

import json
import shlex

from contenders import quote_path, timed
from lab import SetupError, make_uploads_dir, make_write_keys, start_writer
from report import Row, fmt, print_table
from settings import COPY_ROUNDS, MIB, UPLOAD_TIMEOUT, log
from stats import interleaved, median, round_ratios
from upload import sha256

SERVICE, PEER = "service copy", "download | upload"
VS_PEER = 0.5  # at most, time ratio service / peer


def check_copy_answer(code, body):
    """The copy route's answer: 201 (or 200) with the JSON that says how it copied."""
    try:
        doc = json.loads(body)
    except ValueError:
        doc = None
    if code in ("200", "201") and isinstance(doc, dict) and "server_side" in doc:
        return
    # Without the route the path falls to another handler: the status page, a 404 or a 405.
    if code in ("200", "404", "405", "501") and not (isinstance(doc, dict) and "error" in doc):
        raise RuntimeError(f"answered {code} without a copy's answer: this build has no copy route")
    raise RuntimeError(f"HTTP {code}: {' '.join(body.split())[:200]}")


def bench_copy(lab, c, summary):
    uploads = make_uploads_dir(lab)
    _, key = make_write_keys(lab)
    started = []
    try:
        service = start_writer(lab, "service-copier")
        started.append(service.name)
        copy_rows(lab, c, summary, service, key, uploads)
    except SetupError as e:
        log(str(e))
        summary.append(Row("copy: rows skipped", None, None, None, None, None, "", note=str(e).splitlines()[0]))
    finally:
        for n in reversed(started):
            if n in lab.procs:
                lab.stop(n)


def copy_rows(lab, c, summary, service, key, uploads):
    source, size = lab.big, lab.big.stat().st_size
    base = f"http://127.0.0.1:{service.port}/api/sftp"
    header = f"X-API-Key: {key}"
    targets = {SERVICE: uploads / "copy.bin", PEER: uploads / "download-upload.bin"}
    copy_argv = ["curl", "-sS", "-X", "POST", "-H", header, "-w", "\n%{http_code}",
                 f"{base}/copy?from={quote_path(source)}&to={quote_path(targets[SERVICE])}"]
    pipe = (f"curl -sS --fail -H {shlex.quote(header)} {shlex.quote(f'{base}/download?path={quote_path(source)}')}"
            f" | curl -sS -T - -o /dev/null -w '%{{http_code}}' -H {shlex.quote(header)} "
            f"{shlex.quote(f'{base}/file?path={quote_path(targets[PEER])}')}")
    # pipefail: a download that breaks off must fail the round, not leave a short upload standing.
    argvs = {SERVICE: copy_argv, PEER: ["bash", "-o", "pipefail", "-c", pipe]}
    server_side = []

    def measure(name, argv):
        targets[name].unlink(missing_ok=True)
        try:
            secs, out = timed(argv, UPLOAD_TIMEOUT, env=c.curl_env, capture=True)
            text = out.decode(errors="replace")
            if name == SERVICE:
                body, _, code = text.rpartition("\n")
                check_copy_answer(code, body)
                server_side.append(json.loads(body)["server_side"])
            elif text.strip() not in ("200", "201"):
                raise RuntimeError(f"the upload answered {text.strip()[:200]}")
            if targets[name].stat().st_size != size:
                raise RuntimeError(f"the copy holds {targets[name].stat().st_size} bytes of {size}")
            return secs
        finally:
            targets[name].unlink(missing_ok=True)

    contenders, why = [], {}
    for name in (SERVICE, PEER):
        try:
            targets[name].unlink(missing_ok=True)
            _, out = timed(argvs[name], UPLOAD_TIMEOUT, env=c.curl_env, capture=True)
            text = out.decode(errors="replace")
            body, _, code = text.rpartition("\n") if name == SERVICE else ("", "", text.strip())
            if name == SERVICE:
                check_copy_answer(code, body)
            elif code not in ("200", "201"):
                raise RuntimeError(f"the upload answered {code}")
            if sha256(targets[name]) != sha256(source):
                raise RuntimeError("the copy differs from its source")
            contenders.append((name, argvs[name]))
        except Exception as e:
            why[name] = f"{name}: {e}"
            log(f"not available (copy): {why[name]}")
        finally:
            targets[name].unlink(missing_ok=True)
    if SERVICE not in dict(contenders):
        log(f"copy: {why[SERVICE]}; its row is skipped")
        summary.append(Row("copy: row skipped", None, None, None, None, None, "", note=why[SERVICE]))
        return
    log(f"copy of {size // MIB} MiB: {COPY_ROUNDS} rounds of {', '.join(n for n, _ in contenders)}")
    secs, failed = interleaved(contenders, COPY_ROUNDS, measure, alternate=True)
    failed.update(why)
    sides = {s for s in server_side if s is not None}
    how = "copy-data" if sides == {True} else "streamed by the service" if sides == {False} else "mixed"
    print_table(f"Copy of {size // MIB} MiB (service: {how}; seconds per round, lower is better; MB/s from the "
                f"median)", ["contender", *[f"r{i + 1}" for i in range(COPY_ROUNDS)], "median", "MB/s", "note"],
                [[n, *[fmt(v, 2) for v in secs.get(n, [None] * COPY_ROUNDS)], fmt(median(secs.get(n, [])), 2),
                  fmt(None if median(secs.get(n, [])) is None else size / median(secs[n]) / 1e6),
                  failed.get(n, "")] for n in (SERVICE, PEER)])
    rr = round_ratios(secs.get(SERVICE, []), secs.get(PEER, []))
    summary.append(Row(f"copy {size // MIB} MiB ({how}), s, service vs {PEER} through it (time ratio: lower is "
                       f"better)", median(secs.get(SERVICE, [])), median(secs.get(PEER, [])), median(rr), "<=",
                       VS_PEER, "x", note=failed.get(SERVICE) or failed.get(PEER, "")))
