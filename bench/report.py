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
    figures get none and the others two. A row that sums up several runs holds each run's row in
    runs (None for a run that did not reach it); its figures are then the medians across them."""

    def __init__(self, metric, service, peer, ratio, op, target, unit, note="", digits=None):
        self.metric, self.service, self.peer, self.ratio = metric, service, peer, ratio
        self.op, self.target, self.unit, self.note = op, target, unit, note
        self.digits = digits
        self.runs = None

    def judged(self):
        """The figure the target applies to: the ratio (unit "x") or the service's own figure."""
        return self.ratio if self.unit == "x" else self.service

    def verdict(self):
        if self.op is None:
            return ""
        value = self.judged()
        if value is None or self.target is None:
            return "skip"
        ok = value >= self.target if self.op == ">=" else value <= self.target
        return "pass" if ok else "FAIL"

    def figure_digits(self):
        if self.digits is not None:
            return self.digits
        return 0 if self.service is not None and self.service >= 1000 else 2

    def run_value(self):
        """What the runs column shows of this row: the figure the target applies to; without a
        target the ratio where there is a peer, else the service's figure. (value, is_ratio)"""
        if self.op is not None:
            return self.judged(), self.unit == "x"
        return (self.ratio, True) if self.ratio is not None else (self.service, False)

    def runs_cell(self):
        """Each run's figure, e.g. "1.21 / 1.25 / 1.19"; n/a for a run without one."""
        out = []
        for r in self.runs or []:
            value, is_ratio = r.run_value() if r is not None else (None, False)
            out.append(fmt(value, 2 if is_ratio else self.figure_digits()))
        return " / ".join(out)

    def runs_met(self):
        """(runs that met the target, runs), or None for a row without a target."""
        if self.op is None or not self.runs:
            return None
        return sum(1 for r in self.runs if r is not None and r.verdict() == "pass"), len(self.runs)

    def cells(self, with_runs=False):
        bound = "n/a" if self.target is None else f"{self.target:g}"  # a bound taken from a figure not measured
        target = "" if self.op is None else f"{'≥' if self.op == '>=' else '≤'} {bound} {self.unit}"
        digits = self.figure_digits()
        figures = [fmt(self.service, digits), fmt(self.peer, digits) if self.peer is not None else "—",
                   fmt(self.ratio, 2)]
        if with_runs:
            figures.append(self.runs_cell())
        return [self.metric, *figures, target, self.verdict(), self.note]

    def as_json(self):
        out = {"metric": self.metric, "service": self.service, "peer": self.peer, "ratio": self.ratio,
               "target": None if self.op is None else f"{self.op} {self.target} {self.unit}",
               "verdict": self.verdict(), "note": self.note}
        if self.runs is not None:
            out["per_run"] = [r.run_value()[0] if r is not None else None for r in self.runs]
            met = self.runs_met()
            if met is not None:
                out["runs_met"] = met[0]
        return out


def print_summary(rows, mode, seconds, machine_line, runs):
    """The summary table; with several runs its figures are medians across them, and a column gives
    each run's figure."""
    header = ["metric", "service", "peer", "ratio", "target", "result", "note"]
    with_runs = runs > 1
    if with_runs:
        header.insert(4, "runs")
        title = f"Summary ({mode}, medians of {runs} runs, {seconds:.0f} s)"
    else:
        title = f"Summary ({mode}, {seconds:.0f} s)"
    print_table(f"{title}\nMachine: {machine_line}", header, [r.cells(with_runs) for r in rows])


def write_json(path, mode, machine, summary, runs, profile):
    """The medians (rows), each run's own rows (runs), where it ran (machine) and the profile."""
    Path(path).write_text(json.dumps(
        {"mode": mode, "date": time.strftime("%Y-%m-%d"), "machine": machine, "rows": [r.as_json() for r in summary],
         "runs": [[r.as_json() for r in rows] for rows in runs], "profile": profile},
        indent=2))
