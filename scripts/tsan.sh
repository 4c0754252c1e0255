#!/usr/bin/env bash
# Builds the library and the C++ tests with ThreadSanitizer into build/tsan and
# runs them; any data race it reports fails the run. tests/cpp/test_threads.cpp
# calls every kernel from several threads at once, so this is where a kernel
# that writes shared state without synchronisation shows up.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/python ] || bash scripts/setup.sh
export PATH=$PWD/.venv/bin:$PATH

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_TSAN=ON \
  -DTOLVA_BUILD_TESTS=ON -DTOLVA_WERROR=ON >/dev/null
cmake --build build/tsan

TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure --no-tests=error
