#!/usr/bin/env bash
# Runs every test: sets up the checkout, checks the C++ formatting
# (clang-format), then runs the C++ tests of the library internals (CTest) and
# the Python suite (pytest), both once more with the processor's wider
# registers unused (so that the baseline kernels run on any machine: the C++
# tests force them, the Python suite runs against build/baseline, a build of
# the modules with the CMake option TOLVA_FORCE_BASELINE), both again under
# the address and undefined-behaviour sanitizers
# (scripts/sanitize.sh), and the C++ tests under the thread sanitizer
# (scripts/tsan.sh); it also builds the wheel and sdist (scripts/wheel.sh) and
# checks the wheel installed in a fresh venv (scripts/check-wheel.sh). Extra
# arguments go to pytest. TOLVA_SKIP_SANITIZE=1 leaves out the sanitizer passes
# for a quicker local run; CI always runs them.
#   bash scripts/test.sh --quick [PYTEST ARGS]
# is the contributor's loop: the format check, CTest and pytest once each, no
# baseline, wheel or sanitizer pass.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi
bash scripts/setup.sh
export PATH=$PWD/.venv/bin:$PATH

bash scripts/check-format.sh

cmake -S . -B build/cpp -G Ninja -DTOLVA_BUILD_TESTS=ON -DTOLVA_WERROR=ON >/dev/null
cmake --build build/cpp
# Every C++ test runs twice: <name> and <name>_baseline.
ctest --test-dir build/cpp --output-on-failure --no-tests=error

python -m pytest "$@"
if [ "$quick" = 1 ]; then
  exit 0
fi

# The wheel a user installs, checked where no source tree or compiler helps.
bash scripts/wheel.sh
bash scripts/check-wheel.sh
# The baseline pass leaves out the files whose subject is not the kernels'
# arithmetic (memory and reference leaks, the package, its stubs and its
# wheel, the documentation site, the page driven in a browser, the example
# notebook) and the fuzz,
# which already ran above: together they are most of the suite's time.
TOLVA_VENV=$PWD/.venv bash scripts/dev-build.sh build/baseline -DTOLVA_FORCE_BASELINE=ON
# The pass must run that build's kernels, not an installed tolva's.
PYTHONPATH=$PWD/build/baseline python -c '
import sys, _tolva, tolva._batch as b
sys.exit(0 if b.baseline_forced() and _tolva.__file__.startswith(sys.argv[1]) else "the baseline pass would not run build/baseline")
' "$PWD/build/baseline/"
PYTHONPATH=$PWD/build/baseline python -m pytest -p no:cacheprovider --ignore=tests/test_leaks.py --ignore=tests/test_fuzz.py \
  --ignore=tests/test_package.py --ignore=tests/test_wheel.py --ignore=tests/test_docs.py --ignore=tests/test_explore.py \
  --ignore=tests/test_examples.py "$@"

if [ "${TOLVA_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize.sh "$@"
  bash scripts/tsan.sh
fi
