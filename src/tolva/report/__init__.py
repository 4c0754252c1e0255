"""The report folder: figures, tables and one HTML page that ties them together.

Needs matplotlib (``pip install 'tolva[report]'``). The page uses no scripts
and no resources from the network; the figures are PNG files beside it.

Here, the folder's writing; the figures are drawn in figures.py, the tables
written in tables.py and the page's values computed in page.py.
"""

from __future__ import annotations

import json
import threading
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from pathlib import Path
from typing import TYPE_CHECKING

from ..errors import InputError
from ..io import saved
from ..io.outfolder import MANIFEST, ReportFolder, located
from ..settings import Progress
from ..summary import P_FLOOR, results
from ..summary import Analysed as Analysis
from .explore import explore_page
from .figures import (
    _SPACE_FIGURES,
    FIGURES,
    NETWORK_MAX_CODES,
    SHOWN_CODES,
    CodesDrawn,
    NetworkPlan,
    _lag_figure,
    _shown_conversations,
    _space_figure,
    _trajectory_figure,
    draw_space,
)
from .page import LISTED_DIFFERENCES, _page
from .tables import DATA_FILE, TABLES, write_tables

if TYPE_CHECKING:
    import pandas as pd

__all__ = [
    "DATA_FILE",
    "FIGURES",
    "LISTED_DIFFERENCES",
    "NETWORK_MAX_CODES",
    "P_FLOOR",
    "REPORT_FILES",
    "SHOWN_CODES",
    "TABLES",
    "NetworkPlan",
    "check_out",
    "draw_space",
    "preload",
    "require_matplotlib",
    "write_report",
]

# Every name the report may write. What may be replaced is decided by the
# manifest of the folder at hand, not by this list: a file of the analyst's
# can bear any of these names.
EXPLORE = "explore.html"  # the space to explore in a browser
REPORT_FILES = {"index.html", "results.json", EXPLORE, DATA_FILE, MANIFEST, *FIGURES.values(), *TABLES, *saved.FILES}


def require_matplotlib(load: bool = True) -> None:
    """Refuses a report without matplotlib (its figures) or plotly (the space
    to explore). With load=False only looks for them, so that the imports
    themselves can run beside the analysis (preload)."""
    import importlib
    import importlib.util

    for name in ("matplotlib", "plotly"):
        missing = InputError(f"the report needs {name}: pip install 'tolva[report]'")
        if not load:
            try:
                found = importlib.util.find_spec(name) is not None
            except (ImportError, ValueError):
                found = False
            if not found:
                raise missing
            continue
        try:
            importlib.import_module(name)
        except ImportError:
            raise missing from None


def preload() -> None:
    """Imports the drawing modules (and pandas) on a thread of their own while
    the analysis runs: they take most of a second, mostly while the analysis's
    kernels leave the interpreter free. A failure here is met again, and
    reported, when the figures are drawn."""

    def load() -> None:
        import importlib

        # Arrow's compute functions first: the reading needs them as soon as
        # the file is read, and they are imported while it is.
        modules = ["matplotlib.backends.backend_agg", "matplotlib.figure", "matplotlib.lines", "matplotlib.patches"]
        try:
            for name in ["pyarrow.compute", *modules, "pandas"]:
                importlib.import_module(name)
        except Exception:
            pass

    threading.Thread(target=load, name="tolva-preload", daemon=True).start()


def write_report(
    an: Analysis,
    out: Path,
    title: str,
    command: str | None = None,
    progress: Progress | None = None,
    data: pd.DataFrame | None = None,
    drawn: Mapping[str, bytes] | None = None,
    folder: ReportFolder | None = None,
) -> Path:
    """Writes the report into the folder `out` and returns the page's path.

    The report is built in a new folder beside `out` and swapped into place at
    the end, so `out` holds either the earlier report or the new one, never a
    mix. A folder holding anything but an earlier report, unchanged, is
    refused (see outfolder). `folder`: the ReportFolder for `out`, made before
    the analysis so that its checks come first; it is closed on return.
    `drawn`: figures already drawn (draw_space), by name, as PNG bytes."""
    require_matplotlib()
    report = progress or (lambda step, done, total: None)
    if folder is None:
        folder = ReportFolder(out)
    elif located(out) != folder.out:
        folder.close()
        raise ValueError(f"write_report: out {out} is not the folder's {folder.out}")
    with folder:
        _write_into(an, folder.build, title, command, report, data, drawn or {})
        folder.write_manifest()
        return folder.commit() / "index.html"


def check_out(out: Path, inputs: Sequence[Path | str] = ()) -> None:
    """Makes every check of ReportFolder(out, inputs) and lets the folder go:
    a refusal before minutes of work, for a caller that cannot hold the folder
    through the analysis."""
    ReportFolder(out, inputs).close()


def _write_into(
    an: Analysis,
    out: Path,
    title: str,
    command: str | None,
    report: Progress,
    data: pd.DataFrame | None,
    drawn: Mapping[str, bytes],
) -> None:
    res = results(an)
    drawers: list[tuple[str, Callable[[], object]]] = []
    view = an.space_view()
    codes = CodesDrawn.of(view, an.nodes.to_numpy(), an.settings.rotation)
    for name, draw_view in _SPACE_FIGURES:
        path = out / FIGURES[name]
        if name in drawn:
            drawers.append((name, partial(path.write_bytes, drawn[name])))
        elif name == "space":
            drawers.append((name, partial(_space_figure, view, path, codes)))
        else:
            drawers.append((name, partial(draw_view, view, path)))
    # Figures with nothing to show are left out; the page says why instead.
    if _shown_conversations(an):
        drawers.append(("trajectories", partial(_trajectory_figure, an, out / FIGURES["trajectories"])))
    if an.speaker_pairs:
        drawers.append(("lags", partial(_lag_figure, an, out / FIGURES["lags"])))
    import matplotlib

    def tables() -> None:
        write_tables(an, out, data)
        # The result itself, so that the folder can be loaded back (tolva.load).
        an.save_into(out)
        (out / EXPLORE).write_text(explore_page(an, f"{title}: the space"), encoding="utf-8")

    # The tables are written beside the drawing: networks.csv, much the
    # largest, has its numbers formatted without the interpreter, which the
    # figures have meanwhile.
    with ThreadPoolExecutor(1, thread_name_prefix="tolva-tables") as side:
        written = side.submit(tables)
        # Labels come from the user's data: a "$" in a code or speaker name is text.
        with matplotlib.rc_context({"text.parse_math": False}):
            for i, (_, draw) in enumerate(drawers):
                draw()
                report("figures", i + 1, len(drawers))
        report("tables", 0, 1)
        written.result()
        report("tables", 1, 1)
    made = {name for name, _ in drawers}
    (out / "results.json").write_text(json.dumps(res, indent=1) + "\n", encoding="utf-8")
    page = out / "index.html"
    page.write_text(_page(an, res, title, command, data is not None, made), encoding="utf-8")
