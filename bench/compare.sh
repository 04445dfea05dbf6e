#!/usr/bin/env bash
# Measures this checkout against another commit, both built in Release.
#
#   bench/compare.sh [--pairs N] [--wall] [--new COMMIT2] COMMIT [BENCH[:ARG,...] ...]
#
# Builds the checkout as it is (uncommitted changes included) into NEW_BUILD_DIR
# (default build/release), and COMMIT, taken out with `git archive` (nothing in
# the repository changes), into COMPARE_DIR/<commit id> (default build/compare),
# both in Release (the module and the test-only module); a later run reuses the
# builds and rebuilds what changed. With --new, COMMIT2 is built as COMMIT is and
# measured in the checkout's place. Then runs each BENCH (a file of bench/, such
# as `snapshot` or `bench_snapshot.py`, its arguments after a colon, separated
# by commas: `snapshot:10000`) N times on each build (default 5), alternating
# OLD, NEW, OLD, NEW..., each run a new process, with this checkout's benchmarks
# for both, and prints for each figure the medians and the median ratio NEW/OLD
# with its smallest and largest. The benchmarks time processor time unless
# --wall is given. Without BENCH it runs the benchmarks of the hot paths: the
# call, the snapshot, the scan, statistics and project files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pairs=5
clock=cpu
new_commit=
while [[ $# -gt 0 ]]; do
  case $1 in
    --pairs) pairs=$2; shift 2 ;;
    --wall) clock=wall; shift ;;
    --new) new_commit=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
if [[ $# -lt 1 ]]; then
  echo "usage: bench/compare.sh [--pairs N] [--wall] [--new COMMIT2] COMMIT [BENCH[:ARG,...] ...]" >&2
  exit 2
fi
if ! [[ $pairs =~ ^[1-9][0-9]*$ ]]; then
  echo "compare: --pairs takes a positive number" >&2
  exit 2
fi
resolve() {
  git -C "$top" rev-parse --verify --quiet "$1^{commit}" || {
    echo "compare: no commit $1" >&2
    exit 2
  }
}
commit=$(resolve "$1")
shift
benches=("$@")
if [[ ${#benches[@]} -eq 0 ]]; then
  benches=(calls snapshot:10000 snapshot:100000 snapshot:shapes scan statistics projects)
fi

sides=${COMPARE_DIR:-$top/build/compare}

release() {  # source folder, build folder
  cmake -S "$1" -B "$2" -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=Release \
    -DCORE_BUILD_TESTS=ON --log-level=WARNING >/dev/null
  cmake --build "$2" -j "$(nproc)" --target core _core_testing -- --no-print-directory \
    >"$2.log" 2>&1 || {
    tail -n 40 "$2.log" >&2
    echo "compare: the build in $2 failed (all of it in $2.log)" >&2
    exit 1
  }
}

# Builds a commit beside the checkout; its build folder is $sides/<id>/build.
build_commit() {
  local side=$sides/$1
  if [[ ! -f $side/src/.complete ]]; then
    rm -rf "$side/src"
    mkdir -p "$side/src"
    git -C "$top" archive "$1" | tar -x -C "$side/src"
    touch "$side/src/.complete"
  fi
  echo "== building $1 in $side/build"
  release "$side/src" "$side/build"
}

subject() { git -C "$top" log -1 --format=%s "$1" | cut -c1-70; }
build_commit "$commit"
old_build=$sides/$commit/build
if [[ -n $new_commit ]]; then
  new_commit=$(resolve "$new_commit")
  build_commit "$new_commit"
  new_build=$sides/$new_commit/build
  new_name="$new_commit $(subject "$new_commit")"
else
  new_build=${NEW_BUILD_DIR:-$top/build/release}
  echo "== building the checkout in $new_build"
  release "$top" "$new_build"
  new_name="the checkout at $(git -C "$top" rev-parse --short HEAD)"
  git -C "$top" diff --quiet HEAD -- src CMakeLists.txt || new_name+=" with uncommitted changes"
fi

export CORE_BENCH_CLOCK=$clock
echo "== OLD: $commit $(subject "$commit")"
echo "== NEW: $new_name"
/usr/bin/python3 "$top/bench/compare.py" "$old_build" "$new_build" "$pairs" "${benches[@]}"
