"""The analysis of coded lines: `tolva.analyze`, the rounds and the decisions.

Each step lives in a module of its own and calls the kernels of ``_tolva``;
this module runs them in order over the parts of the table (engine/) and
hands what they found to `result.Analysis`, which lays it out as DataFrames:

1. io/data.py reads and checks the lines (any input form);
2. the codes: `nesting.nesting_candidates` finds nested codes and duplicates,
   and duplicates and codes that never occur are set aside;
3. model/units.py orders the lines and forms the units (a speaker in a
   conversation);
4. model/windows.py connects each line with the lines before it and sums each
   unit's connections into its network;
5. model/space.py places the units in a space, and model/nodes.py the codes;
6. model/groups.py compares the groups;
7. model/trajectories.py follows each speaker through the plane, and
   model/following.py shifts speakers against each other in time.

Nothing is printed: mistakes raise InputError, things the analyst should know
are TolvaWarnings (and kept in `Analysis.warnings`), and long steps call
`progress(step, done, total)` when given.
"""

from __future__ import annotations

import dataclasses
import numbers
import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from contextvars import ContextVar
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from threadpoolctl import threadpool_limits  # type: ignore[import-untyped,unused-ignore]

from _tolva import adjacency

from .engine.executor import PartsExecutor
from .engine.parts import (
    Corpus,
    LocalParts,
    Part,
    PathsGatherer,
    Units,
    merge,
    nesting_of,
    release_memory,
)
from .errors import InputError, shown, warn
from .io import data
from .io.data import Columns, memory_note
from .model import examples
from .model.connections import connection_tests
from .model.following import (
    DRAWN_LAGS,
    LEAD_LEVEL,
    SpeakerPair,
    Sweeps,
    adjust_pairs,
    arrangements_too_few,
    make_pairs,
    path_distances,
    surrogates_needed,
)
from .model.groups import (
    MANY_GROUPS,
    TOO_MANY_GROUPS,
    all_pairs,
    group_tests,
    omnibus,
    places,
    shown_groups,
)
from .model.nodes import place_codes
from .model.projection import place
from .model.space import DISTANCE_SAMPLE, Rotation, Space, fit_space
from .model.space import memory_needed as space_memory
from .model.trajectories import Paths
from .model.units import unit_name
from .result import Analysis
from .settings import (
    ALL,
    ALL_PAIRS,
    ALPHA,
    CORRECTIONS,
    LISTED,
    MAX_DEGREE,
    MAX_LAG,
    MIN_CODES,
    MIN_GROUP_UNITS,
    MIN_UNITS,
    NESTING_MIN_LINES,
    NESTING_THRESHOLD,
    SEED,
    WINDOW,
    Pairs,
    Progress,
    Settings,
)
from .summary import CSV_BYTES_PER_CELL, CodesFound, SpaceView, report_rows
from .threads import run_pool, threads_available

FloatArray = npt.NDArray[np.float64]


def _check_pairs(pairs: Any, group: str | None) -> Pairs:
    """pairs= as given, checked for its form (the labels are checked against
    the group column once it is read): None, "all" or a list of two labels."""
    if pairs is None:
        return None
    if group is None:
        raise InputError("pairs= names pairs of groups to compare: give a group column too (group=)")
    if isinstance(pairs, str):
        if pairs != ALL_PAIRS:
            raise InputError(f"pairs must be \"all\" or a list of (group, group), got '{shown(pairs, 40)}'")
        return ALL_PAIRS
    if not isinstance(pairs, Iterable):
        raise InputError(f'pairs must be "all" or a list of (group, group), got {shown(pairs, 40)}')
    out: list[tuple[str, str]] = []
    for pair in pairs:
        items = list(pair) if isinstance(pair, (tuple, list)) else None
        if items is None or len(items) != 2:
            raise InputError(f"each of pairs must be two groups, as (group, group), got {shown(pair, 60)}")
        out.append((_label(items[0]), _label(items[1])))
    return out


def _label(value: Any) -> str:
    """A group named in pairs=, as the group column's labels are written: a
    whole number as its digits, text without surrounding spaces."""
    if isinstance(value, str):
        return value.strip()
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        return str(int(value))
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)) and float(value).is_integer():
        return str(int(float(value)))
    raise InputError(f"a group in pairs must be a group's label, got {shown(value, 60)}")


def _names(columns: Any) -> Any:
    """A column's name as given, or a list or tuple of them as a list (the
    reader names whatever else it is given)."""
    return list(columns) if isinstance(columns, (list, tuple)) else columns


def _unit_names(units: Any) -> Any:
    """units= as a list of columns: one column may be given by its name."""
    return None if units is None else [units] if isinstance(units, str) else _names(units)


