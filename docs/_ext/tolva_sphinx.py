"""What the site needs beyond Sphinx's own extensions.

Pages that link to a file of the repository which the site shows as a page
of its own (the benchmarks) link to that page instead.

The kernels' functions are compiled, and autodoc's module listing passes them
over: the directive `kernel-members` lists every public function and class of
a kernel submodule, so that a function added to one is documented without
editing the page.

The analysis's docstrings describe parameters and tables as plain lines, `name: what it
is`, continued on indented lines; read as they are, reStructuredText takes
the first line of each for a definition's term and warns on the next item. This
makes each such block a definition list: the names as code, the text as the
definition. The kernels' docstrings follow numpydoc's sections and are left
to numpydoc.
"""

from __future__ import annotations

import importlib
import re
from typing import Any

from docutils import nodes
from sphinx.application import Sphinx
from sphinx.util.docutils import SphinxDirective

# `name: text` or `a, b, c: text` at the start of an unindented line.
_ITEM = re.compile(r"^(?P<names>[A-Za-z_]\w*(?:, [A-Za-z_]\w*)*): (?P<text>\S.*)$")
# |x| is a substitution in reStructuredText; in the prose it is an absolute value.
_BARS = re.compile(r"(?<![\\`])\|([^|`\s][^|`]*)\|")


def _is_ours(obj: Any) -> bool:
    module = getattr(obj, "__module__", None) or getattr(obj, "__name__", "")
    return isinstance(module, str) and (module == "tolva" or module.startswith("tolva."))


def definition_lists(lines: list[str]) -> list[str]:
    """`lines` with each run of `name: text` items made a definition list."""
    out: list[str] = []
    i = 0
    while i < len(lines):
        m = _ITEM.match(lines[i])
        if m is None:
            out.append(lines[i])
            i += 1
            continue
        if out and out[-1].strip():
            out.append("")
        while i < len(lines) and (m := _ITEM.match(lines[i])) is not None:
            out.append(", ".join(f"``{name}``" for name in m["names"].split(", ")))
            out.append("    " + m["text"])
            i += 1
            while i < len(lines) and lines[i].startswith((" ", "\t")) and lines[i].strip():
                out.append("    " + lines[i].strip())
                i += 1
        if i < len(lines) and lines[i].strip():
            out.append("")
    return [_BARS.sub(r"\\|\1\\|", line) for line in out]


def public_members(module_name: str) -> tuple[list[str], list[str]]:
    """The public functions and classes of a module, by name."""
    module = importlib.import_module(module_name)
    names = [name for name in dir(module) if not name.startswith("_")]
    classes = [name for name in names if isinstance(getattr(module, name), type)]
    functions = [name for name in names if name not in classes and callable(getattr(module, name))]
    return functions, classes


class KernelMembers(SphinxDirective):
    """Every public function, then every class, of the module named."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        module = self.arguments[0]
        functions, classes = public_members(module)
        text = [f".. autofunction:: {module}.{name}" for name in functions]
        text += [f".. autoclass:: {module}.{name}\n   :members:" for name in classes]
        return self.parse_text_to_nodes("\n\n".join(text))


def _process(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    if _is_ours(obj):
        lines[:] = definition_lists(lines)


# Pages that GitHub also shows link to files of the repository; on the site
# the same files are pages of their own.
SITE_LINKS = {"](../bench/README.md)": "](benchmarks.md)"}


def _site_links(app: Sphinx, docname: str, source: list[str]) -> None:
    for repo_link, page in SITE_LINKS.items():
        source[0] = source[0].replace(repo_link, page)


# Classes the analysis makes and hands over, never made by a user: their
# constructors' arguments are internal, and the page shows none.
MADE_BY_TOLVA = {"tolva.Analysis"}


def _signature(
    app: Sphinx, what: str, name: str, obj: Any, options: Any, signature: str | None, return_annotation: str | None
) -> tuple[str, str | None] | None:
    if what == "class" and name in MADE_BY_TOLVA:
        return "", None
    return None


def setup(app: Sphinx) -> dict[str, Any]:
    # Before numpydoc, which then reads valid reStructuredText.
    app.connect("autodoc-process-docstring", _process, priority=400)
    app.connect("autodoc-process-signature", _signature)
    app.connect("source-read", _site_links)
    app.add_directive("kernel-members", KernelMembers)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
