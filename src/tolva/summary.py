"""What an analysis holds, as the report, the results file and the command
line's summary read it.

`Analysed` names what they read of a result (result.py's `Analysis` is one),
so that the report depends on this description and not on the runner or on
the class that builds the tables.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np
import numpy.typing as npt

from .engine.parts import Corpus, Nesting, Units
from .model.following import SpeakerPair
from .model.groups import MANY_GROUPS, GroupPlaces
from .model.space import DISTANCE_SEED, Space
from .model.trajectories import Paths
from .settings import Settings

if TYPE_CHECKING:
    from pathlib import Path

    import pandas as pd

FloatArray = npt.NDArray[np.float64]


# The report writes networks.csv a run of units at a time, of at most so many
# units and so many cells (at 400 codes a run of 8,192 units would be a GB of
# text): a run's text is at most this many bytes a cell (a number and its
# separator).
REPORT_ROWS = 8192
REPORT_CELLS = 1 << 22
CSV_BYTES_PER_CELL = 24


def report_rows(n_connections: int) -> int:
    """Units in a run of networks.csv."""
    return max(1, min(REPORT_ROWS, REPORT_CELLS // max(1, n_connections)))


@dataclass(frozen=True)
class SpaceView:
    """The space of a run as its figures show it: known once the space is
    fitted, before the trajectories."""

    groups: list[str]
    points: FloatArray  # every unit's point (NaN where it is not in the space)
    group_units: dict[str, npt.NDArray[np.intp]]  # the units of each group in the space
    places: GroupPlaces
    explained: FloatArray  # share of variance of each dimension
    kept_names: list[str]
    nodes: FloatArray | None = None  # the codes' positions (kept codes x dimensions)
    rotation: tuple[str, str] | None = None  # the groups the first dimension runs through

    @classmethod
    def of(
        cls,
        groups: list[str],
        points: FloatArray,
        connected: npt.NDArray[np.bool_],
        unit_group: npt.NDArray[np.int64],
        places: GroupPlaces,
        explained: FloatArray,
        kept_names: list[str],
        nodes: FloatArray | None = None,
        rotation: tuple[str, str] | None = None,
    ) -> SpaceView:
        """The view of every unit's point, `connected` marking those in the space."""
        return cls(
            groups=groups,
            points=points,
            group_units={g: group_rows(connected, unit_group, k) for k, g in enumerate(groups)},
            places=places,
            explained=explained,
            kept_names=kept_names,
            nodes=nodes,
            rotation=rotation,
        )


def group_rows(connected: npt.NDArray[np.bool_], unit_group: npt.NDArray[np.int64], k: int) -> npt.NDArray[np.intp]:
    """The units of the k-th group that are in the space."""
    return np.flatnonzero(connected & (unit_group == k))


@dataclass
class CodesFound:
    nesting: Nesting  # over the occurring codes
    occurring: list[int]  # codes that occur on some line
    kept: list[int]  # codes that make connections
    duplicates: list[tuple[int, int]]  # (code, its duplicate set aside)
    nested: list[tuple[int, int, float]]  # (nested code, parent, share of its lines)


class Analysed(Protocol):
    """What the report and `results` read of an analysis (see `tolva.Analysis`)."""

    corpus: Corpus
    settings: Settings
    codes_found: CodesFound
    layout: Units
    connected: npt.NDArray[np.bool_]
    space: Space
    groups: list[str]
    unit_group: npt.NDArray[np.int64]
    cell_group: npt.NDArray[np.int64]
    places: GroupPlaces
    dist_dist_correlation: float
    distance_compared: int
    trajectory_fits: Paths
    speaker_pairs: list[SpeakerPair]
    warnings: list[str]
    kept_names: list[str]
    connection_names: list[str]
    units: pd.DataFrame
    networks: pd.DataFrame
    points: pd.DataFrame
    loadings: pd.DataFrame
    explained: pd.Series
    nodes: pd.DataFrame
    fit: pd.DataFrame
    codes: pd.DataFrame
    trajectories: pd.DataFrame
    following: pd.DataFrame
    group_tests: pd.DataFrame
    group_omnibus: pd.DataFrame
    connection_tests: pd.DataFrame
    difference_shown: pd.DataFrame
    examples: pd.DataFrame
    fitted_on: str | None  # the lines the space was fitted on, when these were placed in it

    def window_lines(self, conversation: str, first: int, last: int) -> list[tuple[int, str, str]]: ...

    def group_rows(self, g: str) -> npt.NDArray[np.intp]: ...

    def space_view(self) -> SpaceView: ...

    def unit_label(self, k: int) -> tuple[str, str, str]: ...

    def unit_name(self, k: int) -> dict[str, str]: ...

    def save_into(self, folder: Path) -> None: ...


