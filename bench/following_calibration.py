"""Calibration and power of the following test, on simulated talk.

    PYTHONPATH=build/dev .venv/bin/python bench/following_calibration.py [--reps N] [--only SHAPE,...]
        [--lags K] [--block B] [--threads T]

Noise shapes (no one follows anyone; each dataset is one family of tests):
  one      60 teams of four, one conversation of 100 lines each (360 pairs)
  many     12 teams, each in 5 conversations of 100 lines (360 pairs, five per team's pair)
  unequal  60 teams, conversations of 30-400 lines (log-uniform), unequal speaker shares
  drift    as `one`, every code's rate drifting over the conversation, the same for all
  selfrep  as `one`, each speaker repeating their own last line half of the time
  long     one conversation of 200,000 lines (6 pairs), through tolva.analyze, default window 4
Power (`power`): 60 teams, 16 of them carrying a lead, one per cell (q x lines): speaker 2
repeats speaker 1's latest line with probability q; the others are 100 lines of noise.

Prints markdown tables (the ones in bench/README.md). Not part of the test run.
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy.stats import false_discovery_control

import tolva
from tolva import _batch
from tolva.model import following
from tolva.settings import MAX_LAG

CODES = 8
P_CODE = np.array([0.35, 0.3, 0.25, 0.2, 0.2, 0.15, 0.12, 0.1])
SPEAKERS = 4


def conversation(rng, n, lead=None, weights=None, drift=0.0, self_rep=0.0):
    """Speakers in random order (no one twice running) and random codes."""
    w = np.full(SPEAKERS, 1 / SPEAKERS) if weights is None else weights
    spk = np.empty(n, dtype=np.int64)
    prev = -1
    u = rng.random(n)
    for i in range(n):
        p = w.copy()
        if prev >= 0:
            p[prev] = 0
        c = np.cumsum(p / p.sum())
        spk[i] = prev = min(int(np.searchsorted(c, u[i], side="right")), SPEAKERS - 1)
    pos = np.linspace(0, 1, n)[:, None]
    logit = np.log(P_CODE / (1 - P_CODE))[None, :] + drift * (pos - 0.5) * np.linspace(-2, 2, CODES)[None, :]
    x = (rng.random((n, CODES)) < 1 / (1 + np.exp(-logit))).astype(np.float64)
    empty = x.sum(1) == 0
    x[empty, rng.integers(CODES, size=int(empty.sum()))] = 1.0
    if self_rep:
        own: dict[int, int] = {}
        for i in range(n):
            s = int(spk[i])
            if s in own and rng.random() < self_rep:
                x[i] = x[own[s]]
            own[s] = i
    if lead is not None:
        leader, follower, q = lead
        last = -1
        for i in range(n):
            if spk[i] == follower and last >= 0 and rng.random() < q:
                x[i] = x[last]
            if spk[i] == leader:
                last = i
    return x, spk


def dataset(shape, rng):
    """Conversations [(x, speakers, team)] and the truth per (conversation, a, b): None or (q, lines)."""
    convs, truth = [], {}
    if shape in ("one", "drift", "selfrep"):
        kw = {"drift": 3.0} if shape == "drift" else {"self_rep": 0.5} if shape == "selfrep" else {}
        convs = [(*conversation(rng, 100, **kw), t) for t in range(60)]
    elif shape == "unequal":
        for t in range(60):
            n = int(np.exp(rng.uniform(np.log(30), np.log(400))))
            convs.append((*conversation(rng, n, weights=rng.dirichlet(np.full(SPEAKERS, 2.0))), t))
    elif shape == "many":
        convs = [(*conversation(rng, 100), t) for t in range(12) for _ in range(5)]
    elif shape == "power":
        cells = [(q, n) for q in (0.5, 0.7, 0.85, 1.0) for n in (90, 150, 250, 400)]
        for t, (q, n) in enumerate(cells):
            convs.append((*conversation(rng, n, lead=(0, 1, q)), t))
            truth[(t, 0, 1)] = (q, n)
        convs += [(*conversation(rng, 100), t) for t in range(len(cells), 60)]
    return convs, truth


def run_kernel(convs, lags, block, seed, threads, window=4, drawn_lags=None):
    """Every pair of every conversation tested as one family: pairs, p, lag, drawn."""
    xs, line_unit, unit_conv, starts, pairs = [], [], [], [0], []
    unit = 0
    for c, (x, spk, _) in enumerate(convs):
        xs.append(x)
        line_unit.append(unit + spk)
        for a in range(SPEAKERS):
            for b in range(a + 1, SPEAKERS):
                pairs.append((c, a, b, unit + a, unit + b))
        unit_conv += [c] * SPEAKERS
        unit += SPEAKERS
        starts.append(starts[-1] + len(x))
    pairs = np.array(pairs, dtype=np.int64)
    m = len(pairs)
    out = _batch.lead_test(
        np.concatenate(xs),
        np.array(starts, dtype=np.int64),
        np.concatenate(line_unit).astype(np.int64),
        np.array(unit_conv, dtype=np.int64),
        np.ascontiguousarray(pairs[:, 3:]),
        np.arange(m, dtype=np.int64),
        window,
        False,
        max(lags, drawn_lags or lags),
        block,
        following.PILOT,
        following.STOP_HITS,
        following.surrogates_needed(m),
        seed,
        threads,
        test_lags=lags,
    )
    p = following.p_from_counts(out["hits"][:, 0], out["drawn"][:, 0], following.STOP_HITS)
    return pairs, p, out["lag"][:, 0], out["drawn"][:, 0]


def adjusted(p):
    from tolva.model.comparisons import holm

    q = np.where(np.isnan(p), 1.0, p)
    return holm(q), false_discovery_control(q, method="bh")


def noise_row(shape, reps, lags, block, threads):
    raw05 = raw01 = n = holm_any = bh_any = 0
    drawn = []
    for rep in range(reps):
        rng = np.random.default_rng(1000 + 17 * rep + sum(map(ord, shape)))
        convs, _ = dataset(shape, rng)
        _, p, _, d = run_kernel(convs, lags, block, rep, threads)
        h, b = adjusted(p)
        raw05 += int(np.sum(p < 0.05))
        raw01 += int(np.sum(p < 0.01))
        n += len(p)
        holm_any += bool(np.any(h < 0.05))
        bh_any += bool(np.any(b < 0.05))
        drawn.append(d.mean())
    return (
        f"| {shape} | {n} ({reps} x {n // reps}) | {raw05} ({raw05 / n:.1%}) | {raw01} ({raw01 / n:.1%}) "
        f"| {holm_any}/{reps} | {bh_any}/{reps} | {np.mean(drawn):.0f} |"
    )


def long_row(reps, lines=200_000):
    stated = 0
    lags = []
    for rep in range(reps):
        rng = np.random.default_rng(77 + rep)
        x, spk = conversation(rng, lines)
        df = pd.DataFrame(x.astype(int), columns=[f"c{k}" for k in range(CODES)])
        df["conv"] = "c"
        df["who"] = [f"S{s}" for s in spk]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tolva.TolvaWarning)
            r = tolva.analyze(df, codes=[f"c{k}" for k in range(CODES)], conversation="conv", speaker="who", seed=rep)
        f = r.following
        stated += int((f["p_holm"] < 0.05).sum())
        lags += f["best_lag"].tolist()
    return f"| long ({lines:,} lines, window 4, through analyze) | {6 * reps} ({reps} x 6) | stated: {stated} | lags {sorted(set(lags))} |"


def power_table(reps, lags, block, threads):
    rows = []
    noise_holm = noise_bh = noise_n = 0
    for rep in range(reps):
        rng = np.random.default_rng(5000 + rep)
        convs, truth = dataset("power", rng)
        pairs, p, lag, _ = run_kernel(convs, lags, block, rep, threads)
        h, b = adjusted(p)
        for k, (c, a, bb, _, _) in enumerate(pairs.tolist()):
            t = truth.get((c, a, bb))
            if t is None:
                # pairs of a team without a lead; the other pairs of a team with one are not noise
                # (the follower's lines repeat the leader's, so they relate to the others as the leader's do)
                if c >= 16:
                    noise_n += 1
                    noise_holm += bool(h[k] < 0.05)
                    noise_bh += bool(b[k] < 0.05)
            else:
                right = lag[k] < 0
                rows.append((*t, bool(h[k] < 0.05 and right), bool(b[k] < 0.05 and right), bool(p[k] < 0.05 and right)))
    d = pd.DataFrame(rows, columns=["q", "lines", "holm", "bh", "raw"])
    t = d.groupby(["q", "lines"]).sum()
    cell = t.apply(lambda r: f"{r['holm']}/{r['bh']}/{r['raw']}", axis=1).unstack("lines")
    head = "| q \\ lines | " + " | ".join(str(c) for c in cell.columns) + " |"
    out = [head, "|" + "---|" * (len(cell.columns) + 1)]
    for q, r in cell.iterrows():
        out.append(f"| {q:.2f} | " + " | ".join(r.tolist()) + " |")
    out.append(f"\npairs of teams without a lead: {noise_n}, Holm < 0.05: {noise_holm}, BH < 0.05: {noise_bh}")
    return "\n".join(out)


def main(argv: list[str] | None = None) -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", default="one,many,unequal,drift,selfrep,power,long")
    ap.add_argument("--lags", type=int, default=MAX_LAG, help="lags tested")
    ap.add_argument("--block", type=int, default=following.BLOCK)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--long-reps", type=int, default=2)
    a = ap.parse_args(argv)
    only = a.only.split(",")
    t0 = time.time()
    print(f"lags tested {a.lags}, block {a.block}, {a.reps} datasets per shape\n")
    noise = [s for s in ("one", "many", "unequal", "drift", "selfrep") if s in only]
    if noise:
        print(
            "| noise shape | pairs (datasets x m) | raw p < 0.05 | raw p < 0.01 | any Holm < 0.05 | any BH < 0.05 | surrogates per pair |"
        )
        print("|---|---|---|---|---|---|---|")
        for s in noise:
            print(noise_row(s, a.reps, a.lags, a.block, a.threads), flush=True)
    if "long" in only:
        print(long_row(a.long_reps), flush=True)
    if "power" in only:
        print(f"\npower: found (Holm / BH / raw p < 0.05, right direction) of {a.reps} per cell\n")
        print(power_table(a.reps, a.lags, a.block, a.threads))
    print(f"\n({time.time() - t0:.0f} s)", file=sys.stderr)


if __name__ == "__main__":
    main()
