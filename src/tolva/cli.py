"""The ``tolva`` command: ``tolva demo`` and ``tolva analyze LINES ...``, a thin
shell over ``tolva.analyze`` and ``Analysis.report``.

Mistakes in the data or the options (the parser's included) end the command
with one line on stderr, "tolva: error: ...", and exit status 1; warnings,
tolva's and the libraries' it draws with, are one line each, "tolva: warning:
...". Text from the user's data is shown with its control characters escaped.
Ctrl-C, SIGTERM and SIGHUP end the run the same way: temporary folders
removed, the report folder as it was, one line, exit status 128 + the
signal's number. Anything else is a fault of tolva and keeps its traceback.
"""

from __future__ import annotations

import argparse
import logging
import math
import os
import re
import shlex
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from types import FrameType
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

from .errors import ClusterError, InputError, TolvaWarning, printable, shown
from .settings import ALPHA, MAX_DEGREE, MAX_LAG, SEED, WHOLE, WINDOW, __version__

if TYPE_CHECKING:
    from .result import Analysis
    from .summary import SpaceView

DEFAULT_OUT = "report"
SUMMARY_TESTS = 10  # group comparisons printed above MANY_GROUPS groups
CONNECT_TIMEOUT = 30.0  # seconds for connecting to a scheduler, its handshake and its first worker
# The signals that end a run as Ctrl-C does.
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


class Stopped(KeyboardInterrupt):
    """A signal that ends the run: raised where the main thread is, so that every
    cleanup on the way out runs as it does for Ctrl-C."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class UsageError(Exception):
    """An option the parser refuses, as one line."""


class _Parser(argparse.ArgumentParser):
    """argparse, whose mistakes end in one line (as every other mistake does)
    rather than the usage text and status 2."""

    def error(self, message: str) -> NoReturn:
        # "argument --window: ..." names the option as the user wrote it.
        message = re.sub(r"^argument (\S+?)(/\S+)?: ", r"\1: ", message)
        raise UsageError(f"{message} (see {self.prog} --help)")


def _number(kind: type, what: str, positive: bool = False) -> Callable[[str], Any]:
    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"takes {what}, got {shown(text, 40)!r}") from None
        if positive and not value > 0:
            raise argparse.ArgumentTypeError(f"takes {what}, got {shown(text, 40)!r}")
        return value

    parse.__name__ = what
    return parse


_WHOLE = _number(int, "a whole number")
_REAL = _number(float, "a number")
_SECONDS = _number(float, "a number of seconds above 0", positive=True)


def _window(text: str) -> int | str:
    """--window: a whole number of lines, or all of the conversation."""
    if text.strip().lower() == WHOLE:
        return WHOLE
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f'takes a whole number or "{WHOLE}", got {shown(text, 40)!r}') from None


_window.__name__ = "a window"


def _column_list(text: str) -> list[str]:
    """COLUMN or COLUMN,COLUMN,...: the columns whose combination plays a part."""
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"takes column names separated by commas, got {shown(text, 40)!r}")
    return names


_column_list.__name__ = "columns"


def _group_pair(text: str) -> tuple[str, str]:
    """--rotate A,B: two groups' labels."""
    names = [name.strip() for name in text.split(",")]
    if len(names) != 2 or not all(names):
        raise argparse.ArgumentTypeError(f"takes two groups separated by a comma, got {shown(text, 40)!r}")
    return names[0], names[1]


_group_pair.__name__ = "two groups"


class _Gone(argparse.Action):
    """An option that no longer exists, named by what replaced it."""

    def __call__(self, parser: argparse.ArgumentParser, *_: Any, **__: Any) -> None:
        parser.error(str(self.const))


