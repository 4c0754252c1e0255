"""Timing, agreement checks, peak memory and machine facts for the benchmarks.

Nothing here knows about individual functions: the cases live in bench/cases/.
"""

from __future__ import annotations

import ctypes
import gc
import json
import math
import os
import platform
import re
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

# --------------------------------------------------------------------------------------
# Timing
# --------------------------------------------------------------------------------------


@dataclass
class Budget:
    """How long to keep sampling one implementation at one size."""

    sample_s: float  # a sample loops the call until it lasts at least this long
    budget_s: float  # keep taking samples while the total stays below this
    min_samples: int  # at least this many samples (ours and the floor)
    max_samples: int
    slow_s: float  # a peer whose first call takes longer is timed by that call alone


FULL = Budget(sample_s=0.01, budget_s=0.6, min_samples=3, max_samples=7, slow_s=3.0)
QUICK = Budget(sample_s=0.004, budget_s=0.15, min_samples=2, max_samples=5, slow_s=0.4)


@dataclass
class Timing:
    first_s: float  # the first call on freshly made inputs
    best_s: float  # best time per call over all samples, the first call included
    samples: int = 1
    number: int = 1  # calls per sample

    def as_dict(self) -> dict:
        return {
            "first_s": self.first_s,
            "best_s": self.best_s,
            "samples": self.samples,
            "calls_per_sample": self.number,
        }


def _clock(fn: Callable[[], Any], number: int) -> float:
    t0 = time.perf_counter()
    for _ in range(number):
        fn()
    return time.perf_counter() - t0


def first_call(fn: Callable[[], Any], collect: bool = True) -> tuple[float, Any]:
    """Times one call and keeps its result (for the agreement check). A full
    garbage collection first keeps earlier garbage out of the timing; it
    costs tens of milliseconds once SciPy and pandas are loaded."""
    if collect:
        gc.collect()
    was = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - t0
    finally:
        if was:
            gc.enable()
    return elapsed, result


def repeat(fn: Callable[[], Any], first_s: float, budget: Budget, is_peer: bool) -> Timing:
    """Best time per call, in the manner of timeit: short calls are looped so
    that a sample lasts long enough for the clock, and the minimum over the
    samples is reported (noise only ever adds time). Where calls are not
    looped, the first call counts as one more sample. Ours and the floor get
    at least budget.min_samples samples after the first call; a peer gets one,
    or none when its first call alone was slow."""
    if is_peer and first_s >= budget.slow_s:
        return Timing(first_s, first_s, 1, 1)
    min_samples = 1 if is_peer else budget.min_samples
    gc.collect()
    was = gc.isenabled()
    gc.disable()
    try:
        est = _clock(fn, 1)
        best, spent, samples = min(first_s, est), first_s + est, 1
        number = 1
        if est < budget.sample_s:
            # Too short to time alone: single calls only sized the loop, and
            # the clock's own cost would distort them, so they do not count.
            number = max(1, math.ceil(budget.sample_s / max(est, 1e-7)))
            best, samples = math.inf, 0
        while samples < budget.max_samples and (samples < min_samples or spent < budget.budget_s):
            t = _clock(fn, number)
            spent += t
            best = min(best, t / number)
            samples += 1
    finally:
        if was:
            gc.enable()
    return Timing(first_s, best, samples + (1 if number == 1 else 0), number)


def fmt_time(s: float | None) -> str:
    if s is None or not math.isfinite(s):
        return "-"
    if s >= 1.0:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.3g} ms"
    return f"{s * 1e6:.3g} us"


# --------------------------------------------------------------------------------------
# Agreement
# --------------------------------------------------------------------------------------


@dataclass
class Agreement:
    ok: bool
    rtol: float | dict
    atol: float | dict
    max_abs: float = 0.0
    max_rel: float = 0.0
    message: str = ""

    def as_dict(self) -> dict:
        return {
            "ok": self.ok,
            "rtol": self.rtol,
            "atol": self.atol,
            "max_abs": self.max_abs,
            "max_rel": self.max_rel,
            "message": self.message,
        }


def _tol(tol: float | dict, key: str) -> float:
    if isinstance(tol, dict):
        return float(tol.get(key, tol.get("*", 0.0)))
    return float(tol)


