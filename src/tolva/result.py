"""`Analysis`: the result of `tolva.analyze`, its tables and its summary.

The runner (analysis.py) hands over what its rounds found; this module lays it
out as DataFrames, and `Analysis.report` hands itself to the report.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING, Any, ClassVar

import numpy as np
import numpy.typing as npt

from _tolva import adjacency

from .engine.parts import Corpus, Example, Nesting, Units
from .errors import InputError
from .io import saved
from .io.data import UNIT_TABLE_COLUMNS, Columns
from .model import examples
from .model.connections import COLUMNS as CONNECTION_COLUMNS
from .model.connections import SHARE_COLUMNS
from .model.following import SpeakerPair, following_table
from .model.groups import GroupPlaces, no_omnibus
from .model.lines import UNIT_JOIN
from .model.nodes import CodePlaces, place_codes
from .model.space import Space, SpaceModel, UnitNetworks
from .model.trajectories import Paths
from .render import summary
from .settings import Settings
from .summary import CodesFound, SpaceView, format_p, group_rows, listed, results

if TYPE_CHECKING:
    import pandas as pd

    from .report.plots import Plots

FloatArray = npt.NDArray[np.float64]

# The only types a saved result's state is built of, by the names it is saved under.
SAVED_TYPES: dict[str, type] = {
    cls.__name__: cls
    for cls in (
        Corpus,
        Units,
        Nesting,
        Example,
        Settings,
        Columns,
        CodesFound,
        CodePlaces,
        Space,
        SpaceModel,
        UnitNetworks,
        GroupPlaces,
        Paths,
        SpeakerPair,
    )
}


class Analysis:
    """The result of `tolva.analyze`: DataFrames, a report and a summary.

    units: one row per unit: by default a speaker in a conversation, with
        conversation and speaker; with units= given, a column for each of
        those columns; then group (when given), lines, and conversations (in
        how many conversations the unit speaks).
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
    trajectories: one row per speaker in a conversation (with units= given,
        with the unit it belongs to): states, fitted degree, mean speed and
        median |curvature| of its path, in the plane of the first two
        dimensions (with one, of the first and the one that would follow).
    following: one row per pair of speaker labels (speaker_1 < speaker_2).
    group_tests: one row per pair of groups compared and dimension: the pairs
        named by `pairs`; without it, every pair up to 12 groups, none above.
    connection_tests: one row per pair of groups compared (as in group_tests)
        and connection: the two groups' mean normalised weights (mean_1,
        mean_2), their difference (mean_1 - mean_2), Welch's t, df and p,
        p adjusted over the whole table (p_bh: Benjamini-Hochberg, p_holm:
        Holm) and Cohen's d (pooled). A difference between two groups that
        the space does not show is found here.
    difference_shown: one row per pair of groups compared: the share of the
        difference of their mean normalised networks that lies in the plane
        of dim1 and dim2 (shown_in_plane) and in the whole space
        (shown_in_space).
    group_omnibus: above 12 groups, one row per dimension testing all groups
        at once: Welch's F (F, df1, df2, p_F) and Kruskal-Wallis (H, df_H,
        p_H), each with Holm's adjustment over the dimensions; empty up to 12.
    examples: with `text`, a few lines where each of the strongest connections
        of each dimension and of each group (above 12 groups, of the 12 with
        the most units) occurs: connection, why it is
        shown, its weight, the line's conversation, speaker, group, turn and
        text, and the first turn of its window.
    warnings: the texts of the TolvaWarnings of the run.
    settings: the settings of the run (window, dimensions, rotation, ...).
    fitted_on: for lines placed in another result's space (`project`), the
        source of the lines that space was fitted on; None otherwise.

    Methods: `report(folder)`, `save(folder)`, `project(data)`, `results()`;
    `tolva.load(folder)` reads a saved result back. Every other attribute
    serves the package and may change in any release.
    """

    # What users may rely on: what dir() lists (the rest is the package's own).
    PUBLIC: ClassVar[tuple[str, ...]] = (
        *saved.TABLES,
        "warnings",
        "settings",
        "fitted_on",
        "report",
        "save",
        "project",
        "results",
        "plot",
    )

    @property
    def plot(self) -> Plots:
        """The figures of this result drawn into matplotlib Axes:
        `result.plot.space(ax=..., groups=..., network="A", minus="B")`,
        `result.plot.network(ax=..., group="A")` (see tolva.report.plots)."""
        from .report.plots import Plots

        return Plots(self)

    def __dir__(self) -> list[str]:
        return sorted(self.PUBLIC)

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
        unit_columns: list[str] | None = None,
        code_places: CodePlaces | None = None,
        connection_tests: tuple[pd.DataFrame, pd.DataFrame] | None = None,
    ) -> None:
        # What the result is made of, as given: what save() keeps.
        self._made_of = {name: value for name, value in locals().items() if name != "self"}
        import pandas as pd

        self.corpus = corpus
        self.settings = settings
        self.codes_found = codes_found
        self.layout = units
        # Set by the analysis that made the result (or loaded it): its columns,
        # and how new lines are placed in its space.
        self.columns: Columns | None = None
        self.projector: Callable[..., Analysis] | None = None
        # Where the space was fitted, when these lines were placed in a space
        # fitted on others (project): the source of those lines.
        self.fitted_on: str | None = None
        self.unit_columns = unit_columns or ["conversation", "speaker"]  # the units table's own columns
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

        # The layout's units are speakers in conversations: the analyst's
        # units are made of them (each is its own unless units= says otherwise).
        self.cell_group = units.unit_group if units.unit_group is not None else np.zeros(units.n_units, np.int64)
        conv = np.asarray(corpus.conversation_labels, dtype=object)[units.unit_conversation]
        spk = np.asarray(corpus.speaker_labels, dtype=object)[units.unit_speaker]
        cells: dict[str, Any] = {"conversation": conv, "speaker": spk}
        if corpus.group_labels is not None:
            cells["group"] = np.asarray(corpus.group_labels, dtype=object)[self.cell_group]
        index = pd.RangeIndex(units.n_analyst_units, name="unit")
        self.units = pd.DataFrame(self._unit_columns(cells), index=index)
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
        if units.analyst_unit is not None:
            cells["unit"] = units.analyst_unit
        self.trajectories = self._trajectory_table(cells)
        self.following = following_table(pairs, settings.max_lag, corpus.has_groups)
        self.group_tests = group_tests
        self.group_omnibus = group_omnibus if group_omnibus is not None else no_omnibus()
        if connection_tests is None:
            connection_tests = (pd.DataFrame(columns=CONNECTION_COLUMNS), pd.DataFrame(columns=SHARE_COLUMNS))
        self.connection_tests, self.difference_shown = connection_tests
        self._windows: dict[tuple[str, int], list[tuple[int, str, str]]] = {}
        self.examples = self._example_table(examples)

    # --- tables ----------------------------------------------------------------------

    def _unit_columns(self, cells: dict[str, Any]) -> dict[str, Any]:
        """The units table's columns from those of the speakers in conversations."""
        lay, corpus = self.layout, self.corpus
        if lay.analyst_unit is None:
            table = dict(cells)
            table["lines"] = lay.unit_lines
            table["conversations"] = np.ones(lay.n_units, dtype=np.int64)
            return table
        owner = lay.analyst_unit
        n = lay.n_analyst_units
        table = {}
        keys = [key.split(UNIT_JOIN) for key in lay.unit_keys or []]
        for j, name in enumerate(self.unit_columns):
            table[name] = np.array([key[j] for key in keys], dtype=object)
        if corpus.group_labels is not None and "group" not in table:
            table["group"] = np.asarray(corpus.group_labels, dtype=object)[self.unit_group]
        table["lines"] = np.bincount(owner, weights=lay.unit_lines, minlength=n).astype(np.int64)
        pairs = np.unique(np.column_stack((owner, lay.unit_conversation)), axis=0)
        table["conversations"] = np.bincount(pairs[:, 0], minlength=n).astype(np.int64)
        return table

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
        table = dict(units)
        table["states"] = fits.states.astype(np.int64)
        table["degree"] = pd.array(fits.degree, dtype="Int64")
        table["degree"][~fits.fitted] = pd.NA
        table["mean_speed"] = fits.mean_speed.copy()
        table["median_curvature"] = fits.median_curvature.copy()
        # With units of their own, a row is not a unit: its unit is a column.
        name = "unit" if self.layout.analyst_unit is None else None
        return pd.DataFrame(table, index=pd.RangeIndex(len(fits.states), name=name))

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
            self.nodes.to_numpy(),
            self.settings.rotation,
        )

    def unit_label(self, k: int) -> tuple[str, str, str]:
        """Conversation, speaker and group of speaker-in-conversation k (a row of
        `trajectories`)."""
        lay, corpus = self.layout, self.corpus
        return (
            corpus.conversation_labels[lay.unit_conversation[k]],
            corpus.speaker_labels[lay.unit_speaker[k]],
            self.groups[self.cell_group[k]],
        )

    def unit_name(self, k: int) -> dict[str, str]:
        """Unit k (a row of `units`) by its columns' labels."""
        row = self.units.iloc[k]
        return {name: str(row[name]) for name in self.units.columns if name not in ("group", *UNIT_TABLE_COLUMNS)}

    # --- new lines, and the result kept ---------------------------------------------------

    def project(self, data: Any, **options: Any) -> Analysis:
        """The lines of `data` placed in this result's space: a post-test in the
        space of its pre-test.

        Takes the column arguments of `tolva.analyze` (conversation, speaker,
        units, group, time, text), na_codes, pairs, client and progress; each
        defaults to this result's (pairs to every pair up to 12 groups). The codes are this result's kept codes:
        each must be a column of `data` (InputError otherwise), and one that
        never occurs there is a connection of weight 0, never dropped. The
        networks are normalised, centred by this result's column means and
        projected on its axes; the loadings and shares of variance are this
        result's, and the groups, trajectories and following are those of the
        new lines. The window and every other setting are this result's."""
        if self.projector is None:
            raise InputError("this result cannot place new lines: make it with tolva.analyze or tolva.load")
        return self.projector(self, data, **options)

    def save(self, folder: str | Path) -> Path:
        """Writes the result into `folder` as Parquet tables (one per table of
        the result) and a JSON file of its settings and model, and returns the
        folder; `tolva.load(folder)` reads it back. Nothing executable is
        stored. The folder is replaced whole, and only when it is new, empty
        or holds a result or report tolva wrote, unchanged (InputError
        otherwise)."""
        from .io.outfolder import ReportFolder

        with ReportFolder(Path(folder)) as out:
            self.save_into(out.build)
            out.write_manifest()
            return out.commit()

    def save_into(self, folder: Path) -> None:
        """Writes the saved form into a folder being built (a report's, or save's)."""
        tables = self._saved_tables()
        # What the result is made of and is also a table is kept once, as the
        # table: its frames (the group tests) and the networks' array.
        stored: dict[str, Any] = {**tables, "networks": self._made_of["networks"]}
        saved.write(folder, self._saved_state(), tables, SAVED_TYPES, stored)

    def _saved_state(self) -> dict[str, Any]:
        import dataclasses

        made_of = dict(self._made_of)
        # The coordinates serve only the distance correlation, which is done.
        made_of["space"] = dataclasses.replace(self.space, coordinates=None)
        return {
            "made_of": made_of,
            "distance_compared": self.distance_compared,
            "columns": self.columns,
            "fitted_on": self.fitted_on,
        }

    def _saved_tables(self) -> dict[str, pd.DataFrame]:

        tables = {name: getattr(self, name) for name in saved.TABLES if name != "explained"}
        tables["explained"] = self.explained.to_frame()
        return tables

    @classmethod
    def load(cls, folder: str | Path) -> Analysis:
        """The result saved in `folder` (by `save`, or in a report folder)."""
        state = saved.load(folder, SAVED_TYPES)
        made_of = dict(state["made_of"])
        out = cls(**made_of)
        out.distance_compared = int(state["distance_compared"])
        out.columns = state["columns"]
        out.fitted_on = state.get("fitted_on")
        return out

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
            ("window", f"{st.describe_window()}, {'weighted' if st.weighted else 'unweighted'}"),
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
        # The tables a notebook names: those with rows.
        tables = [name for name in saved.TABLES if name != "explained" and len(getattr(self, name))]
        return summary(rows, self.warnings, tables, self._space_figure())

    def _space_figure(self) -> str | None:
        """The report's space figure as base64 PNG, for a notebook; None
        without matplotlib."""
        import base64

        try:
            from .report import draw_space

            png = draw_space(self.space_view()).get("space")
        except ImportError:
            return None
        return None if png is None else base64.b64encode(png).decode("ascii")

    def __repr__(self) -> str:
        return (
            f"<tolva.Analysis: {len(self.corpus)} lines, {len(self.units)} units, "
            f"{len(self.kept_names)} codes, {len(self.groups)} group(s)>"
        )
