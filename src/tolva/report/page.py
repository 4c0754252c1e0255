"""The report's page: the values it states, formatted as text for
templates/report.html.j2, which holds the page's prose and markup (the
template's engine escapes them)."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ..model.following import BLOCK, EDGE, LEAD_LEVEL, STOP_HITS
from ..model.groups import CONF_LEVEL, IQR_FACTOR, MANY_GROUPS, shown_groups
from ..model.trajectories import MIN_STATES
from ..render import MINUS, number, render
from ..settings import NESTING_MIN_LINES, NESTING_THRESHOLD, __version__
from ..summary import P_FLOOR, format_p
from ..summary import Analysed as Analysis
from .figures import CIRCLE_MAX_CODES, DRAWN_EDGES, FIGURES, NetworkPlan, _group_sizes, difference_pair
from .tables import DATA_FILE, TABLES

MAX_PAIRS_LISTED = 12
LISTED_DIFFERENCES = 10
# Above MANY_GROUPS groups, the figures and the page's tables of groups show the
# MANY_GROUPS with the most units (results.json and the CSV files have all),
# and the page lists the pairwise comparisons with the smallest p.
LISTED_TESTS = 24


def _p(x: Any) -> str:
    if x is None or not math.isfinite(float(x)):
        return "–"
    return format_p(x).removeprefix("p = ")


# The group tests' direction is named in words only where Holm's p is below this.
HIGHER_LEVEL = 0.05


def _higher(row: dict[str, Any]) -> str:
    """The group that lies higher, where the difference is significant."""
    m1, m2, p = row["mean_1"], row["mean_2"], row["p_t_holm"]
    if m1 is None or m2 is None or m1 == m2 or p is None or not p < HIGHER_LEVEL:
        return "–"
    return str(row["group_1"] if m1 > m2 else row["group_2"])


def _code_rows(an: Analysis, shown: list[str]) -> tuple[list[str], list[list[str]]]:
    """The groups' columns of the table of codes, and its rows."""
    codes = an.codes
    total = len(an.corpus)
    groups = [f"lines in {g}" for g in shown if f"lines in {g}" in codes.columns]
    rows = []
    for name, r in codes.iterrows():
        if r["kept"]:
            state = "kept"
        elif r["duplicate_of"] is not None:
            state = "duplicate, set aside"
        else:
            state = "never occurs" if r["lines"] == 0 else "set aside"
        rows.append(
            [str(name), state, f"{int(r['lines']):,}", f"{100 * r['lines'] / total:.1f}%"]
            + [f"{int(r[g]):,}" for g in groups]
        )
    return [g.removeprefix("lines in ") for g in groups], rows


def _omnibus_rows(res: dict[str, Any]) -> list[list[str]]:
    """All groups at once, on each dimension (above MANY_GROUPS groups)."""
    return [
        [
            str(o["dimension"]),
            f"{o['groups']:,}",
            f"{o['units']:,}",
            number(o["F"], 2),
            f"{number(o['df1'], 0)}, {number(o['df2'], 1)}",
            _p(o["p_F"]),
            _p(o["p_F_holm"]),
            number(o["H"], 2),
            number(o["df_H"], 0),
            _p(o["p_H"]),
            _p(o["p_H_holm"]),
        ]
        for o in res.get("group_omnibus") or []
    ]


