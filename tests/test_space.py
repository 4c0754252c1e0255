"""The plane's distance correlation: all units up to a bound, a fixed sample beyond it."""

import numpy as np
import pytest

from tolva import trajectory
from tolva.model import space


@pytest.fixture
def fitted():
    rng = np.random.default_rng(3)
    latent = rng.normal(size=(60, 2))
    networks = np.abs(latent @ rng.normal(size=(2, 10)) + rng.normal(scale=0.5, size=(60, 10)))
    return space.fit_space(networks)


def test_distance_correlation_over_all_units_up_to_the_bound(fitted):
    want = trajectory.dist_dist_correlation(fitted.normalized(), fitted.points)
    assert fitted.distance_correlation(max_units=60) == want


def test_distance_correlation_beyond_the_bound_is_that_of_a_fixed_sample(fitted):
    got = fitted.distance_correlation(max_units=20)
    assert got == fitted.distance_correlation(max_units=20)  # seeded: the same on every run
    # It is the correlation of some 20 of the units, taken in their order.
    rows = np.sort(np.random.default_rng(space.DISTANCE_SEED).choice(60, 20, replace=False))
    assert got == trajectory.dist_dist_correlation(fitted.normalized()[rows], fitted.points[rows])
    assert got != fitted.distance_correlation(max_units=60)


def test_the_space_in_blocks_is_the_svd_of_the_centred_normalised_networks(monkeypatch):
    from tolva.model import groups

    rng = np.random.default_rng(5)
    networks = rng.poisson(2.0, size=(300, 12)).astype(float)
    networks[[7, 100]] = 0  # units outside the space
    member = np.any(networks != 0, axis=1)
    monkeypatch.setattr(space, "BLOCK_UNITS", 64)  # several blocks
    fitted = space.fit_space(networks, member)
    normalized = networks[member] / np.linalg.norm(networks[member], axis=1, keepdims=True)
    centered = normalized - normalized.mean(axis=0)
    _, sv, vt = np.linalg.svd(centered, full_matrices=False)
    for d in range(2):
        sign = np.sign(vt[d, np.argmax(np.abs(vt[d]))])
        np.testing.assert_allclose(fitted.axes[:, d], sign * vt[d], atol=1e-10)
    np.testing.assert_allclose(fitted.points, centered @ fitted.axes, atol=1e-12)
    np.testing.assert_allclose(fitted.explained, sv[:2] ** 2 / np.sum(sv**2), rtol=1e-10)
    group_of = rng.integers(0, 3, len(fitted.points))
    got = groups.places(fitted, group_of, ["a", "b", "c"])
    for g, name in enumerate("abc"):
        np.testing.assert_allclose(got.networks[name], normalized[group_of == g].mean(axis=0), atol=1e-12)


def test_blocks_on_threads_give_the_bits_of_one(monkeypatch):
    from tolva import threads
    from tolva.model import groups

    rng = np.random.default_rng(8)
    networks = rng.poisson(1.5, size=(1000, 15)).astype(float)
    group_of = rng.integers(0, 3, 1000)
    monkeypatch.setattr(space, "BLOCK_UNITS", 96)
    fits = []
    for n in (1, 4):
        monkeypatch.setattr(threads, "threads_available", lambda n=n: n)
        fitted = space.fit_space(networks)
        fits.append((fitted, groups.places(fitted, group_of, ["a", "b", "c"])))
    (one, one_places), (many, many_places) = fits
    for a, b in [(one.points, many.points), (one.axes, many.axes), (one.column_means, many.column_means)]:
        assert a.tobytes() == b.tobytes()
    for g in "abc":
        assert one_places.networks[g].tobytes() == many_places.networks[g].tobytes()


