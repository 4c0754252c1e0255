"""Arguments whose results cannot be allocated, and empty arrays with a huge
other side.

A call whose result would not fit in the machine's physical memory must raise
MemoryError before it allocates anything (a request the kernel grants on
credit kills the process when it is touched); an empty array, however long
its other side, must be answered without walking that side. The calls run in
a child process whose address space is capped, so that a missing check gives
a MemoryError of the allocator (which the message tells apart) and a hang hits
the child's timeout instead of the test run.
"""

import json
import os
import subprocess

import child
import numpy as np
import pytest

PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
HUGE = 2**40

# (id, call, bytes it needs at least): each must raise MemoryError from the
# size check. The needs are lower bounds of the library's own estimate.
TOO_LARGE = [
    ("connection_indices", "adj.connection_indices(65536)", 2 * 2147450880 * 8 * 2),
    ("connection_indices-diagonal", "adj.connection_indices(65535, 0, True)", 2147450880 * 8 * 2),
    ("code_connections", "adj.code_connections(np.zeros(65536))", 2147450880 * 8 * 2),
    ("connection_names", "adj.connection_names(['a'] * 65536)", 2147450880 * 100),
    ("nesting_candidates-no-lines", "nest.nesting_candidates(np.zeros((0, 2**20)))", 2**40 * 16),
    ("dist_dist_correlation", "tr.dist_dist_correlation(np.zeros((2**20, 1)), np.zeros((2**20, 1)))", 2**40 * 8),
    (
        "sweep-max-lag",
        "tr.sweep_signed_turn_lags(np.zeros((3, 2)), np.zeros((3, 2)), np.arange(3.0), np.arange(3.0), 2**30 - 1)",
        2**31 * 48,
    ),
    ("mean_ci-no-rows", "mod.mean_ci(np.zeros((0, 2**40)))", 2**40 * 48),
    ("outlier_ci-no-rows", "mod.outlier_ci(np.zeros((0, 2**40)))", 2**40 * 32),
    ("group_stats-no-rows", "mod.group_stats(np.zeros((0, 2**40)), np.zeros((0, 2**40)))", 2**40 * 208),
    ("fit_poly-degree", "tr.fit_poly(np.zeros((2**17, 2)), fixed_degree=2**17 - 1)", 2**34 * 48),
]

# (id, call, expected shape of the result, a scalar, or the error): empty
# arrays whose other side is 2**40 long, answered without a walk along it.
EMPTY_BUT_LONG = [
    ("normalize-no-rows", "norm.normalize_networks(np.zeros((0, HUGE)))", (0, HUGE)),
    ("normalize-no-columns", "norm.normalize_networks(np.zeros((HUGE, 0)))", (HUGE, 0)),
    ("scale-no-rows", "norm.scale_networks(np.zeros((0, HUGE)))", (0, HUGE)),
    ("scale-no-columns", "norm.scale_networks(np.zeros((HUGE, 0)))", (HUGE, 0)),
    ("center-no-columns", "mod.center_points(np.zeros((HUGE, 0)))", (HUGE, 0)),
    ("mean_ci-no-columns", "mod.mean_ci(np.zeros((HUGE, 0)))", (0, 3)),
    ("outlier_ci-no-columns", "mod.outlier_ci(np.zeros((HUGE, 0)))", (0, 2)),
    ("lookback-no-rows", "door.lookback_block(np.zeros((0, HUGE)))", (0, HUGE)),
    ("lookback-no-columns", "door.lookback_block(np.zeros((HUGE, 0)))", (HUGE, 0)),
    ("ema-no-columns", "door.ema_block(np.zeros((HUGE, 0)), 0.5, [1, 2])", (HUGE, 0)),
    ("ema-no-rows", "door.ema_block(np.zeros((0, HUGE)))", (0, HUGE)),
    ("to_vector-no-rows", "adj.network_to_vector(np.zeros((0, HUGE)), False, True)", (0,)),
    ("to_vector-full", "adj.network_to_vector(np.zeros((HUGE, 0)))", (0,)),
    (
        "to_vector-upper-not-square",
        "adj.network_to_vector(np.zeros((0, HUGE)), False)",
        ["raised", "RuntimeError", "trimatu(): given matrix must be square sized"],
    ),
    ("nesting-no-codes", "nest.nesting_candidates(np.zeros((HUGE, 0))).cooccurrence", (0, 0)),
    ("dist_dist-no-columns", "tr.dist_dist_correlation(np.zeros((HUGE, 0)), np.zeros((HUGE, 0)))", 0.0),
]

