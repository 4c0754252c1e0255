"""Reaching a scheduler has one deadline: servers that are not Dask schedulers,
addresses where nothing listens and schedulers without workers each end in one
ClusterError line within it, and the process that met them exits promptly and
quietly.

Every server here listens on 127.0.0.1 in a thread of the test and stops by
itself. Calls are made in a thread joined with a generous bound, so that a
hang fails the test instead of stalling the run."""

import contextlib
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from tolva.engine import cluster
from tolva.errors import ClusterError, InputError

distributed = pytest.importorskip("distributed")
dask = pytest.importorskip("dask")

TIMEOUT = 2  # the deadline given to connect
BOUND = 20  # seconds within which every call must have returned: not a timing test
HTTP = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
# A plausible length prefix, then nothing: passes a look at the first 8 bytes,
# and leaves Dask's own handshake waiting.
PREFIX = (16).to_bytes(8, "little")


@contextlib.contextmanager
def server(answer, lifetime=BOUND + 10):
    """A TCP server that accepts, sends `answer` (repeated; None: nothing) and
    holds the connection open, until the block ends or `lifetime` passes."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.1)
    stop = threading.Event()

    def serve():
        held = []
        end = time.monotonic() + lifetime
        while not stop.is_set() and time.monotonic() < end:
            try:
                conn, _ = listener.accept()
                held.append(conn)
                if answer is not None:
                    conn.sendall(answer * (20 if answer == HTTP else 1))
            except OSError:
                pass
        for conn in held:
            conn.close()
        listener.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{listener.getsockname()[1]}"
    finally:
        stop.set()
        thread.join(5)


@contextlib.contextmanager
def closed_port():
    with socket.create_server(("127.0.0.1", 0)) as s:
        port = s.getsockname()[1]
    yield f"tcp://127.0.0.1:{port}"


@contextlib.contextmanager
def empty_scheduler(workers=0):
    with distributed.LocalCluster(
        n_workers=workers, processes=False, protocol="tcp://", dashboard_address=":0", silence_logs=50
    ) as lc:
        yield lc


def bounded(call):
    """call() in a thread: its result or exception, or a failure after BOUND seconds."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as e:
            out["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    start = time.monotonic()
    thread.start()
    thread.join(BOUND)
    assert not thread.is_alive(), f"connect did not return within {BOUND} s"
    return out, time.monotonic() - start


def refused(address):
    out, elapsed = bounded(lambda: cluster.connect(address, None, timeout=TIMEOUT))
    if "value" in out:
        out["value"][1]()
    assert "error" in out, "connect returned a client"
    assert isinstance(out["error"], ClusterError), repr(out["error"])
    message = str(out["error"])
    assert "\n" not in message
    return message, elapsed


PORT = r"tcp://127\.0\.0\.1:\d+"
PROBES = [
    ("silent", lambda: server(None), rf"^the server at {PORT} did not answer as a Dask scheduler within 2 s$"),
    (
        "http",
        lambda: server(HTTP),
        rf"^the server at {PORT} is not a Dask scheduler: it answered 'HTTP/1\.1 400 Bad Request\\r\\n.*'$",
    ),
    ("prefix", lambda: server(PREFIX), rf"^the server at {PORT} did not answer as a Dask scheduler within 2 s$"),
    ("closed", closed_port, rf"^cannot reach the Dask scheduler at {PORT} within 2 s: Connection refused$"),
    ("no workers", empty_scheduler, rf"^the Dask scheduler at {PORT} has no workers \(waited 2 s\)$"),
]


def address_of(made):
    return made if isinstance(made, str) else made.scheduler_address


@pytest.mark.parametrize(("make", "expected"), [p[1:] for p in PROBES], ids=[p[0] for p in PROBES])
def test_what_is_not_a_working_scheduler_ends_in_one_line(make, expected):
    with make() as made:
        message, elapsed = refused(address_of(made))
    assert re.match(expected, message), message
    # The deadline, a close and a little: nowhere near Dask's unbounded waits.
    assert elapsed < TIMEOUT + cluster.CLOSE_TIMEOUT + 5


def test_a_worker_that_joins_within_the_deadline_is_waited_for():
    with empty_scheduler() as lc:
        timer = threading.Timer(0.5, lc.scale, (1,))
        timer.start()
        try:
            out, _ = bounded(lambda: cluster.connect(lc.scheduler_address, None, timeout=BOUND - 5))
        finally:
            timer.join()
        assert "error" not in out, out.get("error")
        client, close = out["value"]
        try:
            assert client.submit(sum, [1, 2, 3]).result(timeout=BOUND) == 6
        finally:
            close()


CHILD = """
import sys
from tolva.engine import cluster
try:
    cluster.connect(sys.argv[1], None, timeout=float(sys.argv[2]))
except cluster.ClusterError as e:
    print(e)
"""


@pytest.mark.parametrize("kind", ["http", "prefix", "closed", "no workers"])
def test_the_process_that_met_it_exits_promptly_and_quietly(kind):
    """No 'Exception ignored' traceback from a half-made client, and no stall
    at exit closing it (even with a thread of Dask's still waiting)."""
    make, expected = next(p[1:] for p in PROBES if p[0] == kind)
    with make() as made:
        start = time.monotonic()
        try:
            done = subprocess.run(
                [sys.executable, "-c", CHILD, address_of(made), str(TIMEOUT)],
                capture_output=True,
                text=True,
                timeout=BOUND + 5,
                env=os.environ,
            )
        except subprocess.TimeoutExpired:
            pytest.fail(f"the process did not end within {BOUND + 5} s")
        elapsed = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert re.match(expected, done.stdout.strip()), done.stdout
    assert elapsed < BOUND


@pytest.mark.parametrize("bad", [0, -1, math.nan, math.inf, "30", True, None])
def test_the_timeout_is_a_positive_number_of_seconds(bad):
    with pytest.raises(InputError, match=r"^the connect timeout must be a positive number of seconds, got "):
        cluster.connect("tcp://127.0.0.1:9", None, timeout=bad)


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate and its key, standing for every role's."""
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("needs openssl to make a certificate")
    folder = tmp_path_factory.mktemp("tls")
    cert, key = str(folder / "cert.pem"), str(folder / "key.pem")
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=tolva-test",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True, timeout=60,
    )  # fmt: skip
    return cert, key


def test_tls_schedulers_are_reached_through_dasks_own_settings(certificate):
    cert, key = certificate
    roles = {
        f"tls_{role}_{part}": path
        for role in ("scheduler", "worker", "client")
        for part, path in (("cert", cert), ("key", key))
    }
    security = distributed.security.Security(tls_ca_file=cert, require_encryption=True, **roles)
    settings = {"ca-file": cert, "client.cert": cert, "client.key": key}
    with distributed.LocalCluster(
        n_workers=1, processes=False, protocol="tls://", security=security, dashboard_address=":0", silence_logs=50
    ) as lc:
        address = lc.scheduler_address
        with dask.config.set({f"distributed.comm.tls.{k}": v for k, v in settings.items()}):
            out, _ = bounded(lambda: cluster.connect(address, None, timeout=BOUND - 5))
            assert "error" not in out, out.get("error")
            client, close = out["value"]
            try:
                assert client.submit(sum, [1, 2]).result(timeout=BOUND) == 3
            finally:
                close()
            message, _ = refused(address.replace("tls://", "tcp://"))
    assert message.endswith(
        "closed the connection instead of answering as a Dask scheduler (one that requires TLS is reached at tls://)"
    )