def test_the_blocks_answers_are_added_as_they_come(monkeypatch):
    """A few blocks in flight, whatever their number: their answers (a
    connections x connections matrix each) are not all held at once."""
    import threading

    from tolva import threads

    live, most, lock = [0], [0], threading.Lock()

    class Counted(np.ndarray):
        def __del__(self):
            with lock:
                live[0] -= 1

    def work(units, block):
        with lock:
            live[0] += 1
            most[0] = max(most[0], live[0])
        return np.zeros(3).view(Counted)

    rng = np.random.default_rng(1)
    monkeypatch.setattr(space, "BLOCK_UNITS", 10)
    monkeypatch.setattr(threads, "threads_available", lambda: 2)
    fitted = space.fit_space(rng.random((400, 6)))
    for answer in fitted.map_blocks(work):
        del answer
    assert most[0] <= 4  # of 40 blocks


def _svd_reference(networks, member=None):
    """NumPy's SVD of the centred normalised networks, each axis signed by the
    first of its largest loadings."""
    rows = networks if member is None else networks[member]
    normalized = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    centered = normalized - normalized.mean(axis=0)
    _, sv, vt = np.linalg.svd(centered, full_matrices=False)
    axes = vt[:2].T.copy()
    for d in range(2):
        size = np.abs(axes[:, d])
        if axes[np.argmax(size >= size.max() * (1 - 1e-9)), d] < 0:
            axes[:, d] *= -1
    return centered, axes, sv[:2] ** 2 / np.sum(sv**2)


def _sides(fitted):
    """The axes and shares of variance from X X' and from X'X, of one space."""
    from_units = space._fit_from_units(fitted.data, fitted.column_means)
    return (from_units.axes, from_units.explained), space._axes_from_connections(fitted.data, fitted.column_means)


@pytest.mark.parametrize(
    "n_units, n_connections",
    [(300, 12), (40, 190), (120, 121), (121, 120)],
    ids=["more units", "more connections", "one connection more", "one unit more"],
)
@pytest.mark.parametrize("cells", [None, 7], ids=["one block", "blocks of 7 units"])
def test_either_side_gives_the_svd(monkeypatch, n_units, n_connections, cells):
    rng = np.random.default_rng(n_units)
    networks = rng.poisson(0.8, size=(n_units, n_connections)).astype(float)
    networks[[3, 17]] = 0  # units without connections: outside the space
    member = np.any(networks != 0, axis=1)
    if cells:
        monkeypatch.setattr(space, "BLOCK_CELLS", cells * n_connections)
    fitted = space.fit_space(networks, member)
    centered, axes, explained = _svd_reference(networks, member)
    np.testing.assert_allclose(fitted.axes, axes, atol=1e-10)
    np.testing.assert_allclose(fitted.explained, explained, rtol=1e-10)
    np.testing.assert_allclose(fitted.points, centered @ axes, atol=1e-10)
    for got_axes, got_explained in _sides(fitted):
        np.testing.assert_allclose(got_axes, axes, atol=1e-10)
        np.testing.assert_allclose(got_explained, explained, rtol=1e-10)


