"""What a running process costs, read from /proc: memory, threads, CPU time and open SSH connections."""

import os
import resource
import threading


def proc_status(pid):
    """VmRSS and VmHWM of a process in bytes, from /proc."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def proc_threads(pid):
    """How many threads a process has, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError(f"no Threads line in /proc/{pid}/status")


def proc_cpu_seconds(pid):
    """User plus system CPU time of a whole process (all its threads, living and ended)."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks: the fields after it start past the last ')'.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    """CPU time of this script's waited-for descendants: curl, sshpass and the ssh or sftp under it."""
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def reset_peak_rss(pid):
    """Resets VmHWM to the current RSS (Linux 4.0+); False where not allowed."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def established_to(pid, port):
    """How many of a process's TCP sockets are connected to 127.0.0.1:port (IPv4, ESTABLISHED).

    Counts the SSH connections a relay holds open, e.g. the idle sessions it keeps for reuse."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(f"{fd_dir}/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    remote = f"0100007F:{port:04X}"
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)  # the header
        for line in f:
            fields = line.split()
            # sl local_address rem_address st ... inode (the tenth field)
            if fields[2] == remote and fields[3] == "01" and fields[9] in inodes:
                count += 1
    return count


class RssPoller:
    """Samples VmRSS of one process every few milliseconds in a thread and keeps the maximum."""

    def __init__(self, pid, interval=0.01):
        self.pid, self.interval, self.peak = pid, interval, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, proc_status(self.pid).get("VmRSS", 0))
            except OSError:
                return
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
