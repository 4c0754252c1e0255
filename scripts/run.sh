#!/usr/bin/env bash
# The main job: sets up the checkout, then runs the worked example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/quickstart.py "$@"
