"""The benchmark suite in bench/ stays usable: it covers every public function,
and every peer it times still computes the same numbers as the module (checked
at the smallest size of each case; nothing is timed here)."""

import sys
from pathlib import Path

import _tolva

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from bench import run  # noqa: E402
from bench.cases import all_cases  # noqa: E402

SUBMODULES = ("adjacency", "normalization", "modeling", "door", "trajectory", "nesting")


def public_functions():
    names = set()
    for sub in SUBMODULES:
        module = getattr(_tolva, sub)
        for name in dir(module):
            obj = getattr(module, name)
            if not name.startswith("_") and callable(obj) and not isinstance(obj, type):
                names.add(f"{sub}.{name}")
    from tolva import _batch

    names |= {f"batch.{name}" for name in dir(_batch) if not name.startswith("_")}
    # says how the module was built: nothing to time
    return names - {"batch.baseline_forced"}


def test_every_public_function_has_a_benchmark():
    assert {case.func for case in all_cases()} == public_functions()


def test_peers_agree_with_the_module_at_the_smallest_sizes(capsys):
    status = run.main(["--check-only", "--smallest"])
    out = capsys.readouterr().out
    assert status == 0, out
    assert "FAIL" not in out
    assert " 0 differ" in out
