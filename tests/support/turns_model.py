"""Seeded random histories of the module's turns (one run of an object at a time, calls of it
held together) against a small model, played in a child interpreter.

Actors are threads (the main thread among them) that take turns on a few keys through
`_core_testing.turn(kind, key, body)`: a "run" holds the key alone, a "call" holds it with
other calls, an "alone" call holds it as a run does but goes on inside what its thread holds
(and everything goes on inside it), a "wait" only waits until no run holds it. The body of a turn serves the actor's
next commands, so turns nest as the module's calls nest; "leave" ends the innermost one. While
the main thread waits, a signal handler may take a turn of its own inside that wait.

After every step the driver waits until each actor rests (in a body, or back from a refused
turn) or waits in a line, and compares with the model:
- what each turn told, in order: taken, left, or refused as nested or as closing a circle;
- the module's tables: who holds each key (its run, or its calls) and who waits, in order.
The model refuses a wait as closing a circle exactly when, with the wait added, some actor
would wait for ever even if every actor that is not waiting went on to finish all it holds:
an oracle that does not look at the module's graph of waits.

    from support import turns_model
    turns_model.play(seed, steps=40)      # in a child; prints the report as JSON and exits
"""
import copy
import json
import os
import queue
import random
import signal
import threading
import time

RUN, CALL, ALONE, WAIT = "run", "call", "alone", "wait"


# -- the model ---------------------------------------------------------------------------------

class Ticket:
    """A place in a key's line."""

    def __init__(self, actor, key, kind, taking_over=False):
        self.actor, self.key, self.kind, self.taking_over = actor, key, kind, taking_over
        self.mode = RUN if kind in (RUN, ALONE) else CALL


class Hold:
    """A turn whose body runs: `mode` is what it holds (None: nothing of its own); `told` once
    its actor has reached its body."""

    def __init__(self, key, kind, mode, told=True):
        self.key, self.kind, self.mode, self.told = key, kind, mode, told


class Model:
    def __init__(self, actors, keys):
        self.runs = {k: None for k in range(keys)}     # key: (actor, by an alone call) that runs it
        self.callers = {k: [] for k in range(keys)}
        self.line = {k: [] for k in range(keys)}
        self.frames = {a: [] for a in range(actors)}   # actor: Holds and Tickets, innermost last
        self.told = {a: [] for a in range(actors)}     # what each actor is to tell next

    def holds(self, actor, key):
        if self.runs[key] is not None and self.runs[key][0] == actor:
            return ALONE if self.runs[key][1] else RUN
        return CALL if actor in self.callers[key] else None

    def hand_over(self, key):
        line = self.line[key]
        while line:
            t = line[0]
            if t.mode == RUN:
                if t.taking_over:       # beside its thread's calls
                    alone = all(c == t.actor for c in self.callers[key])
                else:
                    alone = not self.callers[key]
                if self.runs[key] is not None or not alone:
                    break
                self.runs[key] = (t.actor, t.kind == ALONE)
            else:
                if self.runs[key] is not None:
                    break
                self.callers[key].append(t.actor)
            line.pop(0)
            frames = self.frames[t.actor]
            frames[frames.index(t)] = Hold(t.key, t.kind, t.mode, told=False)
        for actor in self.frames:
            self.reach(actor)

    def reach(self, actor):
        """An actor whose innermost frame is a granted turn goes into its body; a wait gives
        the key on at once."""
        frames = self.frames[actor]
        if not frames or isinstance(frames[-1], Ticket) or frames[-1].told:
            return
        top = frames[-1]
        top.told = True
        self.told[actor].append(("taken", top.kind, top.key))
        if top.kind == WAIT:
            top.mode = None
            self.callers[top.key].remove(actor)
            self.hand_over(top.key)

    def enter(self, actor, kind, key):
        """A turn taken by `actor` (at rest, or in a signal handler while it waits). Returns
        what the turn answers at once: "taken", "nested", "circle", or "waits"."""
        held = self.holds(actor, key)
        frames = self.frames[actor]
        if held in (RUN, ALONE) or (held == CALL and kind in (CALL, WAIT)):
            if held == RUN and kind in (RUN, WAIT):         # inside a run: only its calls
                self.told[actor].append(("nested", kind, key))
                return "nested"
            frames.append(Hold(key, kind, None))
            self.told[actor].append(("taken", kind, key))
            return "taken"
        ticket = Ticket(actor, key, kind, taking_over=held == CALL)
        self.line[key].insert(0 if ticket.taking_over else len(self.line[key]), ticket)
        frames.append(ticket)
        self.hand_over(key)
        if ticket not in frames:
            return "taken"
        if self.would_never_end():
            frames.pop()
            self.line[key].remove(ticket)
            self.told[actor].append(("circle", kind, key))
            return "circle"
        return "waits"

    def leave(self, actor):
        top = self.frames[actor].pop()
        self.told[actor].append(("left", top.kind, top.key))
        if top.mode == RUN:
            self.runs[top.key] = None
        elif top.mode == CALL:
            self.callers[top.key].remove(actor)
        self.hand_over(top.key)
        self.reach(actor)

    def rests(self, actor):
        frames = self.frames[actor]
        return not frames or not isinstance(frames[-1], Ticket)

    def would_never_end(self):
        """True when some actor would wait for ever: each actor that is not waiting finishes
        what it holds above its innermost wait, over and over, and a wait is left."""
        model = copy.deepcopy(self)
        progress = True
        while progress:
            progress = False
            for actor, frames in model.frames.items():
                while frames and not isinstance(frames[-1], Ticket):
                    model.leave(actor)
                    progress = True
        return any(isinstance(f, Ticket) for frames in model.frames.values() for f in frames)

    def tables(self, idents):
        """As `_core_testing.turns()` shows them: key: (run's thread, callers, line)."""
        out = {}
        for key in self.runs:
            runs = self.runs[key]
            callers = sorted(idents[a] for a in self.callers[key])
            line = [(idents[t.actor], t.mode) for t in self.line[key]]
            if runs is not None or callers or line:
                out[key] = (None if runs is None else idents[runs[0]], callers, line)
        return out


