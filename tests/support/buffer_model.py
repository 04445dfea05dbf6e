"""Seeded random histories of two threads calling one buffer, with hooks that call back, against
a small model of who holds the buffer; played in a child interpreter.

Two actors (threads) take a driver's commands. A command calls one of OPS on the buffer of a
world of support/one_change.py; a call told to hold stops at its first host call of its site
(HOLD_SITE) and serves the actor's next commands there, as a hook that calls the module back
does, until "leave". So calls nest on one thread, and a call of the other actor meets them.

The model knows which actor holds the buffer (the one with calls under way) and what each call
must then answer:
- a read never waits and is never refused;
- a change, `validate()`, a scan, a reload or a check of the snapshot while the other actor holds
  the buffer is refused at once: a change (and `validate()`) raises RuntimeError with the line
  "<holder> Already Running", where <holder> is "Buffer Change" or "Scan" after the other
  actor's outermost call; a scan, a reload or a check answers False; the line is logged once,
  within the buffer's budget: the first BUDGET refusals of one text are logged, a later one
  may be or not (the budget grows back with time);
- on the actor's own thread: inside one of its scans or reloads, a change (and `validate()`)
  raises RuntimeError "Scan Already Running" and a scan or reload answers False, each logging
  the line; otherwise every call goes on.
After every step the driver compares each answer and the refusal lines logged with the model's.

At the end the history is played again on a fresh world by one thread, without the calls that
the other actor's hold refused (its reads moved before that hold): the buffer, its
incompatibles, the stored copy, the count of every host call and every answer must be the same.
So a refused call changed nothing, no host method ran twice, and no work was lost.

    from support import buffer_model
    buffer_model.play(seed, steps=40)     # prints the report as JSON
"""
import json
import queue
import random
import threading
import traceback

from support import one_change as oc
from support import thread_rig as rig

WAIT = oc.WAIT
# A buffer's refusals of one text that are all logged; later ones spend what its budget has
# grown back meanwhile (docs/threads.md, "How often a refusal is logged").
BUDGET = 20

READS = {
    "get": lambda w, a: oc.names(w.buffer.get()),
    "get_checked": lambda w, a: oc.names(w.buffer.get_checked()),
    "groups": lambda w, a: w.buffer.get_path_groups(),
    "exists": lambda w, a: w.buffer.exists(),
    "in": lambda w, a: [b in w.buffer for b in w.buffer.get()],
    "incompatibles": lambda w, a: [str(p) for p in w.buffer.incompatibles],
    "is_match": lambda w, a: w.buffer.is_match(),
}
CHANGES = {
    "add": lambda w, a: w.buffer.add([w.extra(a)]),
    "remove": lambda w, a: w.buffer.remove(w.buffer.get()[0] if w.buffer.get() else w.extra(a)),
    "set": lambda w, a: w.buffer.set(w.buffer.get()[:2] + [w.extra(a)]),
    "erase": lambda w, a: w.buffer.erase(),
    "clear": lambda w, a: w.buffer.clear(True),
    "_clear": lambda w, a: w.buffer._clear(w.buffer.get()[:1]),
    "load": lambda w, a: w.buffer.load(),
    "update": lambda w, a: w.buffer.update(),
    "rename": lambda w, a: w.buffer.rename(*(("grp_", "G_"), ("G_", "grp_"))[a]),
    "sort": lambda w, a: w.buffer.sort(),
    "validate": lambda w, a: w.buffer.validate(),
}
RUNS = {
    "scan": lambda w, a: w.scanner.upload_buffer(),
    "reload": lambda w, a: w.scanner.reload_buffer(),
}
CHECKS = {"is_valid": lambda w, a: w.buffer.is_valid()}
OPS = {**READS, **CHANGES, **RUNS, **CHECKS}
# Where a call told to hold stops: its first host call of that site on its thread.
HOLD_SITE = {"erase": "erase", "clear": "erase", "update": "erase", "load": "load",
             "validate": "query", "scan": "query", "reload": "query"}
# What a call that holds the buffer is taken as.
HOLDER = {**{op: "Buffer Change" for op in CHANGES}, "validate": "Scan", "scan": "Scan",
          "reload": "Scan"}


