#!/usr/bin/env bash
# Builds the library, the extension module and the C++ tests with
# AddressSanitizer and UndefinedBehaviorSanitizer into build/asan, then runs
# the C++ tests (with leak detection) and the whole pytest suite against that
# tree (build/asan/tolva links the source's Python beside the instrumented
# modules). Any sanitizer report fails the run. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
# The suite needs the test tools, which a set-up for the demo alone leaves out.
grep -qs " full$" .venv/.tolva-deps || bash scripts/setup.sh
export PATH=$PWD/.venv/bin:$PATH
py=$PWD/.venv/bin/python

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_SANITIZE=ON \
  -DTOLVA_BUILD_TESTS=ON -DTOLVA_BUILD_MODULE=ON -DTOLVA_DEV_PACKAGE=ON -DTOLVA_WERROR=ON \
  -DPython_EXECUTABLE="$py" -Dnanobind_DIR="$("$py" -m nanobind --cmake_dir)" >/dev/null
cmake --build build/asan

# The C++ tests are whole programs: leaks are findings there too.
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error

# Python itself is not instrumented, so the runtime must be loaded first.
# CPython keeps objects alive until exit by design, so leak detection stays off
# here (tests/test_leaks.py checks the module's own memory and references).
# Allocations above 4 GB fail instead of being granted: no test needs that
# much, and a size check that failed to trigger must not exhaust the machine.
export LD_PRELOAD
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=4096
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The documentation's build, the notebooks' kernel and the browser the page is
# driven in are whole other programs, which the preloaded runtime would
# instrument too: their files run in the other passes.
PYTHONPATH=$PWD/build/asan python -m pytest -p no:cacheprovider --ignore=tests/test_docs.py --ignore=tests/test_explore.py \
  --ignore=tests/test_examples.py "$@"
