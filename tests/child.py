"""Calls into _tolva from a child process, so that a crash or a hang of the
module is reported as a test failure (with the input that caused it) instead
of taking the test run down with it.

The parent sends call recipes over a pipe; the child builds the arguments,
calls the function and sends back the result, the exception, or dies trying.
Arguments travel as recipes rather than as arrays because pickling loses what
the fuzz is about: memory layout, strides and the read-only flag.

Run as a script this file is the child: ``python child.py serve``.
"""

from __future__ import annotations

import os
import pickle
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# The child's address space is capped so that a size check that fails to
# trigger gives MemoryError instead of exhausting a shared machine. The cap
# is left off under AddressSanitizer, which reserves terabytes of shadow
# memory up front; the sanitizer run caps allocations with its own option.
ADDRESS_SPACE = 4 << 30


def under_asan() -> bool:
    return "libasan" in os.environ.get("LD_PRELOAD", "")


# --- argument recipes ------------------------------------------------------------


@dataclass(frozen=True)
class Arr:
    """An array argument: values (C-contiguous float64, or a shape for zeros), the
    dtype to convert them to, and the memory layout to present them in."""

    values: np.ndarray
    dtype: str = "float64"
    layout: str = "C"

    def build(self):
        with np.errstate(all="ignore"):
            a = self.values.astype(self.dtype)
        if self.layout == "C":
            return a
        if self.layout == "F":
            return np.asfortranarray(a)
        if self.layout == "strided":  # every other element of a wider array
            return np.repeat(a, 2, axis=-1)[..., ::2] if a.ndim else a
        if self.layout == "reversed":  # negative strides
            return np.flip(np.flip(a).copy())
        if self.layout == "readonly":
            a.flags.writeable = False
            return a
        if self.layout == "memoryview":
            return memoryview(a)
        if self.layout == "list":  # a short stand-in where the array is huge and empty
            return a.tolist() if max(a.shape, default=0) < 10**6 else [[]]
        raise ValueError(self.layout)

    def __repr__(self) -> str:
        v = self.values
        data = f"np.zeros({v.shape})" if v.size == 0 else f"np.array({v.tolist()!r})"
        return f"Arr({data}, dtype={self.dtype!r}, layout={self.layout!r})"


class Index:
    """An object with __index__ only: accepted where an int is."""

    def __init__(self, v: int):
        self.v = v

    def __index__(self) -> int:
        return self.v

    def __repr__(self) -> str:
        return f"Index({self.v})"


class Floaty:
    """An object with __float__ only: accepted where a float is."""

    def __init__(self, v: float):
        self.v = v

    def __float__(self) -> float:
        return self.v

    def __repr__(self) -> str:
        return f"Floaty({self.v})"


def build(arg):
    return arg.build() if isinstance(arg, Arr) else arg


# --- the child -------------------------------------------------------------------


def _summary(value):
    """The result in a picklable form: result-class instances become dicts."""
    cls = type(value).__name__
    if cls in ("GroupStatsResult", "NestingCandidatesResult"):
        props = [p for p in type(value).__dict__ if not p.startswith("_")]
        return {"__class__": cls, "__repr__": repr(value), **{p: getattr(value, p) for p in props}}
    return value


def _same(a, b) -> bool:
    if isinstance(a, np.ndarray):
        if a.dtype.kind in "fc":
            return np.array_equal(a, b, equal_nan=True)
        return a.tobytes() == b.tobytes() if a.dtype.kind != "O" else True
    return True


def _call(request):
    import _tolva  # noqa: F401  (imported once; later calls find it in sys.modules)

    module, name, args, kwargs = request
    fn = getattr(sys.modules["_tolva." + module], name)
    built = [build(a) for a in args]
    kbuilt = {k: build(v) for k, v in kwargs.items()}
    inputs = [x for x in [*built, *kbuilt.values()] if isinstance(x, np.ndarray)]
    before = [x.copy() for x in inputs]
    refs = [sys.getrefcount(inputs[i]) for i in range(len(inputs))]
    out = {}
    try:
        result = fn(*built, **kbuilt)
    except BaseException as e:  # noqa: BLE001  (every exception is reported to the parent)
        out["status"] = "raised"
        out["type"] = type(e).__name__
        out["message"] = str(e)
    else:
        out["status"] = "ok"
        out["result"] = _summary(result)
        del result
    out["inputs_unchanged"] = all(_same(a, b) for a, b in zip(inputs, before))
    # Indexed, not zipped: a zip tuple would hold one more reference itself.
    out["ref_deltas"] = [sys.getrefcount(inputs[i]) - refs[i] for i in range(len(inputs))]
    return out


