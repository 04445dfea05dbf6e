"""How deep a thread's calls may still go, and work run some frames deeper."""


def deepest():
    """How many more frames this thread can call from here."""
    count = 0

    def down():
        nonlocal count
        count += 1
        down()

    try:
        down()
    except RecursionError:
        return count


def at_depth(frames, work):
    """`work()` called `frames` frames deeper than the caller."""
    return work() if frames == 0 else at_depth(frames - 1, work)


def lists(levels):
    """A list `levels` lists deep, each the only item of the one around it."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value
