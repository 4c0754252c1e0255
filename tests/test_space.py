"""The plane's distance correlation: all units up to a bound, a fixed sample beyond it."""

import numpy as np
import pytest

from tolva import space, trajectory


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
    from tolva import groups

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
    from tolva import groups, parts

    rng = np.random.default_rng(8)
    networks = rng.poisson(1.5, size=(1000, 15)).astype(float)
    group_of = rng.integers(0, 3, 1000)
    monkeypatch.setattr(space, "BLOCK_UNITS", 96)
    fits = []
    for threads in (1, 4):
        monkeypatch.setattr(parts, "threads_available", lambda threads=threads: threads)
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

    from tolva import parts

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
    monkeypatch.setattr(parts, "threads_available", lambda: 2)
    fitted = space.fit_space(rng.random((400, 6)))
    for answer in fitted.map_blocks(work):
        del answer
    assert most[0] <= 4  # of 40 blocks