def _read_exact(fd, n):
    buf = b""
    while len(buf) < n:
        chunk = os.read(fd, n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def _send(fd, obj):
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    os.write(fd, struct.pack("<Q", len(data)) + data)


def serve(fd_in: int, fd_out: int) -> None:
    import warnings

    warnings.simplefilter("ignore")  # conversions of NaN to int warn; only the module's output counts
    if not under_asan():
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    while True:
        head = _read_exact(fd_in, 8)
        if head is None:
            return
        request = pickle.loads(_read_exact(fd_in, struct.unpack("<Q", head)[0]))
        if request == "exit":
            return
        try:
            reply = _call(request)
        except BaseException as e:  # noqa: BLE001  (a fault of the recipe itself)
            reply = {"status": "harness-error", "type": type(e).__name__, "message": str(e)}
        try:
            _send(fd_out, reply)
        except Exception as e:  # noqa: BLE001  (an unpicklable result)
            _send(fd_out, {"status": "harness-error", "type": type(e).__name__, "message": str(e)})


# --- the parent ------------------------------------------------------------------


class ChildFailure(AssertionError):
    """The child crashed or hung on a call."""


@dataclass
class Worker:
    """A child Python serving calls one at a time; restarted after a failure."""

    timeout: float = 60.0 if under_asan() else 10.0
    calls: int = 0
    proc: subprocess.Popen | None = field(default=None, repr=False)

    def _start(self) -> None:
        import _tolva

        to_child_r, self._to_child = os.pipe()
        self._from_child, from_child_w = os.pipe()
        self._stdout = tempfile.TemporaryFile()
        self._stderr = tempfile.TemporaryFile()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.dirname(os.path.abspath(_tolva.__file__)), HERE, env.get("PYTHONPATH", "")]
        )
        code = f"import child; child.serve({to_child_r}, {from_child_w})"
        self.proc = subprocess.Popen(
            [sys.executable, "-c", code],
            pass_fds=(to_child_r, from_child_w),
            stdin=subprocess.DEVNULL,
            stdout=self._stdout,
            stderr=self._stderr,
            env=env,
            cwd=HERE,
        )
        os.close(to_child_r)
        os.close(from_child_w)

    def _output(self) -> str:
        text = []
        for name, f in (("stdout", self._stdout), ("stderr", self._stderr)):
            f.seek(0)
            data = f.read().decode(errors="replace")
            if data:
                text.append(f"--- child {name} ---\n{data[-4000:]}")
        return "\n".join(text)

    def call(self, module: str, name: str, *args, **kwargs) -> dict:
        if self.proc is None:
            self._start()
        request = (module, name, args, kwargs)
        what = f"{module}.{name}(" + ", ".join([*map(repr, args), *(f"{k}={v!r}" for k, v in kwargs.items())]) + ")"
        try:
            _send(self._to_child, request)
        except BrokenPipeError:
            pass  # the child is gone; the read below reports how
        self.calls += 1
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._from_child], [], [], max(left, 0))
            if ready:
                head = _read_exact(self._from_child, 8)
                if head is not None:
                    return pickle.loads(_read_exact(self._from_child, struct.unpack("<Q", head)[0]))
                how = _exit_status(self.proc.wait())
                printed = self._reset()
                raise ChildFailure(f"crash: the child {how} on\n    {what}\n{printed}")
            if left <= 0:
                self.proc.kill()
                self.proc.wait()
                printed = self._reset()
                raise ChildFailure(f"hang: no answer within {self.timeout:.0f} s on\n    {what}\n{printed}")

    def _reset(self) -> str:
        """Forgets the stopped child; returns what it printed."""
        printed = self._output()
        for fd in (self._to_child, self._from_child):
            try:
                os.close(fd)
            except OSError:
                pass
        self._stdout.close()
        self._stderr.close()
        self.proc = None
        return printed

    def close(self) -> str:
        """Stops the child; returns what it printed. A child that does not
        exit cleanly, however quietly it dies (a crash in a destructor at
        shutdown prints nothing), or that does not exit at all, fails."""
        if self.proc is None:
            return ""
        try:
            _send(self._to_child, "exit")
        except BrokenPipeError:
            pass
        try:
            rc = self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            printed = self._reset()
            raise ChildFailure(f"hang: the child did not exit within {self.timeout:.0f} s of the request\n{printed}")
        printed = self._reset()
        if rc != 0:
            raise ChildFailure(f"crash: the child {_exit_status(rc)} at shutdown\n{printed}")
        return printed


def _exit_status(rc: int) -> str:
    return f"was killed by signal {signal.Signals(-rc).name}" if rc < 0 else f"exited with {rc}"


def run_script(code: str, timeout: float = 120.0, address_space: int | None = ADDRESS_SPACE):
    """Runs code in a fresh Python that can import _tolva and this module;
    returns the completed process (stdout and stderr as text)."""
    import _tolva

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(_tolva.__file__)), HERE, env.get("PYTHONPATH", "")]
    )
    prelude = ""
    if address_space and not under_asan():
        prelude = f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=HERE,
        check=False,
    )


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve(int(sys.argv[2]), int(sys.argv[3]))