@pytest.mark.parametrize("n_units", [8, 60], ids=["more connections", "more units"])
@pytest.mark.parametrize("rank", [0, 1])
def test_beyond_the_rank_an_axis_carries_nothing_and_is_the_same_either_side(n_units, rank):
    """Two dimensions asked of networks of rank 1 (two kinds of units) or 0
    (one kind): the dimensions beyond the rank explain nothing, place every
    unit at 0, and their axes are unit vectors at right angles to the others,
    the same from either side rather than whatever the solver left."""
    rng = np.random.default_rng(rank)
    kinds = rng.poisson(2.0, size=(rank + 1, 20)).astype(float) + 1.0
    networks = kinds[np.arange(n_units) % (rank + 1)] * rng.integers(1, 4, size=(n_units, 1))
    fitted = space.fit_space(networks)
    centered, axes, explained = _svd_reference(networks)
    np.testing.assert_allclose(fitted.axes.T @ fitted.axes, np.eye(2), atol=1e-12)
    np.testing.assert_array_equal(fitted.explained[rank:], 0.0)
    np.testing.assert_allclose(fitted.points, centered @ fitted.axes, atol=1e-12)
    np.testing.assert_allclose(fitted.points[:, rank:], 0.0, atol=1e-12)
    np.testing.assert_allclose(fitted.axes[:, :rank], axes[:, :rank], atol=1e-10)
    np.testing.assert_allclose(fitted.explained[:rank], explained[:rank], rtol=1e-10)
    from_units, from_connections = _sides(fitted)
    np.testing.assert_allclose(from_units[0], from_connections[0], atol=1e-12)
    np.testing.assert_allclose(from_units[1], from_connections[1], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("n_units", [8, 60], ids=["more connections", "more units"])
def test_an_axis_with_tied_loadings_of_opposite_signs_turns_the_same_way_either_side(n_units):
    """Two connections that trade places between two kinds of units make an
    axis of two loadings equal but for rounding, of opposite signs: the first
    of them is the positive one, whichever side's rounding is larger."""
    base = np.ones((n_units, 6))
    base[::2, 0] = 3.0
    base[1::2, 1] = 3.0
    fitted = space.fit_space(base)
    for axes, _ in _sides(fitted):
        assert axes[0, 0] > 0 > axes[1, 0]
        np.testing.assert_allclose(axes[:2, 0], [2**-0.5, -(2**-0.5)], atol=1e-12)


@pytest.mark.parametrize("noise", [-1e-15, 0.0, 1e-15])
def test_the_sign_rule_counts_near_ties_as_ties(noise):
    axis = np.array([[0.1], [-0.7], [0.7 + noise], [0.1]])
    assert space._signed(axis.copy())[1, 0] > 0
    assert space._signed(-axis)[1, 0] > 0


def test_many_more_connections_than_units_never_form_the_connections_square(monkeypatch):
    """200,000 connections: their X'X would take 320 GB. The space comes from
    the 30 x 30 side, in blocks whose cells are bounded too."""
    rng = np.random.default_rng(2)
    networks = rng.poisson(0.05, size=(30, 200_000)).astype(float)
    biggest = []
    eigh = np.linalg.eigh
    monkeypatch.setattr(np.linalg, "eigh", lambda a: biggest.append(a.shape) or eigh(a))
    fitted = space.fit_space(networks)
    assert biggest == [(30, 30)]
    assert all((s.stop - s.start) * 200_000 <= space.BLOCK_CELLS for s in fitted.data.spans())
    centered, axes, explained = _svd_reference(networks)
    np.testing.assert_allclose(fitted.axes, axes, atol=1e-10)
    np.testing.assert_allclose(fitted.explained, explained, rtol=1e-10)
    np.testing.assert_allclose(fitted.points, centered @ axes, atol=1e-10)


def test_the_memory_of_the_space_grows_with_the_smaller_side():
    # 600 units: X (as large as the networks) and X X', whatever the
    # connections, not the 51 GB of 79,800 connections squared; 80,000 units: X'X.
    for k in (79_800, 1_000_000):
        assert 8 * 600 * k < space.memory_needed(600, k, 2) < 8 * 600 * k + 300e6
    assert space.memory_needed(80_000, 11_175, 2) > 5 * 8 * 11_175**2
    assert space.memory_needed(80_000, 11_175, 2) == space.memory_needed(10**6, 11_175, 2)


@pytest.mark.parametrize("max_units", [5000, 25], ids=["all units", "a sample"])
def test_with_more_connections_than_units_the_distances_come_from_the_units_side(max_units):
    rng = np.random.default_rng(4)
    networks = rng.poisson(0.3, size=(40, 500)).astype(float)
    fitted = space.fit_space(networks)
    assert fitted.coordinates is not None and fitted.coordinates.shape[1] < 40
    got = fitted.distance_correlation(max_units)
    rows = slice(None) if max_units >= 40 else np.sort(np.random.default_rng(space.DISTANCE_SEED).choice(40, 25, False))
    want = trajectory.dist_dist_correlation(fitted.normalized()[rows], fitted.points[rows])
    assert got == pytest.approx(want, abs=1e-12)
    assert 0.2 < got < 1
