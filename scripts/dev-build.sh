#!/usr/bin/env bash
# Builds the extension module in place, into build/dev, for a quick edit-test
# loop without reinstalling:  PYTHONPATH=build/dev .venv/bin/python -m pytest
# Needs a .venv made by scripts/setup.sh (it may belong to another checkout:
# set TOLVA_VENV).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${TOLVA_VENV:-$PWD/.venv}
py=$venv/bin/python
export PATH=$venv/bin:$PATH
cmake -S . -B build/dev -G Ninja -DTOLVA_BUILD_MODULE=ON -DTOLVA_WERROR=ON \
  -DPython_EXECUTABLE="$py" -Dnanobind_DIR="$("$py" -m nanobind --cmake_dir)" >/dev/null
cmake --build build/dev
