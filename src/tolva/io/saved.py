"""A result kept on disk: Parquet tables and one JSON file, and nothing that runs.

A saved result is a folder of plain files: a Parquet file per table of the
result (what other tools read), ``tolva-arrays.parquet`` with the arrays the
result was built from, and ``tolva-result.json`` naming the format's version
and holding the rest as a tree of plain values. The tree stands for the
objects the result was built from: a dataclass is written as its type's name
and its fields, and is read back only as one of the types the caller lists;
an array as a row of the arrays' file (its type, one of a fixed few, its shape
and its bytes), a DataFrame as its table's file. Nothing is unpickled or
evaluated on loading, so a folder from anywhere can at worst be refused.

Lists of records of one type (a pair of speakers, an example line) are
written by columns, a column per field, so that 100,000 of them are a few
arrays rather than 100,000 entries of the tree.

The files are written into a folder being built (outfolder.py): beside its
place, swapped in whole, and never over files tolva did not write.
"""

from __future__ import annotations

import dataclasses
import itertools
import json
import math
import operator
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import InputError, first_line, shown
from ..settings import __version__

if TYPE_CHECKING:
    import pandas as pd

FORMAT = 1
STATE = "tolva-result.json"
ARRAYS = "tolva-arrays.parquet"
# The element types an array may have: the bytes of anything else are not read.
DTYPES = ("float64", "float32", "int64", "int32", "int8", "uint8", "bool")
_KEY = "$"  # marks an encoded value in the tree
# Fields of records written by columns as one array, by their Python type.
_SCALARS: dict[type, type] = {float: np.float64, int: np.int64, bool: np.bool_}
_SCALARS_BY_NAME = {cls.__name__ for cls in _SCALARS}
# The result's tables, each saved as NAME.parquet.
TABLES = (
    "units",
    "networks",
    "points",
    "loadings",
    "explained",
    "nodes",
    "fit",
    "codes",
    "trajectories",
    "following",
    "group_tests",
    "group_omnibus",
    "connection_tests",
    "difference_shown",
    "examples",
)


def table_file(name: str) -> str:
    return f"{name}.parquet"


# Every file of a saved result.
FILES = (STATE, ARRAYS, *(table_file(name) for name in TABLES))


class Writer:
    """Encodes a tree of values, keeping its arrays and frames aside."""

    def __init__(self, types: Mapping[str, type], stored: Mapping[str, Any]) -> None:
        self.names = {cls: name for name, cls in types.items()}
        # the frames and arrays of the state that are tables: stored once, as the table
        self.stored = {id(value): name for name, value in stored.items()}
        self.arrays: list[np.ndarray] = []

    def encode(self, value: Any) -> Any:
        if value is None or isinstance(value, (bool, str)):
            return value
        if isinstance(value, (int, np.integer)) and not isinstance(value, np.bool_):
            return int(value)
        if isinstance(value, np.bool_):
            return bool(value)
        if isinstance(value, (float, np.floating)):
            v = float(value)
            return v if math.isfinite(v) else {_KEY: "float", "value": repr(v)}
        if id(value) in self.stored:
            kind = "array" if isinstance(value, np.ndarray) else "frame"
            return {_KEY: "table", "name": self.stored[id(value)], "as": kind}
        if isinstance(value, np.ndarray):
            if value.dtype.name not in DTYPES:
                if value.dtype == object:
                    return {_KEY: "objects", "values": [self.encode(v) for v in value.tolist()]}
                raise TypeError(f"an array of {value.dtype} cannot be saved")
            self.arrays.append(value)
            return {_KEY: "array", "row": len(self.arrays) - 1}
        if isinstance(value, tuple):
            return {_KEY: "tuple", "items": [self.encode(v) for v in value]}
        if isinstance(value, list):
            if value and dataclasses.is_dataclass(value[0]) and all(type(v) is type(value[0]) for v in value):
                return self._records(value)
            return [self.encode(v) for v in value]
        if isinstance(value, dict) and all(isinstance(k, str) for k in value) and _KEY not in value:
            return {k: self.encode(v) for k, v in value.items()}
        if isinstance(value, dict):
            return {
                _KEY: "dict",
                "keys": [self.encode(k) for k in value],
                "values": [self.encode(v) for v in value.values()],
            }
        if dataclasses.is_dataclass(value) and not isinstance(value, type):
            name = self.names.get(type(value))
            if name is None:
                raise TypeError(f"a {type(value).__name__} cannot be saved")
            fields = {f.name: self.encode(getattr(value, f.name)) for f in dataclasses.fields(value)}
            return {_KEY: "record", "type": name, "fields": fields}
        raise TypeError(f"a {type(value).__name__} cannot be saved")

    def _records(self, values: list[Any]) -> Any:
        """Records of one type by columns: equal-shaped arrays stacked, the rest as lists."""
        name = self.names.get(type(values[0]))
        if name is None:
            raise TypeError(f"a {type(values[0]).__name__} cannot be saved")
        columns: dict[str, Any] = {}
        for f in dataclasses.fields(values[0]):
            items = list(map(operator.attrgetter(f.name), values))
            first = items[0]
            kinds = set(map(type, items))
            if kinds == {np.ndarray} and len({(x.shape, x.dtype) for x in items}) == 1:
                columns[f.name] = {_KEY: "stacked", "array": self.encode(np.stack(items))}
            elif kinds <= {str, type(None)}:
                columns[f.name] = items
            elif len(kinds) == 1 and first.__class__ in _SCALARS:
                array: np.ndarray = np.array(items, dtype=_SCALARS[first.__class__])
                columns[f.name] = {_KEY: "column", "array": self.encode(array), "as": first.__class__.__name__}
            elif kinds == {tuple} and _whole_rows(items):
                array = np.array(items, dtype=np.int64)
                columns[f.name] = {_KEY: "column", "array": self.encode(array), "as": "tuple"}
            else:
                columns[f.name] = [self.encode(x) for x in items]
        return {_KEY: "records", "type": name, "count": len(values), "columns": columns}