def _pairs(res: dict[str, Any], n_groups: int, dimensions: int) -> dict[str, Any]:
    """The pairwise comparisons: above MANY_GROUPS groups, the LISTED_TESTS
    rows with the smallest Holm p only."""
    tests = res["group_tests"]
    listed = tests
    if len(tests) > LISTED_TESTS and n_groups > MANY_GROUPS:
        listed = sorted(tests, key=lambda s: math.inf if s["p_t_holm"] is None else s["p_t_holm"])[:LISTED_TESTS]
    rows = [
        [
            str(s["group_1"]),
            str(s["group_2"]),
            str(s["dimension"]),
            _higher(s),
            number(s["mean_1"]),
            number(s["mean_2"]),
            number(s["t"], 2),
            number(s["df"], 1),
            _p(s["p_t"]),
            _p(s["p_t_holm"]),
            number(s["cohens_d"], 2),
            number(s["U"], 0),
            _p(s["p_u"]),
            _p(s["p_u_holm"]),
            number(s["effect_r"], 2),
        ]
        for s in listed
    ]
    # a row per pair and dimension
    return {
        "rows": rows,
        "tests": len(tests),
        "count": len(tests) // max(dimensions, 1),
        "every": n_groups * (n_groups - 1) // 2,
    }


# Pairs of groups whose connections the page lists, and connections of each.
LISTED_PAIRS = 6
CONNECTIONS_PER_PAIR = 5
# Below this share of a pair's difference in the plane, the page warns.
SHOWN_ENOUGH = 0.5


def _connection_pairs(an: Analysis) -> dict[str, Any]:
    """For the first LISTED_PAIRS pairs of groups compared: how much of the
    difference of their mean networks the plane shows, and the connections
    that differ most (smallest p), the stronger group named only where the
    Benjamini-Hochberg p is below 0.05."""
    tests, shares = an.connection_tests, an.difference_shown
    out = []
    for share in shares.head(LISTED_PAIRS).to_dict("records"):
        first, second = str(share["group_1"]), str(share["group_2"])
        mine = tests[(tests["group_1"] == first) & (tests["group_2"] == second)]
        top = mine.assign(size=-mine["t"].abs()).sort_values(["p", "size"], na_position="last", kind="stable")
        rows = []
        for c in top.head(CONNECTIONS_PER_PAIR).to_dict("records"):
            p, p_bh = float(c["p"]), float(c["p_bh"])
            stronger = "—"
            if p_bh < 0.05:
                stronger = first if float(c["mean_1"]) > float(c["mean_2"]) else second
            rows.append(
                [
                    str(c["connection"]),
                    stronger,
                    number(c["mean_1"]),
                    number(c["mean_2"]),
                    number(c["t"], 2),
                    _p(p if math.isfinite(p) else None),
                    _p(p_bh if math.isfinite(p_bh) else None),
                ]
            )
        plane, space = float(share["shown_in_plane"]), float(share["shown_in_space"])
        out.append(
            {
                "first": first,
                "second": second,
                "plane": number(100 * plane, 0) if math.isfinite(plane) else "n/a",
                "space": number(100 * space, 0) if math.isfinite(space) else "n/a",
                "outside": math.isfinite(plane) and plane < SHOWN_ENOUGH,
                "rows": rows,
            }
        )
    return {"pairs": out, "more": max(0, len(shares) - LISTED_PAIRS), "per_pair": CONNECTIONS_PER_PAIR}


def _differences(an: Analysis) -> list[list[str]] | None:
    """The connections whose mean weight differs most between the groups: the
    page's account of every connection when the figure draws only some."""
    if len(an.groups) < 2:
        return None
    nets = np.vstack([an.places.networks[g] for g in an.groups])
    hi, lo = np.nanargmax(nets, axis=0), np.nanargmin(nets, axis=0)
    cols = np.arange(nets.shape[1])
    spread = nets[hi, cols] - nets[lo, cols]
    order = np.argsort(-spread, kind="stable")[:LISTED_DIFFERENCES]
    return [
        [
            str(an.connection_names[c]),
            str(an.groups[hi[c]]),
            number(nets[hi[c], c], 3),
            str(an.groups[lo[c]]),
            number(nets[lo[c], c], 3),
            number(spread[c], 3),
        ]
        for c in order
    ]


