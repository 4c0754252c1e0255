"""Sphinx configuration of tolva's documentation site (built by scripts/docs.sh)."""

from __future__ import annotations

import sys
from pathlib import Path

import tolva

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "tolva"
author = "the tolva developers"
copyright = "the tolva developers"
release = tolva.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_nb",
    "sphinxarg.ext",
    "tolva_sphinx",
]

# Markdown pages, and notebooks executed at every build: the tutorial's output
# is always that of the code beside it.
source_suffix = {".md": "myst-nb", ".ipynb": "myst-nb"}
root_doc = "index"
# Quotes and ellipses typeset, dashes left alone: `--out` stays an option.
smartquotes_action = "qe"
exclude_patterns = ["_build", "jupyter_execute", "**.ipynb_checkpoints", "_ext"]
myst_enable_extensions = ["colon_fence", "dollarmath", "deflist"]
myst_heading_anchors = 3
nb_execution_mode = "force"
nb_execution_timeout = 300
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_merge_streams = True
# A warning printed by the tutorial (tolva's or a library's) fails the build.
nb_output_stderr = "warn"

# The docstrings are prose with `name` for a parameter, an attribute or a
# function: shown as code, linked where Sphinx knows the name.
default_role = "py:obj"
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

html_theme = "pydata_sphinx_theme"
html_title = f"tolva {release}"
html_static_path: list[str] = []
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_show_sourcelink = False
# Nothing is fetched while the site is built: no intersphinx inventories of
# other projects (the pages' MathJax is loaded by the reader's browser).
