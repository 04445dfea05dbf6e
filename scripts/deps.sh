#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need
# (the sanitizer runtimes of g++ included), skipping those that are present already.
# With --test it also tries the packages that only tests use (a real host
# application, the type checker that tests the stub files); when one of those
# cannot be installed, its tests are skipped with the reason.
set -euo pipefail
packages=(cmake g++ make python3 python3-dev pybind11-dev python3-pytest libgtest-dev libpcre2-dev
          openssl libasan8 libubsan1)
test_packages=()
[ "${1:-}" = "--test" ] && test_packages=(blender python3-mypy)
optional=()
for p in "${test_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || optional+=("$p")
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ ${#optional[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
[ ${#missing[@]} -eq 0 ] || $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
# One at a time, so that one that cannot be installed leaves the others installable.
for p in "${optional[@]}"; do
  $sudo apt-get install -y -qq --no-install-recommends "$p" ||
    echo "deps.sh: could not install $p; the tests that need it are skipped" >&2
done