def _loading_rows(an: Analysis, top: int = 6) -> list[list[str]]:
    """The connections that weigh most on each dimension, with their sign."""
    rows = []
    for d, col in enumerate(an.loadings.columns):
        w = an.loadings[col]
        for name in w.abs().sort_values(ascending=False, kind="stable").index[:top]:
            end = "positive" if w[name] > 0 else "negative"
            rows.append([str(d + 1), str(name), number(w[name], 3), end])
    return rows


def _shares(shares: list[Any]) -> str:
    """Shares of variance as "26%, 17% and 9%"."""
    texts = [f"{number(100 * (v or 0), 0)}%" for v in shares]
    return texts[0] if len(texts) == 1 else ", ".join(texts[:-1]) + " and " + texts[-1]


def _space_text(an: Analysis, res: dict[str, Any]) -> dict[str, Any]:
    """What the page says of how the space was made, at any number of dimensions."""
    dims = len(res["explained_variance"])
    rotation = an.settings.rotation
    return {
        "dimensions": dims,
        "explained": _shares(res["explained_variance"]),
        "rotation": None if rotation is None else {"start": rotation[0], "end": rotation[1]},
        "scree": _shares(res["scree"]),
        "scree_count": len(res["scree"]),
    }


def _fit_rows(an: Analysis) -> list[list[str]]:
    """How well the points agree with their networks' centres, per dimension."""
    return [
        [str(d + 1), number(row["pearson"], 2), number(row["spearman"], 2)]
        for d, (_, row) in enumerate(an.fit.iterrows())
    ]


def _drawn_pair(an: Analysis) -> dict[str, str] | None:
    """The two groups whose difference network the space figure draws."""
    pair = difference_pair(an.groups, an.settings.rotation)
    return None if pair is None else {"first": pair[0], "second": pair[1]}


def _examples(an: Analysis) -> list[dict[str, Any]]:
    """The example lines of the strongest connections, each in its window."""
    shown = []
    for (conn, why), rows in an.examples.groupby(["connection", "shown_for"], sort=False):
        places = []
        for _, r in rows.iterrows():
            turn = int(r["turn"])
            window = an.window_lines(str(r["conversation"]), int(r["window_first_turn"]), turn)
            places.append({"conversation": str(r["conversation"]), "turn": turn, "lines": window})
        shown.append(
            {
                "connection": str(conn),
                "why": str(why),
                "label": "loading" if str(why).startswith("dimension") else "mean weight",
                "weight": number(float(rows["weight"].iloc[0]), 3),
                "places": places,
            }
        )
    return shown


