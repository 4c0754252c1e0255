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
import sys
import warnings


class InputError(ValueError):
    """A mistake in the user's data or settings, named in one line."""


class ClusterError(RuntimeError):
    """The cluster could not do its part (unreachable, workers lost), named in one line."""


class TolvaWarning(UserWarning):
    """Something in the data that the analysis worked around and the analyst should know."""


def warn(message: str, collected: list[str]) -> None:
    """Issues a TolvaWarning and keeps its text for the results."""
    collected.append(message)
    # Point the warning at the caller's own line, outside the package.
    here = os.path.dirname(os.path.abspath(__file__))
    level, frame = 2, sys._getframe(1)
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == here:
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    warnings.warn(message, TolvaWarning, stacklevel=level)
