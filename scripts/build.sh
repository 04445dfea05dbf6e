#!/usr/bin/env bash
# Configures and builds the module into BUILD_DIR (default: build/default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/default}
echo "== configuring $build"
cmake -S "$top" -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 --log-level=WARNING
echo "== building (the module lands in $build/python)"
cmake --build "$build" -j "$(nproc)" -- --no-print-directory
