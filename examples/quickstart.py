"""A short tour of tolva's kernels: run it with `bash scripts/run.sh`."""

import numpy as np

import _tolva
from _tolva import adjacency

print(_tolva.__doc__)
print()

codes = ["Agree", "Argue", "Ask", "Explain"]
n = len(codes)
print(f"{n} codes give {adjacency.n_connections(n)} undirected connections "
      f"({adjacency.n_connections(n, True)} with self-connections).")
print("Upper-triangle positions (row; column):")
print(adjacency.connection_indices(n))