def _pair_ids(pairs: Pairs, labels: list[str]) -> list[tuple[int, int]]:
    """The pairs of groups to compare as group ids: every pair up to
    MANY_GROUPS groups when none are named, and none above."""
    if pairs is None:
        return all_pairs(len(labels)) if len(labels) <= MANY_GROUPS else []
    if isinstance(pairs, str):
        return all_pairs(len(labels))
    index = {name: k for k, name in enumerate(labels)}
    out: list[tuple[int, int]] = []
    seen: set[frozenset[int]] = set()
    for a, b in pairs:
        for name in (a, b):
            if name not in index:
                raise InputError(f"pairs names group '{shown(name, 60)}', which is not in the group column")
        if a == b:
            raise InputError(f"pairs compares group '{shown(a, 60)}' with itself")
        key = frozenset((index[a], index[b]))
        if key in seen:
            raise InputError(f"pairs names the pair '{shown(a, 60)}' and '{shown(b, 60)}' twice")
        seen.add(key)
        out.append((index[a], index[b]))
    return out


def _check_dimensions(dimensions: Any) -> int:
    """dimensions= as given, checked for its form (its upper bound needs the units)."""
    if isinstance(dimensions, (bool, np.bool_)) or not isinstance(dimensions, numbers.Integral) or dimensions < 1:
        raise InputError(f"dimensions must be a whole number of 1 or more, got {shown(repr(dimensions), 40)}")
    return int(dimensions)


def _check_rotation(rotation: Any, group: str | None) -> tuple[str, str] | None:
    """rotation= as given, checked for its form (its labels against the groups once read)."""
    if rotation is None:
        return None
    if not isinstance(rotation, (tuple, list)) or len(rotation) != 2:
        raise InputError(f"rotation must be two groups, as (group, group), got {shown(rotation, 60)}")
    if group is None:
        raise InputError("rotation= runs the first axis through two groups' means: give a group column too (group=)")
    try:
        a, b = (_label(x) for x in rotation)
    except InputError:
        raise InputError(f"rotation must name two groups by their labels, got {shown(rotation, 60)}") from None
    if a == b:
        raise InputError(f"rotation names group '{shown(a, 60)}' twice: it needs two different groups")
    return a, b


def _rotation_of(
    rotation: tuple[str, str] | None, labels: list[str], group_of: npt.NDArray[np.int64]
) -> Rotation | None:
    """The units of the space in each of the rotation's groups."""
    if rotation is None:
        return None
    for name in rotation:
        if name not in labels:
            raise InputError(f"rotation names group '{shown(name, 60)}', which is not in the group column")
    a, b = (labels.index(name) for name in rotation)
    return Rotation(group_of == a, group_of == b, rotation)


