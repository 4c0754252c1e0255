#!/usr/bin/env bash
# Shows that this checkout's _tolva gives the results of the build of a git
# revision, call by call and to the last bit, with the processor's wide
# kernels and with the baseline forced (build/baseline, built with the CMake
# option TOLVA_FORCE_BASELINE); lists every call
# that differs and exits 1 if any does. See scripts/same-results.py for the
# calls. Usage: bash scripts/same-results.sh REV
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: bash scripts/same-results.sh REV}
[ -x .venv/bin/python ] || bash scripts/setup.sh
py=$PWD/.venv/bin/python
work=$(mktemp -d)
trap 'git worktree remove --force "$work/old" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
git worktree add --detach "$work/old" "$rev" >/dev/null 2>&1
TOLVA_VENV=$PWD/.venv bash "$work/old/scripts/dev-build.sh"
TOLVA_VENV=$PWD/.venv bash scripts/dev-build.sh
TOLVA_VENV=$PWD/.venv bash scripts/dev-build.sh build/baseline -DTOLVA_FORCE_BASELINE=ON
PYTHONPATH=$work/old/build/dev "$py" scripts/same-results.py dump "$work/old.dump"
PYTHONPATH=build/dev "$py" scripts/same-results.py dump "$work/new.dump"
PYTHONPATH=build/baseline "$py" -c 'import tolva._batch as b; assert b.baseline_forced()'
PYTHONPATH=build/baseline "$py" scripts/same-results.py dump "$work/baseline.dump"
status=0
echo "wide kernels:"
"$py" scripts/same-results.py compare "$work/old.dump" "$work/new.dump" || status=1
echo "baseline forced:"
"$py" scripts/same-results.py compare "$work/old.dump" "$work/baseline.dump" || status=1
exit $status
