"""Stand-ins for what a hierarchy pattern is set from, and builders of patterns.

A pattern is set from a project record (`record.rules`, `record.pattern`), whose rules
carry a check configuration (a `_Settings.Check.Config`) that each pattern rule's
checklist loads. These small classes offer exactly the attributes that the pattern reads
of a record, its rules and its tree nodes:

    arm = rule("arm", regex="<side:[LR]>_arm", types=["transform"], minimum=1, maximum=2)
    hand = rule("hand", regex="<side>_hand")
    rec = record((arm, [hand]), rule("extra", minimum=0, maximum=5))
    hierarchy = matcher(op)            # a _Hierarchy over a new snapshot of `op`
    hierarchy.pattern.set(rec)

In `record(...)` an item is a rule (a leaf node) or a pair (rule, [child items]).
`CHECKS` are three check classes with the ids "a", "b" and "c"; `rule(..., enabled=["a"])`
gives the rule a configuration in which those checks are enabled.
"""
import itertools

import pytest

import core
from support.checks import AuthorBase

_stamps = itertools.count(1)


class Range:
    def __init__(self, minimum=1, maximum=1):
        self.minimum = minimum
        self.maximum = maximum

    def __eq__(self, other):
        return (isinstance(other, Range) and self.minimum == other.minimum
                and self.maximum == other.maximum)

    def __repr__(self):
        return "Range(%r, %r)" % (self.minimum, self.maximum)


class ProjectRule:
    """The attributes of a project rule that a pattern rule takes over."""

    def __init__(self, name, regex="", types=(), minimum=1, maximum=1, stamp=None,
                 icon="Mesh", color="#ffffff", enabled=()):
        self.stamp = stamp or "%016x" % next(_stamps)
        self.name = name
        self.icon = icon
        self.color = color
        self.regex = regex
        self.types = list(types)
        self.range = Range(minimum, maximum)
        self.check_config = core._Settings.Check.Config(
            {class_id: {"enabled": True} for class_id in enabled})


class Node:
    def __init__(self, rule=None, children=None):
        self.rule = rule
        self.children = children if children is not None else []


class Record:
    def __init__(self, rules, pattern):
        self.rules = rules
        self.pattern = pattern


def check_class(class_id):
    return type(class_id, (AuthorBase,), dict(
        class_id=class_id, short_name=class_id.upper(), category="", scene_oriented=False,
        description="", parameters=staticmethod(lambda: core.Parameters.Block())))


CHECKS = [check_class(c) for c in "abc"]


@pytest.fixture
def check_lists():
    """The check classes that pattern rules make their checklists from."""
    return CHECKS


def rule(name, regex="", types=(), minimum=1, maximum=1, **kwargs):
    return ProjectRule(name, regex, types, minimum, maximum, **kwargs)


def ghost_rule(types=(), regex="", minimum=0, maximum=99):
    return ProjectRule("ghost", regex, types, minimum, maximum, icon="Ghost")


def node(item):
    if isinstance(item, tuple):
        parent, children = item
        return Node(parent, [node(c) for c in children])
    return Node(item)


def record(*items, extra_rules=()):
    """A record whose tree holds `items` and whose rule list holds each rule once."""
    root = Node(None, [node(i) for i in items])
    rules, seen = [], set()

    def collect(n):
        if n.rule is not None and id(n.rule) not in seen:
            seen.add(id(n.rule))
            rules.append(n.rule)
        for c in n.children:
            collect(c)

    collect(root)
    rules.extend(extra_rules)
    return Record(rules, root)


def scan(op, rec):
    """Scans `op`'s selection once with a new snapshot, hierarchy and buffer, the pattern
    set from `rec`; returns the scan's answer and the snapshot."""
    virtual = core.Scene._Virtual(op)
    hierarchy = core._Hierarchy(virtual, [])
    buffer = core.Scene._Buffer(op, virtual, hierarchy)
    scanner = core.Scene._Scanner("api", op, virtual, hierarchy, buffer, core._CallBacks())
    hierarchy.pattern.set(rec)
    return scanner.upload_buffer(), virtual


def matcher(op, virtual=None, classes=CHECKS):
    virtual = virtual if virtual is not None else core.Scene._Virtual(op)
    return core._Hierarchy(virtual, classes)