def listed(names: list[str], most: int = MANY_GROUPS) -> str:
    """Names joined by commas, the first `most` of them and how many more."""
    if len(names) <= most:
        return ", ".join(names)
    return ", ".join(names[:most]) + f" and {len(names) - most:,} more"


# The smallest p printed as a number (three decimals show no less).
P_FLOOR = 0.001


def format_p(p: Any) -> str:
    """A p-value as printed: "p < 0.001" below that, never "p = 0"."""
    if p is None or not math.isfinite(float(p)):
        return "p n/a"
    p = float(p)
    return f"p < {P_FLOOR:g}" if p < P_FLOOR else f"p = {p:.3f}"


# --- results as plain values -------------------------------------------------------


def _num(x: Any) -> float | None:
    if x is None:
        return None
    try:
        x = float(x)
    except (TypeError, ValueError):
        return None
    return x if math.isfinite(x) else None


def _records(table: pd.DataFrame) -> list[dict[str, Any]]:
    out = []
    for row in table.to_dict(orient="records"):
        out.append(
            {
                str(k): (
                    _num(v)
                    if isinstance(v, (float, np.floating))
                    else int(v)
                    if isinstance(v, (int, np.integer)) and not isinstance(v, bool)
                    else v
                )
                for k, v in row.items()
            }
        )
    return out


def results(an: Analysed) -> dict[str, Any]:
    """The numbers of the analysis as JSON-ready values (NaN and infinities as None)."""
    names = an.corpus.code_names
    found = an.codes_found
    st = an.settings
    out: dict[str, Any] = {
        "lines": len(an.corpus),
        "conversations": len(an.corpus.conversation_labels),
        "units": len(an.units),
        "codes": names,
        "duplicates": [[names[i], names[j]] for i, j in found.duplicates],
        "set_aside": [names[k] for k in range(len(names)) if k not in found.kept],
        "nested": [
            {"code": names[s], "in": names[p], "share": _num(c), "lines": int(an.corpus.code_lines[s])}
            for s, p, c in found.nested
        ],
        "connections": an.connection_names,
        "settings": {
            "window": st.window,
            "weighted": bool(st.weighted),
            "alpha": st.alpha,
            "max_lag": st.max_lag,
            "max_degree": st.max_degree,
            "na_codes": st.na_codes,
            "surrogates": st.surrogates,
            "seed": st.seed,
            "correction": st.correction,
            "dimensions": st.dimensions,
            "rotation": None if st.rotation is None else list(st.rotation),
        },
        "explained_variance": [_num(v) for v in an.space.explained],
        # the first dimensions the space could have (up to ten), as explained_variance would give them
        "scree": [_num(v) for v in (an.space.scree if an.space.scree is not None else an.space.explained)],
        "nodes": {str(code): [_num(v) for v in row] for code, row in zip(an.nodes.index, an.nodes.to_numpy())},
        "fit": {str(d): {"pearson": _num(r["pearson"]), "spearman": _num(r["spearman"])} for d, r in an.fit.iterrows()},
        "dist_dist_correlation": _num(an.dist_dist_correlation),
        # Above DISTANCE_SAMPLE units the correlation is measured on a seeded sample of them.
        "dist_dist_correlation_units": {
            "compared": an.distance_compared,
            "in_space": len(an.space.points),
            "sampled": an.distance_compared < len(an.space.points),
            "seed": DISTANCE_SEED,
        },
        "units_without_connections": [an.unit_name(int(k)) for k in np.flatnonzero(~an.connected)],
        "groups": {},
        "trajectories": {},
        "group_tests": _records(an.group_tests),
        "following": _records(an.following),
        "warnings": list(an.warnings),
    }
    if len(an.group_omnibus):
        out["group_omnibus"] = _records(an.group_omnibus)
    for g in an.groups:
        rows = an.group_rows(g)
        fits = an.trajectory_fits
        tr = rows[fits.fitted[rows]]
        out["groups"][g] = {
            "units": len(rows),
            "mean": [_num(v) for v in an.places.mean_ci[g][:, 0]],
            "ci": [[_num(v) for v in r] for r in an.places.mean_ci[g][:, 1:]],
            "outlier": [[_num(v) for v in r] for r in an.places.outlier_ci[g]],
        }
        out["trajectories"][g] = {
            "fitted": len(tr),
            "mean_speed": _num(np.mean(fits.mean_speed[tr])) if len(tr) else None,
            "median_curvature": _num(np.median(fits.median_curvature[tr])) if len(tr) else None,
            "mean_degree": _num(np.mean(fits.degree[tr])) if len(tr) else None,
        }
    return out
