"""tolva: numerical kernels for the analysis of coded discourse data.

The six submodules are those of the extension module ``_tolva`` (the very same
module objects): ``adjacency``, ``normalization``, ``modeling``, ``door``,
``trajectory`` and ``nesting``. ``tolva demo`` and ``tolva analyze`` (or
``python -m tolva ...``) run the whole analysis and write a report.
"""

import sys

from _tolva import adjacency, door, modeling, nesting, normalization, trajectory

__version__ = "0.1.0"

__all__ = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting",
           "__version__"]

# `import tolva.trajectory` and `from tolva.trajectory import fit_poly` find the
# extension's submodule itself rather than a copy.
for _name, _module in (("adjacency", adjacency), ("normalization", normalization),
                       ("modeling", modeling), ("door", door), ("trajectory", trajectory),
                       ("nesting", nesting)):
    sys.modules[f"{__name__}.{_name}"] = _module
del _name, _module
