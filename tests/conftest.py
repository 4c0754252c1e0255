import numpy as np
import pytest


@pytest.fixture
def rng():
    """A freshly seeded generator per test, so every test is reproducible alone."""
    return np.random.default_rng(20261214)


FUZZ_COUNTS = pytest.StashKey[dict]()


@pytest.fixture(scope="session")
def fuzz_counts(pytestconfig):
    """Per fuzzed function: (valid calls the library answered, calls drawn)."""
    return pytestconfig.stash.setdefault(FUZZ_COUNTS, {})


def pytest_terminal_summary(terminalreporter, config):
    counts = config.stash.get(FUZZ_COUNTS, {})
    if counts:
        terminalreporter.section("fuzz: valid calls answered by the library")
        for name, (answered, calls) in sorted(counts.items()):
            terminalreporter.write_line(f"{name:40s} {answered:6d} of {calls:6d}")
