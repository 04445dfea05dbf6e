"""Paths at the system's limits."""
import os


def deep_folder(top, length):
    """A folder under `top` whose path is `length` bytes long, or a little shorter."""
    folder = str(top)
    while len(folder) + 201 < length:
        folder = os.path.join(folder, "d" * 200)
    os.makedirs(folder, exist_ok=True)
    return folder
