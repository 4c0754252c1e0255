#!/usr/bin/env bash
# Builds the extension modules into build/dev, for a quick edit-test loop
# without reinstalling:  PYTHONPATH=build/dev .venv/bin/python -m pytest
# build/dev/tolva is then the whole package: links to every file of src/tolva
# (kept in step at each build) beside the built tolva._batch, so edits to the
# Python take effect at once and a change to the C++ needs this script again.
# Needs a .venv made by scripts/setup.sh (it may belong to another checkout:
# set TOLVA_VENV). Another tree and CMake options may be given, e.g. the
# baseline build of scripts/test.sh:
#   bash scripts/dev-build.sh build/baseline -DTOLVA_FORCE_BASELINE=ON
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${TOLVA_VENV:-$PWD/.venv}
py=$venv/bin/python
export PATH=$venv/bin:$PATH
tree=${1:-build/dev}
shift $(($# > 0 ? 1 : 0))
cmake -S . -B "$tree" -G Ninja -DTOLVA_BUILD_MODULE=ON -DTOLVA_DEV_PACKAGE=ON -DTOLVA_WERROR=ON \
  -DPython_EXECUTABLE="$py" -Dnanobind_DIR="$("$py" -m nanobind --cmake_dir)" "$@" >/dev/null
cmake --build "$tree"
