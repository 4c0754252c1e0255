#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html: the pages, the API
# reference from the docstrings, the command line reference from the argument
# parser, and the tutorial notebook, executed afresh. Any warning fails the
# build (every page is still built, so that one run names every warning).
# Needs tolva and the docs extra in the environment: `pip install '.[docs]'`,
# or a development build with PYTHONPATH=build/dev. TOLVA_VENV names the
# environment (default: the checkout's .venv); extra arguments go to
# sphinx-build.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
venv=${TOLVA_VENV:-$PWD/.venv}
python=$venv/bin/python
if ! "$python" -c 'import sphinx, myst_nb, pydata_sphinx_theme, numpydoc, sphinxarg, ipykernel' 2>/dev/null; then
  echo "docs.sh: the docs' tools are missing from $venv: pip install '.[docs]'" >&2
  exit 1
fi
# The notebook's kernel is this environment's own Python; Sphinx and the
# kernel run in other folders, so PYTHONPATH's entries are made absolute (from
# the folder the script was called in).
export PATH=$venv/bin:$PATH
# This environment's kernel, not one that the user's Jupyter set-up names.
export JUPYTER_PREFER_ENV_PATH=1
if [ -n "${PYTHONPATH:-}" ]; then
  PYTHONPATH=$(cd "$caller" && "$python" -c 'import os, sys; print(os.pathsep.join(map(os.path.abspath, sys.argv[1].split(os.pathsep))))' "$PYTHONPATH")
  export PYTHONPATH
fi
if ! "$python" -c 'import tolva, tolva.cli' 2>/dev/null; then
  echo "docs.sh: tolva cannot be imported from $venv: install it, or build it (scripts/dev-build.sh) and set PYTHONPATH=build/dev" >&2
  exit 1
fi
# A fresh build every time: a cached page could hide a warning.
rm -rf docs/_build/html docs/_build/doctrees docs/_build/jupyter_execute
# The notebook's kernel, started on this machine only, warns that its local
# connection is not encrypted: that line is left out of the build's output.
{ "$python" -m sphinx -b html -W --keep-going -q -d docs/_build/doctrees docs docs/_build/html "$@" 2>&1 1>&3 \
  | sed '/Kernel is running over TCP without encryption/d' >&2; } 3>&1