class ProgressBar:
    """The run's steps as progress bars (tqdm) on a terminal, one bar for each
    step in turn; silent anywhere else (pipes, files, test runners), so it
    never mixes into output that something else reads. Called as
    progress(step, done, total), from any thread."""

    def __init__(self, stream: TextIO, enabled: bool) -> None:
        self.stream = stream
        self.enabled = enabled and stream.isatty()
        self.step: str | None = None  # named by an error that ends the run (out of memory)
        self._bar: Any = None  # the open step's tqdm bar
        self._name: str | None = None
        # Reentrant: a signal handled on the main thread may end the run, and
        # close the bar, while that thread is inside a call.
        self._lock = threading.RLock()

    def __call__(self, step: str, done: int, total: int) -> None:
        self.step = step
        if not self.enabled:
            return
        with self._lock:
            if self._bar is None or step != self._name:
                self.close()
                self._bar = self._open(step, total)
                self._name = step
            bar = self._bar
            if total > 0 and bar.total != total:
                bar.total = total
            if done > bar.n:
                bar.update(done - bar.n)  # drawn at most every tenth of a second
            elif done < bar.n:
                bar.n = done
                bar.refresh()
            if 0 < total <= done:
                self.close()

    def _open(self, step: str, total: int) -> Any:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

        known = total > 0
        return tqdm(
            total=total if known else None,
            desc=step,
            file=self.stream,
            leave=True,
            # The counts are of different things (lines, units, pairs): no rate.
            bar_format="  {desc:<13} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}]"
            if known
            else "  {desc:<13} {n_fmt} [{elapsed}]",
            mininterval=0.1,
            **_screen(self.stream),
        )

    def close(self) -> None:
        """Ends the open bar where it stands, on a line of its own."""
        with self._lock:
            if self._bar is not None:
                self._bar.close()
                self._bar = None
                self._name = None


def _screen(stream: TextIO) -> dict[str, int]:
    """The size of the terminal `stream` writes to, for tqdm. A pseudo-terminal
    that was given no size reports 0 x 0, in which tqdm shows nothing at all:
    80 x 24 then, as for a terminal of unknown size."""
    try:
        size = os.get_terminal_size(stream.fileno())
    except (AttributeError, ValueError, OSError):
        return {}  # not a file: tqdm's own defaults
    return {"ncols": size.columns or 80, "nrows": size.lines or 24}


