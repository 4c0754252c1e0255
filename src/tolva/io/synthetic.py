"""The demo's data: coded lines of talk made up from a fixed seed.

Two conditions ("guided" and "open"), a dozen conversations each, four speakers
(S1 ... S4) per conversation and 100 to 130 lines per conversation. Eight codes;
the data plant what the analysis should find:

- the guided conversations lean on Evidence and Question, the open ones on
  Challenge and Agree;
- every speaker drifts from questions and claims towards evidence and summaries
  over a conversation, at a pace of their own, while their stance swings
  between challenging and agreeing;
- S2 follows S1: S2's pace and stance are S1's of a turn earlier, and most of
  S2's lines take up the codes of S1's latest line;
- Data is only ever coded on lines that carry Evidence (nested in it);
- Recap is coded on exactly the lines that carry Summary (a duplicate).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    import pandas as pd

CODES = ["Question", "Claim", "Evidence", "Data", "Challenge", "Agree", "Summary", "Recap"]
CONDITIONS = ["guided", "open"]
SPEAKERS = ["S1", "S2", "S3", "S4"]
CONVERSATIONS_PER_CONDITION = 12
FOLLOW_LAG = 1  # turns by which S2 follows S1
ECHO = 0.85  # share of S2's lines that repeat the codes of S1's latest line FOLLOW_LAG or more turns before
SEED = 1

# The options that analyse this table (also printed by the demo).
OPTIONS: dict[str, Any] = {
    "codes": CODES,
    "speaker": "speaker",
    "conversation": "conversation",
    "group": "condition",
    "time": "turn",
}

_BASE = ["Question", "Claim", "Evidence", "Challenge", "Agree", "Summary"]
# Logit of each base code: intercept, per unit of pace u (0 -> 1 over the
# conversation), per unit of stance w (-1 agreeing ... +1 challenging).
_INTERCEPT = np.array([0.3, 0.2, -1.6, -1.3, -1.3, -3.2])
_PACE = np.array([-2.6, -0.8, 2.6, 0.0, 0.0, 3.4])
_STANCE = np.array([0.0, 0.3, 0.0, 3.0, -3.0, 0.0])
_CONDITION = {
    "guided": np.array([0.35, 0.0, 0.55, -0.4, -0.2, 0.0]),
    "open": np.array([-0.15, 0.15, -0.3, 0.5, 0.35, 0.0]),
}


def demo_table(seed: int = SEED) -> pd.DataFrame:
    """The demo's lines: one row per line, codes as 0/1."""
    import pandas as pd

    rng = np.random.default_rng(seed)
    cols: dict[str, list[Any]] = {c: [] for c in ["conversation", "condition", "speaker", "turn"] + CODES}
    for cond in CONDITIONS:
        for c in range(CONVERSATIONS_PER_CONDITION):
            conv = f"{cond[0]}{c + 1:02d}"
            n = int(rng.integers(100, 131))
            pace, stance = _paths(rng, n)
            prev = -1
            said: list[tuple[int, set[str]]] = []  # S1's lines: (turn, codes)
            for turn in range(n):
                s = int(rng.choice([k for k in range(len(SPEAKERS)) if k != prev]))
                prev = s
                earlier = [codes for t, codes in said if t <= turn - FOLLOW_LAG]
                if s == 1 and earlier and rng.random() < ECHO:
                    present = set(earlier[-1])  # S2 takes up what S1 said
                else:
                    present = _line_codes(rng, pace[s, turn], stance[s, turn], cond)
                if s == 0:
                    said.append((turn, present))
                cols["conversation"].append(conv)
                cols["condition"].append(cond)
                cols["speaker"].append(SPEAKERS[s])
                cols["turn"].append(turn)
                for code in CODES:
                    cols[code].append(int(code in present))
    return pd.DataFrame(cols)


def _paths(rng: np.random.Generator, n: int) -> tuple[np.ndarray, np.ndarray]:
    """Pace and stance of each speaker at each turn (speakers x turns)."""
    reach = n + FOLLOW_LAG
    x = np.arange(reach) / (n - 1)
    pace = np.empty((len(SPEAKERS), reach))
    stance = np.empty((len(SPEAKERS), reach))
    for s in range(len(SPEAKERS)):
        pace[s] = np.clip(x, 0, 1) ** rng.uniform(0.6, 1.6)
        freq = rng.uniform(0.6, 1.0)
        stance[s] = np.sin(2 * np.pi * (freq * x + rng.uniform(0, 1)))
    # S2 is where S1 was FOLLOW_LAG turns before (S1's opening position at first).
    s1_pace = np.concatenate((np.full(FOLLOW_LAG, pace[0, 0]), pace[0, :n]))
    s1_stance = np.concatenate((np.full(FOLLOW_LAG, stance[0, 0]), stance[0, :n]))
    pace[1, :n] = s1_pace[:n]
    stance[1, :n] = s1_stance[:n]
    return pace[:, :n], stance[:, :n]


def _line_codes(rng: np.random.Generator, pace: float, stance: float, cond: str) -> set[str]:
    logit = 2.0 * (_INTERCEPT + _PACE * pace + _STANCE * stance + _CONDITION[cond])
    p = 1 / (1 + np.exp(-logit))
    drawn = rng.random(len(_BASE)) < p
    if not drawn.any():
        drawn[int(np.argmax(p))] = True  # every line carries at least one code
    present = {code for code, on in zip(_BASE, drawn) if on}
    if "Evidence" in present and rng.random() < 0.45:
        present.add("Data")
    if "Summary" in present:
        present.add("Recap")
    return present