class Actor:
    """A thread that serves commands: ("call", id, op, arg, hold), "leave" and "stop"."""

    def __init__(self, world, index):
        self.world, self.index = world, index
        self.commands = queue.SimpleQueue()
        self.told = queue.SimpleQueue()
        self.hold_at = None
        self.calling = None
        self.held = {}          # id: whether the call held

    def serve(self):
        while True:
            try:
                command = self.commands.get(timeout=WAIT)
            except queue.Empty:
                self.told.put(("hang", self.index))
                raise oc.Hang("the driver sent nothing")
            if command == "leave":
                return
            if command == "stop":
                raise SystemExit
            self.call(*command[1:])

    def call(self, ident, op, arg, hold):
        outer = self.calling
        self.calling = ident
        self.hold_at = HOLD_SITE.get(op) if hold else None
        self.held[ident] = False
        answer = oc.attempt(OPS[op], self.world, arg)
        self.hold_at = None
        self.calling = outer
        self.told.put(("done", ident, answer))

    def hook(self, site):
        if self.hold_at != site:
            return
        self.hold_at = None
        self.held[self.calling] = True
        self.told.put(("held", self.calling))
        self.serve()

    def run(self):
        try:
            self.serve()
        except SystemExit:
            pass


def install(actors):
    """The hook of each hold site: the actor of the calling thread holds there."""
    by_thread = {}

    def site_hook(site):
        def hook(*args):
            actor = by_thread.get(threading.get_ident())
            if actor is not None:
                actor.hook(site)
        return hook
    rig.HOOKS.clear()
    for site in set(HOLD_SITE.values()):
        rig.HOOKS[site] = site_hook(site)
    return by_thread


def start(actors, by_thread):
    threads = []
    for actor in actors:
        ready = threading.Event()

        def run(actor=actor, ready=ready):
            by_thread[threading.get_ident()] = actor
            ready.set()
            actor.run()
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        ready.wait(WAIT)
        threads.append(thread)
    return threads


# -- the model ---------------------------------------------------------------------------------

class Model:
    def __init__(self, actors=2):
        self.frames = {a: [] for a in range(actors)}     # (op, id) under way, innermost last

    def holder(self, actor):
        """The other actor that holds the buffer, or None."""
        for other, frames in self.frames.items():
            if other != actor and frames:
                return other
        return None

    def predict(self, actor, op):
        """What `op` of `actor` answers now when refused, the line it logs, and why it is
        refused ("overlap": the other actor holds the buffer; "nested": inside the actor's own
        scan or reload); (None, None, None) when it goes on."""
        if op in READS:
            return None, None, None
        other = self.holder(actor)
        if other is not None:
            line, why = HOLDER[self.frames[other][0][0]] + " Already Running", "overlap"
        elif op not in CHECKS and any(f[0] in RUNS for f in self.frames[actor]):
            line, why = "Scan Already Running", "nested"
        else:
            return None, None, None
        return (["raised", "RuntimeError", line] if op in CHANGES else False), line, why


def refused_form(op, answer):
    """True when `answer` is what a refused `op` answers (a check's False may be its own)."""
    if op in RUNS:
        return answer is False
    return (op in CHANGES and isinstance(answer, list) and answer[:2] == ["raised", "RuntimeError"]
            and answer[2].endswith("Already Running"))


def play(seed, steps=40):
    rng = random.Random(seed)
    report = {"seed": seed, "ok": True, "history": [], "answers": {}, "held": {}}
    try:
        _play(rng, steps, report)
    except BaseException:  # noqa: BLE001 - reported
        report.update(ok=False, why=traceback.format_exc())
    rig.HOOKS.clear()
    oc.report(report)


