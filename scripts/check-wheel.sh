#!/usr/bin/env bash
# Checks the wheel and sdist of dist/ (made by scripts/wheel.sh) as a user
# would meet them: the wheel goes into a fresh venv with pip, from binary
# packages only (so nothing is compiled), with no PYTHONPATH and away from this
# tree; there `tolva demo` runs, and a short script imports _tolva,
# tolva._batch and tolva.analyze from the installed wheel and analyses the
# README's first example. Then every shared library the installed extension
# modules load must be the wheel's own copy or one the manylinux policy allows
# (scripts/wheel_libraries.py), and the sdist must hold every tracked file the
# build reads. Prints `auditwheel show` and the wheel's size.
#   bash scripts/check-wheel.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=${TOLVA_VENV:-$root/.venv}
py=$venv/bin/python
log() { printf 'check-wheel: %s\n' "$*" >&2; }

shopt -s nullglob
wheels=(dist/tolva-*-manylinux*.whl)
sdists=(dist/tolva-*.tar.gz)
((${#wheels[@]} == 1 && ${#sdists[@]} == 1)) || { log "expected one manylinux wheel and one sdist in dist/ (bash scripts/wheel.sh)"; exit 1; }
wheel=$root/${wheels[0]}
sdist=$root/${sdists[0]}

"$venv/bin/auditwheel" show "$wheel"
log "$(basename "$wheel"): $(du -h "$wheel" | cut -f1) ($(stat -c %s "$wheel") bytes); bundled:"
"$py" -c 'import sys, zipfile; [print("  ", n) for n in zipfile.ZipFile(sys.argv[1]).namelist() if n.startswith("tolva.libs/") and not n.endswith("/")]' "$wheel" >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log "installing the wheel into a fresh venv in $work"
"$py" -m venv "$work/venv"
# Only binary packages: a dependency or tolva itself that needed compiling
# would fail here rather than quietly use the compiler.
env -u PYTHONPATH "$work/venv/bin/python" -m pip --disable-pip-version-check -q install --only-binary=:all: "$wheel[report]"
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

cd "$work"
log "running tolva demo from the installed wheel"
env -u PYTHONPATH "$work/venv/bin/tolva" demo --quiet --out "$work/report"
[ -s "$work/report/index.html" ] && [ -s "$work/report/lines.csv" ] || { log "the demo wrote no report"; exit 1; }

log "checking _tolva, tolva._batch and tolva.analyze from the installed wheel"
env -u PYTHONPATH "$work/venv/bin/python" -I - "$site" "$root" <<'PY'
import sys
from pathlib import Path

import _tolva
import pandas as pd
import tolva
import tolva._batch
from tolva import analyze

site, source = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
for module in (_tolva, tolva, tolva._batch):
    where = Path(module.__file__).resolve()
    assert where.is_relative_to(site) and not where.is_relative_to(source), f"{module.__name__} from {where}"
assert _tolva.adjacency.n_connections(4) == 6
assert tolva.trajectory is _tolva.trajectory
assert isinstance(tolva._batch.baseline_forced(), bool)

# The README's first analysis, with the results it states.
lines = pd.DataFrame({
    "conversation": ["c1"] * 6 + ["c2"] * 6,
    "speaker": ["Ana", "Ben", "Ana", "Ben", "Ana", "Ben", "Cy", "Dee", "Cy", "Dee", "Cy", "Dee"],
    "Claim": [1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0],
    "Evidence": [0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1],
    "Question": [0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0],
})
result = analyze(lines, codes=["Claim", "Evidence", "Question"], conversation="conversation", speaker="speaker", window=2)
assert result.units["lines"].tolist() == [3, 3, 3, 3]
assert list(result.networks.loc[1]) == [1, 0, 2]
print(f"tolva {tolva.__version__} from {Path(tolva.__file__).parent}")
PY

cd "$root"
tag=$(basename "$wheel" .whl)
tag=${tag##*-}
log "checking the shared libraries the installed modules load ($tag)"
"$py" scripts/wheel_libraries.py "$site" "$tag"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  log "checking that the sdist holds every tracked file the build reads"
  top=$(basename "$sdist" .tar.gz)
  missing=$(comm -23 <(git ls-files CMakeLists.txt pyproject.toml LICENSE README.md cmake src | sort) \
                     <(tar -tzf "$sdist" | sed -n "s|^$top/||p" | sort))
  [ -z "$missing" ] || { log "the sdist lacks: $missing"; exit 1; }
fi
log "the wheel and the sdist are fine"
