"""The package's layers: every module imports only its own layer and those
below it, and no imports go round in a cycle.

The imports are read from the source with `ast`, wherever they stand (at the
top, inside functions, under TYPE_CHECKING), relative ones resolved, so that a
lazy import cannot hide a cycle the import system would otherwise tolerate.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1] / "src" / "tolva"

# Bottom to top: a module may import its own layer and the layers before it.
# A layer is a module of the package's top or a folder of it.
LAYERS: list[tuple[str, ...]] = [
    ("_batch",),  # compiled, built beside the sources
    ("errors", "settings", "threads", "render"),
    ("model",),  # the mathematics on arrays in memory, the lines every reader hands over
    ("io",),  # the readers, their checks, large files in blocks, the report folder
    ("engine",),  # the parts' steps and the executors
    ("summary",),  # what the report reads of a result
    ("report",),  # the report folder: its figures, tables and page, and their writing
    ("result",),  # Analysis and its tables
    ("analysis",),  # analyze(): the rounds and decisions
    ("cli", "__main__"),
    ("__init__",),  # re-exports only
]
COMPILED = ("_batch",)
RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}


def module_name(path: Path, root: Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def package_modules(root: Path) -> dict[str, Path | None]:
    """Every module of the package: its source, or None for a compiled one."""
    modules: dict[str, Path | None] = {f"{root.name}.{name}": None for name in COMPILED}
    modules.update({module_name(p, root): p for p in sorted(root.rglob("*.py"))})
    return modules


def imports_of(name: str, path: Path | None, modules: dict[str, Path | None]) -> set[str]:
    """The package's modules that the module `name` imports anywhere in its source."""
    if path is None:
        return set()
    is_package = path.name == "__init__.py"
    here = name.split(".") if is_package else name.split(".")[:-1]
    found: set[str] = set()

    def known(target: str) -> str | None:
        # `from .x import y`: y may be a module of x or a name in it.
        while target and target not in modules:
            target = target.rpartition(".")[0]
        return target or None

    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = ".".join(here[: len(here) - node.level + 1])
                module = f"{base}.{node.module}" if node.module else base
            else:
                module = node.module or ""
            targets = [f"{module}.{alias.name}" for alias in node.names]
            # `from P import m` runs P's __init__ and reads m from it: an import of P as well
            if module in modules:
                targets.append(module)
        else:
            continue
        for target in targets:
            hit = known(target)
            if hit is not None and hit != name:
                found.add(hit)
    return found


def layer_of(module: str) -> str:
    parts = module.split(".")
    return parts[1] if len(parts) > 1 else "__init__"


def graph(root: Path) -> dict[str, set[str]]:
    modules = package_modules(root)
    return {name: imports_of(name, path, modules) for name, path in modules.items()}


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    """One cycle through each strongly connected group of modules (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1 or v in edges.get(v, ()):
                groups.append(sorted(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return groups


def upward(edges: dict[str, set[str]]) -> list[str]:
    return [
        f"{a} ({layer_of(a)}) imports {b} ({layer_of(b)})"
        for a in sorted(edges)
        for b in sorted(edges[a])
        if RANK[layer_of(b)] > RANK[layer_of(a)]
    ]


def shown(edges: dict[str, set[str]]) -> str:
    return "\n".join(f"  {a} -> {', '.join(sorted(b)) or '-'}" for a, b in sorted(edges.items()))


def test_every_module_has_a_layer():
    edges = graph(PACKAGE)
    assert sorted({layer_of(m) for m in edges} - RANK.keys()) == []


def test_no_import_cycle_and_none_upward():
    edges = graph(PACKAGE)
    found_cycles, found_upward = cycles(edges), upward(edges)
    assert not found_cycles and not found_upward, (
        "cycles: "
        + "; ".join(" <-> ".join(c) for c in found_cycles)
        + "\nupward: "
        + "; ".join(found_upward)
        + "\nthe graph:\n"
        + shown(edges)
    )


def _write(root: Path, files: dict[str, str]) -> Path:
    for rel, text in files.items():
        path = root / "tolva" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root / "tolva"


@pytest.mark.parametrize(
    ("files", "cycle", "up"),
    [
        # a lazy import inside a function closes a cycle as well as one at the top
        (
            {
                "__init__.py": "",
                "model/__init__.py": "",
                "model/a.py": "def f():\n    from .b import g\n",
                "model/b.py": "from . import a\n",
            },
            [["tolva.model.a", "tolva.model.b"]],
            [],
        ),
        # the model reaching the engine, relative and absolute, under TYPE_CHECKING too
        (
            {
                "__init__.py": "",
                "model/__init__.py": "",
                "model/a.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from ..engine import parts\n",
                "model/b.py": "import tolva.engine.parts\n",
                "engine/__init__.py": "",
                "engine/parts.py": "",
            },
            [],
            [
                "tolva.model.a (model) imports tolva.engine (engine)",
                "tolva.model.a (model) imports tolva.engine.parts (engine)",
                "tolva.model.b (model) imports tolva.engine.parts (engine)",
            ],
        ),
        # a name imported from the package itself is an import of its top
        (
            {"__init__.py": "from .errors import E\n", "errors.py": "from . import __version__\n"},
            [["tolva", "tolva.errors"]],
            ["tolva.errors (errors) imports tolva (__init__)"],
        ),
        # a submodule taken from the package's top goes through the package's __init__
        (
            {
                "__init__.py": "def __getattr__(name):\n    from .model import a\n",
                "model/__init__.py": "",
                "model/a.py": "from .. import _batch\n",
            },
            [["tolva", "tolva.model.a"]],
            ["tolva.model.a (model) imports tolva (__init__)"],
        ),
    ],
)
def test_the_check_finds_what_it_forbids(tmp_path, files, cycle, up):
    edges = graph(_write(tmp_path, files))
    assert cycles(edges) == cycle
    assert upward(edges) == up
