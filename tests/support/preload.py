"""The test library that a child process preloads (tests/ext/stall_flock.cpp, built as
`libcore_stall_flock.so` beside the test module): it stops the child at a chosen step of a file
write, before it looks at the lock of a lock marker, or before it marks a marker it placed
(CORE_STALL_FLOCK), makes it write as on a file system that makes no file without a name
(CORE_NO_TMPFILE), or makes it hold its markers without a lock, as a build of the module before
the markers' locks (or one on a file system without flock) does (CORE_MARKERS_UNLOCKED).

    writer = spawn_python(code, env=preloaded(CORE_STALL_FLOCK="place"))
"""
import os

from conftest import TESTING_DIR

STALL = os.path.join(TESTING_DIR, "libcore_stall_flock.so")


def preloaded(**variables):
    """The environment of a child that preloads the library, with `variables` set."""
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD"), STALL) if p)
    return dict(variables, LD_PRELOAD=preload)


# A child that holds its markers without a lock and judges others' markers by their age alone.
UNLOCKED = preloaded(CORE_MARKERS_UNLOCKED="1")
