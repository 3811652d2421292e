"""Real WebDAV clients driven from the black-box tests and the benchmarks: litmus with its output
parsed, cadaver scripted, rclone with a remote made on the fly, and a davfs2 mount that is always
unmounted.

API
---

run_litmus(url, user, password, workdir, suites=LITMUS_SUITES, timeout=900) -> LitmusRun
    Runs every suite of litmus (-k: one failing suite does not stop the others) against the
    collection url, in workdir (litmus writes debug.log and child.log there: the full HTTP
    traces, each request tagged "X-Litmus: suite: n (test)"; its output is kept as litmus.out).
    The run's parsed results.

LitmusRun:
    output                 what litmus printed, carriage returns turned into line feeds
    summaries              {suite: (run, passed, failed)} from its "<- summary for" lines
    summary_lines          those lines as printed
    failed, skipped        [(suite, "n. name", reason)] of the tests that failed or were skipped
    warnings               [(suite, "n. name", text)]
    missing                suites asked for that printed no summary (a crash, or not run)
    ok                     every suite summarised, nothing failed or skipped
    report()               the summary lines, then each failure, skip and warning on a line

run_cadaver(url, user, password, commands, workdir, timeout=120) -> str
    Runs cadaver on url with commands (one per line) on its standard input and the login in a
    .netrc under workdir (its HOME); returns what it printed. cadaver's exit status says nothing
    of its commands: check the text ("succeeded." / "failed:").

rclone_env(user, password, workdir) -> dict
    The environment for rclone's webdav remote: its login (password obscured by `rclone obscure`)
    in RCLONE_WEBDAV_* variables, so that the key is on no command line, and a config file of
    its own in workdir.

rclone_remote(url, path="") -> str
    The on-the-fly remote ":webdav,url='URL',vendor=other:PATH".

rclone(args, env, timeout=300) -> CompletedProcess
    Runs /usr/bin/rclone with args and env; raises with its output when it fails.

davfs_mount(url, user, password, workdir, timeout=60) -> context manager yielding the mount point
    Mounts url with davfs2 at workdir/mnt (a secrets file of mode 600 and a config file in
    workdir, davfs2's locks on); on leaving the block, also when it raises, unmounts (umount
    waits until davfs2 has sent what it holds); when that fails, ends the mount.davfs process by
    the id in its pid file and detaches the mount lazily.

is_mounted(mount_point) -> bool
    Whether something is mounted there (/proc/self/mounts).

missing_programs(*programs) -> list
    The programs of these (paths or names on PATH) that are not installed.
"""

import contextlib
import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

LITMUS = "/usr/bin/litmus"
CADAVER = "/usr/bin/cadaver"
MOUNT_DAVFS = "/usr/sbin/mount.davfs"
RCLONE = "/usr/bin/rclone"
LITMUS_SUITES = ("basic", "copymove", "props", "locks", "http")

_RUNNING = re.compile(r"^-> running `(\w+)':")
_SUMMARY = re.compile(r"^<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed\.")
_RESULT = re.compile(r"^\s*(\d+)\.\s+(\w+)\.*\s*(pass|FAIL|SKIPPED)\b\s*(.*)$")
_WARNING = re.compile(r"^\s*(?:(\d+)\.\s+(\w+?)\.*\s+|\.+\s+)?WARNING:\s*(.*)$")


@dataclass
class LitmusRun:
    output: str
    suites: tuple
    summaries: dict = field(default_factory=dict)
    summary_lines: list = field(default_factory=list)
    failed: list = field(default_factory=list)
    skipped: list = field(default_factory=list)
    warnings: list = field(default_factory=list)

    @property
    def missing(self):
        return [s for s in self.suites if s not in self.summaries]

    @property
    def ok(self):
        return not (self.missing or self.failed or self.skipped)

    def report(self):
        lines = list(self.summary_lines)
        lines += ["missing: %s (no summary)" % s for s in self.missing]
        for kind, rows in (("FAIL", self.failed), ("SKIPPED", self.skipped), ("WARNING", self.warnings)):
            lines += ["%s %s %s: %s" % (kind, suite, test, text) for suite, test, text in rows]
        return "\n".join(lines)


def parse_litmus(output, suites=LITMUS_SUITES):
    """The results in litmus's output (see LitmusRun)."""
    text = output.replace("\r\n", "\n").replace("\r", "\n")
    run = LitmusRun(text, tuple(suites))
    suite = "?"
    last_test = "?"
    for line in text.split("\n"):
        if m := _RUNNING.match(line):
            suite = m.group(1)
        elif m := _SUMMARY.match(line):
            run.summaries[m.group(1)] = tuple(int(m.group(i)) for i in (2, 3, 4))
            run.summary_lines.append(line.strip())
        elif m := _WARNING.match(line):
            if m.group(1):
                last_test = "%s. %s" % (m.group(1), m.group(2))
            run.warnings.append((suite, last_test, m.group(3).strip()))
        elif m := _RESULT.match(line):
            last_test = "%s. %s" % (m.group(1), m.group(2))
            if m.group(3) == "FAIL":
                run.failed.append((suite, last_test, m.group(4).strip().removeprefix("(").removesuffix(")")))
            elif m.group(3) == "SKIPPED":
                run.skipped.append((suite, last_test, "skipped after an earlier failure"))
        elif line.strip().startswith("...") and "FAIL" in line:
            # The result of a test that printed a warning first stands on a line of its own.
            run.failed.append((suite, last_test, line.split("FAIL", 1)[1].strip(" ()")))
    return run


