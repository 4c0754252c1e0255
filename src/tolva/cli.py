"""The ``tolva`` command: ``tolva demo`` and ``tolva analyze LINES.csv ...``.

Mistakes in the data or the options end the command with one line on stderr,
"tolva: error: ...", and exit status 1 (2 for options the parser refuses);
anything else is a fault of tolva and keeps its traceback.
"""

from __future__ import annotations

import argparse
import os
import shlex
import sys
import time
from pathlib import Path
from typing import TextIO

from . import __version__
from .analysis import ALPHA, MAX_DEGREE, MAX_LAG, WINDOW, Analysis, Settings, analyze, results
from .lines import InputError, Lines, lines_from_table, read_csv, split_names, write_csv

DEFAULT_OUT = "report"


class ProgressBar:
    """A one-line progress bar on a terminal; silent anywhere else (pipes, files,
    test runners), so it never mixes into output that something else reads."""

    def __init__(self, stream: TextIO, enabled: bool) -> None:
        self.stream = stream
        self.enabled = enabled and stream.isatty()
        self.active = False
        self.shown: tuple[str, int] | None = None

    def __call__(self, step: str, done: int, total: int) -> None:
        if not self.enabled or total <= 0:
            return
        width = 30
        filled = width * done // total
        if (step, filled) == self.shown and done < total:
            return  # nothing visible changed
        self.shown = (step, filled)
        bar = "#" * filled + "-" * (width - filled)
        self.stream.write(f"\r  {step:<13} [{bar}] {done}/{total}")
        self.active = done < total
        if not self.active:
            self.stream.write("\n")
        self.stream.flush()

    def close(self) -> None:
        if self.active:
            self.stream.write("\n")
            self.stream.flush()
            self.active = False


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="tolva",
        description="Networks, spaces and trajectories of coded discourse data.")
    p.add_argument("--version", action="version", version=f"tolva {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def common(q: argparse.ArgumentParser) -> None:
        q.add_argument("--out", default=DEFAULT_OUT, metavar="DIR",
                       help=f"folder for the report (default: {DEFAULT_OUT})")
        q.add_argument("-q", "--quiet", action="store_true",
                       help="print nothing but errors (no summary, no progress bar)")

    demo = sub.add_parser(
        "demo", help="analyse a built-in synthetic data set and write a report",
        description="Makes up coded lines of 24 conversations in two conditions, analyses them "
                    "and writes a report (index.html and its figures) into --out.")
    common(demo)

    an = sub.add_parser(
        "analyze", help="analyse your own coded lines (a CSV file) and write a report",
        description="Analyses coded lines: one row per line of talk, a column per code (0/1 or "
                    "counts), a conversation and a speaker column, optionally a group and a "
                    "time column. A unit is one speaker in one conversation.")
    an.add_argument("csv", metavar="LINES.csv", help="the coded lines, with a header row")
    an.add_argument("--codes", nargs="+", required=True, metavar="CODE",
                    help="the code columns, separated by spaces or commas")
    an.add_argument("--unit", required=True, metavar="COLUMN",
                    help="the column naming the speaker of each line")
    an.add_argument("--conversation", required=True, metavar="COLUMN",
                    help="the column naming the conversation of each line")
    an.add_argument("--group", metavar="COLUMN",
                    help="the column of the two groups (conditions) to compare")
    an.add_argument("--time", metavar="COLUMN",
                    help="a numeric column ordering the lines of a conversation "
                         "(default: the order of the file)")
    an.add_argument("--window", type=int, default=WINDOW, metavar="N",
                    help=f"lines in the lookback window, the current one included "
                         f"(default: {WINDOW})")
    an.add_argument("--alpha", type=float, default=ALPHA, metavar="A",
                    help=f"weight of the newest line in a speaker's state (default: {ALPHA})")
    an.add_argument("--max-lag", type=int, default=MAX_LAG, metavar="TURNS",
                    help=f"the lag sweep covers -TURNS ... TURNS (default: {MAX_LAG})")
    an.add_argument("--max-degree", type=int, default=MAX_DEGREE, metavar="D",
                    help=f"highest degree of a fitted trajectory (default: {MAX_DEGREE})")
    common(an)
    return p


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    args = _parser().parse_args(argv)
    args.command_line = "tolva " + shlex.join(argv)
    bar = ProgressBar(sys.stderr, enabled=not args.quiet)
    try:
        if args.command == "demo":
            return _demo(args, bar)
        return _analyze(args, bar)
    except InputError as e:
        bar.close()
        print(f"tolva: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        bar.close()
        print("tolva: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (`tolva demo | head`): the report
        # is written; stop quietly, and keep Python from complaining at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


def _demo(args: argparse.Namespace, bar: ProgressBar) -> int:
    from . import report, synthetic

    report.require_matplotlib()
    start = time.perf_counter()
    out = Path(args.out)
    table = synthetic.demo_table()
    lines = lines_from_table(table, **synthetic.OPTIONS)
    an = analyze(lines, progress=bar)
    page = report.write_report(an, out, "tolva demo: coded discourse in two conditions",
                               args.command_line, progress=bar, data_file="lines.csv")
    data = out / "lines.csv"
    write_csv(table, data)
    o = synthetic.OPTIONS
    again = (f"tolva analyze {shlex.quote(str(data))} --codes {','.join(o['codes'])} "
             f"--unit {o['unit']} --conversation {o['conversation']} --group {o['group']} "
             f"--time {o['time']} --out {shlex.quote(str(out / 'again'))}")
    if not args.quiet:
        _summary(an, page, time.perf_counter() - start, sys.stdout)
        print(f"The demo's lines are in {data}; to analyse them as your own:\n  {again}")
    return 0


def _analyze(args: argparse.Namespace, bar: ProgressBar) -> int:
    from . import report

    report.require_matplotlib()
    start = time.perf_counter()
    settings = Settings(window=args.window, alpha=args.alpha, max_lag=args.max_lag,
                        max_degree=args.max_degree)
    settings.check()
    table = read_csv(args.csv)
    lines: Lines = lines_from_table(table, split_names(args.codes), args.unit,
                                    args.conversation, args.group, args.time)
    an = analyze(lines, settings, progress=bar)
    page = report.write_report(an, Path(args.out), f"tolva report: {Path(args.csv).name}",
                               args.command_line, progress=bar)
    if not args.quiet:
        _summary(an, page, time.perf_counter() - start, sys.stdout)
    return 0


def _summary(an: Analysis, page: Path, seconds: float, out: TextIO) -> None:
    r = results(an)
    w = out.write
    w(f"{r['lines']} lines, {r['conversations']} conversations, {r['units']} units, "
      f"{len(r['codes'])} codes, groups: {', '.join(an.groups)}\n")
    for a, b in r["duplicates"]:
        w(f"  duplicate codes: {a} = {b} ({b} set aside)\n")
    for n in r["nested"]:
        w(f"  nested code: {n['code']} in {n['in']} ({100 * n['share']:.0f}% of its "
          f"{n['lines']} lines)\n")
    ev = r["explained_variance"]
    w(f"  space: two dimensions carry {100 * (ev[0] or 0):.0f}% and {100 * (ev[1] or 0):.0f}% "
      f"of the variance; distance correlation {r['dist_dist_correlation'] or 0:.2f}\n")
    for s in r.get("group_stats", []):
        g1, g2 = an.groups
        p = s["pvalue_t"]
        ptxt = "n/a" if p is None else f"{p:.2g}"
        w(f"  dimension {s['dimension']}: {g1} {s['mean1']:+.3f}, {g2} {s['mean2']:+.3f} "
          f"(Welch p = {ptxt})\n" if s["mean1"] is not None and s["mean2"] is not None
          else f"  dimension {s['dimension']}: no comparison\n")
    if r["speaker_pairs"]:
        p = r["speaker_pairs"][0]
        w(f"  clearest following: {p['reading']} ({p['conversations']} conversations)\n")
    w(f"report: {page} ({seconds:.1f} s)\n")


if __name__ == "__main__":
    sys.exit(main())
