import numpy as np
import pytest


@pytest.fixture
def rng():
    """A freshly seeded generator per test, so every test is reproducible alone."""
    return np.random.default_rng(20261214)
