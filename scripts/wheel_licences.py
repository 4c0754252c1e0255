"""Adds the licences of what a repaired wheel carries besides tolva's own code.

    python scripts/wheel_licences.py WHEEL

The wheel is rewritten in place with, under <dist-info>/licenses/bundled/,
one file per Debian package whose shared library the repair copied in (named
by the repair's SBOM) and per library compiled into the extension modules
(Armadillo's headers, nanobind), each with the licence texts its copyright
file refers to; RECORD is brought up to date. Run it with the Python that
built the wheel, so that the nanobind found is the one compiled in.
"""

from __future__ import annotations

import base64
import hashlib
import importlib.metadata
import json
import re
import sys
import tempfile
import zipfile
from pathlib import Path

DOC = Path("/usr/share/doc")
COMMON = Path("/usr/share/common-licenses")
# Compiled in from headers, so no SBOM names them.
COMPILED_IN = ["libarmadillo-dev"]


def debian_text(package: str) -> str:
    copyright_file = DOC / package / "copyright"
    if not copyright_file.is_file():
        sys.exit(f"wheel_licences: no copyright file for the Debian package {package} ({copyright_file})")
    text = copyright_file.read_text(encoding="utf-8", errors="replace")
    # Debian's copyright files point to the common licence texts rather than
    # repeating them; a wheel leaves the machine, so the texts go with it.
    for name in sorted(set(re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+_-]+[A-Za-z0-9+])", text))):
        full = COMMON / name
        if full.is_file():
            text += f"\n\n----- {full} -----\n\n" + full.read_text(encoding="utf-8", errors="replace")
    return text


def nanobind_text() -> str:
    dist = importlib.metadata.distribution("nanobind")
    files = [f for f in dist.files or [] if "licen" in f.name.lower()]
    if not files:
        sys.exit("wheel_licences: the installed nanobind has no licence file")
    return "\n\n".join(Path(str(dist.locate_file(f))).read_text(encoding="utf-8") for f in files)


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/RECORD"))
        sboms = [n for n in names if n.startswith(f"{info}/sboms/") and n.endswith(".json")]
        bundled: list[str] = []
        for s in sboms:
            for c in json.loads(z.read(s)).get("components", []):
                if c.get("purl", "").startswith("pkg:deb/"):
                    bundled.append(c["name"])
        entries = [(i, z.read(i)) for i in z.infolist()]
    if not any(n.startswith("tolva.libs/") for n in names):
        sys.exit("wheel_licences: the wheel bundles no library: repair it first")
    if not bundled:
        sys.exit("wheel_licences: the repaired wheel's SBOM names no Debian package")

    added = {f"{info}/licenses/bundled/{p}.txt": debian_text(p).encode() for p in sorted(set(bundled)) + COMPILED_IN}
    added[f"{info}/licenses/bundled/nanobind.txt"] = nanobind_text().encode()
    index = "Libraries inside this wheel besides tolva's own code, and their licences:\n\n" + "".join(
        f"  {Path(n).name}\n" for n in sorted(added)
    )
    added[f"{info}/licenses/bundled/README.txt"] = index.encode()

    record_name = f"{info}/RECORD"
    with tempfile.NamedTemporaryFile(dir=wheel.parent, suffix=".whl", delete=False) as tmp:
        out = Path(tmp.name)
    try:
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            record = b""
            for i, data in entries:
                if i.filename == record_name:
                    record = data
                elif i.filename not in added:
                    z.writestr(i, data)
            stale = {*added, record_name}
            lines = [ln for ln in record.decode().splitlines() if ln and ln.split(",")[0] not in stale]
            for name, data in added.items():
                z.writestr(name, data)
                lines.append(record_line(name, data))
            lines.append(f"{record_name},,")
            z.writestr(record_name, "\n".join(lines) + "\n")
        out.chmod(0o644)
        out.replace(wheel)
    finally:
        out.unlink(missing_ok=True)
    print(f"wheel_licences: {len(added) - 1} licence files added to {wheel.name}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python scripts/wheel_licences.py WHEEL")
    main(Path(sys.argv[1]))