def _whole_rows(items: list[tuple[Any, ...]]) -> bool:
    """Whether tuples of equal length hold only Python ints (an array of them gives them back)."""
    if len(set(map(len, items))) != 1:
        return False
    kinds = set(map(type, itertools.chain.from_iterable(items)))
    return kinds <= {int}


class Reader:
    """Decodes what Writer encoded, building only the listed types."""

    def __init__(
        self, types: Mapping[str, type], arrays: list[np.ndarray], table: Callable[[str], Any], where: str
    ) -> None:
        self.types, self.arrays, self.table, self.where = types, arrays, table, where

    def bad(self, what: str) -> InputError:
        return InputError(f"{self.where} is not a saved tolva result: {what}")

    def decode(self, value: Any) -> Any:
        if value is None or isinstance(value, (bool, int, float, str)):
            return value
        if isinstance(value, list):
            return [self.decode(v) for v in value]
        if isinstance(value, dict) and _KEY not in value:
            return {str(k): self.decode(v) for k, v in value.items()}
        if not isinstance(value, dict) or not isinstance(value.get(_KEY), str):
            raise self.bad("an entry of its state is of no known form")
        kind = value[_KEY]
        try:
            if kind == "float":
                text = value["value"]
                if text not in ("nan", "inf", "-inf"):
                    raise self.bad(f"'{shown(text, 20)}' is not a number")
                return float(text)
            if kind == "table":
                frame = self.table(str(value["name"]))
                return frame.to_numpy() if value.get("as") == "array" else frame
            if kind == "array":
                return self.arrays[int(value["row"])]
            if kind == "objects":
                return np.array([self.decode(v) for v in value["values"]], dtype=object)
            if kind == "tuple":
                return tuple(self.decode(v) for v in value["items"])
            if kind == "dict":
                return dict(zip((self.decode(k) for k in value["keys"]), (self.decode(v) for v in value["values"])))
            if kind == "record":
                cls = self._type(value["type"])
                return cls(**{str(k): self.decode(v) for k, v in value["fields"].items()})
            if kind == "records":
                cls = self._type(value["type"])
                n = int(value["count"])
                columns = {}
                for field, column in value["columns"].items():
                    if isinstance(column, dict) and column.get(_KEY) == "stacked":
                        stacked = self.decode(column["array"])
                        columns[str(field)] = [stacked[i] for i in range(n)]
                    elif isinstance(column, dict) and column.get(_KEY) == "column":
                        items = self.decode(column["array"]).tolist()
                        if column.get("as") == "tuple":
                            items = [tuple(x) for x in items]
                        elif column.get("as") not in _SCALARS_BY_NAME:
                            raise self.bad(f"a column of the unknown kind '{shown(column.get('as'), 20)}'")
                        columns[str(field)] = items
                    elif isinstance(column, list) and all(isinstance(x, str) or x is None for x in column):
                        columns[str(field)] = column
                    else:
                        columns[str(field)] = self.decode(column)
                    if len(columns[str(field)]) != n:
                        raise self.bad(f"the column {shown(field, 40)} of its {shown(value['type'], 40)} is short")
                return [cls(**{k: v[i] for k, v in columns.items()}) for i in range(n)]
        except InputError:
            raise
        except (KeyError, IndexError, TypeError, ValueError) as e:
            raise self.bad(f"an entry of its state does not read ({first_line(e)})") from None
        raise self.bad(f"an entry of its state is of the unknown kind '{shown(kind, 40)}'")

    def _type(self, name: Any) -> type:
        cls = self.types.get(str(name))
        if cls is None:
            raise self.bad(f"its state names the unknown type '{shown(name, 40)}'")
        return cls


