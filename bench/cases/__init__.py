"""The benchmark catalogue: one Case per public function of _tolva and of
tolva._batch (and per
variant worth timing apart), each with its size grid, its inputs, and the
peers a user would call instead.

A Case says how to make inputs at one size, how to call ours, and how to reduce
a result to named arrays ("canonical numbers") so that ours and each peer can
be compared before anything is timed. Peers that take their inputs in another
form (a pandas DataFrame, a precomputed rule) get it from `prepare`, outside
the timing: the comparison is then as favourable to the peer as it can be.
"""

from __future__ import annotations

import zlib
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np


@dataclass
class Size:
    label: str
    params: dict
    quick: bool = False  # part of the --quick grid


@dataclass
class Peer:
    name: str
    fn: Callable[[Any], Any]
    canon: Callable[[Any], dict]
    # rtol = atol = 0: identical numbers expected. A dict gives a tolerance per
    # canonical key, with "*" for the rest.
    rtol: float | dict = 0.0
    atol: float | dict = 0.0
    prepare: Callable[[dict], Any] | None = None  # untimed: inputs -> what fn takes
    skip: Callable[[dict], str | None] | None = None  # params -> reason not to run here
    note: str = ""


@dataclass
class Case:
    id: str  # unique: "door.lookback_block[segments]"
    func: str  # public name: "door.lookback_block"
    make: Callable[[np.random.Generator, dict], dict]
    ours: Callable[[dict], Any]
    canon: Callable[[Any], dict]
    peers: list[Peer]
    sizes: list[Size]
    # Arrays whose copy is the floor; None where no array passes (scalar results).
    floor: Callable[[dict], list[np.ndarray]] | None = None
    floor_basis: str = "input"  # "input", or "output" where the result dwarfs the input
    streaming: bool = False  # report the first call, and the floor ratios matter
    note: str = ""

    def seed(self, size: Size) -> int:
        return zlib.crc32(f"{self.id}|{size.label}".encode())

    def inputs(self, size: Size) -> dict:
        return self.make(np.random.default_rng(self.seed(size)), dict(size.params))


def arrays_of(inputs: dict) -> list[np.ndarray]:
    """The array arguments; keys starting with "_" are helpers of the harness
    (an output-sized array for the floor), not arguments."""
    return [v for k, v in inputs.items() if isinstance(v, np.ndarray) and not k.startswith("_")]


def input_bytes(inputs: dict) -> int:
    total = 0
    for k, v in inputs.items():
        if k.startswith("_"):
            continue
        if isinstance(v, np.ndarray):
            total += v.nbytes
        elif isinstance(v, list) and v and isinstance(v[0], str):
            total += sum(len(s) for s in v)
        elif isinstance(v, list):
            total += 8 * len(v)
    return total


def all_cases() -> list[Case]:
    from . import adjacency, batch, door, modeling, nesting, normalization, trajectory

    cases: list[Case] = []
    for mod in (adjacency, normalization, modeling, door, trajectory, nesting, batch):
        cases.extend(mod.CASES)
    ids = [c.id for c in cases]
    assert len(ids) == len(set(ids)), "case ids must be unique"
    return cases
