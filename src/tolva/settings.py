"""What a run is asked to do: the package's version, the analysis's defaults
and limits, and the `Settings` a run checks before it starts.

The lowest layer beside errors.py: every other module may read it, and it
reads nothing of tolva but the errors.
"""

from __future__ import annotations

import numbers
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from .errors import InputError

__version__ = "0.1.0"

# progress(step, done, total): how far a long step is, for whoever shows it.
Progress = Callable[[str, int, int], None]

WINDOW = 4  # lines in a window, the current line included
WHOLE = "all"  # window=: every line of the conversation up to the current one
ALPHA = 0.3  # EMA weight of the newest line of a speaker
MAX_LAG = 1  # who follows whom is tested at lags 1 ... MAX_LAG turns (1: the reply to the latest line)
MAX_DEGREE = 3  # highest polynomial degree of a trajectory
NESTING_THRESHOLD = 0.95
NESTING_MIN_LINES = 5
MIN_CODES = 3  # two dimensions need at least three connections
MIN_UNITS = 3
MIN_GROUP_UNITS = 2
SEED = 0  # of the surrogate test of following
LISTED = 5  # names listed in a warning before "..."
ALL = "all"  # the one group when no group column is given
ALL_PAIRS = "all"  # pairs=: every pair of groups
CORRECTIONS = {"holm": "Holm", "bh": "Benjamini-Hochberg"}  # of the following test's p-values
Pairs = list[tuple[str, str]] | str | None


@dataclass
class Settings:
    window: int | str = WINDOW  # lines, or WHOLE
    weighted: bool = False
    alpha: float = ALPHA
    max_lag: int = MAX_LAG
    max_degree: int = MAX_DEGREE
    na_codes: float | None = None
    surrogates: int | None = None  # per pair at most; None: as many as the number of pairs needs
    seed: int = SEED
    correction: str = "holm"
    dimensions: int = 2  # of the space
    rotation: tuple[str, str] | None = None  # the groups the first axis runs through (None: the SVD)

    def check(self) -> None:
        def whole(name: str, value: object, lo: int, hi: int, unit: str) -> None:
            if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not lo <= int(value) <= hi:
                raise InputError(
                    f"{name} must be a whole number{' of ' + unit if unit else ''} from {lo} to {hi}, got {value!r}"
                )

        if self.window != WHOLE:
            if isinstance(self.window, str):
                raise InputError(f'window must be a whole number of lines or "{WHOLE}", got {self.window!r}')
            whole("window", self.window, 1, 1_000_000, "lines")
        whole("max_lag", self.max_lag, 1, 1000, "turns")
        whole("max_degree", self.max_degree, 1, 6, "degrees")
        if self.surrogates is not None:
            whole("surrogates", self.surrogates, 0, 1_000_000_000, "surrogates per pair")
        if not isinstance(self.correction, str) or self.correction not in CORRECTIONS:
            raise InputError(f"correction must be 'holm' or 'bh', got {self.correction!r}")
        whole("seed", self.seed, 0, 2**63 - 1, "")
        if not isinstance(self.weighted, (bool, np.bool_)):
            raise InputError(f"weighted must be True or False, got {self.weighted!r}")
        if (
            isinstance(self.alpha, bool)
            or not isinstance(self.alpha, numbers.Real)
            or not 0.0 < float(self.alpha) <= 1.0
        ):
            raise InputError(f"alpha must be in (0, 1], got {self.alpha!r}")

    def lines_in_window(self, longest: int) -> int:
        """The window in lines, in a table whose longest conversation has this
        many: a window of the whole conversation reaches back to its first line."""
        return max(1, int(longest)) if self.window == WHOLE else int(self.window)

    def describe_window(self) -> str:
        return "the whole conversation" if self.window == WHOLE else f"{self.window} lines"