def analyze(
    data: Any,
    codes: Iterable[str],
    *,
    conversation: str | Sequence[str],
    speaker: str,
    units: Sequence[str] | None = None,
    group: str | None = None,
    time: str | None = None,
    text: str | None = None,
    window: int | str = WINDOW,
    weighted: bool = False,
    na_codes: float | None = None,
    alpha: float = ALPHA,
    max_lag: int = MAX_LAG,
    max_degree: int = MAX_DEGREE,
    surrogates: int | None = None,
    seed: int = SEED,
    correction: str = "holm",
    pairs: Pairs = None,
    dimensions: int = 2,
    rotation: tuple[Any, Any] | None = None,
    client: Any = None,
    progress: Progress | None = None,
) -> Analysis:
    """Analyses coded lines of talk and returns their networks, space and trajectories.

    data: a pandas or polars DataFrame, a pyarrow Table, or the path of a CSV
        or TSV file (separator `,` `;` or tab) or of a Parquet file or folder;
        one row per line of talk.
    codes: the code columns: numbers >= 0, booleans, yes/no or true/false.
    conversation: the column naming each line's conversation, or a list of
        columns whose combination does (["team", "session"]); windows never
        cross conversations.
    speaker: the column naming who speaks each line; the trajectories and
        the following test are per speaker within a conversation.
    units: the columns whose combination is a unit (["speaker"]: a speaker
        across all conversations; ["team"]: a whole team); by default the
        conversation's columns and the speaker, a speaker in a conversation.
        A unit's network is the sum of the connections of all its lines, in
        whatever conversations they are. A unit holds all of a speaker's lines
        of a conversation, and lies in one group.
    group: a column of groups (conditions) to compare, any number >= 2 of them.
        Up to 12 groups, every pair is compared (group_tests); above,
        each dimension first gets one test of all groups at once
        (group_omnibus) and pairs are compared only where `pairs` names them.
    time: a numeric (or date/time) column that orders each conversation's
        lines; ties and a missing time keep the table's order. A line's turn is
        its position in its conversation.
    text: a column with the text of each line, kept with the result.
    window: lines in a window, the current one included: line i connects its
        codes with those of the `window - 1` lines before it in its
        conversation; "all": with every line before it in its conversation.
    weighted: False counts each connection of a line at most once and any
        positive code value as 1; True multiplies code values.
    na_codes: the value of an empty or missing code cell; None makes them an error.
    alpha, max_lag, max_degree: the trajectories' smoothing weight, the lags
        (1 ... max_lag turns) at which who follows whom is tested, the highest
        polynomial degree.
    surrogates, seed, correction: the test of who follows whom (following.py)
        draws surrogates for each pair of speakers of a conversation until five
        reach the pair's statistic, at most `surrogates` per pair (None: as
        many as the number of pairs needs for the smallest p-value to pass the
        correction); the seed draws them (the same seed, the same p-values);
        the correction over all pairs is Holm's ("holm") or
        Benjamini-Hochberg's ("bh").
    pairs: the pairs of groups to compare, as a list of (group, group), or
        "all"; None (the default) compares every pair up to 12 groups and none
        above. Holm's adjustment runs over the pairs compared.
    dimensions: the dimensions of the space, from 1 to the units in the space
        less one or the connections, whichever is fewer. The groups are
        compared on each; the trajectories lie in the plane of the first two
        (with one dimension, of the first and the one that would follow it).
    rotation: None (the default) takes the axes that carry the most variance
        (the SVD); two group labels ("A", "B") instead run the first axis
        through the two groups' mean networks, with B's mean on its positive
        side, and the SVD of what the networks keep off that axis gives the
        others. Labels are matched as in `pairs`.
    client: a dask.distributed Client: the table's parts are read and
        analysed in its workers (``pip install 'tolva[dask]'``); the numbers
        are those of a run in this process.
    progress: called as progress(step, done, total) during long steps.

    The analysis works on a thread per processor; while it runs, the process's
    BLAS libraries (NumPy's among them) are held to one thread each, and given
    back their own count after.

    Raises InputError (a ValueError) for a mistake in the data or the settings;
    issues TolvaWarning for codes that never occur and units without connections.
    """
    settings = Settings(
        window=window,
        weighted=weighted,
        alpha=alpha,
        max_lag=max_lag,
        max_degree=max_degree,
        na_codes=na_codes,
        surrogates=surrogates,
        seed=seed,
        correction=correction,
    )
    settings.check()
    wanted_pairs = _check_pairs(pairs, group)
    settings.dimensions = _check_dimensions(dimensions)
    settings.rotation = _check_rotation(rotation, group)
    report: Progress = progress or (lambda step, done, total: None)
    if isinstance(codes, str) or not isinstance(codes, Iterable):
        raise InputError(f"codes must be a list of column names, got {codes!r}")
    columns = Columns(
        codes=list(codes),
        conversation=_names(conversation),
        speaker=speaker,
        group=group,
        time=time,
        text=text,
        units=_unit_names(units),
    )
    return _run(data, columns, settings, report, wanted_pairs, client)


def _run(
    data: Any,
    columns: Columns,
    settings: Settings,
    report: Progress,
    wanted_pairs: Pairs,
    client: Any,
    fitted: Analysis | None = None,
) -> Analysis:
    # The run owns its threads: the parts (here) and the space work on them in turn.
    with _one_blas_thread(), run_pool() as pool:
        weighted = bool(settings.weighted)
        if client is None:
            parts: PartsExecutor = LocalParts(data, columns, settings.na_codes, weighted, report, pool=pool)
        else:
            from .engine.cluster import ClusterParts

            parts = ClusterParts(client, data, columns, settings.na_codes, weighted, report)
        try:
            result = _analyze_parts(parts, columns, settings, report, wanted_pairs, pool, fitted)
        finally:
            parts.close()
    result.columns = columns
    result.projector = project
    return result


def load(folder: str | Path) -> Analysis:
    """The result saved in `folder` by `Analysis.save`, or in a report folder
    that `tolva analyze` or `Analysis.report` wrote: its tables equal the
    saved result's, and its `project` and `report` work. A folder of another
    format version, or one that is not a saved result, is an InputError."""
    result = Analysis.load(folder)
    result.projector = project
    return result


