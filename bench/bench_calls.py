"""Cost of calling a method of the module's function type against a Python function
with the same parameter list: positional, keyword and defaulted calls. Both bodies
only hand back their receiver, so the figures are the cost of the call itself.

The function type is reached through the test-only module, which the build puts in
testing/ beside python/:

Run: PYTHONPATH=build/default/testing /usr/bin/python3 bench/bench_calls.py
"""
import timeit

import _core_testing as T
from figures import clock, figure

PARAMS = ["self", "path", "parameters", "flag"]


class Ours:
    method = T.function("method", PARAMS, {"flag": False}, None, True)


class Theirs:
    def method(self, path, parameters, flag=False):
        return self


CALLS = {
    "positional": "obj.method('p', None, True)",
    "keyword": "obj.method(path='p', parameters=None, flag=True)",
    "defaulted": "obj.method('p', None)",
}


def main(number=400_000, repeat=9):
    print(f"{'call':<12}{'core ns':>10}{'python ns':>12}{'ratio':>8}")
    for name, statement in CALLS.items():
        timers = {kind: timeit.Timer(statement, timer=clock, globals={"obj": cls()})
                  for kind, cls in (("ours", Ours), ("theirs", Theirs))}
        best = {"ours": float("inf"), "theirs": float("inf")}
        for _ in range(repeat):  # interleaved, so load changes hit both alike
            for kind, timer in timers.items():
                best[kind] = min(best[kind], timer.timeit(number) / number)
        ours, theirs = best["ours"], best["theirs"]
        print(f"{name:<12}{ours * 1e9:>10.1f}{theirs * 1e9:>12.1f}{ours / theirs:>8.2f}")
        figure(f"{name} call", ours)
        figure(f"{name} call / Python function's", ours / theirs, "x")


if __name__ == "__main__":
    main()
