"""The reference values the C++ tests hold, recomputed from their stated
sources: SciPy for the tables announced by a "Rows {names..., SciPy call}"
comment, exact rational arithmetic for the normal quantile's approximation.
The C++ tolerances follow the kernels' accuracy, which is coarser than the
literals' digits in places; here each literal is held to its last bit (to a
few ulp under a SciPy release other than the one the file names)."""

from __future__ import annotations

import re
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

scipy = pytest.importorskip("scipy")
stats = pytest.importorskip("scipy.stats")

ROOT = Path(__file__).resolve().parent.parent
CPP = ROOT / "tests" / "cpp"
MARKER = re.compile(r"//\s*Rows \{(?P<head>[^\n]*)\}\s*\n\s*const \w+ \w+\[\] = \{(?P<rows>.*?)\};", re.S)
CALL = re.compile(r"(?:(?P<factor>\d+) \* )?scipy\.stats\.(?P<dist>\w+)\.(?P<method>\w+)\((?P<args>[\w, ]*)\)")
NUMBER = r"-?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
LONG_LITERAL = re.compile(r"(?<![\w.])-?\d+\.\d{11,}(?:[eE][-+]?\d+)?")


def sources():
    files = sorted(p for p in CPP.glob("*.cpp") if "scipy" in p.read_text().lower())
    assert files, "no C++ test names SciPy as the source of its values"
    return files


def tables(path):
    """(line, head, rows) of each table of reference values in a C++ file."""
    text = path.read_text()
    out = []
    for m in MARKER.finditer(text):
        rows = [[float(x) for x in re.split(r",\s*", r.strip())] for r in re.findall(r"\{([^{}]*)\}", m["rows"])]
        out.append((text.count("\n", 0, m.start()) + 1, m["head"], rows))
    return out


def stated_version(path):
    m = re.search(r"SciPy (\d+\.\d+\.\d+)", path.read_text())
    assert m, f"{path.name} does not say which SciPy its values come from"
    return m[1]


def cases():
    for path in sources():
        for line, head, rows in tables(path):
            yield pytest.param(path, head, rows, id=f"{path.name}:{line}")


def ulps_apart(a, b):
    return abs(a - b) / np.spacing(abs(b)) if a != b else 0.0


@pytest.mark.parametrize(("path", "head", "rows"), list(cases()))
def test_reference_rows_are_what_scipy_gives(path, head, rows):
    call = CALL.search(head)
    assert call and head.endswith(call[0]), f"no SciPy call closes the header {head!r}"
    names = [n.strip() for n in head[: call.start()].rstrip(", ").split(",")]
    args = [a.strip() for a in call["args"].split(",")]
    assert set(args) <= set(names), f"{head!r}: the call's arguments are not all columns"
    function = getattr(getattr(stats, call["dist"]), call["method"])
    factor = int(call["factor"] or 1)
    # Under the release the file names, its literals are SciPy's own repr;
    # another release may move a last bit or two.
    allowed = 0 if scipy.__version__ == stated_version(path) else 4
    assert rows
    for row in rows:
        assert len(row) == len(names) + 1, f"{head!r}: row {row} has the wrong number of columns"
        values = dict(zip(names, row[:-1], strict=True))
        want = factor * float(function(*(values[a] for a in args)))
        assert ulps_apart(row[-1], want) <= allowed, (
            f"{path.name}: {call[0]} at {values} is {want!r}, the file holds {row[-1]!r}"
        )


def test_every_long_literal_of_those_files_is_recomputed():
    """A reference value pasted outside a table (or a table whose header the
    parser no longer reads) would go unchecked."""
    for path in sources():
        checked = {v for _, _, rows in tables(path) for row in rows for v in row}
        checked.add(acklam_literal(path.read_text())[1])
        text = re.sub(r"//[^\n]*", "", path.read_text())
        loose = {float(x) for x in LONG_LITERAL.findall(text)} - checked
        assert not loose, f"{path.name}: literals outside the reference tables: {sorted(loose)}"


def acklam_literal(text):
    m = re.findall(rf"CHECK_NEAR\(td::normal_quantile\(({NUMBER})\), ({NUMBER}),", text)
    assert len(m) == 1, "one check of the normal quantile's approximation at a literal p"
    return float(m[0][0]), float(m[0][1])


def test_normal_quantile_literal_is_the_approximation_evaluated_exactly():
    """The central region's rational function, with the coefficients as the
    kernel holds them, evaluated without rounding at the kernel's p - 0.5."""
    kernel = (ROOT / "src" / "lib" / "distributions.cpp").read_text()
    coef = {k: Fraction(float(v)) for k, v in re.findall(rf"\b([ab]\d) = ({NUMBER})", kernel)}
    a = [coef[f"a{i}"] for i in range(1, 7)]
    b = [*(coef[f"b{i}"] for i in range(1, 6)), Fraction(1)]
    p, literal = acklam_literal((CPP / "test_modeling.cpp").read_text())
    assert 0.02425 <= p <= 0.97575, "the literal's p lies in the central region"
    q = Fraction(p) - Fraction(1, 2)
    r = q * q
    num = den = Fraction(0)
    for c in a:
        num = num * r + c
    for c in b:
        den = den * r + c
    want = float(q * num / den)  # one rounding: the nearest double
    assert literal == want, f"the file holds {literal!r}, the approximation gives {want!r}"
