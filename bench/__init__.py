"""Benchmarks of _tolva against NumPy, SciPy and pandas: see bench/README.md."""
