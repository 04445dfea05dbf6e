#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into
# SAN_BUILD_DIR (default: build/asan), then runs the C++ unit tests and the whole
# pytest suite against it in /usr/bin/python3 with the sanitizer runtimes
# preloaded. Any report fails the run. Extra arguments go to pytest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build=${SAN_BUILD_DIR:-$top/build/asan}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

echo "== sanitizer build in $build"
cmake -S "$top" -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=RelWithDebInfo --log-level=WARNING \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j "$(nproc)" -- --no-print-directory

# The interpreter itself is not instrumented: its allocations go through malloc
# so the sanitizer sees them, and CPython's by-design leaks are not reported.
# AddressSanitizer reports go to files (a child process's report would be lost
# in its test's captured output), and any such file fails the run; pytest leaves
# file descriptor 2 alone, so a report in the test process itself is shown.
reports="$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_init_order=1:detect_stack_use_after_return=0:log_path=$reports/asan}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
export CORE_SANITIZED=1

check_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    echo "== sanitizer reports:"
    cat "$reports"/*
    return 1
  fi
}

echo "== sanitizer: C++ unit tests"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" | grep -v "^ *[0-9]*/[0-9]* Test\|^ *Start ")
check_reports

echo "== sanitizer: Python tests"
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
cd "$top"
status=0
LD_PRELOAD="$preload" PYTHONMALLOC=malloc CORE_MODULE_DIR="$build/python" CORE_TESTING_DIR="$build/testing" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --capture=sys tests "$@" || status=$?
check_reports
exit $status
