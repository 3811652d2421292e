"""Where the service's time goes, taken once after the runs on the lab's default instance (a fresh
SSH session per request), while the script sends it the same requests as the rows do:

  - its CPU time (utime + stime from /proc) per MiB over one download of the large file, and per
    listing of the 1,000-entry directory;
  - system calls, counted by `strace -c -f` attached to it: per listing over a series of
    listings, and per MiB over a download;
  - CPU samples, taken by `perf record` with DWARF call graphs attached to it, over a series of
    listings and over one download: the top symbols, the share of each library, and for the top
    symbols the call paths up to the first frame in the service's own code.

strace and perf are attached to the running process and stopped with SIGINT, as a user would at
the terminal, so that each writes its summary. When one is missing or fails (no permission for
perf events, say), the section says why and the run goes on.
"""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
from collections import Counter

from contenders import check_http, http_get, quote_path, timed
from lab import child_setup, run
from procfs import proc_cpu_seconds
from report import fmt
from settings import (BIG_SIZE, BIN, DOWNLOAD_TIMEOUT, MIB, MID_SIZE, PROFILE_CPU_LISTINGS, PROFILE_FREQ,
                      PROFILE_KEEP, PROFILE_PERF_LISTINGS, PROFILE_STRACE_LISTINGS, PROFILE_STRACE_MID_DOWNLOADS,
                      log)

TOP_CALLS = 8
TOP_SYMBOLS = 12
CALLER_SYMBOLS = 3  # symbols whose call paths the section shows
CALLER_PATHS = 3  # paths per symbol
ATTACH_TIMEOUT = 15  # seconds for a tracer to attach
STOP_TIMEOUT = 120  # seconds for a tracer to write its summary after SIGINT (perf gathers build ids)
REPORT_TIMEOUT = 600  # seconds for perf report (unwinding DWARF stacks takes a while)
SERVICE_DSO = BIN.name


def bench_profile(lab, c, avail):
    """The profile as a dict (for the JSON too); print_profile prints it."""
    pid = lab.service.pid
    work = lab.tmp / "profile"
    work.mkdir(exist_ok=True)
    loads = {}  # name -> (what it does, units it is divided by, unit, function)
    if avail["service_list"]:
        loads["listing"] = listings(lab, PROFILE_STRACE_LISTINGS)
    if avail["service_download"]:
        if PROFILE_STRACE_MID_DOWNLOADS:
            loads["download"] = downloads(c, lab.mid, MID_SIZE, PROFILE_STRACE_MID_DOWNLOADS)
        else:
            loads["download"] = downloads(c, lab.big, BIG_SIZE, 1)
    out = {"pid": pid, "dir": str(work), "cpu": cpu_costs(lab, c, avail), "strace": {}, "perf": {}}
    if not loads:
        out["why"] = "the service answers neither listings nor downloads"
        return out

    for name, load in loads.items():
        log(f"profile: strace -c -f during {load[0]}")
        out["strace"][name] = guarded(lambda: strace_counts(pid, load, work / f"strace-{name}.txt"))

    perf_loads = {}
    if "listing" in loads:
        perf_loads["listing"] = listings(lab, PROFILE_PERF_LISTINGS)
    if "download" in loads:
        perf_loads["download"] = downloads(c, lab.big, BIG_SIZE, 1)
    for name, load in perf_loads.items():
        log(f"profile: perf record during {load[0]}")
        data = work / f"perf-{name}.data"
        out["perf"][name] = result = guarded(lambda: perf_profile(pid, load, data))
        if "why" not in result:
            result["callers"] = guarded(lambda: perf_callers(data))
    out["report"] = keep_report(out)
    return out


def guarded(step):
    """What a step returns, or {"why": ...} when it failed: the profile never ends the run."""
    try:
        return step()
    except Exception as e:  # a missing tool, a permission, a time-out: all reported alike
        text = str(e).strip() or type(e).__name__
        log(f"profile: {text}")
        return {"why": text.splitlines()[0][:300]}


# The loads: the same requests as the rows make.

def listings(lab, n):
    target = f"/api/sftp/list?path={quote_path(lab.listdir)}"
    headers = {"X-API-Key": lab.api_key}

    def load():
        for i in range(n):
            status, _ = http_get(lab.service.port, target, headers)
            if status != 200:
                raise RuntimeError(f"listing {i + 1} of {n} answered {status}")

    entries = len(list(lab.listdir.iterdir()))
    return f"{n} listings of {lab.listdir.name}/, {entries:,} entries, a fresh SSH session each", n, "listing", load


