"""What tolva tells its users about their data: errors and warnings.

An InputError is a mistake in the data or the settings (a missing column, a
code that is not a number, too few units). Its message is one line that names
the problem and where it is; the command line prints it without a traceback.
A ClusterError is a cluster that cannot do the work: a scheduler that cannot
be reached, workers lost beyond Dask's retries. A TolvaWarning flags something the analysis could still do but that the
analyst should know about (a code that never occurs, units left out).
"""

from __future__ import annotations

import os
import re
import sys
import warnings

# C0 and C1 control characters and DEL (NUL, a carriage return, the escape that
# starts a terminal's colour or title sequence), and the Unicode line and
# paragraph separators: never shown raw, wherever a user's text is echoed.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escaped(m: re.Match[str]) -> str:
    c = m.group()
    return _NAMED.get(c) or (f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}")


def printable(text: str) -> str:
    """`text` with its control characters written as escapes (``\\x1b``,
    ``\\r``, ``\\n``): one line that a terminal or a log shows as it is."""
    return _CONTROL.sub(_escaped, text)


def shown(value: object, limit: int = 80) -> str:
    """A user's value as a message echoes it: escaped, and cut with "…" past
    `limit` characters (a cell may hold a whole transcript)."""
    text = printable(str(value))
    return text if len(text) <= limit else text[: limit - 1] + "…"


def first_line(e: BaseException) -> str:
    """An exception's first line of text, or its type's name when it has none."""
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


class InputError(ValueError):
    """A mistake in the user's data or settings, named in one line."""

    def __init__(self, message: str = "", *args: object) -> None:
        super().__init__(printable(str(message)), *args)


class ClusterError(RuntimeError):
    """The cluster could not do its part (unreachable, workers lost), named in one line."""

    def __init__(self, message: str = "", *args: object) -> None:
        super().__init__(printable(str(message)), *args)


class TolvaWarning(UserWarning):
    """Something in the data that the analysis worked around and the analyst should know."""


def warn(message: str, collected: list[str]) -> None:
    """Issues a TolvaWarning and keeps its text for the results."""
    message = printable(message)
    collected.append(message)
    # Point the warning at the caller's own line, outside the package.
    here = os.path.dirname(os.path.abspath(__file__)) + os.sep
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(here):
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    warnings.warn(message, TolvaWarning, stacklevel=level)
