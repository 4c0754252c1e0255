#!/usr/bin/env bash
# The main job: sets up the checkout, then runs the demo, which analyses a
# built-in synthetic data set and writes its report into report/ (open
# report/index.html). Extra arguments go to `tolva demo` (e.g. --out DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/tolva demo "$@"