def downloads(c, path, size, n):
    argv = c.service_download(path)

    def load():
        for _ in range(n):
            # Under strace the service runs several times slower.
            _, out = timed(argv, DOWNLOAD_TIMEOUT * 4, env=c.curl_env)
            check_http(out, size)

    what = f"{'a download' if n == 1 else f'{n} downloads'} of {path.name}, {size // MIB} MiB"
    return what, n * size / MIB, "MiB", load


def cpu_costs(lab, c, avail):
    """The service's CPU time per MiB downloaded and per listing, nothing attached to it."""
    pid = lab.service.pid
    out = {}
    for key, ok, load in (("ms_per_mib", avail["service_download"], downloads(c, lab.big, BIG_SIZE, 1)),
                          ("ms_per_listing", avail["service_list"], listings(lab, PROFILE_CPU_LISTINGS))):
        if not ok:
            continue
        what, units, _, run_load = load
        log(f"profile: CPU time over {what}")
        try:
            before = proc_cpu_seconds(pid)
            run_load()
            out[key] = (proc_cpu_seconds(pid) - before) * 1000 / units
            out[key + "_over"] = what
        except Exception as e:  # reported on its line, like a failed tracer
            out[key + "_why"] = str(e).splitlines()[0] if str(e) else type(e).__name__
    return out


# Attaching a tracer to the service.

class Attached:
    """A tool attached to a running process: started, waited for until ready(), stopped with SIGINT.

    It runs in a session of its own, so that a Ctrl-C at the terminal reaches this script, which
    then stops it, and dies with this script (PDEATHSIG)."""

    def __init__(self, argv, ready, settle):
        self.argv, self.ready, self.settle = argv, ready, settle
        self.lines = []  # its standard error

    def __enter__(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True, preexec_fn=child_setup)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + ATTACH_TIMEOUT
        while self.proc.poll() is None and not self.ready(self) and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(self.settle)  # the last threads attached, the events enabled
        if self.proc.poll() is not None or time.monotonic() >= deadline:
            self.stop()
            why = self.stderr() or f"exit status {self.proc.returncode}"
            raise RuntimeError(f"{self.argv[0]} did not attach: {why}")
        return self

    def __exit__(self, *exc):
        self.stop()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.decode(errors="replace").rstrip())

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)

    def stderr(self):
        return " ".join(line for line in self.lines if line.strip())[-300:]


# strace.

def strace_counts(pid, load, path):
    what, units, unit, run_load = load
    if shutil.which("strace") is None:
        raise RuntimeError("strace is not installed (Debian package strace)")
    argv = ["strace", "-c", "-f", "-p", str(pid), "-o", str(path)]
    with Attached(argv, lambda a: any("attached" in line for line in a.lines), settle=0.3) as tracer:
        run_load()
    if not path.exists() or not path.read_text().strip():
        raise RuntimeError(f"strace wrote no summary: {tracer.stderr()}")
    counts, total = parse_strace(path.read_text())
    top = sorted(counts.items(), key=lambda kv: -kv[1])[:TOP_CALLS]
    return {"over": what, "unit": unit, "total": total / units,
            "top": [{"syscall": name, "calls": n / units} for name, n in top], "file": str(path)}


def parse_strace(text):
    """strace -c's table: ({system call: calls}, total calls).

    The numeric columns are right-aligned under their headings; a call without errors leaves the
    errors column blank, so the calls are found by where their column ends."""
    lines = text.splitlines()
    head = next((i for i, line in enumerate(lines) if "calls" in line and "syscall" in line), None)
    if head is None:
        raise RuntimeError("strace's summary has no table")
    calls_end = lines[head].index("calls") + len("calls")
    counts, total = {}, None
    for line in lines[head + 1:]:
        tokens = list(re.finditer(r"\S+", line))
        if len(tokens) < 3 or line.startswith("-"):
            continue
        calls = next((int(t.group()) for t in tokens if t.end() == calls_end and t.group().isdigit()), None)
        if calls is None:
            continue
        name = tokens[-1].group()
        if name == "total":
            total = calls
        else:
            counts[name] = counts.get(name, 0) + calls
    return counts, total if total is not None else sum(counts.values())


# perf.