def write(
    folder: Path,
    state: Mapping[str, Any],
    tables: Mapping[str, pd.DataFrame],
    types: Mapping[str, type],
    stored: Mapping[str, Any] | None = None,
) -> None:
    """Writes the state and the tables into `folder` (new files only). `stored`:
    the state's frames and arrays that are kept as the table of that name (an
    array as the values of its table)."""
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]

    writer = Writer(types, stored or {})
    tree = writer.encode(dict(state))
    for name, frame in tables.items():
        frame.to_parquet(folder / table_file(name), engine="pyarrow", compression="zstd")
    arrays = [np.ascontiguousarray(a) for a in writer.arrays]
    pq.write_table(
        pa.table(
            {
                "dtype": pa.array([a.dtype.name for a in arrays], pa.string()),
                "shape": pa.array([list(a.shape) for a in arrays], pa.list_(pa.int64())),
                "data": pa.array([a.tobytes() for a in arrays], pa.large_binary()),
            }
        ),
        folder / ARRAYS,
    )
    doc = {"format": FORMAT, "tolva_version": __version__, "tables": sorted(tables), "state": tree}
    (folder / STATE).write_text(json.dumps(doc, allow_nan=False) + "\n", encoding="utf-8")


def load(folder: Path | str, types: Mapping[str, type]) -> dict[str, Any]:
    """The state saved in `folder`, its tables and arrays read back."""
    import pandas as pd
    import pyarrow as pa  # type: ignore[import-untyped,unused-ignore]
    import pyarrow.parquet as pq  # type: ignore[import-untyped,unused-ignore]

    folder = Path(folder)
    where = shown(str(folder), 200)
    if not (folder / STATE).is_file():
        if not folder.exists():
            raise InputError(f"cannot load {where}: no such folder")
        raise InputError(f"{where} is not a saved tolva result: it holds no {STATE}")
    try:
        doc = json.loads((folder / STATE).read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as e:
        raise InputError(f"cannot read {where}/{STATE}: {first_line(e)}") from None
    if not isinstance(doc, dict) or "format" not in doc:
        raise InputError(f"{where} is not a saved tolva result: {STATE} names no format")
    if doc["format"] != FORMAT:
        raise InputError(
            f"{where} holds a result saved in format {shown(doc['format'], 20)}; this tolva ({__version__}) "
            f"reads format {FORMAT}"
        )
    try:
        raw = pq.read_table(folder / ARRAYS)
        arrays = []
        for dtype, shape, data in zip(
            raw.column("dtype").to_pylist(), raw.column("shape").to_pylist(), raw.column("data").to_pylist()
        ):
            if dtype not in DTYPES:
                raise InputError(f"{where} is not a saved tolva result: an array of type '{shown(dtype, 20)}'")
            kind = np.dtype(dtype)
            if any(n < 0 for n in shape) or math.prod(shape) * kind.itemsize != len(data):
                raise InputError(f"{where} is not a saved tolva result: an array's bytes do not fit its shape")
            arrays.append(np.frombuffer(data, dtype=kind).reshape(shape).copy())
    except (OSError, pa.ArrowException, KeyError) as e:
        raise InputError(f"cannot read {where}/{ARRAYS}: {first_line(e)}") from None
    names = set(doc.get("tables", []))

    def table(name: str) -> pd.DataFrame:
        if name not in names:
            raise InputError(f"{where} is not a saved tolva result: its state names the table '{shown(name, 40)}'")
        try:
            return pd.read_parquet(folder / table_file(name), engine="pyarrow")
        except (OSError, pa.ArrowException) as e:
            raise InputError(f"cannot read {where}/{table_file(name)}: {first_line(e)}") from None

    state = Reader(types, arrays, table, where).decode(doc.get("state"))
    if not isinstance(state, dict):
        raise InputError(f"{where} is not a saved tolva result: its state is not a record")
    return state
