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