def perf_profile(pid, load, data):
    what, _, _, run_load = load
    if shutil.which("perf") is None:
        raise RuntimeError("perf is not installed (Debian package linux-perf)")
    # --no-buildid-cache: nothing is copied into root's ~/.debug.
    argv = ["perf", "record", "-F", str(PROFILE_FREQ), "--call-graph", "dwarf,16384", "--no-buildid-cache",
            "-p", str(pid), "-o", str(data)]
    with Attached(argv, lambda a: data.exists() and data.stat().st_size > 0, settle=0.5) as recorder:
        run_load()
    if not data.exists():
        raise RuntimeError(f"perf record wrote nothing: {recorder.stderr()}")
    # "[ perf record: Captured and wrote 6.2 MB perf.data (390 samples) ]"
    m = re.search(r"\((\d+) samples\)", " ".join(recorder.lines))
    samples = int(m.group(1)) if m else None
    symbols = parse_shares(perf_report(data, "--sort", "dso,sym", "-g", "none"), with_symbol=True)
    dsos = parse_shares(perf_report(data, "--sort", "dso", "-g", "none"), with_symbol=False)
    if not symbols:
        raise RuntimeError(f"perf recorded no samples of the service: {recorder.stderr()}")
    return {"over": what, "samples": samples, "event": perf_event(data),
            "top": symbols[:TOP_SYMBOLS], "libraries": dsos, "file": str(data)}


def perf_report(data, *args):
    res = run(["perf", "report", "-i", str(data), "--no-children", "--stdio", *args], REPORT_TIMEOUT,
              stdout=subprocess.PIPE)
    return res.stdout.decode(errors="replace")


def perf_event(data):
    """The event perf sampled on: cycles where the CPU counts them, cpu-clock in most VMs."""
    res = run(["perf", "evlist", "-i", str(data)], 60, stdout=subprocess.PIPE, check=False)
    return res.stdout.decode(errors="replace").strip().splitlines()[0] if res.stdout.strip() else ""


SHARE = re.compile(r"^\s*(\d+\.\d+)%\s+(\S.*?)\s*$")
SYMBOL = re.compile(r"^(\S+)\s+\[(.)\]\s+(.*)$")


def parse_shares(text, with_symbol):
    """perf report's lines "12.34%  dso  [.] symbol" (or "12.34%  dso"), largest first."""
    out = []
    for line in text.splitlines():
        m = SHARE.match(line)
        if not m:
            continue
        share, rest = float(m.group(1)), m.group(2)
        if with_symbol:
            s = SYMBOL.match(rest)
            if not s:
                continue
            out.append({"share": share, "dso": library(s.group(1)), "symbol": s.group(3)})
        else:
            out.append({"share": share, "dso": library(rest)})
    return out


def library(dso):
    """A short name for a perf DSO: the kernel, the service, or the library's file name."""
    if dso.startswith("[kernel"):
        return "kernel"
    if os.path.basename(dso) == SERVICE_DSO:
        return "service"
    return os.path.basename(dso)


def perf_callers(data):
    """Call paths of the top symbols, each cut at the first frame in the service's own code.

    perf report's folded caller view (the sampled symbol first, then its callers; paths of at
    least 0.5 % of the samples, symbols of at least 5 %), the paths merged once cut."""
    text = perf_report(data, "--sort", "dso,sym", "-g", "folded,0.5,callee", "--percent-limit", "5")
    own = service_symbols()
    symbols = []
    for line in text.splitlines():
        m = SHARE.match(line)
        if m and SYMBOL.match(m.group(2)):
            if len(symbols) == CALLER_SYMBOLS:
                break
            s = SYMBOL.match(m.group(2))
            symbols.append({"share": float(m.group(1)), "dso": library(s.group(1)), "symbol": s.group(3),
                            "paths": Counter()})
            continue
        folded = re.match(r"^(\d+\.\d+)%\s+(.+)$", line)
        if folded and symbols:
            symbols[-1]["paths"][trim_path(folded.group(2).split(";"), own)] += float(folded.group(1))
    for s in symbols:
        s["paths"] = [{"share": round(v, 2), "path": list(k)} for k, v in s["paths"].most_common(CALLER_PATHS)]
    return symbols


def trim_path(frames, own):
    """The frames from the sampled one up to the first in the service's own code (all of them when
    none is), with runs of unresolved addresses (a library without symbols) folded into one."""
    out = []
    for frame in frames:
        name = frame.removesuffix(" (inlined)")
        if name.startswith("0x"):
            if out and out[-1] == "?":
                continue
            name = "?"
        if out and out[-1] == name:
            continue  # the same function twice: an inlined copy, or recursion
        out.append(name)
        if name in own:
            break
    return tuple(out)


def service_symbols():
    """The names of the functions defined in the service's binary, as perf prints them (demangled,
    without parameters)."""
    try:
        mangled = run(["nm", "--defined-only", str(BIN)], 60, stdout=subprocess.PIPE).stdout.decode(errors="replace")
        names = [p[2] for p in (line.split(" ", 2) for line in mangled.splitlines())
                 if len(p) == 3 and p[1] in "tTwW"]
        res = subprocess.run(["c++filt", "-p"], input="\n".join(names).encode(), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=60)
        return set(res.stdout.decode(errors="replace").splitlines())
    except (OSError, RuntimeError, subprocess.SubprocessError):
        return set()  # paths are then shown whole


