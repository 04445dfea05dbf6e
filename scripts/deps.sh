#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need
# (the sanitizer runtimes of g++ included), skipping those that are present already.
# With --test it also tries the packages that only tests use (a real host
# application); when one of those cannot be installed, its tests are skipped with
# the reason.
set -euo pipefail
packages=(cmake g++ make python3 python3-dev pybind11-dev python3-pytest libgtest-dev libpcre2-dev
          openssl libasan8 libubsan1)
test_packages=()
[ "${1:-}" = "--test" ] && test_packages=(blender)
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
if [ ${#optional[@]} -ne 0 ]; then
  $sudo apt-get install -y -qq --no-install-recommends "${optional[@]}" ||
    echo "deps.sh: could not install ${optional[*]}; the tests that need them are skipped" >&2
fi