def _play(rng, steps, report):
    lines = rig.install_log()
    world = oc.World()
    actors = [Actor(world, a) for a in range(2)]
    start(actors, install(actors))
    model = Model()
    history = report["history"]
    events = []                 # (actor, command, why refused) in the order sent
    answers = {}
    seen = [0]                  # refusal lines compared so far
    made = {}                   # refusals of the world's buffer so far, by line
    nested = []                 # the lines of calls refused inside their own thread's scan

    def told(actor):
        try:
            return actors[actor].told.get(timeout=WAIT)
        except queue.Empty:
            raise oc.Hang("actor %d told nothing" % actor)

    def leave(actor):
        op, ident = model.frames[actor].pop()
        history.append((actor, "leave"))
        events.append((actor, "leave", None))
        actors[actor].commands.put("leave")
        got = told(actor)
        if got[:2] != ("done", ident):
            return "actor %d told %s after leave, not the end of %s" % (actor, got, op), None
        answers[ident] = got[2]
        if refused_form(op, got[2]):
            return "%s held the buffer, then answered %s" % (op, got[2]), None
        return None, None

    def call(actor):
        kind = rng.random()
        pool = (READS if kind < 0.25 else RUNS if kind < 0.4 else CHECKS if kind < 0.45 else
                CHANGES)
        op = rng.choice(sorted(pool))
        hold = op in HOLD_SITE and rng.random() < 0.7
        ident = len(events)
        command = ("call", ident, op, rng.randrange(2), hold)
        refused, line, why = model.predict(actor, op)
        history.append((actor, op, hold, why or "on", line))
        report["answers"][why or "on"] = report["answers"].get(why or "on", 0) + 1
        events.append((actor, command, why))
        actors[actor].commands.put(command)
        got = told(actor)
        if why is not None:
            answers[ident] = got[-1]
            if got != ("done", ident, refused):
                return ("%s of actor %d told %s, the model expected %s"
                        % (op, actor, got, refused)), None
            if why == "nested":
                nested.append(line)
            return None, line
        if got == ("held", ident):
            model.frames[actor].append((op, ident))
            report["held"][op] = report["held"].get(op, 0) + 1
        elif got[:2] == ("done", ident):
            answers[ident] = got[2]
            if refused_form(op, got[2]):
                return ("%s of actor %d answered %s; the model let it go on"
                        % (op, actor, got[2])), None
        else:
            return "%s of actor %d told %s" % (op, actor, got), None
        return None, None

    for n in range(steps + 100):
        choices = [("leave", a) for a in range(2) if model.frames[a]]
        if n < steps:
            choices += [("call", a) for a in range(2) if len(model.frames[a]) < 4] * 2
        if not choices:
            break
        what, actor = rng.choice(choices)
        error, line = leave(actor) if what == "leave" else call(actor)
        if error:
            report.update(ok=False, why=error)
            return
        expected = [line] if line else []
        found = [line for line in rig.settle(lines) if rig.REFUSED in line][seen[0]:]
        seen[0] += len(found)
        if line:
            made[line] = made.get(line, 0) + 1
        if found != expected and not (found == [] and line and made[line] > BUDGET):
            report.update(ok=False, why="step %d logged %s, the model expected %s"
                          % (len(history) - 1, found, expected))
            return
    for actor in actors:
        actor.commands.put("stop")
    together = outcome(world)
    replayed, replay_answers = replay(events, actors)
    report["refusals"] = seen[0]
    again = [line for line in rig.settle(lines) if rig.REFUSED in line][seen[0]:]
    if not logged_within_budget(again, nested):
        report.update(ok=False, why="played again, it logged %s, not %s" % (again, nested))
        return
    differs = [key for key in together if together[key] != replayed[key]]
    if differs:
        report.update(ok=False, why="played again by one thread, it differs in %s: %s / %s"
                      % (differs, {k: together[k] for k in differs},
                         {k: replayed[k] for k in differs}))
        return
    for ident, answer in replay_answers.items():
        if answers.get(ident) != answer:
            report.update(ok=False, why="call %d answered %s together and %s played again"
                          % (ident, answers.get(ident), answer))
            return
    if set(replay_answers) != {i for i, (_, c, why) in enumerate(events)
                               if c != "leave" and why != "overlap"}:
        report.update(ok=False, why="the replay did not make every call")


def logged_within_budget(found, expected):
    """Whether the refusal lines `found` are the `expected` ones in order, but for lines of a
    text past the first BUDGET of it, which may be missing."""
    made, found = {}, list(found)
    for line in expected:
        made[line] = made.get(line, 0) + 1
        if found and found[0] == line:
            found.pop(0)
        elif made[line] <= BUDGET:
            return False
    return not found


def outcome(world):
    buffer = world.buffer
    return {"buffer": buffer.encode(buffer.get()),
            "incompatibles": [str(p) for p in buffer.incompatibles],
            "stored": world.host.stored(), "calls": oc.counts(world.host)}


def replay(events, actors):
    """The history again on a fresh world, by one actor: the calls that the other actor's hold
    refused left out, and the other actor's reads during a hold made before that hold began.
    Answers (outcome, {id: answer})."""
    sequence, tree, reads_during, holder, depth = [], [], [], None, 0
    for actor, command, why in events:
        if why == "overlap":
            continue
        if holder is not None and actor != holder:
            reads_during.append(_replayed(command, actors[actor]))   # a read: never refused
            continue
        if command == "leave":
            tree.append("leave")
            depth -= 1
        else:
            tree.append(_replayed(command, actors[actor]))
            if actors[actor].held.get(command[1]):
                depth += 1
                holder = actor
        if depth == 0:
            sequence += reads_during + tree
            tree, reads_during, holder = [], [], None
    world = oc.World()
    actor = Actor(world, 0)
    by_thread = install([actor])
    for command in sequence + ["stop"]:
        actor.commands.put(command)
    thread = start([actor], by_thread)[0]
    thread.join(WAIT * 4)
    if thread.is_alive():
        raise oc.Hang("the replay never ended")
    answers = {}
    while not actor.told.empty():
        got = actor.told.get()
        if got[0] == "done":
            answers[got[1]] = got[2]
    rig.HOOKS.clear()
    return outcome(world), answers


def _replayed(command, actor):
    """A call as played again: it holds where it held together."""
    if command == "leave":
        return command
    _, ident, op, arg, _ = command
    return ("call", ident, op, arg, actor.held.get(ident, False))
