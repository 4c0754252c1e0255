"""Proof that two builds of _tolva give the same results, to the last bit.

    python scripts/same-results.py dump OUT      # with the build to record on sys.path
    python scripts/same-results.py compare A B   # two dumps

`dump` calls every function of _tolva over a fixed corpus of seeded random
and edge inputs (NaN, +-inf, -0, huge and tiny values, empty and one-element
arrays, integer counts, ties) in every layout an array can arrive in (C and
Fortran order, strided and reversed views, other dtypes, read-only arrays,
lists) and records, per call, a digest of the result: dtype, shape, strides,
flags and bytes of every array, the bits of every float, or the type and
message of the exception. `compare` lists every call whose digest differs.
scripts/same-results.sh runs both against a git revision. With
SAME_RESULTS_TRACE set, `dump` prints each call's name before making it (to
find a call that crashes).
"""

from __future__ import annotations

import hashlib
import pickle
import struct
import sys

import numpy as np


def encode(x, out: list) -> None:
    if isinstance(x, np.ndarray):
        out.append(f"nd {x.dtype.str} {x.shape} {x.strides} w{x.flags.writeable}")
        out.append(np.ascontiguousarray(x).tobytes())
    elif isinstance(x, bool) or x is None:
        out.append(repr(x))
    elif isinstance(x, float):
        out.append(b"f" + struct.pack("<d", x))
    elif isinstance(x, (int, str)):
        out.append(f"{type(x).__name__} {x!r}")
    elif isinstance(x, (list, tuple)):
        out.append(f"{type(x).__name__} {len(x)}")
        for v in x:
            encode(v, out)
    elif isinstance(x, dict):
        out.append(f"dict {list(x)}")
        for v in x.values():
            encode(v, out)
    else:  # result classes: their repr and every public attribute
        out.append(f"{type(x).__name__} {x!r}")
        for name in sorted(n for n in dir(x) if not n.startswith("_")):
            out.append(name)
            encode(getattr(x, name), out)


def digest(fn, args, kwargs) -> str:
    parts: list = []
    try:
        encode(fn(*args, **kwargs), parts)
    except Exception as e:  # noqa: BLE001 - the exception is the result
        parts = [f"raised {type(e).__name__}: {e}"]
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else p.encode())
        h.update(b"\0")
    return h.hexdigest()


# --- inputs ---------------------------------------------------------------------

def layouts2(a: np.ndarray):
    """The same matrix in the layouts an argument can take."""
    a = np.asarray(a, dtype=np.float64)
    yield "c", np.ascontiguousarray(a)
    yield "f", np.asfortranarray(a)
    r, c = a.shape
    big = np.full((2 * r + 1, 3 * c + 2), 7.0)
    big[1::2, 2::3] = a
    yield "strided", big[1::2, 2::3]
    yield "reversed", a[::-1, ::-1]
    t = np.ascontiguousarray(a.T)
    yield "transposed", t.T
    if a.size:
        with np.errstate(over="ignore"):  # huge values become inf, in both builds alike
            f32 = a.astype(np.float32)
        yield "f32", f32
        finite = np.isfinite(a).all()
        if finite and np.all(np.abs(a) < 2**62):
            yield "i64", a.astype(np.int64)
            yield "i32f", np.asfortranarray(np.clip(a, -(2**31), 2**31 - 1).astype(np.int32))
        yield "bool", a != 0
        ro = a.copy()
        ro.flags.writeable = False
        yield "readonly", ro
        if a.size < 50:
            yield "list", a.tolist()
    yield "complex", a.astype(np.complex128)


def layouts1(v: np.ndarray):
    v = np.asarray(v, dtype=np.float64)
    yield "c", np.ascontiguousarray(v)
    big = np.full(3 * len(v) + 1, 5.0)
    big[1::3] = v
    yield "strided", big[1::3]
    yield "reversed", v[::-1]
    if v.size:
        yield "f32", v.astype(np.float32)
        if np.isfinite(v).all() and np.all(np.abs(v) < 2**62):
            yield "i64", v.astype(np.int64)
        ro = v.copy()
        ro.flags.writeable = False
        yield "readonly", ro
        if v.size < 30:
            yield "list", v.tolist()
    yield "2d", v.reshape(1, -1)


