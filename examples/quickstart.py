"""A short tour of tolva's kernels: run it with `bash scripts/run.sh`."""

import numpy as np

import _tolva
from _tolva import adjacency, normalization

print(_tolva.__doc__)
print()

codes = ["Agree", "Argue", "Ask", "Explain"]
n = len(codes)
print(
    f"{n} codes give {adjacency.n_connections(n)} undirected connections "
    f"({adjacency.n_connections(n, True)} with self-connections)."
)
print("Upper-triangle positions (row; column):")
print(adjacency.connection_indices(n))

# Two speakers' lines: a code value per code, and the co-occurrence products.
line = np.array([1.0, 0.0, 2.0, 1.0])
names = adjacency.connection_names(codes)
products = adjacency.code_connections(line)
print("\nConnections of one line:")
for name, value in zip(names, products, strict=True):
    print(f"  {name:<18} {value:g}")

# A directed network (who responded to whom) folded to an undirected one.
rng = np.random.default_rng(7)
directed = rng.integers(0, 4, size=(n, n)).astype(float)
flat = adjacency.network_to_vector(directed)
print("\nFolded directed network:", adjacency.fold_directed_network(flat))

# One network per unit, put on the unit sphere or scaled by the longest one.
networks = rng.poisson(3.0, size=(3, adjacency.n_connections(n))).astype(float)
print("\nUnit networks, normalised rows:")
print(np.round(normalization.normalize_networks(networks), 3))
print("Scaled so the longest row has length 1:")
print(np.round(normalization.scale_networks(networks), 3))
