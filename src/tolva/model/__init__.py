"""The analysis's mathematics on arrays in memory: the checked lines every
reader hands over (lines.py), units, windows, the space, groups and their
multiple comparisons, trajectories, following, examples. Imports only the
bottom layer (errors.py, settings.py, threads.py): never the readers, the
engine that runs it, nor anything above."""
