"""The turns behind scans, buffer calls and validations, played directly: seeded random
histories of runs, calls and waits on three threads (and in signal handlers that run inside a
wait of the main thread) against a small model, in a child interpreter with a time-out.

Each history checks, step by step, who holds and who waits for each key, and that a wait is
refused as closing a circle exactly when waiting would never end (support/turns_model.py).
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
    assert set(seen) == {"taken", "nested", "circle", "waits"}, seen
    kinds = {step[2] for seed in SEEDS for step in play(seed)["history"] if len(step) > 2}
    assert kinds == {"run", "call", "alone", "wait"}
    signals = sum(step[1] == "signal" for seed in SEEDS for step in play(seed)["history"])
    assert signals >= 10, signals


# -- the model's own oracle, on histories small enough to follow by hand -------------------------

def model_after(*steps, actors=3, keys=3):
    model = turns_model.Model(actors, keys)
    answers = []
    for actor, *what in steps:
        answers.append(model.leave(actor) if what == ["leave"] else model.enter(actor, *what))
    return model, answers


@pytest.mark.parametrize("steps, last", [
    # 0 reads key 0 behind 1's run; 2 runs key 1 and reads key 0 behind 0; in a handler, 0
    # reads key 1: the two reads of key 0 come in together once 1 ends, so nothing is stuck
    ([(1, "run", 0), (0, "call", 0), (2, "run", 1), (2, "call", 0), (0, "call", 1)], "waits"),
    # the same with 2 waiting to run key 0: it would come after 0's read, which waits for 2
    ([(1, "run", 0), (0, "call", 0), (2, "run", 1), (2, "run", 0), (0, "call", 1)], "circle"),
    # two calls that both would take over their key wait for each other
    ([(0, "call", 0), (1, "call", 0), (0, "run", 0), (1, "run", 0)], "circle"),
    # a run that takes over its thread's call waits only for the other calls
    ([(0, "call", 0), (1, "call", 0), (2, "run", 0), (0, "run", 0)], "waits"),
    # a handler's run of the key its thread waits for in line
    ([(1, "run", 0), (0, "call", 0), (0, "run", 0)], "circle"),
    # a wait behind a run while the waiting thread holds what the run's thread waits for
    ([(0, "run", 1), (1, "run", 0), (1, "call", 1), (0, "wait", 0)], "circle"),
    # a call alone goes on inside its thread's run, and takes over its thread's call; inside
    # it, a run of its thread goes on too
    ([(0, "run", 0), (0, "alone", 0)], "taken"),
    ([(0, "alone", 0), (0, "run", 0)], "taken"),
    ([(0, "run", 0), (0, "run", 0)], "nested"),
    ([(0, "call", 0), (1, "call", 0), (0, "alone", 0)], "waits"),
    # what a signal handler took inside a wait does not wait for that wait
    ([(1, "call", 0), (2, "run", 2), (1, "call", 2), (0, "run", 0), (0, "call", 1),
      (2, "alone", 1)], "waits"),
    # ... but what it took before that wait does
    ([(1, "call", 0), (2, "run", 2), (1, "call", 2), (0, "call", 1), (0, "run", 0),
      (2, "alone", 1)], "circle"),
])
def test_the_oracle_on_small_histories(steps, last):
    _, answers = model_after(*steps)
    assert answers[-1] == last, answers
