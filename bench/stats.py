"""Figures from rounds and runs: contenders taking turns, medians, per-round ratios, and one row per
metric from several runs."""

import statistics

from report import Row, fmt
from settings import log


def interleaved(contenders, rounds, measure, progress=True, alternate=False):
    """Runs measure(name, argv) for each contender in turn, round after round (A B C A B C ...);
    with alternate, every other round in the reverse order (A B B A A B ...), so that neither of
    two contenders always runs right after the other.

    A contender that fails is dropped from later rounds and reported, so that one broken peer does
    not cost the others their figures. With progress, each round's figures are logged."""
    results = {name: [] for name, _ in contenders}
    failed = {}
    for r in range(rounds):
        for name, argv in (contenders[::-1] if alternate and r % 2 else contenders):
            if name in failed:
                results[name].append(None)
                continue
            try:
                results[name].append(measure(name, argv))
            except Exception as e:
                failed[name] = str(e)
                results[name].append(None)
                log(f"  {name}: failed in round {r + 1}: {e}")
        if progress:
            log(f"  round {r + 1}/{rounds}: " + ", ".join(
                f"{n} {fmt(results[n][-1], 3)}" for n, _ in contenders))
    return results, failed


def median(values):
    vals = [v for v in values if v is not None]
    return statistics.median(vals) if vals else None


def spread(values):
    """(min, max) of the figures there are, (None, None) when there are none."""
    vals = [v for v in values if v is not None]
    return (min(vals), max(vals)) if vals else (None, None)


def round_ratios(a, b, invert=False):
    """Per-round ratio a/b (or b/a), only for rounds where both have a figure."""
    out = []
    for x, y in zip(a, b):
        if x is None or y is None or x == 0 or y == 0:
            out.append(None)
        else:
            out.append(y / x if invert else x / y)
    return out


def across_runs(runs):
    """One row per metric from several runs of the same rows (a list of lists of Row, one per run).

    Service, peer and ratio are the medians of the runs' figures (the ratio that of the runs'
    ratios, each already a median of per-round ratios), and so the verdict is the median's. The
    note is the one most runs gave; a run that missed the target or has no figure adds its own
    when it differs, and when not every run met the target the note says how many did."""
    order, by_metric = [], {}
    for i, rows in enumerate(runs):
        for r in rows:
            if r.metric not in by_metric:
                order.append(r.metric)
                by_metric[r.metric] = [None] * len(runs)
            by_metric[r.metric][i] = r
    out = []
    for metric in order:
        per = by_metric[metric]
        have = [r for r in per if r is not None]
        first = have[0]
        row = Row(metric, median([r.service for r in have]), median([r.peer for r in have]),
                  median([r.ratio for r in have]), first.op, median([r.target for r in have]), first.unit,
                  digits=first.digits)
        row.runs = per
        row.note = runs_note(row, per)
        out.append(row)
    return out


def runs_note(row, per):
    notes = [r.note for r in per if r is not None and r.note]
    common = max(notes, key=notes.count) if notes else ""  # max keeps the earliest of equal counts
    parts = [common] if common else []
    for i, r in enumerate(per):
        if r is not None and r.note and r.note != common and (r.judged() is None or r.verdict() == "FAIL"):
            parts.append(f"r{i + 1}: {r.note}")
    met = row.runs_met()
    if met is not None and len(per) > 1 and met[0] < met[1]:
        parts.insert(0, f"{met[0]} of {met[1]} runs met it")
    return "; ".join(parts)