def _parser() -> argparse.ArgumentParser:
    p = _Parser(prog="tolva", description="Networks, spaces and trajectories of coded discourse data.")
    p.add_argument("--version", action="version", version=f"tolva {__version__}")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def common(q: argparse.ArgumentParser) -> None:
        q.add_argument(
            "--out",
            default=DEFAULT_OUT,
            metavar="DIR",
            help=f"folder for the report (default: {DEFAULT_OUT}); an earlier report there is replaced whole",
        )
        q.add_argument(
            "-q",
            "--quiet",
            action="store_true",
            help="print nothing but errors and warnings (no summary, no progress bar)",
        )

    demo = sub.add_parser(
        "demo",
        help="analyse a built-in synthetic data set and write a report",
        description="Makes up coded lines of 24 conversations in two conditions, analyses them "
        "and writes a report (index.html and its figures) into --out.",
    )
    common(demo)

    an = sub.add_parser(
        "analyze",
        help="analyse your own coded lines (CSV, TSV or Parquet) and write a report",
        description="Analyses coded lines: one row per line of talk, a column per code (numbers "
        ">= 0, yes/no or true/false), a conversation and a speaker column, "
        "optionally a group and a time column. A unit is by default one speaker in one "
        "conversation. The input is a CSV or TSV file (separator , ; or tab, read "
        "from the header) or a Parquet file or folder.",
    )
    an.add_argument(
        "data",
        metavar="LINES",
        help="the coded lines: a .csv, .tsv or .parquet file (with a header row) or a folder of Parquet files",
    )
    # --codes, --speaker and --conversation are required but with --space,
    # which brings them: main() says what is missing.
    codes = an.add_mutually_exclusive_group()
    codes.add_argument("--codes", nargs="+", metavar="CODE", help="the code columns, separated by spaces or commas")
    codes.add_argument(
        "--codes-file", metavar="FILE", help="a text file naming one code column per line (names may hold commas)"
    )
    an.add_argument("--speaker", metavar="COLUMN", help="the column naming the speaker of each line")
    an.add_argument(
        "--conversation",
        type=_column_list,
        metavar="COLUMN[,COLUMN...]",
        help="the column naming the conversation of each line, or columns whose combination does (team,session)",
    )
    an.add_argument(
        "--units",
        type=_column_list,
        metavar="COLUMN[,COLUMN...]",
        help="the columns whose combination is a unit: speaker for a speaker across all conversations, "
        "team for a whole team (default: the conversation's columns and the speaker)",
    )
    # Once another name for --speaker; now it would be taken for --units.
    an.add_argument(
        "--unit",
        nargs="?",
        action=_Gone,
        const="--unit is no more: --speaker names the column of who speaks, --units the columns of a unit",
        default=argparse.SUPPRESS,
        help=argparse.SUPPRESS,
    )
    an.add_argument("--group", metavar="COLUMN", help="the column of the groups (conditions) to compare, two or more")
    an.add_argument(
        "--space",
        metavar="FOLDER",
        help="place the lines in the space saved in FOLDER (a report folder, or one that Analysis.save "
        "wrote), with its codes and settings; the column options default to its own",
    )
    pairs = an.add_mutually_exclusive_group()
    pairs.add_argument(
        "--pairs",
        choices=["all"],
        help="compare every pair of groups (default: every pair up to 12 groups; above, "
        "each dimension is tested over all groups at once and only the pairs named by --pair)",
    )
    pairs.add_argument(
        "--pair",
        nargs=2,
        action="append",
        metavar=("GROUP", "GROUP"),
        help="compare these two groups (repeatable); only the pairs named are compared",
    )
    an.add_argument(
        "--time",
        metavar="COLUMN",
        help="a numeric column ordering the lines of a conversation (default: the order of the file)",
    )
    an.add_argument("--text", metavar="COLUMN", help="the column with the text of each line")
    an.add_argument(
        "--window",
        type=_window,
        default=WINDOW,
        metavar="N",
        help=f"lines in a window, the current one included: each line connects "
        f"its codes with those of the N-1 lines before it; all: with every line before it in its "
        f"conversation (default: {WINDOW})",
    )
    an.add_argument(
        "--dimensions",
        type=_WHOLE,
        default=2,
        metavar="N",
        help="dimensions of the space (default: 2)",
    )
    an.add_argument(
        "--rotate",
        dest="rotation",
        type=_group_pair,
        metavar="A,B",
        help="run the first dimension through the means of groups A and B (B on its positive side); "
        "the others are the leading dimensions of what is left (default: the leading dimensions)",
    )
    an.add_argument(
        "--weighted",
        action="store_true",
        help="multiply code values (default: a code counts once per line and a connection once per line)",
    )
    an.add_argument(
        "--na-codes",
        type=_REAL,
        metavar="VALUE",
        help="read empty code cells as VALUE (usually 0; default: they are an error)",
    )
    an.add_argument(
        "--alpha",
        type=_REAL,
        default=ALPHA,
        metavar="A",
        help=f"weight of the newest line in a speaker's state (default: {ALPHA})",
    )
    an.add_argument(
        "--max-lag",
        type=_WHOLE,
        default=MAX_LAG,
        metavar="TURNS",
        help=f"who follows whom is tested at lags 1 ... TURNS (default: {MAX_LAG})",
    )
    an.add_argument(
        "--max-degree",
        type=_WHOLE,
        default=MAX_DEGREE,
        metavar="D",
        help=f"highest degree of a fitted trajectory (default: {MAX_DEGREE})",
    )
    an.add_argument(
        "--surrogates",
        type=_WHOLE,
        default=None,
        metavar="N",
        help="at most N surrogates per pair of speakers in the test of who follows whom "
        "(default: as many as the number of pairs needs)",
    )
    an.add_argument(
        "--correction",
        choices=["holm", "bh"],
        default="holm",
        help="adjustment of the following p-values over all pairs: holm or bh (Benjamini-Hochberg; default: holm)",
    )
    an.add_argument("--seed", type=_WHOLE, default=SEED, metavar="S", help=f"seed of the surrogates (default: {SEED})")
    where = an.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=_WHOLE,
        metavar="N",
        help="run on a Dask cluster of N worker processes on this machine, started for the run (needs tolva[dask])",
    )
    where.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster whose scheduler is at ADDRESS, e.g. tcp://10.0.0.5:8786 (needs tolva[dask])",
    )
    an.add_argument(
        "--connect-timeout",
        type=_SECONDS,
        default=CONNECT_TIMEOUT,
        metavar="SECONDS",
        help=f"time allowed to reach the scheduler, hear it answer and find a worker (default: {CONNECT_TIMEOUT:g})",
    )
    common(an)
    return p


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    bar = ProgressBar(sys.stderr, enabled=False)
    try:
        with _signals_end_the_run(), _one_line_warnings():
            args = _parser().parse_args(argv)
            if args.command == "analyze":
                _check_required(args)
            args.command_line = "tolva " + shlex.join(argv)
            bar = ProgressBar(sys.stderr, enabled=not args.quiet)
            if args.command == "demo":
                return _demo(args, bar)
            return _analyze(args, bar)
    except (InputError, ClusterError, UsageError) as e:
        bar.close()
        _error(str(e))
        return 1
    except MemoryError:
        bar.close()
        where = f" while {bar.step}" if bar.step else ""
        _error(
            f"out of memory{where}: the data is too large for this machine's memory; "
            "run on a cluster (--workers, --scheduler) or on fewer lines"
        )
        return 1
    except KeyboardInterrupt as e:
        bar.close()
        signum = e.signum if isinstance(e, Stopped) else signal.SIGINT
        name = signal.Signals(signum).name
        print("tolva: interrupted" if signum == signal.SIGINT else f"tolva: stopped by {name}", file=sys.stderr)
        return 128 + signum
    except BrokenPipeError:
        # The reader of our output went away (`tolva demo | head`): the report
        # is written; stop quietly, and keep Python from complaining at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1


