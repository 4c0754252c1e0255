"""Checked coded lines: what every reader hands to the analysis."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# The labels of the unit columns joined into a unit's key: never shown (the
# units table has a column for each), and refused in a label.
UNIT_JOIN = "\x1f"


@dataclass
class Lines:
    """Checked coded lines, in the order of the table."""

    source: str  # the file's path, or "the data frame"
    code_names: list[str]
    codes: FloatArray | npt.NDArray[np.bool_]  # lines x codes, finite and >= 0 (bool once only presence matters)
    conversation: IntArray  # per line, an index into conversation_labels
    conversation_labels: list[str]
    speaker: IntArray
    speaker_labels: list[str]
    group: IntArray | None
    group_labels: list[str] | None
    time: FloatArray | None
    text: npt.NDArray[np.object_] | None
    where: Callable[[int], str]  # names row i of the table in a message
    # the unit of each line, where units are other than a speaker in a
    # conversation: an index into unit_labels (each the unit columns' labels
    # joined with UNIT_JOIN)
    unit: IntArray | None = None
    unit_labels: list[str] | None = None

    def __len__(self) -> int:
        return int(self.codes.shape[0])
