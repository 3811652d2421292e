"""Figures from rounds: contenders taking turns, medians, and per-round ratios between them."""

import statistics

from report import fmt
from settings import log


def interleaved(contenders, rounds, measure, progress=True):
    """Runs measure(name, argv) for each contender in turn, round after round (A B C A B C ...).

    A contender that fails is dropped from later rounds and reported, so that one broken peer does
    not cost the others their figures. With progress, each round's figures are logged."""
    results = {name: [] for name, _ in contenders}
    failed = {}
    for r in range(rounds):
        for name, argv in contenders:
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
