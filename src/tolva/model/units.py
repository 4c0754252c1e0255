"""Lines in order and the units they belong to.

Lines are ordered within each conversation by the time column when there is
one (ties keep the order of the table), else by the order of the table, and
numbered 0, 1, 2, ... as turns: a turn is a line's position in its
conversation, whatever the time values are. Conversations come in the order
in which the table first names them.

A unit here is one speaker in one conversation: the same speaker label in two
conversations makes two units. The analyst's units (`units=` columns) are made
of these: each of them holds whole speakers of conversations, so every
speaker in a conversation carries the key of the analyst's unit it belongs to
(`unit_key`), and the analysis adds their networks up by it. Units are numbered in the order of their first
line, so the units of a conversation are consecutive and the lines of any run
of whole conversations are one run of lines in unit order too: the windows
(windows.py) work through the table in such runs.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..errors import InputError
from .lines import UNIT_JOIN, Lines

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
    unit_key: IntArray | None = None  # the analyst's unit (an index into Lines.unit_labels), if units= gives one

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
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]

    n = len(lines)
    conv = lines.conversation
    if _in_order(conv, lines.time):
        # The usual table, already by conversation and time: the sort below would keep it as it is.
        order = np.arange(n, dtype=np.int64)
    elif lines.time is not None:
        # lexsort is stable and sorts by its last key first: ties in time keep the table's order.
        order = np.lexsort((lines.time, conv)).astype(np.int64)
    else:
        order = np.argsort(conv, kind="stable").astype(np.int64)
    conv_o = conv[order]
    n_conv = len(lines.conversation_labels)
    counts = np.bincount(conv_o, minlength=n_conv)
    conversation_starts = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
    turn = np.arange(n, dtype=np.int64) - conversation_starts[conv_o]

    # Units numbered in the order of their first lines: a hash encoding numbers
    # keys so, without sorting them.
    key = conv_o * len(lines.speaker_labels) + lines.speaker[order]
    unit = np.asarray(pa.array(key).dictionary_encode().indices, dtype=np.int64)
    seen = np.maximum.accumulate(unit)
    new_unit = np.ones(n, dtype=bool)
    new_unit[1:] = seen[1:] > seen[:-1]
    first_line = np.flatnonzero(new_unit)  # each unit's first line, in unit order
    n_units = len(first_line)
    # A stable sort of small whole numbers is a radix sort: the same order, sooner.
    narrow = unit.astype(np.uint16) if n_units <= 1 << 16 else unit
    by_unit = np.argsort(narrow, kind="stable").astype(np.int64)
    unit_starts = np.concatenate(([0], np.cumsum(np.bincount(unit, minlength=n_units))))

    def per_unit(
        values: IntArray | None, labels: list[str] | None, what: str, rule: str, show: Callable[[str], str] = str
    ) -> IntArray | None:
        """Each unit's value of a column that must be the same on all its lines."""
        if values is None:
            return None
        ordered = values[order]
        first_value: IntArray = ordered[first_line]
        moved = np.flatnonzero(ordered != first_value[unit])
        if len(moved):
            pos = int(moved[0])
            names = [show(x) for x in labels or []]
            raise InputError(
                f"{lines.where(int(order[pos]))}: speaker "
                f"'{lines.speaker_labels[lines.speaker[order[pos]]]}' of conversation "
                f"'{lines.conversation_labels[conv_o[pos]]}' is in {what} "
                f"'{names[ordered[pos]]}' here but in '{names[first_value[unit[pos]]]}' on an "
                f"earlier line ({rule})"
            )
        return first_value

    unit_group = per_unit(lines.group, lines.group_labels, "group", "a unit belongs to one group")
    unit_key = per_unit(
        lines.unit, lines.unit_labels, "unit", "a unit holds all of a speaker's lines of a conversation"
    )
    return Layout(
        unit_key=unit_key,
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


def _in_order(conv: IntArray, time: npt.NDArray[np.float64] | None) -> bool:
    """Whether the lines are already by conversation (in order of first
    occurrence) and, within each, by time."""
    if len(conv) < 2:
        return True
    same = conv[1:] == conv[:-1]
    if not np.all(same | (conv[1:] > conv[:-1])):
        return False
    return time is None or bool(np.all(time[1:][same] >= time[:-1][same]))


def unit_name(key: str) -> str:
    """An analyst's unit as messages name it: its columns' labels."""
    return key.replace(UNIT_JOIN, " / ")