def spice(rng, a: np.ndarray, kind: str) -> np.ndarray:
    a = a.copy()
    if a.size == 0:
        return a
    flat = a.reshape(-1)
    k = max(1, flat.size // 7)
    idx = rng.choice(flat.size, size=k, replace=False)
    if kind == "nan":
        flat[idx] = np.nan
    elif kind == "inf":
        flat[idx] = rng.choice([np.inf, -np.inf], size=k)
    elif kind == "zeros":
        flat[idx] = rng.choice([0.0, -0.0], size=k)
    elif kind == "huge":
        flat[idx] = rng.choice([1e308, -1e308, 1.7e308], size=k)
    elif kind == "tiny":
        flat[:] = flat * 1e-310
    elif kind == "ties":
        flat[:] = np.round(flat)
    return a


SHAPES = [(0, 0), (0, 3), (3, 0), (1, 1), (1, 4), (4, 1), (2, 2), (3, 3), (5, 2), (7, 9), (40, 6), (9, 70)]
KINDS = ["plain", "nan", "inf", "zeros", "huge", "tiny", "ties"]


def matrices(rng, shapes=SHAPES, kinds=KINDS):
    for shape in shapes:
        for kind in kinds:
            base = rng.normal(size=shape) * rng.choice([1.0, 100.0])
            yield f"{shape}-{kind}", spice(rng, base, kind)


def counts(rng, shape, density=0.3, top=4):
    return ((rng.random(shape) < density) * rng.integers(1, top + 1, size=shape)).astype(np.float64)


# --- the calls ------------------------------------------------------------------

def cases(m):
    rng = np.random.default_rng(20261214)
    adj, nrm, mod, door, traj, nest = m.adjacency, m.normalization, m.modeling, m.door, m.trajectory, m.nesting

    for n in [-5, -1, 0, 1, 2, 3, 7, 46341, 65536, 65537, 2**31 - 1, -(2**31), 2**32]:
        yield f"choose_two {n}", adj.choose_two, (n,), {}
        for diag in (False, True):
            yield f"n_connections {n} {diag}", adj.n_connections, (n, diag), {}
    for ln in [-1, 0, 1, 2, 5, 17, 65537]:
        for row in (-2, -1, 0, 1, 2):
            for diag in (False, True):
                yield f"connection_indices {ln} {row} {diag}", adj.connection_indices, (ln, row, diag), {}
    for size in [0, 1, 2, 5, 37, 300]:
        for kind in ("plain", "nan", "inf", "zeros"):
            v = spice(rng, rng.normal(size=size), kind)
            for lay, a in layouts1(v):
                yield f"code_connections {size} {kind} {lay}", adj.code_connections, (a,), {}
    for size in [0, 1, 2, 3, 4, 5, 9, 10, 16, 17, 24, 25, 100, 4100]:
        v = spice(rng, rng.normal(size=size), "nan" if size % 2 else "plain")
        for lay, a in layouts1(v):
            for diag in (False, True):
                yield f"fold_directed {size} {lay} {diag}", adj.fold_directed_network, (a, diag), {}
    for shape in [(0, 0), (0, 3), (3, 0), (1, 1), (1, 2), (2, 1), (2, 2), (3, 3), (4, 6), (6, 4), (70, 70), (65, 130), (130, 65)]:
        x = spice(rng, rng.normal(size=shape), "nan")
        for lay, a in layouts2(x):
            for full in (True, False):
                for diag in (False, True):
                    yield f"network_to_vector {shape} {lay} {full} {diag}", adj.network_to_vector, (a, full, diag), {}
    for names in [[], ["A"], ["A", "B"], ["Claim", "Evidence", "Question"], ["é", "ß", "x"], [f"c{i}" for i in range(40)]]:
        for diag in (False, True):
            yield f"connection_names {names[:3]} {diag}", adj.connection_names, (names, diag), {}

    norm_shapes = SHAPES + [(100, 300), (300, 17), (9, 8), (8, 9), (65, 64)]
    for name, x in matrices(rng, norm_shapes):
        if x.size and name.endswith("plain"):
            x[0] = 0.0
        for lay, a in layouts2(x):
            yield f"normalize {name} {lay}", nrm.normalize_networks, (a,), {}
            yield f"scale {name} {lay}", nrm.scale_networks, (a,), {}

    mod_shapes = SHAPES + [(600, 3), (700, 1), (5000, 2), (4100, 35), (33, 40)]
    for name, x in matrices(rng, mod_shapes):
        for lay, a in layouts2(x):
            yield f"center_points {name} {lay}", mod.center_points, (a,), {}
            yield f"mean_ci {name} {lay}", mod.mean_ci, (a,), {}
            yield f"outlier_ci {name} {lay}", mod.outlier_ci, (a, 1.5), {}
        yield f"mean_ci conf {name}", mod.mean_ci, (x, 0.5), {}
        yield f"mean_ci conf nan {name}", mod.mean_ci, (x, float("nan")), {}
        yield f"outlier_ci factor {name}", mod.outlier_ci, (x, -2.0), {}
    for n1, n2, dims in [(0, 3, 2), (3, 0, 2), (1, 1, 2), (1, 5, 3), (2, 2, 1), (5, 7, 3), (20, 30, 4), (600, 700, 2), (3000, 40, 2), (8, 8, 0)]:
        for kind in ("plain", "zeros", "ties", "inf", "huge", "nan"):
            g1 = spice(rng, rng.normal(size=(n1, dims)), kind)
            g2 = spice(rng, rng.normal(0.3, 1.0, size=(n2, dims)), kind)
            for (l1, a1), (l2, a2) in zip(layouts2(g1), layouts2(g2)):
                yield f"group_stats {n1} {n2} {dims} {kind} {l1} {l2}", mod.group_stats, (a1, a2), {}
    for dims2 in (1, 3, 5):  # g2 with other column counts
        yield f"group_stats dims {dims2}", mod.group_stats, (rng.normal(size=(4, 3)), rng.normal(size=(5, dims2))), {}
    for a, b in [(0.001, 0.001), (0.1, 0.1), (0.001, 0.002), (3.0, 3.0)]:
        for n1, n2 in [(7, 19), (8, 28), (2, 2)]:
            yield f"group_stats const {a} {b} {n1} {n2}", mod.group_stats, (np.full((n1, 2), a), np.full((n2, 2), b)), {}

    door_shapes = [(0, 0), (0, 3), (3, 0), (1, 1), (5, 3), (12, 7), (40, 9), (200, 33), (3000, 2)]
    for shape in door_shapes:
        blocks = {
            "counts": counts(rng, shape),
            "counts-nan": spice(rng, counts(rng, shape), "nan"),
            "float": rng.normal(size=shape),
            "float-inf": spice(rng, rng.normal(size=shape), "inf"),
            "bigint": counts(rng, shape, 0.5) * 2.0**40,
            "huge-int": counts(rng, shape, 0.5) * 2.0**60,
        }
        n = shape[0]
        segs = {
            "none": [],
            "full": list(rng.integers(0, 3, size=n) // 2),
            "short": [0] * max(n - 1, 0),
            "runs": [i // 4 for i in range(n + 2)],
        }
        for bname, block in blocks.items():
            for lay, a in layouts2(block):
                for L, mean, lin in [(1, False, False), (3, False, False), (4, True, False), (5, False, True), (20, True, True), (0, True, True)]:
                    for sname in ("none", "runs") if lay == "c" else ("runs",):
                        yield (f"lookback {shape} {bname} {lay} {L} {mean} {lin} {sname}", door.lookback_block,
                               (a, L, mean, lin, segs[sname]), {})
                for alpha in ([0.1, 0.0, -1.0, 1.0, 2.0, float("nan"), 0.5] if lay == "c" else [0.3]):
                    for sname in segs if lay == "c" else ("full",):
                        yield f"ema {shape} {bname} {lay} {alpha} {sname}", door.ema_block, (a, alpha, segs[sname]), {}
    big = counts(rng, (2100, 3), 0.9, 2**20)
    yield "lookback long span", door.lookback_block, (big, 2100), {}
    yield "lookback long span mean", door.lookback_block, (big, 2100, True, True), {}

    for n in [1, 2, 3, 4, 6, 20, 200, 1001]:
        for kind in ("plain", "nan", "ties"):
            pts = spice(rng, np.cumsum(rng.normal(size=(n, 3)), axis=0), kind if kind == "nan" else "plain")
            times = np.sort(rng.random(n))
            if kind == "ties":
                times = np.round(times * 3) / 3
            for lay, a in layouts2(pts):
                for tlay, t in list(layouts1(times))[:3] + [("none", None), ("short", times[:-1])]:
                    for basis in ("orthogonal", "raw"):
                        for crit in ("loocv", "aic"):
                            if lay != "c" and (tlay != "c" or crit == "aic"):
                                continue
                            yield (f"fit_poly {n} {kind} {lay} {tlay} {basis} {crit}", traj.fit_poly,
                                   (a, t), dict(max_degree=4, criterion=crit, basis=basis))
            yield f"fit_poly fixed {n} {kind}", traj.fit_poly, (pts,), dict(fixed_degree=3)
            yield f"fit_poly bad basis {n}", traj.fit_poly, (pts,), dict(basis="Raw")
    for mx, my in [(0, 0), (1, 3), (4, 4), (7, 2), (12, 12)]:
        cx, cy = rng.normal(size=mx), rng.normal(size=my)
        for n in [0, 1, 3, 4, 5, 9, 1000]:
            t = spice(rng, rng.random(n) * 2 - 0.5, "nan" if n == 9 else "plain")
            for lay, tt in layouts1(t):
                yield f"eval_curve {mx} {my} {n} {lay}", traj.eval_curve, (cx, cy, tt), {}
                yield f"eval_derivatives {mx} {my} {n} {lay}", traj.eval_derivatives, (cx, cy, tt), {}
            for lay, cc in layouts1(cx):
                yield f"eval_curve coeffs {mx} {my} {n} {lay}", traj.eval_curve, (cc, cy, t), {}
                yield f"eval_derivatives coeffs {mx} {my} {n} {lay}", traj.eval_derivatives, (cc, cy, t), {}
        others = [rng.normal(size=k) for k in (3, 0)]
        for t0, t1 in [(0, 1), (0.2, 0.9), (1, 0), (float("nan"), 1), (-3, 5)]:
            for lay, cc in list(layouts1(cx))[:3]:
                yield f"integrated {mx} {my} {t0} {t1} {lay}", traj.integrated_distance, (cc, cy, *others, t0, t1), {}
        for lag in [0.0, 0.3, 0.999, 1.0, -0.1, float("nan")]:
            for lay, cc in list(layouts1(cy))[:3]:
                yield f"lagged {mx} {my} {lag} {lay}", traj.lagged_distance, (cx, cc, *others, lag), {}
    for na, nb in [(0, 0), (0, 3), (3, 0), (1, 1), (5, 7), (40, 30), (300, 250)]:
        for kind in ("plain", "nan", "unsorted"):
            pa, pb = rng.normal(size=(na, 2)), rng.normal(size=(nb, 3))
            ta, tb = np.sort(rng.integers(0, 50, na)).astype(float), np.sort(rng.integers(0, 50, nb)).astype(float)
            if kind == "nan":
                ta, tb = spice(rng, ta, "nan"), spice(rng, tb, "nan")
            if kind == "unsorted":
                rng.shuffle(tb)
            for (la, a), (lb, b) in zip(layouts2(pa), layouts2(pb)):
                for (lta, xa), (ltb, xb) in zip(layouts1(ta), layouts1(tb)):
                    if lta != "c" and la != "c":
                        continue
                    for delta in (-3, 0, 2):
                        yield f"signed_turn_lag {na} {nb} {kind} {la} {lb} {lta} {delta}", traj.signed_turn_lag, (a, b, xa, xb, delta), {}
                    for m_ in (0, 1, 5, 15):
                        yield f"sweep {na} {nb} {kind} {la} {lb} {lta} {m_}", traj.sweep_signed_turn_lags, (a, b, xa, xb, m_), {}
            yield f"signed_turn_lag onecol {na} {nb}", traj.signed_turn_lag, (pa[:, :1], pb, ta, tb, 1), {}
            yield f"sweep onecol {na} {nb}", traj.sweep_signed_turn_lags, (pa, pb[:, :1], ta, tb, 2), {}
            yield f"sweep short times {na} {nb}", traj.sweep_signed_turn_lags, (pa, pb, ta[:-1], tb, 2), {}
    yield "sweep huge lag", traj.sweep_signed_turn_lags, (np.zeros((2, 2)), np.zeros((2, 2)), [0, 1], [0, 1], 2**30), {}
    for n, cx, cy in [(0, 2, 2), (2, 2, 2), (3, 2, 2), (4, 0, 3), (5, 1, 4), (17, 3, 2), (64, 5, 5), (301, 4, 2)]:
        for kind in ("plain", "nan", "inf", "huge", "ties"):
            X = spice(rng, rng.normal(size=(n, cx)), kind)
            Y = spice(rng, rng.normal(size=(n, cy)), "plain")
            for (lx, a), (ly, b) in zip(layouts2(X), layouts2(Y)):
                yield f"ddc {n} {cx} {cy} {kind} {lx} {ly}", traj.dist_dist_correlation, (a, b), {}
        yield f"ddc rows differ {n}", traj.dist_dist_correlation, (rng.normal(size=(n, 2)), rng.normal(size=(n + 1, 2))), {}
    yield "ddc constant", traj.dist_dist_correlation, (np.ones((5, 2)), rng.normal(size=(5, 2))), {}

    nest_shapes = [(0, 0), (0, 5), (5, 0), (1, 1), (10, 3), (64, 64), (500, 40), (300, 130), (5000, 12)]
    for shape in nest_shapes:
        for density in (0.05, 0.5):
            codes = counts(rng, shape, density)
            if codes.shape[1] >= 3:  # a nested pair and a duplicate
                codes[:, 1] = np.where(codes[:, 0] > 0, 1.0, codes[:, 1])
                codes[:, 2] = codes[:, 0]
            spiced = spice(rng, codes, "nan")
            for cname, c in (("counts", codes), ("nan", spiced), ("neg", -codes + codes.T[: shape[1], : shape[0]].T if shape[0] == shape[1] else -codes)):
                for lay, a in layouts2(c):
                    yield f"nesting {shape} {density} {cname} {lay}", nest.nesting_candidates, (a,), dict(threshold=0.8, min_rows=1)
            for thr in (0.95, 0.5, 1.0, 0.0, 1.5, float("nan")):
                for mr in (0, 5, -1):
                    yield f"nesting args {shape} {density} {thr} {mr}", nest.nesting_candidates, (codes, thr, mr), {}


def dump(path: str) -> None:
    import _tolva

    import os

    trace = os.environ.get("SAME_RESULTS_TRACE")
    results = {}
    for name, fn, args, kwargs in cases(_tolva):
        if trace:
            print(name, flush=True)
        key = name
        k = 1
        while key in results:
            k += 1
            key = f"{name} #{k}"
        results[key] = digest(fn, args, kwargs)
    with open(path, "wb") as f:
        pickle.dump(results, f)
    print(f"{len(results)} calls recorded from {_tolva.__file__}")


def compare(a: str, b: str) -> int:
    with open(a, "rb") as f:
        ra = pickle.load(f)
    with open(b, "rb") as f:
        rb = pickle.load(f)
    if ra.keys() != rb.keys():
        print("the two dumps hold different calls")
        return 2
    differ = [k for k in ra if ra[k] != rb[k]]
    for k in differ:
        print("differs:", k)
    print(f"{len(ra)} calls, {len(differ)} differ")
    return 1 if differ else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