def _error(message: str) -> None:
    print(f"tolva: error: {printable(message)}", file=sys.stderr)


@contextmanager
def _signals_end_the_run() -> Iterator[None]:
    """SIGTERM and SIGHUP end the run as Ctrl-C does, raising where the main
    thread is; once one has come, the others are held off so that the cleanup
    on the way out is not cut short. The earlier handlers come back at the end
    (main may run inside a longer-lived process)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    stopping = False
    pending: int | None = None

    def stop(signum: int, frame: FrameType | None) -> None:
        nonlocal stopping, pending
        if stopping:
            return
        if _inside_import(frame):
            # Raised inside the import machinery, the exception can leave an
            # import lock held, and the next import of any thread (the
            # figures' modules load on one) then waits forever: the stop is
            # put off until the import is done.
            pending = signum if pending is None else pending
            signal.setitimer(signal.ITIMER_REAL, 0.02)
            return
        stopping = True
        raise Stopped(signum)

    def retry(_: int, frame: FrameType | None) -> None:
        if pending is not None:
            stop(pending, frame)

    saved = {s: signal.getsignal(s) for s in (*STOP_SIGNALS, signal.SIGALRM)}
    # A signal the parent set to be ignored (nohup, a background job's SIGINT) stays ignored.
    for s in STOP_SIGNALS:
        if saved[s] is not signal.SIG_IGN:
            signal.signal(s, stop)
    signal.signal(signal.SIGALRM, retry)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        for s, handler in saved.items():
            signal.signal(s, handler if handler is not None else signal.SIG_DFL)


def _inside_import(frame: FrameType | None) -> bool:
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            return True
        frame = frame.f_back
    return False


@contextmanager
def _one_line_warnings() -> Iterator[None]:
    """Warnings of the libraries tolva draws and reads with (a glyph missing
    from the figures' font, say), and their log messages, as one line each,
    each shown once."""
    seen: set[str] = set()

    def show(message: str) -> None:
        line = printable(message.strip().splitlines()[0] if message.strip() else message)
        if line not in seen:
            seen.add(line)
            print(f"tolva: warning: {line}", file=sys.stderr)

    def showwarning(message: Any, category: Any, *args: Any, **kwargs: Any) -> None:
        show(str(message))

    class Handler(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            try:
                show(record.getMessage())
            except Exception:
                self.handleError(record)

    handler = Handler(logging.WARNING)
    root = logging.getLogger()
    with warnings.catch_warnings():
        warnings.simplefilter("default")
        # The interpreter's notes to developers, not to the analyst: a signal
        # that stops the run inside an import leaves that import's file to the
        # collector, which would say so.
        warnings.simplefilter("ignore", ResourceWarning)
        warnings.showwarning = showwarning
        # Only where nothing else is set up to take them (a caller's logging wins).
        added = not root.handlers
        if added:
            root.addHandler(handler)
        try:
            yield
        finally:
            if added:
                root.removeHandler(handler)


# The settings a saved space brings with it, by option, with their defaults.
_SPACE_SETTINGS = {
    "--window": ("window", WINDOW),
    "--dimensions": ("dimensions", 2),
    "--rotate": ("rotation", None),
    "--weighted": ("weighted", False),
    "--alpha": ("alpha", ALPHA),
    "--max-lag": ("max_lag", MAX_LAG),
    "--max-degree": ("max_degree", MAX_DEGREE),
    "--surrogates": ("surrogates", None),
    "--seed": ("seed", SEED),
    "--correction": ("correction", "holm"),
}


def _check_required(args: argparse.Namespace) -> None:
    """What tolva analyze needs but the parser cannot require: the codes and
    the columns, unless --space brings them; and no setting beside --space."""
    if args.space is None:
        missing = [
            name
            for name, value in (("--speaker", args.speaker), ("--conversation", args.conversation))
            if value is None
        ]
        if missing:
            raise UsageError(f"the following arguments are required: {', '.join(missing)} (see tolva analyze --help)")
        if args.codes is None and args.codes_file is None:
            raise UsageError("one of the arguments --codes --codes-file is required (see tolva analyze --help)")
        return
    given = [option for option, (name, default) in _SPACE_SETTINGS.items() if getattr(args, name) != default]
    if args.codes is not None or args.codes_file is not None:
        given.insert(0, "--codes" if args.codes is not None else "--codes-file")
    if given:
        raise UsageError(
            f"--space places the lines with the saved space's codes and settings: leave out {', '.join(given)}"
            " (see tolva analyze --help)"
        )


def _run_analysis(
    data: Any,
    bar: ProgressBar,
    beside: Callable[[SpaceView], object] | None = None,
    space: str | None = None,
    **options: Any,
) -> Analysis:
    """tolva.analyze (or, with `space`, the lines placed in the space saved
    there), its warnings printed as one line each instead of Python's
    two-line form; with beside, run beside it (analysis.run_beside)."""
    from .analysis import analyze, load, run_beside

    work: Callable[..., Analysis] = analyze
    if space is not None:
        work = load(space).project
        for name in ("codes", *(name for name, _ in _SPACE_SETTINGS.values())):
            options.pop(name, None)
        options = {k: v for k, v in options.items() if v is not None}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", TolvaWarning)
        try:
            if beside is None:
                an = work(data, progress=bar, **options)
            else:
                an = run_beside(beside, work, data, progress=bar, **options)
        finally:
            bar.close()
    for w in an.warnings:
        print(f"tolva: warning: {printable(w)}", file=sys.stderr)
    return an


def _demo(args: argparse.Namespace, bar: ProgressBar) -> int:
    from .io import synthetic
    from .io.outfolder import ReportFolder
    from .report import DATA_FILE, require_matplotlib, write_report

    require_matplotlib()
    start = time.perf_counter()
    with ReportFolder(args.out) as folder:
        table = synthetic.demo_table()
        an = _run_analysis(table, bar, **synthetic.OPTIONS)
        page = write_report(
            an,
            folder.out,
            "tolva demo: coded discourse in two conditions",
            args.command_line,
            progress=bar,
            data=table,
            folder=folder,
        )
    out = page.parent
    data = out / DATA_FILE
    o = synthetic.OPTIONS
    again = (
        f"tolva analyze {shlex.quote(str(data))} --codes {','.join(o['codes'])} "
        f"--speaker {o['speaker']} --conversation {o['conversation']} "
        f"--group {o['group']} --time {o['time']} "
        f"--out {shlex.quote(str(out) + '-again')}"
    )
    if not args.quiet:
        _summary(an, page, time.perf_counter() - start, sys.stdout)
        print(printable(f"The demo's lines are in {data}; to analyse them as your own:"))
        print(f"  {printable(again)}")
    return 0


def _codes(args: argparse.Namespace) -> list[str]:
    if args.codes_file is None:
        return [name.strip() for v in args.codes for name in v.split(",") if name.strip()]
    try:
        text = Path(args.codes_file).read_text(encoding="utf-8-sig")
    except OSError as e:
        raise InputError(f"cannot read --codes-file {args.codes_file}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise InputError(f"--codes-file {args.codes_file} is not a UTF-8 text file") from None
    names = [line.strip() for line in text.splitlines() if line.strip()]
    if not names:
        raise InputError(f"--codes-file {args.codes_file} names no code")
    return names


def _analyze(args: argparse.Namespace, bar: ProgressBar) -> int:
    from .io.outfolder import ReportFolder
    from .report import draw_space, preload, require_matplotlib, write_report

    require_matplotlib(load=False)
    start = time.perf_counter()
    # Every check of the report folder that can fail comes before the analysis;
    # the folder is locked for the run.
    with ReportFolder(args.out, inputs=[args.data, *([args.space] if args.space else [])]) as folder:
        preload()
        client, close = None, None
        if args.workers is not None or args.scheduler is not None:
            from .engine.cluster import connect

            client, close = connect(args.scheduler, args.workers, timeout=args.connect_timeout)
            if not args.quiet and client.dashboard_link and args.scheduler is not None:
                print(f"tolva: the cluster's dashboard: {printable(client.dashboard_link)}", file=sys.stderr)
        # The figures of the space are drawn while the trajectories are computed.
        drawn: dict[str, bytes] = {}
        try:
            an = _analyze_with(args, bar, client, lambda view: drawn.update(draw_space(view)))
        finally:
            if close is not None:
                close()
        page = write_report(
            an,
            folder.out,
            f"tolva report: {Path(args.data).name}",
            args.command_line,
            progress=bar,
            drawn=drawn,
            folder=folder,
        )
    if not args.quiet:
        _summary(an, page, time.perf_counter() - start, sys.stdout)
    return 0


def _analyze_with(
    args: argparse.Namespace, bar: ProgressBar, client: Any, beside: Callable[[SpaceView], object]
) -> Analysis:
    return _run_analysis(
        args.data,
        bar,
        beside,
        space=args.space,
        codes=None if args.space else _codes(args),
        conversation=None if args.conversation is None else _one_or_list(args.conversation),
        speaker=args.speaker,
        units=args.units,
        group=args.group,
        time=args.time,
        text=args.text,
        window=args.window,
        dimensions=args.dimensions,
        rotation=args.rotation,
        weighted=args.weighted,
        na_codes=args.na_codes,
        alpha=args.alpha,
        max_lag=args.max_lag,
        max_degree=args.max_degree,
        surrogates=args.surrogates,
        seed=args.seed,
        correction=args.correction,
        pairs=args.pairs or ([tuple(p) for p in args.pair] if args.pair else None),
        client=client,
    )


def _carried(shares: list[float]) -> str:
    """What the dimensions carry: "two dimensions carry 41% and 23%"."""
    if len(shares) == 1:
        return f"one dimension carries {shares[0]:.0f}%"
    listed = [f"{v:.0f}%" for v in shares]
    count = "two" if len(shares) == 2 else str(len(shares))
    return f"{count} dimensions carry {', '.join(listed[:-1])} and {listed[-1]}"


def _one_or_list(names: list[str]) -> str | list[str]:
    return names[0] if len(names) == 1 else names


def _stat(x: float | None) -> str:
    return "n/a" if x is None else f"{x:.2f}"


def _summary(an: Analysis, page: Path, seconds: float, out: TextIO) -> None:
    from .model.groups import MANY_GROUPS
    from .render import signed
    from .summary import format_p, listed

    r = an.results()

    def w(text: str) -> None:
        # Labels come from the user's data: one of them must not rewrite the terminal.
        out.write("\n".join(printable(line) for line in text.split("\n")))

    groups = listed(an.groups) if an.corpus.has_groups else "none"
    w(
        f"{r['lines']} lines, {r['conversations']} conversations, {r['units']} units, "
        f"{len(r['codes'])} codes, groups: {groups}\n"
    )
    for a, b in r["duplicates"]:
        w(f"  duplicate codes: {a} = {b} ({b} set aside)\n")
    for n in r["nested"]:
        w(f"  nested code: {n['code']} in {n['in']} ({100 * n['share']:.0f}% of its {n['lines']} lines)\n")
    ev = r["explained_variance"]
    w(
        f"  space: {_carried([100 * (v or 0) for v in ev])} "
        f"of the variance; distance correlation {r['dist_dist_correlation'] or 0:.2f}"
        + (
            f" (over a sample of {r['dist_dist_correlation_units']['compared']:,} units)"
            if r["dist_dist_correlation_units"]["sampled"]
            else ""
        )
        + "\n"
    )
    for o in r.get("group_omnibus", []):
        w(
            f"  dimension {o['dimension']}, all {o['groups']:,} groups: "
            f"Welch F {_stat(o['F'])} (Holm {format_p(o['p_F_holm'])}), "
            f"Kruskal-Wallis H {_stat(o['H'])} (Holm {format_p(o['p_H_holm'])})\n"
        )
    tests = r["group_tests"]
    if len(an.groups) > MANY_GROUPS:
        # Pairs of many groups may be many: the clearest differences only.
        if not tests:
            w("  pairs of groups: none compared (name them with --pair, or --pairs all)\n")
        elif len(tests) > SUMMARY_TESTS:
            w(f"  pairs of groups: the {SUMMARY_TESTS} clearest of {len(tests):,} comparisons (group_tests.csv)\n")
            tests = sorted(tests, key=lambda s: math.inf if s["p_t_holm"] is None else s["p_t_holm"])
            tests = tests[:SUMMARY_TESTS]
    for s in tests:
        if s["mean_1"] is None or s["mean_2"] is None:
            w(f"  dimension {s['dimension']}: {s['group_1']} against {s['group_2']}: no comparison\n")
            continue
        holm = f", Holm {format_p(s['p_t_holm'])}" if len(r["group_tests"]) > 2 else ""
        w(
            f"  dimension {s['dimension']}: {s['group_1']} {signed(s['mean_1'])}, "
            f"{s['group_2']} {signed(s['mean_2'])} (Welch {format_p(s['p_t'])}{holm})\n"
        )
    if r["following"]:
        p = r["following"][0]
        by = "BH" if r["settings"].get("correction") == "bh" else "Holm"
        w(
            f"  clearest following: {p['speaker_1']} & {p['speaker_2']} in {p['conversation']}: {p['reading']} "
            f"({by} {format_p(p['p_bh' if by == 'BH' else 'p_holm'])})\n"
        )
    w(f"report: {page} ({seconds:.1f} s)\n")


if __name__ == "__main__":
    sys.exit(main())
