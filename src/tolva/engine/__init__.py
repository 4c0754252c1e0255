"""The work on the parts of a table: read, summarise, split, and each part's
steps, in this process's threads (parts.py) or on Dask workers (cluster.py).
Imports the model, the readers and the bottom layer."""
