"""The lines behind a connection: a few lines of talk where it occurs, each
with the window it occurs in.

Line i makes the connection of codes a and b when one of them is on the line
and the other on it or on an earlier line of its window (windows.py): with W_i
the window's code sums, when x_i[a] > 0 and W_i[b] > 0, or x_i[b] > 0 and
W_i[a] > 0. The window sums of the two codes come from the networks' own
window kernel over the lines in conversation order, so finding every line of
a connection is a few passes over two columns. The connections shown are the strongest of each
dimension (by |loading|) and of each group's mean network; their examples
come from different conversations, spread over the table.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .lines import Lines
from .units import Layout
from .windows import connection_pairs, window_start, window_sums

if TYPE_CHECKING:
    import pandas as pd

FloatArray = npt.NDArray[np.float64]
PER_DIMENSION = 2  # connections of each dimension
PER_GROUP = 1  # connections of each group's mean network
EXAMPLES = 3  # lines per connection

COLUMNS = ["connection", "shown_for", "weight", "conversation", "speaker", "group", "turn", "text", "window_first_turn"]


def connection_lines(lines: Lines, layout: Layout, code_a: int, code_b: int, window: int) -> npt.NDArray[np.bool_]:
    """Per line in conversation order: does it make the connection of the two codes?"""
    x = lines.codes[np.ix_(layout.order, [code_a, code_b])] > 0
    w = window_sums(x.astype(np.float64), layout.conversation, window)
    made: npt.NDArray[np.bool_] = (x[:, 0] & (w[:, 1] > 0)) | (x[:, 1] & (w[:, 0] > 0))
    return made


def spread(positions: npt.NDArray[np.int64], k: int) -> list[int]:
    """Up to k of the positions (the first line of each conversation where the
    connection is made, in order), from conversations spread over the table."""
    if len(positions) == 0:
        return []
    pick = np.unique(np.linspace(0, len(positions) - 1, min(k, len(positions))).round().astype(int))
    return [int(positions[i]) for i in pick]


Target = tuple[int, str, float, "int | None"]  # connection, why it is shown, weight, group


def targets(
    axes: FloatArray, group_networks: dict[str, FloatArray], group_labels: list[str], with_groups: bool
) -> list[Target]:
    """The connections shown: the strongest of each dimension and of each group."""
    wanted: list[Target] = []
    for d in range(axes.shape[1]):
        for c in np.argsort(-np.abs(axes[:, d]), kind="stable")[:PER_DIMENSION]:
            end = "positive" if axes[c, d] > 0 else "negative"
            wanted.append((int(c), f"dimension {d + 1}, {end} end", float(axes[c, d]), None))
    if with_groups:
        for g, name in enumerate(group_labels):
            net = group_networks[name]
            for c in np.argsort(-net, kind="stable")[:PER_GROUP]:
                wanted.append((int(c), f"group {name}", float(net[c]), g))
    return wanted


def target_codes(wanted: list[Target], kept: list[int], group_labels: list[str]) -> list[tuple[int, int, str | None]]:
    """Each target's two codes (columns of the table) and its group's label."""
    a, b = connection_pairs(len(kept))
    return [(kept[int(a[c])], kept[int(b[c])], None if g is None else group_labels[g]) for c, _, _, g in wanted]


def example_table(
    wanted: list[Target], shown: list[list[Any]], connection_names: list[str], with_groups: bool
) -> pd.DataFrame:
    """The table of example lines: `shown` holds each target's lines (parts.Example)."""
    import pandas as pd

    rows = []
    for (c, why, weight, _), examples in zip(wanted, shown):
        for ex in examples:
            rows.append(
                {
                    "connection": connection_names[c],
                    "shown_for": why,
                    "weight": weight,
                    "conversation": ex.conversation,
                    "speaker": ex.speaker,
                    "group": ex.group if with_groups else None,
                    "turn": ex.turn,
                    "text": ex.text,
                    "window_first_turn": ex.window[0][0],
                }
            )
    table = pd.DataFrame(rows, columns=COLUMNS)
    if not with_groups:
        table = table.drop(columns="group")
    return table.astype({"turn": "int64", "window_first_turn": "int64"})


def window_at(lines: Lines, layout: Layout, position: int, window: int) -> list[tuple[int, str, str]]:
    """The lines (turn, speaker, text) of the window ending at a position (conversation order)."""
    start = int(layout.conversation_starts[layout.conversation[position]])
    out = []
    for pos in range(window_start(position, start, window), position + 1):
        row = int(layout.order[pos])
        text = "" if lines.text is None else str(lines.text[row])
        out.append((int(layout.turn[pos]), lines.speaker_labels[lines.speaker[row]], text))
    return out
