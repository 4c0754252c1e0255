#!/usr/bin/env bash
# The long fuzz: every function of _tolva with far more drawn inputs than the
# normal test run, and new ones on every run. TOLVA_FUZZ_EXAMPLES sets the
# number of calls per function (default 20000); extra arguments go to pytest
# (for example -k fit_poly). A failure prints the input that caused it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export TOLVA_FUZZ_EXAMPLES=${TOLVA_FUZZ_EXAMPLES:-20000}
exec .venv/bin/python -m pytest tests/test_fuzz.py -p no:cacheprovider "$@"
