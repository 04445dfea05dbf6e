"""A host that serves its scene on its main thread (support/main_thread_host.py): a worker's
call whose host call is posted to the main thread, and a call that the main thread makes
meanwhile, both end, and leave what one order of the two calls or the other leaves.

Each case plays on fresh worlds in a child interpreter: the two calls together (the main
thread's call while the worker waits inside its posted host call, which the main thread serves
inside its own host calls, or only once its call has ended), and the plays of the
oracle: the worker's call first and then the main thread's, the other way round, and, for two
calls of one `Api` that may not overlap (runs, and changes or scans of its buffer), each alone
(the other refused with its log line; a refused change raises RuntimeError with it). The
play together must match one of those in the buffer, the stored buffer, the selection, the
validator's queue, the exports and both answers. Several cases share a child; a case whose
child stops answering for `HANG` seconds hangs (the child then dumps its threads' stacks),
and the cases after it go on in a new child.
"""
import concurrent.futures
import json
import pprint
import queue
import threading

import pytest

from support import main_thread_host as mth
from support.subproc import spawn_python

HANG = mth.HANG


def show(value):
    """A failure's message in full (pytest shortens the repr of other objects)."""
    return "\n" + pprint.pformat(value, width=110)


def summary(found):
    """A short form of a play's outcome for a failure's message."""
    if "crash" in found:
        return found["crash"]
    return {"buffers": [[(b["name"], len(b["joint"]["children"])) for b in buffer]
                        for buffer in found["buffers"]],
            "stored": None if found["stored"] is None else
            [(b["name"], len(b["joint"]["children"])) for b in found["stored"]],
            "queues": [len(q) for q in found["queues"]], "files": len(found["files"]),
            "exported": found["exported"], "answers": found["answers"],
            "errors": found["errors"], "refusals": found["refusals"], "met": found["met"],
            "off_main": found["off_main"]}


CHILD = r"""
import faulthandler, json, os, shutil, sys, tempfile
from support import main_thread_host as mth

tempfile.tempdir = tempfile.mkdtemp()   # every world's folders, removed at the end


class Parts:                         # each line of a play is a part of its item; each gives the
    hang = False                     # item its own time before the stacks are dumped

    def write(self, text):
        faulthandler.dump_traceback_later({hang!r} - 2, exit=True)
        for line in text.splitlines():
            part = json.loads(line)
            Parts.hang = Parts.hang or "hang" in part
            print(json.dumps({{"part": part}}), flush=True)

    def flush(self):
        pass


for item in {items!r}:
    print(json.dumps({{"begun": item}}), flush=True)
    Parts().write("{{}}")
    {play}
    print(json.dumps({{"done": item}}), flush=True)
    if Parts.hang:                   # a thread waits for good: the next items in a new child
        faulthandler.dump_traceback(all_threads=True)
        os._exit(0)
shutil.rmtree(tempfile.tempdir, ignore_errors=True)
"""