RUNNER = """
import json, sys
import numpy as np
from _tolva import adjacency as adj, normalization as norm, modeling as mod, door
from _tolva import trajectory as tr, nesting as nest
HUGE = 2**40
for case_id, call in json.loads(sys.argv[1]):
    print(json.dumps(["start", case_id]), flush=True)
    try:
        r = eval(call)
    except BaseException as e:
        out = ["raised", type(e).__name__, str(e)]
    else:
        out = ["ok", list(r.shape) if hasattr(r, "shape") else r]
    print(json.dumps([case_id, *out]), flush=True)
"""


def run_cases(cases):
    """Runs (id, call) pairs in one child; returns {id: outcome}. A case that
    kills or hangs the child is reported as such, and the rest run on."""
    outcomes, todo = {}, list(cases)
    while todo:
        code = "import sys; sys.argv[1:] = [" + repr(json.dumps(todo)) + "]\n" + RUNNER
        try:
            proc = child.run_script(code, timeout=60)
            stdout, failure = proc.stdout, ["died", proc.returncode, proc.stderr[-2000:]]
        except subprocess.TimeoutExpired as e:
            stdout, failure = (e.stdout or b"").decode(), ["hung"]
        started = None
        for line in stdout.splitlines():
            rec = json.loads(line)
            if rec[0] == "start":
                started = rec[1]
            else:
                outcomes[rec[0]] = rec[1:]
        if started is None:  # the child failed before its first case
            return {c[0]: failure for c in todo} | outcomes
        if started not in outcomes:
            outcomes[started] = failure
        todo = [c for c in todo if c[0] not in outcomes]
    return outcomes


@pytest.fixture(scope="module")
def too_large():
    return run_cases([(i, call) for i, call, _ in TOO_LARGE])


@pytest.fixture(scope="module")
def empty_but_long():
    return run_cases([(i, call) for i, call, _ in EMPTY_BUT_LONG])


@pytest.mark.parametrize(("case", "call", "need"), TOO_LARGE, ids=[c[0] for c in TOO_LARGE])
def test_results_larger_than_memory_raise_memory_error_up_front(too_large, case, call, need):
    if need <= PHYSICAL:
        pytest.skip("this machine could hold the result")
    outcome = too_large[case]
    assert outcome[:2] == ["raised", "MemoryError"], outcome
    function = call.split("(")[0].split(".")[1]
    function = "fit_poly_loocv2d" if function == "fit_poly" else function
    # The size check's own message, not the allocator's "std::bad_alloc".
    assert outcome[2].startswith(f"{function}: needs "), outcome[2]
    assert outcome[2].endswith(" GB this machine has"), outcome[2]


@pytest.mark.parametrize(("case", "call", "want"), EMPTY_BUT_LONG, ids=[c[0] for c in EMPTY_BUT_LONG])
def test_empty_arrays_with_a_huge_side_are_answered(empty_but_long, case, call, want):
    outcome = empty_but_long[case]
    if isinstance(want, list):  # an error outcome
        assert outcome == want
    else:
        assert outcome == ["ok", list(want) if isinstance(want, tuple) else want]


def test_sizes_below_the_limit_still_work():
    from _tolva import adjacency as adj
    from _tolva import nesting as nest
    from _tolva import trajectory as tr

    assert adj.connection_indices(2000).shape == (2, 1999000)
    assert nest.nesting_candidates(np.zeros((0, 500))).cooccurrence.shape == (500, 500)
    r = tr.sweep_signed_turn_lags(np.zeros((2, 2)), np.zeros((2, 2)), np.arange(2.0), np.arange(2.0), 100000)
    assert r["lags"].shape == (200001,)
