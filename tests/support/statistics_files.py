"""Helpers for tests of the statistics store: a stand-in environment and the file's records."""
import json
import os

from core import _Statistics

CATEGORIES = ["validate", "checks", "exported", "feedback_sent"]


class Env:
    """The one environment member the store asks for."""

    def __init__(self, path):
        self.path = str(path)

    def get_statistics_file(self):
        return self.path


def store_at(path):
    return _Statistics(Env(path))


def check(name="Check", result="pass", timestamp=100.0, speed=0.25):
    """A check-run record in its stored form."""
    return {"name": name, "result": result, "timestamp": timestamp, "speed": speed}


def write_json(path, value):
    path.write_text(json.dumps(value, indent=2, ensure_ascii=False), encoding="utf-8")


def read_json(path):
    return json.loads(path.read_text(encoding="utf-8"))


def corrupted(folder):
    """Names of the files moved into the ".corrupted" folder beside the file."""
    place = folder / ".corrupted"
    return sorted(os.listdir(place)) if place.exists() else []


def file_form(value):
    """A record as the file holds it (its JSON text read back), as a text that tells records
    apart as the file does: keys in any order, every NaN alike, 1, 1.0 and true apart."""
    return json.dumps(json.loads(json.dumps(value)), sort_keys=True)


def records_in(path):
    """How often each record is in the file: {(category, file form): count}."""
    from collections import Counter

    data = read_json(path) if os.path.exists(path) else {}
    return Counter((key, file_form(r)) for key in CATEGORIES for r in data.get(key, []))


class Record:
    """A record of a caller's own kind, holding what it is given."""

    key = "checks"

    def __init__(self, data):
        self._value = data

    @property
    def data(self):
        return self._value


class Own(Record):
    """A plug-in's own record kind, of a category the system adds none to."""

    key = "feedback_sent"


def odd_records(t):
    """Records whose file form reads back otherwise (a tuple, a NaN, a key that is not a
    text), made at time `t`."""
    Type = _Statistics.Type
    nan = float("nan")
    return [
        Type.Validate(t, nan),
        Type.Validate(t, 0.5, ("a.json", 3)),
        Type.Checks(t, 0.5, "Name", ["pass", nan]),
        Own({"timestamp": t, 1: "int key"}),
        Own({"timestamp": t, True: "bool key", False: (nan,)}),
        Own({"timestamp": t, None: "None key"}),
        Own({"timestamp": t, 2.5: "float key", nan: "NaN key", float("-inf"): -0.0}),
        Own({"timestamp": t, "nested": [{3: (1, [nan])}, ((),)]}),
        Own({"timestamp": t, 7: "an int and a text key of one form", "7": "the later stands"}),
        # A surrogate pair held as two code points reads back as one character.
        Own({"timestamp": t, "\ud83d\ude00": ["\ud83d\ude00", "\ude00\ud83d \udc80"],
             "\U0001f600": "a key the pair's key reads back as: the later stands"}),
    ]


def forms_of(records):
    from collections import Counter

    return Counter((r.key, file_form(r.data)) for r in records)
