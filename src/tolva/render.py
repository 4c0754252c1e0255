"""HTML from the templates shipped in ``tolva/templates``: the report's page and
the notebook's summary of an analysis.

One Environment for both, with autoescape on: every value a template prints is
escaped by the engine, so a user's label is text wherever it lands. Markup
lives in the templates only; nothing is marked safe. Numbers are formatted by
the functions below, in Python, before the engine escapes them. Imports
nothing of tolva, so that any layer may render.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from functools import cache
from pathlib import Path
from typing import Any

from jinja2 import Environment, FileSystemLoader, StrictUndefined

# Resolved: in a development tree the package's files are links into the
# source, and the templates are found beside this module's real file whether
# or not the tree links the folder too.
TEMPLATES = Path(__file__).resolve().parent / "templates"
MINUS = "−"  # a typographic minus: "-0.2" in a table reads as a dash
_WORDS = ["no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve"]


def number(x: Any, digits: int = 3) -> str:
    """A real number at `digits` decimals; "–" for a missing one."""
    if x is None:
        return "–"
    x = float(x)
    if math.isnan(x):
        return "–"
    if math.isinf(x):
        return "∞" if x > 0 else MINUS + "∞"
    text = f"{x:.{digits}f}"
    if text.startswith("-") and float(text) == 0:
        text = text[1:]  # rounded to nothing: no side of zero to show
    return text.replace("-", MINUS)


def signed(x: float, digits: int = 3) -> str:
    """A number with its sign always shown ("+0.224", "-0.224"), and none
    where it rounds to zero ("0.000")."""
    text = f"{x:+.{digits}f}"
    return text[1:] if float(text) == 0 else text


def thousands(n: Any) -> str:
    """A count with thousands separated: 12,345."""
    return f"{int(n):,}"


def percent(share: float) -> str:
    """A share as a percentage without needless decimals: 0.95 → "95%"."""
    return f"{100 * share:.10g}%"


def plain(x: float) -> str:
    """A constant as written in prose: 1.5, 0.05, 10."""
    return f"{x:g}".replace("-", MINUS)


def words(n: int) -> str:
    """A small count in words ("three"), a larger one in digits."""
    return _WORDS[n] if 0 <= n < len(_WORDS) else f"{n:,}"


@cache
def environment() -> Environment:
    """The one Environment: autoescape on for every template, undefined names
    an error rather than an empty string."""
    env = Environment(
        loader=FileSystemLoader(TEMPLATES),
        autoescape=True,
        undefined=StrictUndefined,
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=True,
    )
    env.filters.update(number=number, thousands=thousands, percent=percent, plain=plain, words=words)
    return env


def render(name: str, /, **context: Any) -> str:
    """The template `name` of tolva/templates rendered with `context`."""
    return environment().get_template(name).render(**context)


def summary(
    rows: Sequence[tuple[str, str]], warnings: Sequence[str], tables: Sequence[str], figure: str | None = None
) -> str:
    """An analysis's summary for a notebook: `rows` of (label, value) as
    text, its warnings, the names of the tables it holds, and the space's
    figure (a PNG in base64) when there is one."""
    # One element, as a notebook embeds it: no line after it.
    return render("summary.html.j2", rows=rows, warnings=warnings, tables=tables, figure=figure).rstrip("\n")
