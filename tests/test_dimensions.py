"""More dimensions and the rotation through two groups' means against NumPy's
SVD on both fitting paths, the codes' positions against numpy.linalg.lstsq,
their fit against SciPy, and the new arguments of analyze end to end."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from test_analysis import CODES, OPTS, coded_lines

import tolva
from tolva.errors import InputError
from tolva.model import space
from tolva.model.nodes import place_codes

# Either side of the fit: more units than connections (X'X), more connections than units (X X').
SIDES = pytest.mark.parametrize("n_units, n_connections", [(200, 15), (30, 45)], ids=["X'X", "X X'"])


def _networks(n_units, n_connections, seed=0):
    rng = np.random.default_rng(seed)
    networks = rng.poisson(0.7, size=(n_units, n_connections)).astype(float)
    networks[5] = 0  # a unit without connections: outside the space
    return networks, np.any(networks != 0, axis=1)


def _centred(networks):
    normalized = networks / np.linalg.norm(networks, axis=1, keepdims=True)
    return normalized - normalized.mean(axis=0)


def _signed(axes):
    """Each column turned so that the first of its largest loadings is positive."""
    axes = axes.copy()
    for d in range(axes.shape[1]):
        size = np.abs(axes[:, d])
        if axes[np.argmax(size >= size.max() * (1 - 1e-9)), d] < 0:
            axes[:, d] *= -1
    return axes


@SIDES
@pytest.mark.parametrize("dimensions", [1, 3, 6])
def test_n_dimensions_are_the_svd(n_units, n_connections, dimensions):
    networks, member = _networks(n_units, n_connections)
    fitted = space.fit_space(networks, member, dimensions=dimensions)
    x = _centred(networks[member])
    _, sv, vt = np.linalg.svd(x, full_matrices=False)
    axes = _signed(vt[:dimensions].T)
    total = np.sum(sv**2)
    np.testing.assert_allclose(fitted.axes, axes, atol=1e-9)
    np.testing.assert_allclose(fitted.explained, sv[:dimensions] ** 2 / total, atol=1e-12)
    np.testing.assert_allclose(fitted.points, x @ axes, atol=1e-9)
    np.testing.assert_allclose(fitted.scree, sv[:10] ** 2 / total, atol=1e-12)
    assert fitted.points.shape == (member.sum(), dimensions)
    # The trajectories' plane: two axes whatever the dimensions, the SVD's first two.
    np.testing.assert_allclose(fitted.model.plane_axes, _signed(vt[:2].T), atol=1e-9)
    np.testing.assert_allclose(fitted.model.project(networks[member]), fitted.points, atol=1e-12)


@SIDES
def test_more_dimensions_than_the_rank_are_completed_at_right_angles(n_units, n_connections):
    rng = np.random.default_rng(3)
    # Networks of rank 3: after centring, two dimensions carry everything.
    networks = rng.poisson(2.0, size=(3, n_connections)).astype(float)[rng.integers(0, 3, n_units)] + 1.0
    fitted = space.fit_space(networks, dimensions=5)
    assert fitted.axes.shape == (n_connections, 5)
    np.testing.assert_allclose(fitted.axes.T @ fitted.axes, np.eye(5), atol=1e-9)
    np.testing.assert_allclose(fitted.explained[2:], 0.0, atol=1e-12)
    np.testing.assert_allclose(fitted.points[:, 2:], 0.0, atol=1e-9)
    np.testing.assert_allclose(fitted.explained.sum(), 1.0, atol=1e-9)


def _rotation_reference(networks, member, start, end, dimensions):
    """The rotation written out with NumPy: v through the means, then the SVD of the residual."""
    x = _centred(networks[member])
    v = x[end].mean(axis=0) - x[start].mean(axis=0)
    v /= np.linalg.norm(v)
    scores = x @ v
    residual = x - np.outer(scores, v)
    _, sv, vt = np.linalg.svd(residual, full_matrices=False)
    axes = np.column_stack((v, _signed(vt[: dimensions - 1].T)))
    total = np.sum(x**2)
    explained = np.concatenate(([scores @ scores], sv[: dimensions - 1] ** 2)) / total
    return x, axes, explained, np.concatenate(([scores @ scores], sv[:9] ** 2)) / total


@SIDES
@pytest.mark.parametrize("dimensions", [1, 3])
@pytest.mark.parametrize("flipped", [False, True], ids=["A to B", "B to A"])
def test_the_rotation_is_the_line_through_the_means_then_the_residuals_svd(n_units, n_connections, dimensions, flipped):
    networks, member = _networks(n_units, n_connections, seed=7)
    group = np.random.default_rng(1).integers(0, 3, member.sum())
    start, end = (group == 2, group == 0) if flipped else (group == 0, group == 2)
    fitted = space.fit_space(networks, member, dimensions=dimensions, rotation=space.Rotation(start, end))
    x, axes, explained, scree = _rotation_reference(networks, member, start, end, max(dimensions, 2))
    # The first axis keeps its direction: no sign rule turns it (one of the two
    # orders has its largest loading negative).
    np.testing.assert_allclose(fitted.model.axes, axes, atol=1e-9)
    np.testing.assert_allclose(fitted.explained, explained[:dimensions], atol=1e-12)
    np.testing.assert_allclose(fitted.points, x @ axes[:, :dimensions], atol=1e-9)
    np.testing.assert_allclose(fitted.scree, scree, atol=1e-12)
    assert fitted.points[end, 0].mean() > fitted.points[start, 0].mean()
    # Networks placed with the model land on the fitted points.
    np.testing.assert_allclose(fitted.model.project(networks[member]), fitted.points, atol=1e-12)
    # The distances of the networks survive in the coordinates of the units' side.
    if fitted.coordinates is not None:
        gap = lambda a: np.linalg.norm(a[:, None] - a[None], axis=2)  # noqa: E731
        np.testing.assert_allclose(gap(fitted.coordinates), gap(x), atol=1e-9)


def test_a_rotation_through_equal_means_is_refused():
    networks, _ = _networks(40, 10)
    networks = np.vstack((networks[:20], networks[:20]))
    networks[5] = networks[25] = 1.0
    start = np.arange(40) < 20
    with pytest.raises(InputError, match="'one' and 'two' have equal mean networks"):
        space.fit_space(networks, dimensions=2, rotation=space.Rotation(start, ~start, ("one", "two")))


def _shares(networks, codes):
    """A written out: each connection's weight, halved, to each of its two
    codes (read from the connections' names), over the network's weight."""
    index = {c: k for k, c in enumerate(codes)}
    names = tolva.adjacency.connection_names(codes)
    out = np.zeros((len(networks), len(codes)))
    for u, w in enumerate(networks):
        for k, name in enumerate(names):
            for code in name.split(" & "):
                out[u, index[code]] += w[k] / (2 * w.sum())
    return out


@pytest.mark.parametrize(
    "n_units, n_codes, block_units",
    [(60, 6, None), (60, 6, 7), (6, 7, None)],
    ids=["one block", "blocks of 7 units", "fewer units than codes: minimum norm"],
)
def test_codes_are_placed_by_least_squares_and_fit_as_scipy_says(monkeypatch, n_units, n_codes, block_units):
    if block_units:
        monkeypatch.setattr(space, "BLOCK_UNITS", block_units)
    codes = [f"c{k}" for k in range(n_codes)]
    n_connections = n_codes * (n_codes - 1) // 2
    rng = np.random.default_rng(n_units)
    networks = rng.poisson(0.6, size=(n_units, n_connections)).astype(float)
    networks[1] = 0
    networks[-1] = networks[-2]  # ties for the ranks
    member = np.any(networks != 0, axis=1)
    fitted = space.fit_space(networks, member, dimensions=3)
    placed = place_codes(fitted.data, fitted.points)
    a = _shares(networks[member], codes)
    positions, *_ = np.linalg.lstsq(a, fitted.points, rcond=None)
    np.testing.assert_allclose(placed.positions, positions, atol=1e-10)
    np.testing.assert_allclose(placed.centres, a @ positions, atol=1e-10)
    for d in range(fitted.points.shape[1]):
        x, y = fitted.points[:, d], a @ positions[:, d]
        assert placed.pearson[d] == pytest.approx(stats.pearsonr(x, y)[0], abs=1e-9)
        assert placed.spearman[d] == pytest.approx(stats.spearmanr(x, y)[0], abs=1e-9)


# --- through analyze ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def lines():
    return coded_lines(np.random.default_rng(11), n=400)


def test_three_dimensions_and_a_rotation_end_to_end(lines, tmp_path):
    r = tolva.analyze(lines, CODES, dimensions=3, rotation=("g1", "g3"), **OPTS)
    dims = ["dim1", "dim2", "dim3"]
    assert list(r.points.columns) == list(r.loadings.columns) == list(r.nodes.columns) == dims
    assert list(r.explained.index) == list(r.fit.index) == dims
    assert list(r.nodes.index) == CODES and r.nodes.index.name == "code"
    # The first axis from the result's own networks, written out with pandas and NumPy.
    member = r.points["dim1"].notna().to_numpy()
    x = _centred(r.networks.to_numpy()[member])
    group = r.units["group"].to_numpy()[member]
    v = x[group == "g3"].mean(axis=0) - x[group == "g1"].mean(axis=0)
    v /= np.linalg.norm(v)
    np.testing.assert_allclose(r.loadings["dim1"], v, atol=1e-9)
    np.testing.assert_allclose(r.points["dim1"].to_numpy()[member], x @ v, atol=1e-9)
    assert r.explained["dim1"] == pytest.approx((x @ v) @ (x @ v) / np.sum(x**2), abs=1e-12)
    # Codes placed against the connections' names of the result.
    a = _shares(r.networks.to_numpy()[member], CODES)
    positions, *_ = np.linalg.lstsq(a, r.points.to_numpy()[member], rcond=None)
    np.testing.assert_allclose(r.nodes.to_numpy(), positions, atol=1e-10)
    # Every pair of groups on every dimension, Holm over all rows.
    assert sorted(set(r.group_tests["dimension"])) == [1, 2, 3] and len(r.group_tests) == 9
    ps = r.group_tests["p_t"].to_numpy()
    holm = np.minimum(1, np.maximum.accumulate(np.sort(ps) * (len(ps) - np.arange(len(ps)))))
    np.testing.assert_allclose(np.sort(r.group_tests["p_t_holm"]), holm, atol=1e-12)
    res = r.results()
    assert len(res["explained_variance"]) == 3 and len(res["scree"]) == 10
    assert res["settings"]["rotation"] == ["g1", "g3"]
    assert all(len(g["mean"]) == 3 for g in res["groups"].values())
    page = r.report(tmp_path / "report").read_text(encoding="utf-8")
    assert "from the mean network of group g1 to that of group g3" in page
    assert "The first ten dimensions of this rotation would carry" in page
    assert "dim3" in r._repr_html_()
    assert pd.read_csv(tmp_path / "report" / "unit_points.csv").columns[-3:].tolist() == dims


def test_one_dimension_end_to_end(lines, tmp_path):
    r = tolva.analyze(lines, CODES, dimensions=1, **OPTS)
    x = _centred(r.networks.to_numpy()[r.points["dim1"].notna().to_numpy()])
    vt = np.linalg.svd(x, full_matrices=False)[2]
    np.testing.assert_allclose(r.loadings["dim1"], _signed(vt[:1].T)[:, 0], atol=1e-9)
    assert list(r.fit.index) == ["dim1"] and r.trajectories["states"].sum() > 0
    assert set(r.group_tests["dimension"]) == {1}
    assert r.report(tmp_path / "report").exists()


def test_as_many_dimensions_as_connections_keep_every_distance(lines):
    r = tolva.analyze(lines, CODES, dimensions=10, **OPTS)
    member = r.points["dim1"].notna().to_numpy()
    x = _centred(r.networks.to_numpy()[member])
    gap = lambda a: np.linalg.norm(a[:, None] - a[None], axis=2)  # noqa: E731
    np.testing.assert_allclose(gap(r.points.to_numpy()[member]), gap(x), atol=1e-9)
    assert r.explained.sum() == pytest.approx(1.0, abs=1e-12)


def test_the_default_is_two_dimensions_of_the_svd(lines):
    default = tolva.analyze(lines, CODES, **OPTS)
    two = tolva.analyze(lines, CODES, dimensions=2, rotation=None, **OPTS)
    assert list(default.points.columns) == ["dim1", "dim2"]
    pd.testing.assert_frame_equal(default.points, two.points, check_exact=True)


def test_rotation_labels_match_as_pairs_do(lines):
    numbered = lines.assign(cond=lines["cond"].str[1:].astype(int))
    by_number = tolva.analyze(numbered, CODES, rotation=(1, 3.0), **OPTS)
    by_text = tolva.analyze(lines, CODES, rotation=(" g1", "g3"), **OPTS)
    np.testing.assert_allclose(by_number.points, by_text.points, atol=1e-12)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"dimensions": 0}, "dimensions must be a whole number of 1 or more, got 0"),
        ({"dimensions": 2.5}, "got 2.5"),
        ({"dimensions": True}, "got True"),
        ({"dimensions": "3"}, "got '3'"),
        ({"dimensions": 11}, r"dimensions=11 is too many: at most 10 with \d+ units in the space and 10 connections"),
        ({"rotation": "g1"}, "rotation must be two groups"),
        ({"rotation": ("g1", "g2", "g3")}, "rotation must be two groups"),
        ({"rotation": ("g1", "g1")}, "rotation names group 'g1' twice"),
        ({"rotation": ("g1", "gx")}, "rotation names group 'gx', which is not in the group column"),
        ({"rotation": ("g1", None)}, "rotation must name two groups by their labels"),
        ({"rotation": ("g1", "g2"), "group": None}, "give a group column too"),
    ],
)
def test_bad_dimensions_and_rotations_are_refused(lines, options, message):
    with pytest.raises(InputError, match=message):
        tolva.analyze(lines, CODES, **{**OPTS, **options})


def test_a_rotation_through_groups_of_the_same_networks_is_refused(lines):
    g1 = lines[lines["cond"] == "g1"]
    twin = g1.assign(conv=g1["conv"].str.replace("c", "d"), cond="g4")
    with pytest.raises(InputError, match="'g1' and 'g4' have equal mean networks"):
        tolva.analyze(pd.concat([lines, twin], ignore_index=True), CODES, rotation=("g1", "g4"), **OPTS)


@pytest.mark.parametrize("dimensions", [1, 3])
def test_many_groups_are_tested_and_reported_on_every_dimension(tmp_path, dimensions):
    from test_many_groups import analyze as analyze_groups
    from test_many_groups import unit_groups

    r = analyze_groups(unit_groups(14, units_per_group=4), dimensions=dimensions)
    assert r.group_omnibus["dimension"].tolist() == list(range(1, dimensions + 1))
    page = r.report(tmp_path / "report").read_text(encoding="utf-8")
    assert f"over the {['one', 'two', 'three'][dimensions - 1]} dimension" in page