# What the run prints and keeps.

def short(name, width=60):
    return name if len(name) <= width else name[:width - 1] + "…"


def event_name(event):
    return event.split(":")[0] or "samples"


def lines(p, full):
    """The section's lines; full (for the file kept after the run) adds every symbol, library and
    the call paths."""
    out = [f"Profile (the service, pid {p['pid']}; bench/README.md says how to read it)"]
    if p.get("why"):
        return out + [f"  not taken: {p['why']}"]
    cpu = p["cpu"]
    parts = []
    for key, unit in (("ms_per_mib", "MiB"), ("ms_per_listing", "listing")):
        if key in cpu:
            parts.append(f"{fmt(cpu[key], 2)} ms per {unit}, over {cpu[key + '_over']}")
        elif key + "_why" in cpu:
            parts.append(f"per {unit}: {cpu[key + '_why']}")
    out.append("CPU time (utime + stime): " + ("; ".join(parts) or "n/a"))
    for name, st in p["strace"].items():
        unit = "listing" if name == "listing" else "MiB"
        if "why" in st:
            out.append(f"System calls per {unit}: not counted: {st['why']}")
            continue
        top = ", ".join(f"{t['syscall']} {calls(t['calls'])}" for t in st["top"])
        out.append(f"System calls per {unit}: {calls(st['total'])} in all; {top} (strace -c -f, {st['over']})")
    for name, pf in p["perf"].items():
        if "why" in pf:
            out.append(f"CPU samples ({name}): not taken: {pf['why']}")
            continue
        out.append(f"CPU samples during {pf['over']} (perf record -F {PROFILE_FREQ}, {event_name(pf['event'])}, "
                   f"{pf['samples'] if pf['samples'] is not None else '?'} samples):")
        libs = pf["libraries"] if full else pf["libraries"][:6]
        rest = sum(x["share"] for x in pf["libraries"]) - sum(x["share"] for x in libs)
        out.append("  by library: " + ", ".join(f"{x['dso']} {x['share']:.1f} %" for x in libs)
                   + (f", others {rest:.1f} %" if rest >= 0.05 else ""))
        width = max(len(x["dso"]) for x in pf["top"])
        for x in pf["top"]:
            out.append(f"  {x['share']:5.1f} %  {x['dso'].ljust(width)}  {x['symbol'] if full else short(x['symbol'])}")
        if full:
            out += caller_lines(pf.get("callers"))
    if not full and p.get("report"):
        out.append(f"Call paths of the top symbols, and the rest of this section: {p['report']}")
    return out


def caller_lines(callers):
    if callers is None:
        return []
    if isinstance(callers, dict):  # {"why": ...}
        return [f"  call paths: {callers['why']}"]
    out = [f"  call paths of the top {len(callers)} symbols, from the sampled function up to the first frame in "
           f"the service's own code (share of all samples):"]
    for s in callers:
        out.append(f"    {s['share']:.1f} %  {s['symbol']}")
        for path in s["paths"]:
            out.append(f"      {path['share']:5.2f} %  " + " <- ".join(short(f, 80) for f in elide(path["path"])))
        if not s["paths"]:
            out.append("      (no single path holds 0.5 % of the samples)")
    return out


def elide(frames, head=3, tail=4):
    """A long path (the kernel's receive path, say) as its first and last frames."""
    return frames if len(frames) <= head + tail + 1 else [*frames[:head], "…", *frames[-tail:]]


def calls(n):
    return f"{n:,.0f}" if n >= 100 else f"{n:.1f}"


def keep_report(p):
    """Writes the full section to the run's directory and copies it beside the scripts; returns
    the path of the copy (or of the original when the copy cannot be written)."""
    text = "\n".join(lines(p, full=True)) + "\n"
    original = os.path.join(p["dir"], "profile.txt")
    try:
        for st in p["strace"].values():
            if st.get("file") and os.path.exists(st["file"]):
                with open(st["file"]) as f:
                    text += f"\nstrace -c -f, {st['over']}:\n" + f.read()
        with open(original, "w") as f:
            f.write(text)
        shutil.copyfile(original, PROFILE_KEEP)
        return str(PROFILE_KEEP)
    except OSError as e:
        log(f"profile: cannot keep the report: {e}")
        return original if os.path.exists(original) else ""


def print_profile(p):
    print()
    print("\n".join(lines(p, full=False)), flush=True)
