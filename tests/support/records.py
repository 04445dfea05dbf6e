"""Builders of buffer records for tests.

    root = joint("|root", joint("|root|A", joint("|root|A|A1")), joint("|root|B"))
    bucket(root)                          # named after its root joint, checked and opened
    ghost(joint("|top|a"), joint("|top|b"))   # a ghost joint as a scan makes it

A joint's name is the last component of its path; `stamp`, `type` (the rule's name),
`icon` and `color` have readable defaults.
"""
import core

DataJoint = core.Scene._Buffer.DataJoint
DataBucket = core.Scene._Buffer.DataBucket


def joint(path, *children, stamp="0123456789abcdef", type="Rule", icon="Mesh", color="#fff"):
    return DataJoint(
        stamp=stamp,
        name=core.Scene.Operator.name_from_path(path),
        path=path,
        type=type,
        children=list(children),
        icon=icon,
        color=color,
    )


def ghost(*children):
    name = children[0].name if children else ""
    return DataJoint(name=name, type="ghost", children=list(children), icon="Ghost")


def bucket(root, name=None, checked=True, opened=True):
    return DataBucket(root, name=name, checked=checked, opened=opened)


def paths(joints):
    return [j.path for j in joints]
