import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODULE_DIR = os.environ.get("CORE_MODULE_DIR") or str(ROOT / "build" / "default" / "python")

for path in (str(ROOT / "tests"), MODULE_DIR):
    if path not in sys.path:
        sys.path.insert(0, path)

from support.logs import root_records  # noqa: E402,F401  (a fixture for every test)
