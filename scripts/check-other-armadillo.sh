#!/usr/bin/env bash
# Builds and tests tolva against the Armadillo headers of another Debian
# release (default: trixie, Armadillo 14) on this machine. Armadillo is used
# header-only, so only its headers need to differ; the messages that reach
# Python must come out the same with either version.
#   bash scripts/check-other-armadillo.sh [SUITE]
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:-trixie}
mirror=http://deb.debian.org/debian
work=build/armadillo-$suite
mkdir -p "$work"
bash scripts/setup.sh
export PATH=$PWD/.venv/bin:$PATH
py=$PWD/.venv/bin/python

if [ ! -d "$work/root/usr/include/armadillo_bits" ]; then
  curl -fsS -m 120 -o "$work/Packages.xz" "$mirror/dists/$suite/main/binary-amd64/Packages.xz"
  xz -dc "$work/Packages.xz" > "$work/Packages"
  file=$(awk '/^Package: libarmadillo-dev$/{f=1} f&&/^Filename:/{print $2; exit}' "$work/Packages")
  [ -n "$file" ] || { echo "no libarmadillo-dev in $suite" >&2; exit 1; }
  curl -fsS -m 120 -o "$work/armadillo.deb" "$mirror/$file"
  dpkg-deb -x "$work/armadillo.deb" "$work/root"
fi
echo "Armadillo headers: $(grep -m1 -o 'ARMA_VERSION_MAJOR [0-9]*' "$work/root/usr/include/armadillo_bits/arma_version.hpp")"

cmake -S . -B "$work/build" -G Ninja -DTOLVA_BUILD_MODULE=ON -DTOLVA_DEV_PACKAGE=ON -DTOLVA_BUILD_TESTS=ON -DTOLVA_WERROR=ON \
  -DARMADILLO_INCLUDE_DIR="$PWD/$work/root/usr/include" \
  -DPython_EXECUTABLE="$py" -Dnanobind_DIR="$("$py" -m nanobind --cmake_dir)" >/dev/null
cmake --build "$work/build"
ctest --test-dir "$work/build" --output-on-failure
PYTHONPATH="$work/build" python -m pytest -q "${@:2}"
