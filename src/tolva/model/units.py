"""Lines in order and the units they belong to.

Lines are ordered within each conversation by the time column when there is
one (ties keep the order of the table), else by the order of the table, and
numbered 0, 1, 2, ... as turns: a turn is a line's position in its
conversation, whatever the time values are. Conversations come in the order
in which the table first names them.

A unit is one speaker in one conversation: the same speaker label in two
conversations makes two units. Units are numbered in the order of their first
line, so the units of a conversation are consecutive and the lines of any run
of whole conversations are one run of lines in unit order too: the windows
(windows.py) work through the table in such runs.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..errors import InputError
from .lines import Lines

IntArray = npt.NDArray[np.int64]


@dataclass
class Layout:
    # per line, in conversation order (by conversation, then time)
    order: IntArray  # the table's row of each line
    conversation: IntArray  # conversation id (an index into Lines.conversation_labels)
    turn: IntArray  # position in its conversation
    unit: IntArray  # the unit it belongs to
    conversation_starts: IntArray  # first line of each conversation, then the number of lines
    # unit order: lines by unit, then turn
    by_unit: IntArray  # positions in conversation order
    unit_starts: IntArray  # first position in unit order of each unit, then the number of lines
    # per unit
    unit_conversation: IntArray  # conversation id
    unit_speaker: IntArray  # speaker id
    unit_group: IntArray | None  # group id

    @property
    def n_units(self) -> int:
        return len(self.unit_starts) - 1

    @property
    def unit_lines(self) -> IntArray:
        return np.diff(self.unit_starts)

    @property
    def conversation_lengths(self) -> IntArray:
        return np.diff(self.conversation_starts)


def lay_out(lines: Lines) -> Layout:
    n = len(lines)
    conv = lines.conversation
    if lines.time is not None:
        # lexsort is stable and sorts by its last key first: ties in time keep the table's order.
        order = np.lexsort((lines.time, conv)).astype(np.int64)
    else:
        order = np.argsort(conv, kind="stable").astype(np.int64)
    conv_o = conv[order]
    n_conv = len(lines.conversation_labels)
    counts = np.bincount(conv_o, minlength=n_conv)
    conversation_starts = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    turn = np.arange(n, dtype=np.int64) - conversation_starts[conv_o]

    key = conv_o * len(lines.speaker_labels) + lines.speaker[order]
    _, first, inverse = np.unique(key, return_index=True, return_inverse=True)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first, kind="stable")] = np.arange(len(first))
    unit = rank[inverse.ravel()]
    first_line = np.sort(first)  # each unit's first line, in unit order
    by_unit = np.argsort(unit, kind="stable").astype(np.int64)
    unit_starts = np.concatenate(([0], np.cumsum(np.bincount(unit, minlength=len(first)))))

    unit_group = None
    if lines.group is not None:
        group_o = lines.group[order]
        unit_group = group_o[first_line]
        moved = group_o != unit_group[unit]
        if moved.any():
            pos = int(np.flatnonzero(moved)[0])
            u = int(unit[pos])
            labels = lines.group_labels or []
            raise InputError(
                f"{lines.where(int(order[pos]))}: speaker "
                f"'{lines.speaker_labels[lines.speaker[order[pos]]]}' of conversation "
                f"'{lines.conversation_labels[conv_o[pos]]}' is in group "
                f"'{labels[group_o[pos]]}' here but in '{labels[unit_group[u]]}' on an "
                "earlier line (a unit belongs to one group)"
            )
    return Layout(
        order=order,
        conversation=conv_o,
        turn=turn,
        unit=unit,
        conversation_starts=conversation_starts,
        by_unit=by_unit,
        unit_starts=unit_starts.astype(np.int64),
        unit_conversation=conv_o[first_line],
        unit_speaker=lines.speaker[order][first_line],
        unit_group=unit_group,
    )
