#!/usr/bin/env bash
# Runs every test: sets up the checkout, then the C++ tests of the library
# internals (CTest), the Python suite (pytest), and both again under the
# address and undefined-behaviour sanitizers (scripts/sanitize.sh). Extra
# arguments go to pytest. TOLVA_SKIP_SANITIZE=1 leaves out the sanitizer pass
# for a quicker local run; CI always runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH=$PWD/.venv/bin:$PATH

cmake -S . -B build/cpp -G Ninja -DTOLVA_BUILD_TESTS=ON -DTOLVA_WERROR=ON >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

python -m pytest "$@"

if [ "${TOLVA_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh "$@"
fi
