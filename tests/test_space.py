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
    want = trajectory.dist_dist_correlation(fitted.normalized, fitted.points)
    assert fitted.distance_correlation(max_units=60) == want


def test_distance_correlation_beyond_the_bound_is_that_of_a_fixed_sample(fitted):
    got = fitted.distance_correlation(max_units=20)
    assert got == fitted.distance_correlation(max_units=20)  # seeded: the same on every run
    # It is the correlation of some 20 of the units, taken in their order.
    rows = np.sort(np.random.default_rng(space.DISTANCE_SEED).choice(60, 20, replace=False))
    assert got == trajectory.dist_dist_correlation(fitted.normalized[rows], fitted.points[rows])
    assert got != fitted.distance_correlation(max_units=60)
