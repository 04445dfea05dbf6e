"""Seeded random histories of the module's turns (one run of an object at a time, and nothing
ever waits for one) against a small model, played in a child interpreter.

Actors are threads (the main thread among them) that take turns on a few keys through
`_core_testing.turn(key, body)`. The body of a turn serves the actor's next commands, so turns
nest as the module's runs nest; "leave" ends the innermost one. A signal handler on the main
thread may take a turn of its own inside the main thread's body.

After every step the driver waits until each actor has told what the model expects and compares
the module's table of taken keys with the model's:
- what each turn told: taken, taken again by its own thread (inner), or refused at once because
  another thread holds the key (overlap). A turn is never left waiting;
- the module's table: which thread holds each key, and how deep.

    from support import turns_model
    turns_model.play(seed, steps=40)      # in a child; prints the report as JSON and exits
"""
import json
import os
import queue
import random
import signal
import threading
import time


# -- the model ---------------------------------------------------------------------------------

class Model:
    def __init__(self, actors, keys):
        self.holder = {k: None for k in range(keys)}   # key: [actor, depth]
        self.frames = {a: [] for a in range(actors)}   # actor: keys of its bodies, innermost last
        self.told = {a: [] for a in range(actors)}

    def enter(self, actor, key):
        held = self.holder[key]
        if held is None:
            self.holder[key] = [actor, 1]
            answer = "taken"
        elif held[0] == actor:
            held[1] += 1
            answer = "inner"
        else:
            answer = "overlap"
        if answer == "overlap":
            self.told[actor].append(("overlap", key))
        else:
            self.frames[actor].append(key)
            self.told[actor].append((answer, key))
        return answer

    def leave(self, actor):
        key = self.frames[actor].pop()
        self.told[actor].append(("left", key))
        held = self.holder[key]
        held[1] -= 1
        if held[1] == 0:
            self.holder[key] = None

    def tables(self, idents):
        return {k: [idents[h[0]], h[1]] for k, h in self.holder.items() if h is not None}


# -- the actors --------------------------------------------------------------------------------

class Actor:
    """A thread that takes the driver's commands: ("enter", key), "leave" and "stop"."""

    def __init__(self, testing, keys):
        self.testing, self.keys = testing, keys
        self.commands = queue.SimpleQueue()
        self.told = queue.SimpleQueue()
        self.ident = None
        self.in_handler = None

    def serve(self):
        while True:
            # Polled, with a sleep between looks: a signal that comes just before a blocking
            # wait begins would not interrupt it. Nor is SimpleQueue.get(timeout=...) used: once
            # a signal handler that runs inside it outlasts its time-out (as a handler's turn
            # here does), this interpreter's get waits with no time-out at all.
            try:
                command = self.commands.get_nowait()
            except queue.Empty:
                time.sleep(0.001)
                continue
            if command == "leave":
                return
            if command == "stop":
                raise SystemExit
            self.enter(command[1])

    def enter(self, key):
        def body():
            # Held deeper than once: the thread held it already.
            _, depth = self.testing.turns()[id(self.keys[key])]
            self.told.put(("inner" if depth > 1 else "taken", key))
            self.serve()
            self.told.put(("left", key))
        refusal, _, _ = self.testing.turn(self.keys[key], body)
        if refusal != "none":
            self.told.put((refusal, key))

    def run(self):
        self.ident = threading.get_ident()
        try:
            self.serve()
        except SystemExit:
            pass

    def on_signal(self, signum, frame):
        command, self.in_handler = self.in_handler, None
        if command is not None:
            self.enter(command)


def table_of(testing, keys):
    ids = {id(k): i for i, k in enumerate(keys)}
    return {ids[key]: list(held) for key, held in testing.turns().items() if key in ids}


def play(seed, steps=40, actors=3, keys=3, timeout=60.0):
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
        # An actor tells "left" just before its turn gives the key back.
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
        choices = [("leave", a) for a in range(actors) if model.frames[a]]
        if not ending:
            choices = choices * 2 + [("enter", a) for a in range(actors)]
            if len(model.frames[0]) < 8:
                choices.append(("signal", 0))
        if not choices:
            return "done"
        what, actor = rng.choice(choices)
        if what == "leave":
            history.append((actor, "leave"))
            model.leave(actor)
            cast[actor].commands.put("leave")
        else:
            key = rng.randrange(keys)
            answer = model.enter(actor, key)
            history.append((actor, what, key, answer))
            report["answers"][answer] = report["answers"].get(answer, 0) + 1
            if what == "signal":
                cast[0].in_handler = key
                signal.pthread_kill(idents[0], signal.SIGUSR1)
            else:
                cast[actor].commands.put(("enter", key))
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
