#!/usr/bin/env bash
# Installs what is missing, builds, then runs the C++ unit tests and the Python tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" --test
export BUILD_DIR=${BUILD_DIR:-$top/build/default}
"$top/scripts/build.sh"
echo "== C++ unit tests"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)")
echo "== Python tests"
cd "$top"
# -rs: every skipped test is listed with its reason. The test-only module lies in testing/.
CORE_MODULE_DIR="$BUILD_DIR/python" CORE_TESTING_DIR="$BUILD_DIR/testing" /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests "$@"
