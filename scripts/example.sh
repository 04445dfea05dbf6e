#!/usr/bin/env bash
# Installs what is missing, builds, then runs the standalone example.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
export BUILD_DIR=${BUILD_DIR:-$top/build/default}
"$top/scripts/build.sh"
PYTHONPATH="$BUILD_DIR/python" /usr/bin/python3 "$top/examples/standalone.py" "$@"
