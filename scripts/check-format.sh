#!/usr/bin/env bash
# Checks that the C++ of the library, the bindings and their tests is
# formatted by the project's .clang-format, and that the Python passes ruff's
# formatter and linter as pyproject.toml configures them.
#   To format the C++:  clang-format -i src/lib/*.[ch]pp src/bindings/*.[ch]pp src/bindings/batch/*.[ch]pp tests/cpp/*.[ch]pp
#   To format Python:   .venv/bin/ruff format . && .venv/bin/ruff check --fix .
# Without clang-format on the machine the C++ check is skipped with a message,
# except in CI (CI set), where it must run. ruff comes with the test extra.
set -euo pipefail
cd "$(dirname "$0")/.."
if command -v clang-format >/dev/null 2>&1; then
  clang-format --dry-run --Werror src/lib/*.[ch]pp src/bindings/*.[ch]pp src/bindings/batch/*.[ch]pp tests/cpp/*.[ch]pp
elif [ -n "${CI:-}" ]; then
  echo "check-format: clang-format is not installed (Debian package clang-format)" >&2
  exit 1
else
  echo "check-format: clang-format is not installed; C++ formatting NOT checked (apt-get install clang-format)" >&2
fi

ruff=ruff
[ -x .venv/bin/ruff ] && ruff=.venv/bin/ruff
"$ruff" format --check --quiet . || { echo "check-format: Python not formatted: run ruff format ." >&2; exit 1; }
"$ruff" check --quiet . || { echo "check-format: ruff check found problems (ruff check --fix . mends some)" >&2; exit 1; }