def project(
    fit: Analysis,
    data: Any,
    *,
    conversation: str | Sequence[str] | None = None,
    speaker: str | None = None,
    units: Sequence[str] | None = None,
    group: str | None = None,
    time: str | None = None,
    text: str | None = None,
    na_codes: float | None = None,
    pairs: Pairs = None,
    client: Any = None,
    progress: Progress | None = None,
) -> Analysis:
    """The lines of `data` placed in the space of `fit` (see Analysis.project)."""
    was = fit.columns
    if was is None:
        raise InputError("this result does not know the columns it was fitted on, and cannot place new lines")

    def given(value: Any, before: Any) -> Any:
        return before if value is None else value

    columns = Columns(
        codes=list(fit.kept_names),
        conversation=_names(given(conversation, was.conversation)),
        speaker=given(speaker, was.speaker),
        group=given(group, was.group),
        time=given(time, was.time),
        text=given(text, was.text),
        units=_unit_names(given(units, was.units)),
    )
    settings = dataclasses.replace(fit.settings, na_codes=given(na_codes, fit.settings.na_codes))
    settings.check()
    report: Progress = progress or (lambda step, done, total: None)
    wanted_pairs = _check_pairs(pairs, columns.group)
    placed = _run(data, columns, settings, report, wanted_pairs, client, fitted=fit)
    placed.fitted_on = fit.fitted_on or fit.corpus.source
    return placed


# The parts already take a thread per processor. A BLAS pool on top finds no
# processor free, and OpenBLAS's idle threads spin while they wait for work:
# one BLAS thread for the run left the parts about a seventh more of the
# machine at 2 million lines. The limit is the process's, so analyses that
# overlap in threads share it: the first to start sets it, the last to end
# gives the libraries their own counts back.
_blas_lock = threading.Lock()
_blas_users = 0
_blas_limits: Any = None


@contextmanager
def _one_blas_thread() -> Iterator[None]:
    global _blas_users, _blas_limits
    with _blas_lock:
        if _blas_users == 0:
            _blas_limits = threadpool_limits(limits=1, user_api="blas")
            _release_blas()
        _blas_users += 1
    try:
        yield
    finally:
        with _blas_lock:
            _blas_users -= 1
            if _blas_users == 0:
                _blas_limits.restore_original_limits()
                _blas_limits = None
                _release_blas()


def _release_blas() -> None:
    """threadpoolctl lets only the thread that last set OpenBLAS's limit set it
    again; the analysis that ends last, which restores it, may run in another."""
    import threadpoolctl  # type: ignore[import-untyped,unused-ignore]

    release = getattr(getattr(threadpoolctl, "OpenBLASController", None), "clear_controlling_thread", None)
    if release is not None:
        release(force=True)


# What analyze_beside runs beside the trajectories (None: nothing).
_BESIDE: ContextVar[Callable[[SpaceView], object] | None] = ContextVar("tolva_beside", default=None)


def analyze_beside(beside: Callable[[SpaceView], object], data: Any, codes: Iterable[str], **options: Any) -> Analysis:
    """analyze(data, codes, **options), with beside(view) called on a thread of
    its own as soon as the space is fitted, while the trajectories are
    computed: the command line draws the space's figures meanwhile. An
    exception in beside ends the run as one of the analysis would."""
    return run_beside(beside, analyze, data, codes, **options)


def run_beside(
    beside: Callable[[SpaceView], object], work: Callable[..., Analysis], *args: Any, **options: Any
) -> Analysis:
    """work(*args, **options), an analysis or a projection, with beside(view)
    called as analyze_beside says."""
    token = _BESIDE.set(beside)
    try:
        return work(*args, **options)
    finally:
        _BESIDE.reset(token)


