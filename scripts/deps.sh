#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need
# (the sanitizer runtimes of g++ included), skipping those that are present already.
set -euo pipefail
packages=(cmake g++ make python3 python3-dev pybind11-dev python3-pytest libgtest-dev libasan8
          libubsan1)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