def _page(an: Analysis, res: dict[str, Any], title: str, command: str | None, with_data: bool, made: set[str]) -> str:
    st = an.settings
    shown = [an.groups[k] for k in shown_groups(_group_sizes(an))]
    code_groups, code_rows = _code_rows(an, shown)
    lines_with = an.codes["lines"]
    nesting_rows = [[n["code"], "nested in", n["in"], str(n["lines"]), number(n["share"], 3)] for n in res["nested"]]
    nesting_rows += [
        [b, "duplicate of (set aside)", a, str(int(lines_with[b])), number(1.0, 3)] for a, b in res["duplicates"]
    ]
    plan = NetworkPlan(an.space_view())
    ev = res["explained_variance"]
    sample = res["dist_dist_correlation_units"]
    group_rows = []
    for g in shown:
        gr = res["groups"][g]
        for d in range(len(gr["mean"])):
            group_rows.append(
                [
                    str(g),
                    str(d + 1),
                    str(gr["units"]),
                    number(gr["mean"][d]),
                    f"{number(gr['ci'][d][0])} … {number(gr['ci'][d][1])}",
                    f"±{number(gr['outlier'][d][1])}",
                ]
            )
    trajectory_rows = []
    for g in shown:
        tr = res["trajectories"][g]
        trajectory_rows.append(
            [
                str(g),
                str(tr["fitted"]),
                number(tr["mean_degree"], 2),
                number(tr["mean_speed"]),
                number(tr["median_curvature"]),
            ]
        )
    adjusted = "p_bh" if st.correction == "bh" else "p_holm"
    following_rows = [
        [
            str(p["conversation"]),
            f"{p['speaker_1']} & {p['speaker_2']}",
            str(p["reading"]),
            str(p["best_lag"]).replace("-", MINUS),
            number(p["asymmetry"], 3),
            number(p["statistic"], 2),
            _p(p["p_value"]),
            _p(p[adjusted]),
            f"{p['surrogates']:,}",
            number(p["path_distance"]),
        ]
        for p in res["following"][:MAX_PAIRS_LISTED]
    ]
    with_text = an.corpus.has_text
    return render(
        "report.html.j2",
        title=title,
        command=command,
        version=__version__,
        warnings=an.warnings,
        facts=[
            ("lines", res["lines"]),
            ("conversations", res["conversations"]),
            ("units (speakers in conversations)", res["units"]),
            ("codes", len(an.corpus.code_names)),
            ("connections", len(an.connection_names)),
            ("groups", len(an.groups)),
        ],
        has_groups=an.corpus.has_groups,
        groups=an.groups,
        shown=shown,
        fewer=len(shown) < len(an.groups),
        many_groups=MANY_GROUPS,
        nesting_threshold=NESTING_THRESHOLD,
        nesting_min_lines=NESTING_MIN_LINES,
        nesting_rows=nesting_rows,
        code_groups=code_groups,
        code_rows=code_rows,
        window=st.window,
        weighted=st.weighted,
        connections=len(an.connection_names),
        kept=len(an.kept_names),
        network={
            "drawn": None if plan.drawn is None or plan.codes is None else len(plan.drawn),
            "codes": None if plan.codes is None else len(plan.codes),
            "circle_max_codes": CIRCLE_MAX_CODES,
            "drawn_edges": DRAWN_EDGES,
        },
        differences=_differences(an) if plan.codes is not None else None,
        figures=FIGURES,
        explained=[number(100 * (v or 0), 0) for v in ev],
        space=_space_text(an, res),
        fit_rows=_fit_rows(an),
        drawn_pair=_drawn_pair(an),
        fitted_on=an.fitted_on,
        distance_correlation=number(res["dist_dist_correlation"], 2),
        distance_sample=sample if sample["sampled"] else None,
        conf_level=CONF_LEVEL,
        iqr_factor=IQR_FACTOR,
        unconnected=int((~an.connected).sum()),
        group_rows=group_rows,
        trajectory_rows=trajectory_rows,
        loading_rows=_loading_rows(an),
        compared=bool(res["group_tests"] or res.get("group_omnibus")),
        omnibus=_omnibus_rows(res),
        omnibus_groups=(res.get("group_omnibus") or [{"groups": 0}])[0]["groups"],
        pairs=_pairs(res, len(an.groups), len(ev)),
        connection_tests=_connection_pairs(an),
        p_floor=P_FLOOR,
        higher_level=HIGHER_LEVEL,
        alpha=st.alpha,
        max_degree=st.max_degree,
        min_states=MIN_STATES,
        made=made,
        unfitted=int(np.sum(~an.trajectory_fits.fitted)),
        following={
            "block": BLOCK,
            "max_lag": st.max_lag,
            "stop_hits": STOP_HITS,
            "surrogates": st.surrogates,
            "seed": st.seed,
            "correction": "Benjamini–Hochberg" if st.correction == "bh" else "Holm",
            "lead_level": LEAD_LEVEL,
            "edge": EDGE,
            "adjusted": "BH p" if st.correction == "bh" else "Holm p",
            "rows": following_rows,
            "pairs": len(res["following"]),
        },
        examples=_examples(an) if with_text else None,
        tables=[(name, what) for name, what in TABLES.items() if name != "examples.csv" or with_text],
        data_file=DATA_FILE if with_data else None,
    )