def _analyze_parts(
    parts: PartsExecutor,
    columns: Columns,
    settings: Settings,
    report: Progress,
    group_pairs: Pairs = None,
    pool: ThreadPoolExecutor | None = None,
    fitted: Analysis | None = None,
) -> Analysis:
    """The analysis over the parts of the table (parts.py): the parts answer, this
    function decides and gathers. With `fitted`, the lines are placed in its
    space, over its codes, rather than a space fitted on them."""
    warnings_: list[str] = []
    corpus, units = merge(parts.summaries(), parts.source, columns.codes, columns.text is not None)
    # The parts count windows in lines; the settings keep what the analyst asked for.
    lines_in_window = settings.lines_in_window(int(units.conversation_lengths.max(initial=1)))
    run = dataclasses.replace(settings, window=lines_in_window)
    window, weighted = lines_in_window, bool(settings.weighted)
    codes_found = _codes(corpus, warnings_) if fitted is None else _fitted_codes(corpus, warnings_)
    group_labels = corpus.group_labels if corpus.group_labels is not None else [ALL]
    if len(group_labels) > TOO_MANY_GROUPS:
        warn(
            f"the group column '{columns.group}' holds {len(group_labels):,} groups: is it the column of "
            f"the groups to compare? Above {MANY_GROUPS} groups each dimension is tested over all groups "
            "at once, and pairs of groups only where pairs= names them",
            warnings_,
        )
    tested_pairs = _pair_ids(group_pairs, group_labels if corpus.has_groups else [])
    kept = codes_found.kept
    n_units = units.n_analyst_units
    what = "units" if units.unit_keys is not None else "units (speakers in conversations)"
    if n_units < MIN_UNITS:
        raise InputError(f"at least {MIN_UNITS} {what} are needed, got {n_units}")
    n_connections = len(kept) * (len(kept) - 1) // 2
    _check_memory(n_units, n_connections, len(corpus.group_labels or [ALL]))

    networks = np.zeros((n_units, n_connections))
    parts.map(Part.networks, kept, window, weighted, step="networks", report=report, each=NetworkSums(networks, units))
    release_memory()
    connected = np.zeros(n_units, dtype=bool)
    for lo in range(0, n_units, 65536):
        connected[lo : lo + 65536] = np.any(networks[lo : lo + 65536] != 0, axis=1)
    if not connected.any():
        hint = " (with single-coded lines, use a window of 2 or more)" if window == 1 else ""
        raise InputError(f"no unit has any connection: no line has two codes within a window of {window} line(s){hint}")
    if not connected.all():
        gone = [_unit_name(corpus, units, k) for k in np.flatnonzero(~connected)[: LISTED + 1]]
        shown = ", ".join(gone[:LISTED]) + (", ..." if len(gone) > LISTED else "")
        warn(f"{int(np.sum(~connected))} unit(s) without any connection are left out of the space: {shown}", warnings_)
    if connected.sum() < MIN_UNITS:
        raise InputError(f"at least {MIN_UNITS} units with connections are needed, got {int(connected.sum())}")

    cell_group = units.unit_group if units.unit_group is not None else np.zeros(units.n_units, dtype=np.int64)
    unit_group = _analyst_groups(corpus, units, cell_group)
    if corpus.has_groups:
        per_group = np.bincount(unit_group[connected], minlength=len(group_labels))
        short = np.flatnonzero(per_group < MIN_GROUP_UNITS)
        if len(short):
            g = int(short[0])
            raise InputError(
                f"group '{group_labels[g]}' has {per_group[g]} unit(s) with connections; each group "
                f"needs at least {MIN_GROUP_UNITS}"
                + ("" if units.unit_keys is not None else " (speakers in conversations)")
            )

    in_space = np.flatnonzero(connected)
    rows = None if connected.all() else connected
    try:
        if fitted is None:
            dimensions = settings.dimensions
            most = min(len(in_space) - 1, n_connections)
            if dimensions > most:
                raise InputError(
                    f"dimensions={dimensions} is too many: at most {most} with {len(in_space)} units in the space "
                    f"and {n_connections} connections"
                )
            rotated = _rotation_of(settings.rotation, group_labels if corpus.has_groups else [], unit_group[in_space])
            space = fit_space(networks, rows, pool, dimensions, rotated)
        else:
            space = place(fitted.space, networks, rows, pool)
    except MemoryError:
        # The estimate checked before the networks is of this machine's
        # memory then; other processes may have taken it since.
        raise InputError(
            f"{n_units:,} units x {n_connections:,} connections do not fit in memory for the space{memory_note()}"
        ) from None
    points = np.full((n_units, space.dimensions), np.nan)
    points[in_space] = space.points
    code_places = place_codes(space.data, space.points, pool, None if fitted is None else fitted.code_places.positions)
    group_places = places(space, unit_group[in_space], group_labels, pool)
    tests = group_tests(space.points, unit_group[in_space], group_labels, tested_pairs)
    compared = connection_tests(
        space, unit_group[in_space], group_labels, tested_pairs, adjacency.connection_names(corpus.names(kept)), pool
    )
    omnibus_tests = (
        omnibus(space.points, unit_group[in_space], group_labels) if len(group_labels) > MANY_GROUPS else None
    )
    # The distance correlation needs nothing that follows, and its kernel
    # leaves the interpreter free: it runs beside the trajectories, as does
    # whatever the caller wants done with the space (analyze_beside).
    beside = _BESIDE.get()
    side = ThreadPoolExecutor(2, thread_name_prefix="tolva-beside")
    try:
        ddc_future = side.submit(space.distance_correlation, DISTANCE_SAMPLE)
        view_future = None
        if beside is not None:
            view = SpaceView.of(
                group_labels,
                points,
                connected,
                unit_group,
                group_places,
                space.explained,
                corpus.names(kept),
                code_places.positions,
                settings.rotation,
            )
            view_future = side.submit(beside, view)
        trajectories, pairs = _paths_and_pairs(parts, run, report, corpus, units, cell_group, kept, space, warnings_)
        ddc = ddc_future.result()
        if view_future is not None:
            view_future.result()
    finally:
        side.shutdown(wait=True, cancel_futures=True)
    example_lines = None
    if corpus.has_text:
        # Lines for every group's strongest connection would grow with the
        # groups: above MANY_GROUPS, those of the groups the report shows.
        sizes = np.bincount(unit_group[connected], minlength=len(group_labels))
        example_groups = [group_labels[k] for k in shown_groups(sizes)]
        example_lines = _examples(parts, corpus, units, kept, space.axes, group_places.networks, example_groups, window)

    result = Analysis(
        corpus=corpus,
        settings=settings,
        codes_found=codes_found,
        units=units,
        networks=networks,
        connected=connected,
        points=points,
        space=space,
        group_labels=group_labels,
        unit_group=unit_group,
        places=group_places,
        code_places=code_places,
        connection_tests=compared,
        group_tests=tests,
        group_omnibus=omnibus_tests,
        dist_dist_correlation=ddc,
        trajectories=trajectories,
        pairs=pairs,
        examples=example_lines,
        warnings=warnings_,
        unit_columns=columns.unit_columns if units.unit_keys is not None else None,
    )
    result.distance_compared = min(len(space.points), DISTANCE_SAMPLE)
    return result


