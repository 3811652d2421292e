"""What a run prints: tables, the summary rows with target and verdict, and their JSON form."""

import json
import sys
import time
from pathlib import Path


def fmt(x, digits=1):
    return "n/a" if x is None else f"{x:.{digits}f}"


def print_table(title, header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print(f"\n{title}")
    print("| " + " | ".join(str(h).ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    sys.stdout.flush()


class Row:
    """One line of the final table. The target applies to the ratio (unit "x") or to the service's own figure.

    digits fixes the decimals of the service and peer figures (counts: 0); by default large
    figures get none and the others two."""

    def __init__(self, metric, service, peer, ratio, op, target, unit, note="", digits=None):
        self.metric, self.service, self.peer, self.ratio = metric, service, peer, ratio
        self.op, self.target, self.unit, self.note = op, target, unit, note
        self.digits = digits

    def verdict(self):
        if self.op is None:
            return ""
        value = self.ratio if self.unit == "x" else self.service
        if value is None:
            return "skip"
        ok = value >= self.target if self.op == ">=" else value <= self.target
        return "pass" if ok else "FAIL"

    def cells(self):
        bound = "n/a" if self.target is None else f"{self.target:g}"  # a bound taken from a figure not measured
        target = "" if self.op is None else f"{'≥' if self.op == '>=' else '≤'} {bound} {self.unit}"
        digits = self.digits
        if digits is None:
            digits = 0 if self.service is not None and self.service >= 1000 else 2
        return [self.metric, fmt(self.service, digits), fmt(self.peer, digits) if self.peer is not None else "—",
                fmt(self.ratio, 2), target, self.verdict(), self.note]

    def as_json(self):
        return {"metric": self.metric, "service": self.service, "peer": self.peer, "ratio": self.ratio,
                "target": None if self.op is None else f"{self.op} {self.target} {self.unit}",
                "verdict": self.verdict(), "note": self.note}


def print_summary(rows, mode, seconds, load_at_start):
    print_table(f"Summary ({mode}, {seconds:.0f} s, load average {load_at_start:.2f} at start)",
                ["metric", "service", "peer", "ratio", "target", "result", "note"],
                [r.cells() for r in rows])


def write_json(path, rows, mode):
    Path(path).write_text(json.dumps(
        {"mode": mode, "date": time.strftime("%Y-%m-%d"), "rows": [r.as_json() for r in rows]},
        indent=2))
