"""`Analysis`: the result of `tolva.analyze`, its tables and its summary.

The runner (analysis.py) hands over what its rounds found; this module lays it
out as DataFrames, and `Analysis.report` hands itself to the report.
"""

from __future__ import annotations

from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from _tolva import adjacency

from .engine.parts import Corpus, Units
from .model import examples
from .model.following import SpeakerPair, following_table
from .model.groups import GroupPlaces, no_omnibus
from .model.nodes import CodePlaces, place_codes
from .model.space import Space
from .model.trajectories import Paths
from .render import summary
from .settings import Settings
from .summary import CodesFound, SpaceView, format_p, group_rows, listed, results

if TYPE_CHECKING:
    import pandas as pd

FloatArray = npt.NDArray[np.float64]


class Analysis:
    """The result of `tolva.analyze`: DataFrames, a report and a summary.

    units: one row per unit (a speaker in a conversation): conversation,
        speaker, group (when given) and lines.
    networks: one row per unit (same order), one column per connection
        between two kept codes ("A & B"): the sum of the unit's line connections.
    points: one row per unit: dim1 ... dimN (NaN for units without
        connections, which are left out of the space).
    loadings: one row per connection: each dimension's weight of it;
        `explained` gives each dimension's share of the variance of the
        centred, normalised networks.
    nodes: one row per kept code: its position in the space (dim1 ... dimN),
        such that a unit's network drawn on them has its centre (each
        connection's weight at the middle of its two codes) as near its point
        as least squares allows.
    fit: one row per dimension: the pearson and spearman correlations of the
        units' points with the centres of their networks drawn on `nodes`.
    codes: one row per code: lines where it occurs (overall and per group),
        whether it is kept, the code it is nested in and the code it duplicates.
    trajectories: one row per unit: states, fitted degree, mean speed and
        median |curvature| of its path, in the plane of the first two
        dimensions (with one, of the first and the one that would follow).
    following: one row per pair of speaker labels (speaker_1 < speaker_2).
    group_tests: one row per pair of groups compared and dimension: the pairs
        named by `pairs`; without it, every pair up to 12 groups, none above.
    group_omnibus: above 12 groups, one row per dimension testing all groups
        at once: Welch's F (F, df1, df2, p_F) and Kruskal-Wallis (H, df_H,
        p_H), each with Holm's adjustment over the dimensions; empty up to 12.
    examples: with `text`, a few lines where each of the strongest connections
        of each dimension and of each group (above 12 groups, of the 12 with
        the most units) occurs: connection, why it is
        shown, its weight, the line's conversation, speaker, group, turn and
        text, and the first turn of its window.
    warnings: the texts of the TolvaWarnings of the run.
    """

    def __init__(
        self,
        *,
        corpus: Corpus,
        settings: Settings,
        codes_found: CodesFound,
        units: Units,
        networks: FloatArray,
        connected: npt.NDArray[np.bool_],
        points: FloatArray,
        space: Space,
        group_labels: list[str],
        unit_group: npt.NDArray[np.int64],
        places: GroupPlaces,
        group_tests: pd.DataFrame,
        dist_dist_correlation: float,
        trajectories: Paths,
        pairs: list[SpeakerPair],
        examples: tuple[list[Any], list[list[Any]]] | None,
        warnings: list[str],
        group_omnibus: pd.DataFrame | None = None,
        code_places: CodePlaces | None = None,
    ) -> None:
        import pandas as pd

        self.corpus = corpus
        self.settings = settings
        self.codes_found = codes_found
        self.layout = units
        self.connected = connected
        self.space = space
        self.groups = group_labels
        self.unit_group = unit_group
        self.places = places
        self.dist_dist_correlation = dist_dist_correlation
        self.distance_compared = len(space.points)  # units the distance correlation compared
        self.trajectory_fits = trajectories
        self.speaker_pairs = pairs
        self.warnings = list(warnings)
        self.kept_names = corpus.names(codes_found.kept)
        self.connection_names = adjacency.connection_names(self.kept_names)

        conv = np.asarray(corpus.conversation_labels, dtype=object)[units.unit_conversation]
        spk = np.asarray(corpus.speaker_labels, dtype=object)[units.unit_speaker]
        index = pd.RangeIndex(units.n_units, name="unit")
        table: dict[str, Any] = {"conversation": conv, "speaker": spk}
        if corpus.group_labels is not None:
            table["group"] = np.asarray(corpus.group_labels, dtype=object)[unit_group]
        table["lines"] = units.unit_lines
        self.units = pd.DataFrame(table, index=index)
        # The array is the result's own: no copy (at 80,000 units it is 120 MB).
        self.networks = pd.DataFrame(networks, index=index, columns=self.connection_names, copy=False)
        dims = [f"dim{d + 1}" for d in range(space.dimensions)]
        self.points = pd.DataFrame(points, index=index, columns=dims)
        self.loadings = pd.DataFrame(space.axes, columns=dims, index=pd.Index(self.connection_names, name="connection"))
        self.explained = pd.Series(space.explained, index=dims, name="share of variance")
        self.loadings.attrs["share_of_variance"] = {d: float(v) for d, v in zip(dims, space.explained)}
        self.code_places = code_places if code_places is not None else place_codes(space.data, space.points)
        self.nodes = pd.DataFrame(
            self.code_places.positions, columns=dims, index=pd.Index(self.kept_names, name="code")
        )
        self.fit = pd.DataFrame(
            {"pearson": self.code_places.pearson, "spearman": self.code_places.spearman}, index=pd.Index(dims)
        )
        self.codes = self._codes_table()
        self.trajectories = self._trajectory_table(table)
        self.following = following_table(pairs, settings.max_lag, corpus.has_groups)
        self.group_tests = group_tests
        self.group_omnibus = group_omnibus if group_omnibus is not None else no_omnibus()
        self._windows: dict[tuple[str, int], list[tuple[int, str, str]]] = {}
        self.examples = self._example_table(examples)

    # --- tables ----------------------------------------------------------------------

    def _codes_table(self) -> pd.DataFrame:
        import pandas as pd

        corpus, found = self.corpus, self.codes_found
        names = corpus.code_names
        table: dict[str, Any] = {"lines": corpus.code_lines.astype(np.int64)}
        for label in corpus.group_labels or []:
            table[f"lines in {label}"] = corpus.group_code_lines[label].astype(np.int64)
        kept = np.zeros(len(names), dtype=bool)
        kept[found.kept] = True
        table["kept"] = kept
        nested_in: list[str | None] = [None] * len(names)
        share = np.full(len(names), np.nan)
        for s, p, c in found.nested:
            nested_in[s], share[s] = names[p], c
        duplicate_of: list[str | None] = [None] * len(names)
        for i, j in found.duplicates:
            duplicate_of[j] = names[i]
        table["nested_in"] = nested_in
        table["share_with_parent"] = share
        table["duplicate_of"] = duplicate_of
        return pd.DataFrame(table, index=pd.Index(names, name="code"))

    def _example_table(self, shown: tuple[list[Any], list[list[Any]]] | None) -> pd.DataFrame:
        import pandas as pd

        if shown is None:
            return pd.DataFrame(columns=examples.COLUMNS)
        wanted, lines = shown
        for ex in (ex for per_target in lines for ex in per_target):
            self._windows[(ex.conversation, ex.turn)] = ex.window
        return examples.example_table(wanted, lines, self.connection_names, self.corpus.has_groups)

    def window_lines(self, conversation: str, first: int, last: int) -> list[tuple[int, str, str]]:
        """Turn, speaker and text of turns first ... last of a conversation, for
        the lines of `examples` (last being an example's turn)."""
        return [w for w in self._windows.get((conversation, last), []) if first <= w[0] <= last]

    def _trajectory_table(self, units: dict[str, Any]) -> pd.DataFrame:
        import pandas as pd

        fits = self.trajectory_fits
        table = {k: v for k, v in units.items() if k != "lines"}
        table["states"] = fits.states.astype(np.int64)
        table["degree"] = pd.array(fits.degree, dtype="Int64")
        table["degree"][~fits.fitted] = pd.NA
        table["mean_speed"] = fits.mean_speed.copy()
        table["median_curvature"] = fits.median_curvature.copy()
        return pd.DataFrame(table, index=self.units.index)

    # --- views used by the report -------------------------------------------------------

    def group_rows(self, g: str) -> npt.NDArray[np.intp]:
        """Units of group g that are in the space."""
        return group_rows(self.connected, self.unit_group, self.groups.index(g))

    def space_view(self) -> SpaceView:
        """The space as its figures show it."""
        return SpaceView.of(
            self.groups,
            self.points.to_numpy(),
            self.connected,
            self.unit_group,
            self.places,
            self.space.explained,
            self.kept_names,
        )

    def unit_label(self, k: int) -> tuple[str, str, str]:
        """Conversation, speaker and group of unit k."""
        lay, corpus = self.layout, self.corpus
        return (
            corpus.conversation_labels[lay.unit_conversation[k]],
            corpus.speaker_labels[lay.unit_speaker[k]],
            self.groups[self.unit_group[k]],
        )

    # --- output ------------------------------------------------------------------------

    def results(self) -> dict[str, Any]:
        """The numbers of the analysis as JSON-ready values (NaN and infinities as None)."""
        return results(self)

    def report(self, folder: str | Path = "report", title: str | None = None) -> Path:
        """Writes the HTML report, its figures and tables into `folder` and returns
        the page's path. The folder is built beside `folder` and put in place at
        the end: a failure leaves an earlier report there as it was. A folder
        holding anything but an earlier tolva report, unchanged, is refused
        (InputError). Needs matplotlib (``pip install 'tolva[report]'``)."""
        from .report import write_report

        return write_report(self, Path(folder), title or "tolva report")

    def _repr_html_(self) -> str:
        st = self.settings
        ev = self.explained
        rows = [
            ("lines", f"{len(self.corpus):,}"),
            ("conversations", f"{len(self.corpus.conversation_labels):,}"),
            (
                "units",
                f"{len(self.units):,}"
                + (f" ({int((~self.connected).sum())} without connections)" if not self.connected.all() else ""),
            ),
            ("codes kept", f"{len(self.kept_names)} of {len(self.corpus.code_names)}"),
            ("groups", listed(self.groups) if self.corpus.has_groups else "none"),
            ("window", f"{st.window} lines, {'weighted' if st.weighted else 'unweighted'}"),
            ("variance", ", ".join(f"{d} {100 * v:.0f}%" for d, v in ev.items())),
        ]
        for _, row in self.group_omnibus.iterrows():
            rows.append(
                (
                    f"all {int(row['groups']):,} groups, dim{int(row['dimension'])}",
                    f"Welch F = {row['F']:.2f}, Holm {format_p(row['p_F_holm'])}; "
                    f"Kruskal-Wallis H = {row['H']:.1f}, Holm {format_p(row['p_H_holm'])}",
                )
            )
        if len(self.group_tests):
            best = self.group_tests.sort_values("p_t_holm").iloc[0]
            rows.append(
                (
                    "strongest group difference",
                    f"{best['group_1']} vs {best['group_2']}, dim{best['dimension']}: "
                    f"t = {best['t']:.2f}, Holm {format_p(best['p_t_holm'])}",
                )
            )
        if len(self.following):
            rows.append(("clearest following", str(self.following["reading"].iloc[0])))
        tables = [
            "units",
            "networks",
            "points",
            "loadings",
            "nodes",
            "fit",
            "codes",
            "trajectories",
            "following",
            "group_tests",
        ]
        if len(self.group_omnibus):
            tables.append("group_omnibus")
        return summary(rows, self.warnings, tables)

    def __repr__(self) -> str:
        return (
            f"<tolva.Analysis: {len(self.corpus)} lines, {len(self.units)} units, "
            f"{len(self.kept_names)} codes, {len(self.groups)} group(s)>"
        )
