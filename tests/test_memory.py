"""The analysis holds whole conversations a part at a time and never a lines x
connections array for the table: half a million lines (20 codes, 190
connections, whose lines x connections array alone would take 760 MB) are
analysed, report included, within a fixed bound of resident memory, measured
in a child process of its own."""

import json
import os
import subprocess
import sys
from pathlib import Path

import child
import pytest

ROOT = Path(__file__).resolve().parents[1]
LINES = 500_000
LIMIT_MB = 750  # measured: about 490 MB

pytest.importorskip("matplotlib")
if not os.path.exists("/proc/self/status"):
    pytest.skip("the peak of a process's own memory is read from /proc", allow_module_level=True)
# The sanitizer's shadow memory and quarantine are not the analysis's memory.
pytestmark = pytest.mark.skipif(child.under_asan(), reason="resident memory under AddressSanitizer is not comparable")

# The peak of this process's own memory: getrusage's ru_maxrss would also count
# the peak of the test process that started it (Linux carries the high-water mark
# of the image an exec replaces), and the test process grows with the suite.
CHILD = """
import json, sys
from tolva import cli
status = cli.main(sys.argv[1:])
with open("/proc/self/status") as f:
    peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"status": status, "peak_mb": peak_kb / 1024}))
"""


def test_half_a_million_lines_within_the_memory_bound(tmp_path):
    sys.path.insert(0, str(ROOT))
    try:
        from bench.pipeline import CODES, make_csv
    finally:
        sys.path.remove(str(ROOT))
    path = tmp_path / "lines.csv"
    make_csv(LINES, path)
    args = ["analyze", str(path), "--codes", *CODES, "--speaker", "speaker", "--conversation", "conversation"]
    args += ["--group", "condition", "--time", "turn", "--out", str(tmp_path / "report"), "--quiet"]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    done = subprocess.run(
        [sys.executable, "-c", CHILD, *args], capture_output=True, text=True, timeout=600, env=env, check=False
    )
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["status"] == 0
    assert got["peak_mb"] < LIMIT_MB, f"peak {got['peak_mb']:.0f} MB"
    assert (tmp_path / "report" / "index.html").exists()
