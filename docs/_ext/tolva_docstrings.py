"""The analysis's docstrings, read as reStructuredText.

Its docstrings describe parameters and tables as plain lines, `name: what it
is`, continued on indented lines; read as they are, reStructuredText takes the
first line of each for a definition's term and warns on the next item. This
makes each such block a definition list: the names as code, the text as the
definition. The kernels' docstrings follow numpydoc's sections and are left
to numpydoc.
"""

from __future__ import annotations

import re
from typing import Any

from sphinx.application import Sphinx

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


def _process(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    if _is_ours(obj):
        lines[:] = definition_lists(lines)


def setup(app: Sphinx) -> dict[str, Any]:
    # Before numpydoc, which then reads valid reStructuredText.
    app.connect("autodoc-process-docstring", _process, priority=400)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