def play_in_children(play, items, lanes=3):
    """Plays each item in a child (`play`, a statement over `item` and `Parts()`), several items
    to a child, `lanes` children at a time: {item: [the lines the play wrote]}. An item whose
    child went quiet for HANG seconds, or ended before the item's end, has a last line
    {"hang": why, with the stacks}."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(lanes) as pool:
        for found in pool.map(lambda lane: _play_lane(play, items[lane::lanes]), range(lanes)):
            results.update(found)
    return results


def _play_lane(play, items):
    results, remaining = {}, list(items)
    while remaining:
        child = spawn_python(CHILD.format(items=remaining, hang=HANG, play=play))
        lines, errors = queue.SimpleQueue(), []
        threading.Thread(target=lambda: [lines.put(l) for l in child.stdout] + [lines.put(None)],
                         daemon=True).start()
        reader = threading.Thread(target=lambda: errors.extend(child.stderr), daemon=True)
        reader.start()
        current = last = None
        while True:
            try:
                line = lines.get(timeout=HANG + 15)
            except queue.Empty:
                line = "quiet"
            if line is None or line == "quiet":
                child.kill()
                child.wait()
                reader.join(10)
                why = ("no answer for %ss" % (HANG + 15) if line == "quiet"
                       else "the child ended (%s)" % child.returncode)
                if current is not None:
                    results[current].append({"hang": why + "\n" + "".join(errors)[-6000:]})
                elif not any(item in results for item in remaining):
                    for item in remaining:      # no item ended: the child cannot play them
                        results[item] = [{"hang": why + "\n" + "".join(errors)[-6000:]}]
                elif last is not None and results[last] and "hang" in results[last][-1]:
                    results[last][-1]["hang"] += "\n" + "".join(errors)[-6000:]
                break
            report = json.loads(line)
            if "begun" in report:
                current = report["begun"]
                results[current] = []
            elif "part" in report:
                if report["part"]:
                    results[current].append(report["part"])
            else:
                last, current = current, None
        remaining = [item for item in items if item not in results]
        child.stdout.close()
        child.stderr.close()
    return results


# -- the table: worker call x main-thread call -------------------------------------------------

def cases():
    """Each worker call that calls the host, inside its first posted host call and inside the
    middle one, against each main-thread call; where the main thread's call calls the host too,
    once with the main thread serving posted calls inside its own host calls ("served") and
    once not ("held": the worker waits until the main thread's call has ended). A worker call
    that calls no host, inside the main thread's call."""
    out = []
    for worker in mth.WORKER_CALLS:
        for main in mth.MAIN_CALLS:
            if not mth.CALLS[worker][1]:
                out.append((f"{worker}/{main}", worker, main, 1, True))
                continue
            for nth in ("first", "middle"):
                modes = ("served", "held") if mth.CALLS[main][1] else ("held",)
                out += [(f"{worker}/{main}/{nth}/{mode}", worker, main,
                         1 if nth == "first" else nth, mode == "served") for mode in modes]
    return out


CASES = cases()


@pytest.fixture(scope="module")
def table():
    play = "mth.play_cases([c for c in %r if c[0] == item], out=Parts())" % (CASES,)
    return play_in_children(play, [name for name, *_ in CASES])


def expected_meeting(worker, main):
    if mth.CALLS[worker][1]:
        return "main inside worker"
    return "worker inside main" if mth.CALLS[main][1] else "no host call"


@pytest.mark.parametrize("name, worker, main, nth, served", CASES, ids=[c[0] for c in CASES])
def test_a_worker_call_inside_its_posted_host_call_and_a_main_thread_call_end_in_one_order(
        table, name, worker, main, nth, served):
    found = table[name][-1]
    assert "hang" not in found, found["hang"]
    plays = found["plays"]
    together = plays["together"]
    assert together.get("off_main") == [], show(summary(together))   # the host as it claims
    assert together["met"] == expected_meeting(worker, main), show(summary(together))
    matched, diff = mth.judge(plays, worker, main)
    assert matched is not None, show({"differs in": diff, **{how: summary(play)
                                                             for how, play in plays.items()}})


def test_the_orders_of_the_table_differ_so_the_oracle_tells_them_apart(table):
    # Each call's effect is visible: for every call but those that no other call of the table
    # changes or depends on (`exists` answers True throughout, `update` stores the buffer that
    # every call leaves alone or stores itself), some case ends otherwise in each order.
    differ = [(worker, main) for name, worker, main, *_ in CASES if "plays" in table[name][-1] and
              mth.differences(table[name][-1]["plays"]["worker first"],
                              table[name][-1]["plays"]["main first"])]
    assert {w for w, _ in differ} == set(mth.WORKER_CALLS) - {"exists", "update"}, show(differ)
    assert {m for _, m in differ} == set(mth.MAIN_CALLS) - {"exists"}, show(differ)


@pytest.mark.parametrize("name, refused, line", [
    ("update/scan/first/served", "main", "Buffer Change Already Running"),
    ("load/scan/middle/held", "main", "Buffer Change Already Running"),
    ("validate/scan/first/held", "main", "Scan Already Running"),
    ("rename/scan", "worker", "Scan Already Running"),
])
def test_a_change_or_scan_that_meets_another_threads_hold_of_the_buffer_is_refused(
        table, name, refused, line):
    # The worker holds the buffer inside its posted host call (or the main thread inside its
    # scan's): the other call is refused with the holder's line, and the outcome is the
    # holder's call alone.
    plays = table[name][-1]["plays"]
    matched, diff = mth.judge(plays, *[c[1:3] for c in CASES if c[0] == name][0])
    assert matched == ("worker alone" if refused == "main" else "main alone"), show(diff)
    assert plays["together"]["refusals"] == [line], show(summary(plays["together"]))


# The worker's update inside its second posted host call: it has erased the stored copy and not
# yet embedded the buffer. The main thread loads meanwhile, as a host that serves the worker's
# two calls around its own does.
BETWEEN = [(f"update/load/second/{mode}", "update", "load", 2, mode == "served")
           for mode in ("served", "held")]


@pytest.fixture(scope="module")
def between():
    play = "mth.play_cases([c for c in %r if c[0] == item], out=Parts())" % (BETWEEN,)
    return play_in_children(play, [name for name, *_ in BETWEEN], lanes=2)


@pytest.mark.parametrize("name", [name for name, *_ in BETWEEN])
def test_a_main_thread_load_between_a_workers_erase_and_embed_is_refused_and_nothing_is_emptied(
        between, name):
    found = between[name][-1]
    assert "hang" not in found, found["hang"]
    plays = found["plays"]
    together = plays["together"]
    matched, diff = mth.judge(plays, "update", "load")
    assert matched == "worker alone", show({"differs in": diff, **{how: summary(play)
                                                                   for how, play in plays.items()}})
    assert together["refusals"] == ["Buffer Change Already Running"], show(summary(together))
    assert together["stored"] == together["buffers"][0] and len(together["stored"]) == 4


# -- seeded random histories over two Apis sharing one host -----------------------------------

SEEDS = list(range(12))


@pytest.fixture(scope="module")
def histories():
    return play_in_children("mth.play_random(item, out=Parts())", SEEDS)


@pytest.mark.parametrize("seed", SEEDS)
def test_random_interleavings_over_two_Apis_sharing_one_host_end_in_one_order(histories, seed):
    lines = histories[seed]
    history = lines[0]["history"] if lines and "history" in lines[0] else None
    begun = [line["begun"] for line in lines if "begun" in line]
    assert "hang" not in lines[-1], show(history) + "\nstep %s\n" % begun[-1:] + lines[-1]["hang"]
    pairs = [line for line in lines if "step" in line]
    for step in pairs:
        plays = step["plays"]
        assert step["matched"] is not None, show({
            "history": history, "step": step["step"], "differs in": step["diff"],
            **{how: summary(play) for how, play in plays.items()}})
    assert len(pairs) == sum(1 for s in history if s[0] == "pair")
