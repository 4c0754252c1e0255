#!/usr/bin/env bash
# Runs every test: sets up the checkout, then the C++ tests of the library
# internals (CTest), the Python suite (pytest), both again under the address
# and undefined-behaviour sanitizers (scripts/sanitize.sh), and the C++ tests
# under the thread sanitizer (scripts/tsan.sh). Extra arguments go to pytest.
# TOLVA_SKIP_SANITIZE=1 leaves out the sanitizer passes for a quicker local
# run; CI always runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH=$PWD/.venv/bin:$PATH

cmake -S . -B build/cpp -G Ninja -DTOLVA_BUILD_TESTS=ON -DTOLVA_WERROR=ON >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure --no-tests=error

python -m pytest "$@"

if [ "${TOLVA_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh "$@"
  bash scripts/tsan.sh
fi
