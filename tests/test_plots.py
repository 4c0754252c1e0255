"""A result's figures drawn into the analyst's own Axes."""

import numpy as np
import pytest

import tolva
from tolva.io import synthetic

matplotlib = pytest.importorskip("matplotlib")  # the report extra: installed wherever the tests run
from matplotlib.figure import Figure  # noqa: E402

from tolva.report.figures import CONNECTION, DRAWN_EDGES  # noqa: E402


@pytest.fixture(scope="module")
def result():
    return tolva.analyze(synthetic.demo_table(), **synthetic.OPTIONS, dimensions=3)


def test_the_space_draws_into_the_axes_given(result):
    ax = Figure().add_subplot()
    assert result.plot.space(ax=ax, dims=("dim1", "dim3")) is ax
    # per group: its units, then its mean
    clouds = [c.get_offsets() for c in ax.collections]
    for k, g in enumerate(result.groups):
        rows = result.group_rows(g)
        np.testing.assert_array_equal(clouds[2 * k], result.points[["dim1", "dim3"]].to_numpy()[rows])
        np.testing.assert_allclose(clouds[2 * k + 1][0], result.places.mean_ci[g][[0, 2], 0])
    assert len(ax.patches) == len(result.groups)  # the intervals
    assert ax.get_xlabel().startswith("dim1") and ax.get_ylabel().startswith("dim3")
    assert [t.get_text() for t in ax.get_legend().get_texts()] == result.groups


def test_a_new_figure_without_axes_and_intervals_left_out(result):
    ax = result.plot.space(groups=["open"], intervals=False)
    assert ax.figure is not None and not ax.patches and len(ax.collections) == 2


@pytest.mark.parametrize("how", [{"group": "guided"}, {"group": "guided", "minus": "open"}, {"unit": 5}])
def test_a_network_is_drawn_on_the_codes(result, how):
    ax = result.plot.network(**how)
    lines = [line for line in ax.lines if line.get_gid() == CONNECTION]
    if "unit" in how:
        weights = result.networks.to_numpy()[how["unit"]]
    else:
        weights = result.places.networks[how["group"]] - (result.places.networks[how["minus"]] if "minus" in how else 0)
    assert len(lines) == min(DRAWN_EDGES, int(np.count_nonzero(weights)))
    nodes = result.nodes[["dim1", "dim2"]].to_numpy()
    for line in lines:  # every line ends at two codes
        ends = np.column_stack(line.get_data())
        assert all(np.isclose(nodes, end).all(axis=1).any() for end in ends)
    if "minus" in how:
        assert len({line.get_color() for line in lines}) == 2  # stronger in one group or the other


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.space(dims=("dim1", "dim9")), "'dim9' is not a dimension"),
        (lambda p: p.space(groups=["nope"]), "'nope' is not a group"),
        (lambda p: p.network(minus="open"), "give group too"),
        (lambda p: p.network(unit=10_000), "unit must be a row"),
    ],
)
def test_mistakes_in_a_plot_are_named(result, call, message):
    with pytest.raises(tolva.InputError, match=message):
        call(result.plot)