def compare(ours: dict[str, Any], peer: dict[str, Any], rtol: float | dict, atol: float | dict) -> Agreement:
    """Every key of ours must be in peer with the same shape and NaN positions,
    and |ours - peer| <= atol + rtol * |peer| elementwise. rtol = atol = 0 asks
    for identical values (bit for bit, apart from the sign of zero)."""
    out = Agreement(True, rtol, atol)  # type: ignore[arg-type]
    problems = []
    for key, a in ours.items():
        key_rtol, key_atol = _tol(rtol, key), _tol(atol, key)
        if key not in peer:
            problems.append(f"{key}: missing")
            continue
        b = peer[key]
        if isinstance(a, (list, tuple)) and a and isinstance(a[0], str):
            if list(a) != list(b):
                problems.append(f"{key}: text differs")
            continue
        a = np.asarray(a)
        b = np.asarray(b)
        if a.shape != b.shape:
            problems.append(f"{key}: shape {a.shape} vs {b.shape}")
            continue
        if a.size == 0:
            continue
        if a.dtype.kind in "iub" and b.dtype.kind in "iub":
            if not np.array_equal(a, b):
                problems.append(f"{key}: integers differ at {int(np.sum(a != b))} places")
            continue
        a = a.astype(np.float64)
        b = b.astype(np.float64)
        nan_a, nan_b = np.isnan(a), np.isnan(b)
        if not np.array_equal(nan_a, nan_b):
            problems.append(f"{key}: NaN at different places")
            continue
        keep = ~nan_a
        a, b = a[keep], b[keep]
        same_inf = np.isinf(a) | np.isinf(b)
        if not np.array_equal(a[same_inf], b[same_inf]):
            problems.append(f"{key}: infinities differ")
            continue
        a, b = a[~same_inf], b[~same_inf]
        if a.size == 0:
            continue
        diff = np.abs(a - b)
        mag = np.abs(b)
        max_abs = float(diff.max())
        with np.errstate(divide="ignore", invalid="ignore"):
            rel = np.where(diff == 0, 0.0, diff / mag)
        max_rel = float(np.max(rel))
        out.max_abs = max(out.max_abs, max_abs)
        out.max_rel = max(out.max_rel, max_rel)
        bad = diff > key_atol + key_rtol * mag
        if np.any(bad):
            problems.append(
                f"{key}: {int(bad.sum())} values beyond tolerance (max abs {max_abs:.3g}, max rel {max_rel:.3g})"
            )
    if problems:
        out.ok = False
        out.message = "; ".join(problems)
    return out


# --------------------------------------------------------------------------------------
# Sizes of inputs and results
# --------------------------------------------------------------------------------------


def nbytes(obj: Any) -> int:
    """Bytes held by the arrays (and strings) in obj, for the memory ratios."""
    if isinstance(obj, np.ndarray):
        return obj.nbytes
    if isinstance(obj, dict):
        return sum(nbytes(v) for v in obj.values())
    if isinstance(obj, (list, tuple)):
        if obj and isinstance(obj[0], str):
            return sum(len(s) for s in obj)
        if obj and isinstance(obj[0], int):
            return 8 * len(obj)
        return sum(nbytes(v) for v in obj)
    if hasattr(obj, "__dict__") or type(obj).__module__.startswith("_tolva"):
        total = 0
        for name in dir(obj):
            if name.startswith("_"):
                continue
            try:
                v = getattr(obj, name)
            except Exception:
                continue
            if isinstance(v, np.ndarray):
                total += v.nbytes
        return total
    return 0


# --------------------------------------------------------------------------------------
# Peak memory (run in a child process)
# --------------------------------------------------------------------------------------