class NetworkSums:
    """The parts' networks added into the analyst's units as they come: a
    speaker in a conversation adds to its unit, and the parts are added in
    their order whatever order they come in, so that a unit's sum is the
    same to the bit on every run. With units of speakers in conversations,
    each part's rows are copied in place."""

    def __init__(self, networks: FloatArray, units: Units) -> None:
        self.networks, self.units = networks, units
        self.waiting: dict[int, FloatArray] = {}
        self.next = 0

    def __call__(self, p: int, part_networks: FloatArray) -> None:
        offsets = self.units.unit_offsets
        if self.units.analyst_unit is None:
            self.networks[offsets[p] : offsets[p + 1]] = part_networks
            return
        self.waiting[p] = part_networks
        while self.next in self.waiting:
            q = self.next
            np.add.at(self.networks, self.units.analyst_unit[offsets[q] : offsets[q + 1]], self.waiting.pop(q))
            self.next += 1


def _unit_name(corpus: Corpus, units: Units, k: int) -> str:
    """Unit k as a warning names it."""
    if units.unit_keys is not None:
        return unit_name(units.unit_keys[k])
    return f"{corpus.conversation_labels[units.unit_conversation[k]]} {corpus.speaker_labels[units.unit_speaker[k]]}"


def _analyst_groups(corpus: Corpus, units: Units, cell_group: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The group of each of the analyst's units: that of all its speakers in
    conversations (each of which lies in one group), or a mistake."""
    if units.analyst_unit is None:
        return cell_group
    owner = units.analyst_unit
    _, first = np.unique(owner, return_index=True)
    group = cell_group[first]
    moved = np.flatnonzero(cell_group != group[owner])
    if len(moved) and corpus.group_labels is not None:
        k = int(moved[0])
        u = int(owner[k])
        labels = corpus.group_labels
        raise InputError(
            f"unit '{unit_name((units.unit_keys or [])[u])}' has lines in group '{labels[group[u]]}' and in group "
            f"'{labels[cell_group[k]]}' (speaker '{corpus.speaker_labels[units.unit_speaker[k]]}' of conversation "
            f"'{corpus.conversation_labels[units.unit_conversation[k]]}'); a unit lies in one group"
        )
    out: npt.NDArray[np.int64] = group.astype(np.int64)
    return out


def _paths_and_pairs(
    parts: PartsExecutor,
    settings: Settings,
    report: Progress,
    corpus: Corpus,
    units: Units,
    unit_group: npt.NDArray[np.int64],
    kept: list[int],
    space: Space,
    warnings_: list[str],
) -> tuple[Paths, list[SpeakerPair]]:
    """Every unit's path, and the pairs of speakers who follow each other."""
    window, weighted = int(settings.window), bool(settings.weighted)
    gather = PathsGatherer(units, len(corpus), int(settings.max_degree))
    parts.map(
        Part.paths,
        kept,
        window,
        weighted,
        space.model,
        float(settings.alpha),
        int(settings.max_degree),
        int(settings.max_lag),
        step="trajectories",
        report=report,
        each=gather,
    )
    trajectories, sweeps = gather.result()
    release_memory()
    pairs = _lead_test(parts, settings, report, corpus, units, unit_group, kept, sweeps, warnings_)
    path_distances(pairs, trajectories, [int(units.conversation_lengths[c]) for c in sweeps.conversation.tolist()])
    return trajectories, adjust_pairs(pairs, settings.correction)


def _lines_needed(pairs: int) -> int:
    """The fewest lines of the shuffled speaker that allow a p-value below the adjustment's bar."""
    j = 1
    while arrangements_too_few(np.array([j]), np.array([0]), pairs, LEAD_LEVEL)[0]:
        j += 1
    return j


def _lead_test(
    parts: PartsExecutor,
    settings: Settings,
    report: Progress,
    corpus: Corpus,
    units: Units,
    unit_group: npt.NDArray[np.int64],
    kept: list[int],
    sweeps: Sweeps,
    warnings_: list[str],
) -> list[SpeakerPair]:
    """Who follows whom: each pair of the sweeps tested in its part (following.py)."""
    m = len(sweeps)
    max_lag = int(settings.max_lag)
    need = surrogates_needed(m, LEAD_LEVEL)
    cap = need if settings.surrogates is None else int(settings.surrogates)
    name = CORRECTIONS[settings.correction]
    test: dict[str, Any] = {
        "curve": np.full((m, max(max_lag, DRAWN_LAGS)), np.nan),
        "scale": np.full((m, max(max_lag, DRAWN_LAGS)), np.nan),
        "statistic": np.full(m, np.nan),
        "lag": np.zeros(m, dtype=np.int64),
        "hits": np.zeros(m, dtype=np.int64),
        "drawn": np.zeros(m, dtype=np.int64),
        "p": np.full(m, np.nan),
    }
    if m:
        pairs = np.column_stack((sweeps.a, sweeps.b))
        part_of = np.searchsorted(units.unit_offsets, sweeps.a, side="right") - 1
        questions: dict[int, tuple[object, ...]] = {}
        for p in np.unique(part_of).tolist():
            rows = np.flatnonzero(part_of == p)
            local = np.ascontiguousarray(pairs[rows] - units.unit_offsets[p])
            questions[p] = (
                kept,
                int(settings.window),
                bool(settings.weighted),
                local,
                rows,
                max_lag,
                cap,
                int(settings.seed),
            )
        report("lead test", 0, m)
        for p, answer in parts.ask(Part.leads, questions).items():
            rows = np.flatnonzero(part_of == p)
            for key, value in answer.items():
                test[key][rows] = value
        report("lead test", m, m)
    unit_speaker = [corpus.speaker_labels[s] for s in units.unit_speaker]
    group_names = None if corpus.group_labels is None else [corpus.group_labels[g] for g in unit_group.tolist()]
    out = make_pairs(sweeps, test, unit_speaker, units.unit_lines, corpus.conversation_labels, group_names)
    if m and 0 < cap < need:
        warn(
            f"no lead can be stated: with at most {cap:,} surrogates per pair the smallest p-value is "
            f"1/{cap + 1:,}, too large to pass the {name} adjustment over {m:,} pairs at {LEAD_LEVEL:g} "
            f"(leave surrogates unset, or set {need:,} or more)",
            warnings_,
        )
    elif m:
        lines = np.array([p.lines for p in out], dtype=np.int64).reshape(-1, 2)
        few = arrangements_too_few(lines[:, 0], lines[:, 1], m, LEAD_LEVEL)
        testable = np.array([not p.untested for p in out])
        few &= testable
        for k in np.flatnonzero(few).tolist():
            out[k].too_few = True
        # Said once the test as a whole is moot; a pair's own reading says it otherwise.
        if testable.any() and few[testable].all():
            warn(
                f"no lead can be stated: no pair of speakers of a conversation has lines enough for the "
                f"shuffles of the test to pass the {name} adjustment over {m:,} pairs (the speaker with more "
                f"lines needs about {_lines_needed(m)} in one conversation)",
                warnings_,
            )
    return out


# Memory per cell of the units x connections table: the networks themselves
# and, while they are gathered from the parts, about as much again.
BYTES_PER_CELL = 8 * 2


def memory_needed(n_units: int, n_connections: int, n_groups: int = 1, report: bool = False) -> int:
    """Bytes the analysis of this many units and connections needs at its
    peak: the networks, held throughout, and the largest of what each step
    whose memory grows with the connections holds beside them."""
    threads = threads_available()
    cells = n_units * n_connections
    # With more connections than units the space keeps the units' coordinates
    # (units x units), and the distances are measured on them.
    side = min(n_units, n_connections)
    held = 8 * cells + (8 * n_units * n_units if n_units < n_connections else 0)
    beside = [
        cells * (BYTES_PER_CELL - 8),  # the parts' networks, gathered
        space_memory(n_units, n_connections, threads),
        # the groups' mean networks: each thread's block sums and the total
        8 * (threads + 2) * n_groups * n_connections,
        # the distance correlation's rows (of a sample of the units), their
        # normalised copy and the kernel's copy by columns
        8 * 3 * min(n_units, DISTANCE_SAMPLE) * side,
    ]
    if report:
        beside.append(CSV_BYTES_PER_CELL * min(n_units, report_rows(n_connections)) * n_connections)
    return held + max(beside)


def _check_memory(n_units: int, n_connections: int, n_groups: int = 1) -> None:
    """Refuses, before the long steps, a table whose networks and space cannot
    fit in memory (nor, on the command line, its report)."""
    need = memory_needed(n_units, n_connections, n_groups, report=_BESIDE.get() is not None)
    have = data.available_memory()
    if have is not None and need > have:
        raise InputError(
            f"{n_units:,} units x {n_connections:,} connections need about {need / 1e9:.1f} GB of memory "
            f"for the space; this machine has {have / 1e9:.1f} GB available (fewer codes, or more memory)"
        )


def _examples(
    parts: PartsExecutor,
    corpus: Corpus,
    units: Units,
    kept: list[int],
    axes: FloatArray,
    group_networks: dict[str, FloatArray],
    group_labels: list[str],
    window: int,
) -> tuple[list[examples.Target], list[list[Any]]]:
    """A few lines for each connection shown: each part finds where the
    connections are made, and the parts holding the chosen lines send them."""
    wanted = examples.targets(axes, group_networks, group_labels, corpus.has_groups)
    codes = examples.target_codes(wanted, kept, group_labels)
    firsts = parts.map(Part.example_firsts, codes, window)
    # Each part's first line among the lines of the whole table.
    line_offsets = np.concatenate(([0], np.cumsum(units.conversation_lengths)))[units.conversation_offsets]
    chosen: list[list[tuple[int, int]]] = []  # per target: (part, position in the part)
    questions: dict[int, list[int]] = {}
    for t in range(len(wanted)):
        pos = np.concatenate([f[t] + line_offsets[p] for p, f in enumerate(firsts)])
        picks = []
        for q in examples.spread(pos, examples.EXAMPLES):
            p = int(np.searchsorted(line_offsets, q, side="right")) - 1
            picks.append((p, q - int(line_offsets[p])))
            questions.setdefault(p, []).append(q - int(line_offsets[p]))
        chosen.append(picks)
    answers = parts.ask(Part.example_lines, {p: (sorted(set(qs)), window) for p, qs in questions.items()})
    found = {(p, q): ex for p, qs in questions.items() for q, ex in zip(sorted(set(qs)), answers[p])}
    return wanted, [[found[pick] for pick in picks] for picks in chosen]


def _fitted_codes(corpus: Corpus, warnings_: list[str]) -> CodesFound:
    """The codes of lines placed in a fitted space: all of them, in the fit's
    order, each connection a column of the fit's even where it never occurs."""
    present = corpus.code_lines > 0
    for k in np.flatnonzero(~present):
        warn(f"code '{corpus.code_names[k]}' never occurs in these lines; its connections are 0", warnings_)
    found = nesting_of(corpus.cooccurrence, NESTING_THRESHOLD, NESTING_MIN_LINES)
    every = list(range(len(corpus.code_names)))
    return CodesFound(found, [k for k in every if present[k]], every, [], [])


def _codes(corpus: Corpus, warnings_: list[str]) -> CodesFound:
    present = corpus.code_lines > 0
    occurring = [k for k in range(len(corpus.code_names)) if present[k]]
    for k in np.flatnonzero(~present):
        warn(f"code '{corpus.code_names[k]}' never occurs; it is left out", warnings_)
    # Duplicates only copy another code's connections, so they are set aside.
    found = nesting_of(corpus.cooccurrence[np.ix_(occurring, occurring)], NESTING_THRESHOLD, NESTING_MIN_LINES)
    dup = [(occurring[int(i)], occurring[int(j)]) for i, j in np.asarray(found.duplicates)]
    nested = [
        (occurring[int(s)], occurring[int(p)], float(c))
        for (s, p), c in zip(np.asarray(found.pairs), np.asarray(found.containment))
    ]
    dropped = {j for _, j in dup}
    kept = [k for k in occurring if k not in dropped]
    if len(kept) < MIN_CODES:
        names = ", ".join(corpus.names(kept))
        raise InputError(
            f"at least {MIN_CODES} distinct codes that occur are needed for a "
            f"two-dimensional space, got {len(kept)} ({names})"
        )
    return CodesFound(found, occurring, kept, dup, nested)
