"""The lines behind a connection: a few lines of talk where it occurs, each
with the window it occurs in.

Line i makes the connection of codes a and b when one of them is on the line
and the other on it or on an earlier line of its window (windows.py): with W_i
the window's code sums, when x_i[a] > 0 and W_i[b] > 0, or x_i[b] > 0 and
W_i[a] > 0. The window sums of the two codes come from one cumulative sum over
the lines in conversation order, so finding every line of a connection is a
few passes over two columns. The connections shown are the strongest of each
dimension (by |loading|) and of each group's mean network; their examples
come from different conversations, spread over the table.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from . import adjacency
from .data import Lines
from .units import Layout

if TYPE_CHECKING:
    import pandas as pd

FloatArray = npt.NDArray[np.float64]
PER_DIMENSION = 2  # connections of each dimension
PER_GROUP = 1  # connections of each group's mean network
EXAMPLES = 3  # lines per connection

COLUMNS = ["connection", "shown_for", "weight", "conversation", "speaker", "group", "turn", "text", "window_first_turn"]


def connection_lines(lines: Lines, layout: Layout, code_a: int, code_b: int, window: int) -> npt.NDArray[np.bool_]:
    """Per line in conversation order: does it make the connection of the two codes?"""
    x = lines.codes[layout.order][:, [code_a, code_b]] > 0
    sums = np.vstack((np.zeros((1, 2)), np.cumsum(x, axis=0)))
    n = len(x)
    start = layout.conversation_starts[layout.conversation]
    lo = np.maximum(np.arange(n) - window + 1, start)
    w = sums[1:] - sums[lo]
    return (x[:, 0] & (w[:, 1] > 0)) | (x[:, 1] & (w[:, 0] > 0))


def _spread(positions: npt.NDArray[np.intp], conversation: npt.NDArray[np.int64], k: int) -> list[int]:
    """Up to k of the positions, from different conversations spread over the table."""
    _, first = np.unique(conversation[positions], return_index=True)
    first = np.sort(first)
    pick = np.unique(np.linspace(0, len(first) - 1, min(k, len(first))).round().astype(int))
    return [int(positions[first[i]]) for i in pick]


def example_lines(
    lines: Lines,
    layout: Layout,
    kept: list[int],
    connection_names: list[str],
    axes: FloatArray,
    group_networks: dict[str, FloatArray],
    unit_group: npt.NDArray[np.int64],
    group_labels: list[str],
    window: int,
    with_groups: bool,
) -> pd.DataFrame:
    import pandas as pd

    idx = adjacency.connection_indices(len(kept))
    wanted: list[tuple[int, str, float, int | None]] = []  # connection, why, weight, group
    for d in range(axes.shape[1]):
        for c in np.argsort(-np.abs(axes[:, d]), kind="stable")[:PER_DIMENSION]:
            end = "positive" if axes[c, d] > 0 else "negative"
            wanted.append((int(c), f"dimension {d + 1}, {end} end", float(axes[c, d]), None))
    if with_groups:
        for g, name in enumerate(group_labels):
            net = group_networks[name]
            for c in np.argsort(-net, kind="stable")[:PER_GROUP]:
                wanted.append((int(c), f"group {name}", float(net[c]), g))
    line_group = unit_group[layout.unit]
    rows = []
    for c, why, weight, in_group in wanted:
        made = connection_lines(lines, layout, kept[idx[0, c]], kept[idx[1, c]], window)
        if in_group is not None:
            made &= line_group == in_group
        for pos in _spread(np.flatnonzero(made), layout.conversation, EXAMPLES):
            row = int(layout.order[pos])
            turn = int(layout.turn[pos])
            rows.append(
                {
                    "connection": connection_names[c],
                    "shown_for": why,
                    "weight": weight,
                    "conversation": lines.conversation_labels[layout.conversation[pos]],
                    "speaker": lines.speaker_labels[lines.speaker[row]],
                    "group": group_labels[line_group[pos]] if with_groups else None,
                    "turn": turn,
                    "text": None if lines.text is None else lines.text[row],
                    "window_first_turn": max(0, turn - window + 1),
                }
            )
    table = pd.DataFrame(rows, columns=COLUMNS)
    if not with_groups:
        table = table.drop(columns="group")
    return table.astype({"turn": "int64", "window_first_turn": "int64"})


def window_of(lines: Lines, layout: Layout, conversation: str, first: int, last: int) -> list[tuple[int, str, str]]:
    """The lines (turn, speaker, text) of turns first ... last of a conversation."""
    c = lines.conversation_labels.index(conversation)
    start = int(layout.conversation_starts[c])
    out = []
    for pos in range(start + first, start + last + 1):
        row = int(layout.order[pos])
        text = "" if lines.text is None else str(lines.text[row])
        out.append((int(layout.turn[pos]), lines.speaker_labels[lines.speaker[row]], text))
    return out