def _status_kb(field_name: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field_name + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def _release_free_heap() -> None:
    """Hands freed heap pages back to the system, so that memory the inputs'
    construction left behind cannot hide what the measured call needs."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the peak resident set size (VmHWM)
        return True
    except OSError:
        return False


def measure_peak(call: Callable[[], Any], input_bytes: int) -> dict:
    """Peak resident memory of one call, beyond what the process held before it.

    tracemalloc cannot see the library's own allocations, so the resident set
    of the process is used: its high-water mark is reset just before the call
    and read just after. The result is kept alive until then, so its arrays
    count. Needs Linux's /proc; returns {"available": False} elsewhere."""
    _release_free_heap()
    base = _status_kb("VmRSS")
    if base is None or not _reset_peak():
        return {"available": False}
    result = call()
    peak = _status_kb("VmHWM")
    out_bytes = nbytes(result)
    extra = max(0, (peak - base) * 1024)
    del result
    return {
        "available": True,
        "input_bytes": input_bytes,
        "output_bytes": out_bytes,
        "extra_peak_bytes": extra,
        # Peak memory of the call (the inputs plus everything it added at its
        # peak) over the memory its inputs and outputs must occupy.
        "ratio": (input_bytes + extra) / max(1, input_bytes + out_bytes),
    }


# --------------------------------------------------------------------------------------
# Machine facts
# --------------------------------------------------------------------------------------


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def _mem_total_gib() -> float | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return round(int(line.split()[1]) / 1024**2, 1)
    except OSError:
        pass
    return None


def _read(path: str) -> str | None:
    try:
        return Path(path).read_text().strip()
    except OSError:
        return None


def _module_compiler(so_path: str | None) -> str | None:
    """The compiler that built the extension, from the ELF .comment strings."""
    if not so_path:
        return None
    try:
        data = Path(so_path).read_bytes()
    except OSError:
        return None
    found = sorted(set(m.decode(errors="replace") for m in re.findall(rb"(?:GCC|clang version): ?[ -~]{3,80}", data)))
    return "; ".join(found) or None


def _cmake_cache(so_path: str | None) -> dict:
    """Build type and flags when the module sits in a CMake build tree."""
    if not so_path:
        return {}
    cache = Path(so_path).parent / "CMakeCache.txt"
    out = {}
    try:
        for line in cache.read_text().splitlines():
            for key in ("CMAKE_BUILD_TYPE", "CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_CXX_FLAGS_RELEASE"):
                if line.startswith(key + ":"):
                    out[key] = line.split("=", 1)[1]
    except OSError:
        pass
    return out


def _loaded_blas() -> list[dict]:
    """Every BLAS library mapped into this process, with the kernel set
    (core name) OpenBLAS chose at load time and its thread count.

    NumPy brings its own OpenBLAS; _tolva links the system one. threadpoolctl
    reports both when it is installed; otherwise the libraries are found in
    the process's memory map and asked directly."""
    try:
        import threadpoolctl  # type: ignore

        infos = threadpoolctl.threadpool_info()
        return [
            {
                "library": i.get("filepath"),
                "api": i.get("internal_api"),
                "version": i.get("version"),
                "core": i.get("architecture"),
                "threads": i.get("num_threads"),
                "source": "threadpoolctl",
            }
            for i in infos
        ]
    except ImportError:
        pass
    paths = []
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                p = line.split()[-1]
                if ("blas" in p or "mkl" in p) and p.startswith("/") and p not in paths:
                    paths.append(p)
    except OSError:
        return []
    out = []
    for p in paths:
        info: dict[str, Any] = {"library": p, "source": "ctypes"}
        try:
            lib = ctypes.CDLL(p)
        except OSError:
            out.append(info)
            continue
        for prefix, suffix in (("", ""), ("scipy_", "64_"), ("", "64_")):
            core = getattr(lib, f"{prefix}openblas_get_corename{suffix}", None)
            if core is None:
                continue
            core.restype = ctypes.c_char_p
            cfg = getattr(lib, f"{prefix}openblas_get_config{suffix}")
            cfg.restype = ctypes.c_char_p
            thr = getattr(lib, f"{prefix}openblas_get_num_threads{suffix}")
            thr.restype = ctypes.c_int
            info.update(api="openblas", core=core().decode(), config=cfg().decode().strip(), threads=int(thr()))
            break
        out.append(info)
    return out


def _numpy_openblas() -> tuple[Callable[[], int], Callable[[int], None]] | None:
    """get/set of the thread count of the OpenBLAS that NumPy loaded."""
    import numpy  # noqa: F401  (makes sure its BLAS is mapped)

    try:
        with open("/proc/self/maps") as f:
            paths = {line.split()[-1] for line in f if "openblas" in line}
    except OSError:
        return None
    for p in sorted(paths):
        if "numpy" not in p and "scipy_openblas" not in p:
            continue
        try:
            lib = ctypes.CDLL(p)
        except OSError:
            continue
        for prefix, suffix in (("scipy_", "64_"), ("", "64_"), ("", "")):
            get = getattr(lib, f"{prefix}openblas_get_num_threads{suffix}", None)
            put = getattr(lib, f"{prefix}openblas_set_num_threads{suffix}", None)
            if get is not None and put is not None:
                get.restype = ctypes.c_int
                put.argtypes = [ctypes.c_int]
                return get, put
    return None


class numpy_blas_threads:
    """Context manager: NumPy's BLAS limited to n threads (threadpoolctl when
    installed, else OpenBLAS's own setter found through ctypes)."""

    def __init__(self, n: int):
        self.n = n
        self._undo: Callable[[], None] | None = None

    def __enter__(self):
        try:
            import threadpoolctl  # type: ignore

            limiter = threadpoolctl.threadpool_limits(self.n, user_api="blas")
            self._undo = limiter.restore_original_limits
            return self
        except ImportError:
            pass
        handles = _numpy_openblas()
        if handles is not None:
            get, put = handles
            before = get()
            put(self.n)
            self._undo = lambda: put(before)
        return self

    def __exit__(self, *exc):
        if self._undo is not None:
            self._undo()
        return False


BLAS_ENV = (
    "OPENBLAS_CORETYPE",
    "OPENBLAS_L2_SIZE",
    "OPENBLAS_NUM_THREADS",
    "OMP_NUM_THREADS",
    "GOTO_NUM_THREADS",
    "OPENBLAS_VERBOSE",
    "MKL_NUM_THREADS",
)


def machine_facts(module: Any) -> dict:
    import numpy

    facts: dict[str, Any] = {
        "cpu": _cpu_model(),
        "logical_cpus": os.cpu_count(),
        "usable_cpus": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "memory_gib": _mem_total_gib(),
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "numpy": numpy.__version__,
        "transparent_hugepages": _read("/sys/kernel/mm/transparent_hugepage/enabled"),
        "load_average_at_start": list(os.getloadavg()) if hasattr(os, "getloadavg") else None,
    }
    for name in ("scipy", "pandas", "threadpoolctl"):
        try:
            facts[name] = __import__(name).__version__
        except ImportError:
            facts[name] = None
    so = getattr(module, "__file__", None)
    facts["tolva_module"] = so
    facts["tolva_compiler"] = _module_compiler(so)
    facts["tolva_build"] = _cmake_cache(so)
    try:
        cfg = numpy.show_config(mode="dicts")
        blas = cfg.get("Build Dependencies", {}).get("blas", {})
        facts["numpy_blas_build"] = {k: blas.get(k) for k in ("name", "version", "openblas configuration")}
    except Exception:  # older NumPy has no dict mode
        facts["numpy_blas_build"] = None
    facts["blas_loaded"] = _loaded_blas()
    facts["blas_env"] = {k: os.environ[k] for k in BLAS_ENV if k in os.environ}
    try:
        root = Path(__file__).resolve().parents[1]
        facts["git"] = (
            subprocess.run(
                ["git", "-C", str(root), "describe", "--always", "--dirty"], capture_output=True, text=True, timeout=10
            ).stdout.strip()
            or None
        )
    except (OSError, subprocess.SubprocessError):
        facts["git"] = None
    return facts


def _load(v: list | None) -> str:
    return f"{v[0]:.2f}" if v else "?"


def describe_machine(f: dict) -> list[str]:
    lines = [
        f"machine : {f['cpu']}, {f['usable_cpus']} usable of {f['logical_cpus']} logical CPUs, "
        f"{f['memory_gib']} GiB; {f['platform']}; transparent huge pages: {f['transparent_hugepages']}",
        "load    : 1-minute load average {} at the start{}".format(
            _load(f.get("load_average_at_start")),
            f", {_load(f['load_average_at_end'])} at the end" if f.get("load_average_at_end") else "",
        ),
        f"software: Python {f['python']}, NumPy {f['numpy']}, SciPy {f['scipy']}, pandas {f['pandas']}"
        + (f", threadpoolctl {f['threadpoolctl']}" if f.get("threadpoolctl") else ""),
        f"_tolva  : {f['tolva_module']} ({f['tolva_compiler'] or 'compiler unknown'}"
        + (f"; {f['tolva_build'].get('CMAKE_BUILD_TYPE')} build" if f["tolva_build"].get("CMAKE_BUILD_TYPE") else "")
        + f"); source {f['git']}",
    ]
    for b in f["blas_loaded"]:
        lines.append(
            f"BLAS    : {b.get('library')}: core {b.get('core', '?')}, "
            f"{b.get('threads', '?')} threads; {b.get('config') or b.get('version') or ''}"
        )
    if f["blas_env"]:
        env = " ".join(f"{k}={v}" for k, v in f["blas_env"].items())
        lines.append(f"BLAS env: {env}")
        if any(k in f["blas_env"] for k in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")):
            lines.append(
                "          (OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE force a kernel choice; see "
                "bench/README.md to run with both unset)"
            )
    else:
        lines.append("BLAS env: no OpenBLAS/OpenMP variables set")
    return lines


def save_json(path: Path, payload: dict) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as f:
        json.dump(payload, f, indent=1, default=float)
