"""tolva: networks, spaces and trajectories of coded discourse data.

``tolva.analyze(data, codes=[...], conversation=..., speaker=...)`` runs the
whole analysis on a pandas or polars DataFrame, a pyarrow Table, or a CSV,
TSV or Parquet file, and returns an ``Analysis`` of DataFrames with a
``report(folder)`` method; ``result.save(folder)`` keeps it and
``tolva.load(folder)`` reads it back. Mistakes in the data raise ``InputError`` (a
``ValueError``); things the analyst should know are ``TolvaWarning``\\ s.

What users may rely on, kept from one release to the next: the names of
``__all__`` here (``dir(tolva)`` lists those alone), and on an ``Analysis``
its tables ``units``, ``networks``, ``points``, ``loadings``, ``explained``,
``nodes``, ``fit``, ``codes``, ``trajectories``, ``following``,
``group_tests``, ``group_omnibus``, ``examples`` and ``warnings`` (described
in its docstring) and its methods ``report``, ``save``, ``project`` and
``results``. Every other attribute of an ``Analysis`` and every module of the
package not named here serve the package itself and may change in any
release.

The six submodules are those of the extension module ``_tolva`` (the very same
module objects): ``adjacency``, ``normalization``, ``modeling``, ``door``,
``trajectory`` and ``nesting``. ``tolva demo`` and ``tolva analyze`` (or
``python -m tolva ...``) run the analysis from the command line.
"""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING, Any

from _tolva import adjacency, door, modeling, nesting, normalization, trajectory

from .errors import ClusterError, InputError, TolvaWarning
from .settings import __version__

if TYPE_CHECKING:
    from .analysis import analyze, load
    from .result import Analysis

__all__ = [
    "Analysis",
    "ClusterError",
    "InputError",
    "TolvaWarning",
    "__version__",
    "adjacency",
    "analyze",
    "door",
    "load",
    "modeling",
    "nesting",
    "normalization",
    "trajectory",
]

# `import tolva.trajectory` and `from tolva.trajectory import fit_poly` find the
# extension's submodule itself rather than a copy.
for _name, _module in (
    ("adjacency", adjacency),
    ("normalization", normalization),
    ("modeling", modeling),
    ("door", door),
    ("trajectory", trajectory),
    ("nesting", nesting),
):
    sys.modules[f"{__name__}.{_name}"] = _module
del _name, _module


def __getattr__(name: str) -> Any:
    # The analysis needs pandas and pyarrow, which take a while to import:
    # `import tolva` stays quick for users of the kernels alone.
    if name == "analyze":
        from .analysis import analyze

        return analyze
    if name == "load":
        from .analysis import load

        return load
    if name == "Analysis":
        from .result import Analysis

        return Analysis
    raise AttributeError(f"module 'tolva' has no attribute '{name}'")


def __dir__() -> list[str]:
    # What `dir(tolva)` and tab completion offer is the public interface
    # alone: the helpers this file imports and the package's inner modules
    # (loaded as a side effect of using it) are not part of it.
    return sorted(__all__)
