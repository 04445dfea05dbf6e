"""A standalone host: loads a scene file and drives the core module over it.

Usage: standalone.py [scene.json]
"""
import os
import sys

import core
from scene_file import SceneFile, SceneFileOperator

HERE = os.path.dirname(os.path.abspath(__file__))


def show(snapshot, path, depth=0):
    print(f"  {'  ' * depth}{snapshot.get_type(path):<10} {path}")
    for child in snapshot.get_children(path):
        show(snapshot, child, depth + 1)


def main(argv):
    scene_path = argv[1] if len(argv) > 1 else os.path.join(HERE, "sample_scene.json")
    print("core", ".".join(str(part) for part in core.version))
    print("top-level names:", ", ".join(n for n in vars(core) if not n.startswith("__")))

    operator = SceneFileOperator(SceneFile(scene_path))
    print(f"scene {operator.get_current_file()}: selection {operator.get_selection()}")

    snapshot = core.Scene._Virtual(operator)
    roots = operator.get_selection_roots()
    snapshot.upload(roots)
    print("hierarchies below the selection:")
    for root in roots:
        show(snapshot, root)

    buffer = core.Scene._Buffer(operator, snapshot, None)
    buffer.load()
    print(f"stored buffer: {len(buffer.get())} hierarchies")


if __name__ == "__main__":
    main(sys.argv)
