"""The turns behind scans, snapshot checks and validations, played directly: seeded random
histories of turns on three threads (and in signal handlers that run inside a turn of the main
thread) against a small model, in a child interpreter with a time-out.

Each history checks, step by step, who holds each key and that a turn is taken, taken again by
its own thread, or refused at once when another thread holds its key: no turn ever waits
(support/turns_model.py).
"""
import json

import pytest

from support import turns_model
from support.subproc import run_python

SEEDS = range(24)
PLAYED = {}


def play(seed, steps=60):
    if seed not in PLAYED:
        code = f"from support import turns_model\nturns_model.play({seed!r}, steps={steps!r})"
        PLAYED[seed] = json.loads(run_python(code, timeout=240).stdout.strip().splitlines()[-1])
    return PLAYED[seed]


@pytest.mark.parametrize("seed", SEEDS)
def test_random_histories_agree_with_the_model(seed):
    report = play(seed)
    assert report["ok"], {k: report[k] for k in ("why", "history", "tables") if k in report}
    assert report["tables"] == {}                     # every turn ended


def test_the_histories_reach_every_answer():
    seen = {}
    for seed in SEEDS:
        for answer, count in play(seed)["answers"].items():
            seen[answer] = seen.get(answer, 0) + count
    assert set(seen) == {"taken", "inner", "overlap"}, seen
    signals = sum(step[1] == "signal" for seed in SEEDS for step in play(seed)["history"])
    assert signals >= 10, signals


@pytest.mark.parametrize("steps, answers", [
    ([(0, 0), (1, 0), (0, 0)], ["taken", "overlap", "inner"]),
    ([(0, 0), (1, 1), (0, 1), (1, 0)], ["taken", "taken", "overlap", "overlap"]),
    ([(0, 0), "leave 0", (1, 0)], ["taken", "taken"]),
])
def test_the_model_on_small_histories(steps, answers):
    model = turns_model.Model(3, 3)
    got = []
    for step in steps:
        if isinstance(step, str):
            model.leave(int(step.split()[1]))
        else:
            got.append(model.enter(*step))
    assert got == answers
