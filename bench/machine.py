"""Where a run took place: the CPU model, the core count, the kernel and the load at the start.

Figures from two machines are not comparable, so the run prints this line first and repeats it in
the summary and the JSON."""

import os
import platform


def cpu_model():
    """The first "model name" of /proc/cpuinfo, or the machine type where there is none (e.g. arm64)."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and value.strip():
                    return value.strip()
    except OSError:
        pass
    return platform.machine() or "unknown CPU"


def machine():
    return {"cpu": cpu_model(), "cores": os.cpu_count(), "kernel": platform.release(),
            "load_average": [round(x, 2) for x in os.getloadavg()]}


def describe(m):
    one, five, fifteen = m["load_average"]
    return (f"{m['cpu']}, {m['cores']} cores, kernel {m['kernel']}, load average {one:.2f} / {five:.2f} / "
            f"{fifteen:.2f} (1, 5, 15 min) at the start")
