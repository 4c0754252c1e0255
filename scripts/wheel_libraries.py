"""Checks where an installed wheel's compiled code finds its shared libraries.

    python scripts/wheel_libraries.py SITE_PACKAGES PLATFORM_TAG

Every extension module of tolva installed in SITE_PACKAGES, and every library
the wheel bundles (tolva.libs/), is given to the dynamic loader (ldd): each
library it needs must resolve either to the wheel's own copy in tolva.libs/ or
to a system library that the manylinux policy named by PLATFORM_TAG (e.g.
manylinux_2_34_x86_64) lets a wheel expect. Prints what each loads; exits 1
naming any other library or any that does not resolve. Run it with a Python
that has auditwheel, whose policy file is the reference.
"""

from __future__ import annotations

import importlib.resources
import json
import re
import subprocess
import sys
from pathlib import Path

# The loader itself and the kernel's virtual library are on every Linux.
ALWAYS = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}


def allowed_libraries(tag: str) -> set[str]:
    m = re.fullmatch(r"(manylinux_\d+_\d+)_\w+", tag)
    if m is None:
        sys.exit(f"wheel_libraries: {tag} is not a manylinux platform tag")
    policies = json.loads((importlib.resources.files("auditwheel.policy") / "manylinux-policy.json").read_text())
    for p in policies:
        if p["name"] == m.group(1) or m.group(1) in p.get("aliases", []):
            return set(p["lib_whitelist"]) | ALWAYS
    sys.exit(f"wheel_libraries: auditwheel knows no policy {m.group(1)}")


def loaded(binary: Path) -> list[tuple[str, str | None]]:
    """(name, resolved path or None when not found) for each library ldd lists."""
    out = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout
    found: list[tuple[str, str | None]] = []
    for line in out.splitlines():
        line = line.strip()
        if "=>" in line:
            name, _, where = line.partition("=>")
            path = where.strip().split(" (")[0].strip()
            found.append((name.strip(), None if path in ("", "not found") else path))
        elif line:
            path = line.split(" (")[0].strip()
            found.append((Path(path).name, path))
    return found


def main(site: Path, tag: str) -> int:
    allowed = allowed_libraries(tag)
    libs = site / "tolva.libs"
    binaries = sorted(site.glob("_tolva*.so")) + sorted((site / "tolva").glob("*.so")) + sorted(libs.glob("*.so*"))
    modules = [b for b in binaries if b.parent != libs]
    if len(modules) < 2:
        print(f"wheel_libraries: expected _tolva and tolva._batch in {site}, found {[b.name for b in modules]}")
        return 1
    bad: list[str] = []
    for binary in binaries:
        print(f"{binary.relative_to(site)}:")
        for name, path in loaded(binary):
            if path is None:
                verdict = "NOT FOUND"
            elif Path(path).resolve().parent == libs.resolve():
                verdict = "bundled"
            elif name in allowed:
                verdict = "system, allowed"
            else:
                verdict = "NOT ALLOWED"
            print(f"  {name:<40} {verdict:<16} {path or ''}")
            if verdict.isupper():
                bad.append(f"{binary.name} loads {name} ({verdict.lower()}: {path})")
    for b in bad:
        print(f"wheel_libraries: {b}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: python scripts/wheel_libraries.py SITE_PACKAGES PLATFORM_TAG")
    sys.exit(main(Path(sys.argv[1]), sys.argv[2]))