def run_litmus(url, user, password, workdir, suites=LITMUS_SUITES, timeout=900):
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir), "TESTS": " ".join(suites)}
    # "--": a key may begin with '-', which the suites would read as an option.
    proc = subprocess.run([LITMUS, "-k", "--", url, user, password], cwd=workdir, env=env, capture_output=True,
                          text=True, errors="replace", timeout=timeout)
    (workdir / "litmus.out").write_text(proc.stdout + proc.stderr)
    return parse_litmus(proc.stdout + proc.stderr, suites)


def _netrc_home(url, user, password, workdir):
    host = re.match(r"^\w+://([^/:]+)", url).group(1)
    home = Path(workdir) / "home"
    home.mkdir(parents=True, exist_ok=True)
    netrc = home / ".netrc"
    netrc.write_text("machine %s\nlogin %s\npassword %s\n" % (host, user, password))
    netrc.chmod(0o600)
    return home


def run_cadaver(url, user, password, commands, workdir, timeout=120):
    home = _netrc_home(url, user, password, workdir)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "TERM": "dumb"}
    script = "\n".join(commands) + "\nquit\n"
    proc = subprocess.run([CADAVER, url], input=script, cwd=workdir, env=env, capture_output=True,
                          text=True, errors="replace", timeout=timeout)
    return proc.stdout + proc.stderr


def rclone_env(user, password, workdir):
    obscured = subprocess.run([RCLONE, "obscure", "-"], input=password, capture_output=True, text=True,
                              check=True).stdout.strip()
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir),
            "RCLONE_CONFIG": str(workdir / "rclone.conf"), "RCLONE_CACHE_DIR": str(workdir / "rclone-cache"),
            "RCLONE_WEBDAV_USER": user, "RCLONE_WEBDAV_PASS": obscured}


def rclone_remote(url, path=""):
    return ":webdav,url='%s',vendor=other:%s" % (url, path)


def rclone(args, env, timeout=300):
    proc = subprocess.run([RCLONE, *args], env=env, capture_output=True, text=True, errors="replace",
                          timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError("rclone %s failed (%d):\n%s%s" % (" ".join(args), proc.returncode, proc.stdout,
                                                                proc.stderr))
    return proc


def _davfs_pid(mount_point):
    """The id of the mount.davfs process serving mount_point, from its pid file, or None."""
    name = str(Path(mount_point)).strip("/").replace("/", "-") + ".pid"
    try:
        return int(Path("/var/run/mount.davfs", name).read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def is_mounted(mount_point):
    target = str(Path(mount_point).resolve())
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == target for line in mounts)


@contextlib.contextmanager
def davfs_mount(url, user, password, workdir, timeout=60):
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    mount_point = workdir / "mnt"
    mount_point.mkdir(exist_ok=True)
    secrets = workdir / "davfs2.secrets"
    secrets.write_text('"%s" "%s" "%s"\n' % (url, user, password))
    secrets.chmod(0o600)
    config = workdir / "davfs2.conf"
    # buf_size 64: kernels from 6.16 refuse davfs2's directory reads with its default buffer.
    config.write_text("secrets %s\nuse_locks 1\nbuf_size 64\n" % secrets)
    proc = subprocess.run(["mount", "-t", "davfs", url, str(mount_point), "-o", "conf=%s" % config],
                          capture_output=True, text=True, timeout=timeout)
    try:
        if proc.returncode != 0:
            raise RuntimeError("mount.davfs failed (%d): %s%s" % (proc.returncode, proc.stdout, proc.stderr))
        yield mount_point
    finally:
        _unmount(mount_point, timeout)


def _unmount(mount_point, timeout):
    if not is_mounted(mount_point):
        return
    pid = _davfs_pid(mount_point)
    try:
        done = subprocess.run(["umount", str(mount_point)], capture_output=True, timeout=timeout).returncode == 0
    except subprocess.TimeoutExpired:
        done = False
    if done and not is_mounted(mount_point):
        return
    if pid is not None:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, 15)
    subprocess.run(["umount", "-l", str(mount_point)], capture_output=True)


def missing_programs(*programs):
    return [p for p in programs if not (os.path.exists(p) or shutil.which(p))]
