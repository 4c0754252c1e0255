#!/usr/bin/env bash
# Checks that the C++ of the library, the bindings and their tests is
# formatted by the project's .clang-format. Without clang-format on the
# machine the check is skipped with a message, except in CI (CI set), where
# it must run. To format: clang-format -i src/lib/*.[ch]pp src/bindings/*.[ch]pp tests/cpp/*.[ch]pp
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "check-format: clang-format is not installed (Debian package clang-format)" >&2
    exit 1
  fi
  echo "check-format: clang-format is not installed; C++ formatting NOT checked (apt-get install clang-format)" >&2
  exit 0
fi
clang-format --dry-run --Werror src/lib/*.[ch]pp src/bindings/*.[ch]pp tests/cpp/*.[ch]pp
