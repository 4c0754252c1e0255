#!/usr/bin/env bash
# The main job: sets up the checkout with only what the demo needs, then runs
# the demo, which analyses a built-in synthetic data set and writes its report
# into report/ (open report/index.html) and its lines into report/lines.csv.
# Extra arguments go to `tolva demo` (e.g. --out DIR). The tests' tools come
# with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --demo
.venv/bin/tolva demo "$@"
# The commands the demo prints, and the README's, find tolva once .venv is
# active: a new shell does not have it.
cat <<EOF

tolva is installed in $PWD/.venv. In a new shell, activate it first:
  source $(printf '%q' "$PWD/.venv/bin/activate")
then \`tolva ...\` and \`python\` with \`import tolva\` work as the README shows.
EOF