# -- the actors --------------------------------------------------------------------------------

class Actor:
    """A thread that takes the driver's commands: ("enter", kind, key), "leave" and "stop"."""

    def __init__(self, testing, keys):
        self.testing, self.keys = testing, keys
        self.commands = queue.SimpleQueue()
        self.told = queue.SimpleQueue()
        self.ident = None
        self.in_handler = None

    def serve(self):
        while True:
            command = self.commands.get()
            if command == "leave":
                return
            if command == "stop":
                raise SystemExit
            self.enter(*command[1:])

    def enter(self, kind, key):
        def body():
            self.told.put(("taken", kind, key))
            self.serve()
            self.told.put(("left", kind, key))
        refusal, _ = self.testing.turn(kind, self.keys[key], body)
        if refusal != "none" and not (refusal == "nested" and kind in (CALL, ALONE)):
            self.told.put((refusal, kind, key))

    def run(self):
        self.ident = threading.get_ident()
        try:
            self.serve()
        except SystemExit:
            pass

    def on_signal(self, signum, frame):
        command, self.in_handler = self.in_handler, None
        if command is not None:
            self.enter(*command)


def table_of(testing, keys):
    ids = {id(k): i for i, k in enumerate(keys)}
    return {ids[key]: (runs, sorted(callers), [tuple(w) for w in line])
            for key, (runs, callers, line) in testing.turns().items() if key in ids}


def play(seed, steps=40, actors=3, keys=3, timeout=10.0):
    """Plays a random history with the main thread as actor 0, then ends every turn; prints the
    report as JSON and ends the process."""
    import _core_testing as testing

    rng = random.Random(seed)
    key_objects = [object() for _ in range(keys)]
    model = Model(actors, keys)
    cast = [Actor(testing, key_objects) for _ in range(actors)]
    cast[0].ident = threading.get_ident()
    signal.signal(signal.SIGUSR1, cast[0].on_signal)
    for actor in cast[1:]:
        threading.Thread(target=actor.run, daemon=True).start()
    while any(a.ident is None for a in cast):
        time.sleep(0.001)
    idents = [a.ident for a in cast]
    history = []
    report = {"seed": seed, "ok": True, "history": history, "answers": {}}

    def check():
        """Waits until each actor told what the model says and the tables agree."""
        for actor, expected in model.told.items():
            while expected:
                event = expected.pop(0)
                try:
                    got = cast[actor].told.get(timeout=timeout)
                except queue.Empty:
                    return f"actor {actor} never told {event}"
                if tuple(got) != event:
                    return f"actor {actor} told {got}, the model expected {event}"
        want = model.tables(idents)
        deadline = time.monotonic() + timeout
        while True:
            got = table_of(testing, key_objects)
            if got == want:
                break
            if time.monotonic() > deadline:
                return f"tables {got} are not the model's {want}"
            time.sleep(0.002)
        for actor in cast:
            if not actor.told.empty():
                return f"actor {cast.index(actor)} told {actor.told.get()} unexpectedly"
        return None

    def step(ending):
        resting = [a for a in range(actors) if model.rests(a)]
        choices = [("leave", a) for a in resting if model.frames[a]]
        if not ending:
            choices = choices * 2 + [("enter", a) for a in resting]
            if not model.rests(0) and len(model.frames[0]) < 8:
                choices.append(("signal", 0))
        if not choices:
            return "every actor waits" if any(model.frames.values()) else "done"
        what, actor = rng.choice(choices)
        if what == "leave":
            history.append((actor, "leave"))
            model.leave(actor)
            cast[actor].commands.put("leave")
        else:
            kind, key = rng.choice([RUN, CALL, ALONE, WAIT]), rng.randrange(keys)
            answer = model.enter(actor, kind, key)
            history.append((actor, what, kind, key, answer))
            report["answers"][answer] = report["answers"].get(answer, 0) + 1
            if what == "signal":
                cast[0].in_handler = (kind, key)
                signal.pthread_kill(idents[0], signal.SIGUSR1)
            else:
                cast[actor].commands.put(("enter", kind, key))
        return check()

    def drive():
        try:
            for n in range(steps + 1000):
                why = step(ending=n >= steps)
                if why == "done":
                    break
                if why:
                    report.update(ok=False, why=why)
                    break
        except Exception as error:  # noqa: BLE001 - reported
            report.update(ok=False, why=f"{type(error).__name__}: {error}")
        report["tables"] = {str(k): v for k, v in table_of(testing, key_objects).items()}
        print(json.dumps(report), flush=True)
        os._exit(0)

    threading.Thread(target=drive, daemon=True).start()
    cast[0].run()
    time.sleep(3600)
