"""Calls from several Python threads give the results of serial calls.

What this can show is limited: every call holds the interpreter lock from
argument conversion to result, so Python threads never run the library at the
same time, and these tests cannot see a race inside it. They show that the
module keeps no state between calls that a call from another thread could
disturb (argument conversion, results, errors), including the first calls in
a fresh process. Concurrent calls into the library itself are tested in C++
(tests/cpp/test_threads.cpp, also under ThreadSanitizer: scripts/tsan.sh).
"""

import random
import threading

import child
import typical_calls as tc

THREADS = 8
ROUNDS = 30


def test_threads_calling_every_function_get_the_serial_results():
    serial = {name: tc.result_fingerprint(fn(*a, **k)) for name, fn, a, k in tc.TYPICAL}
    start = threading.Barrier(THREADS)
    mismatches, errors = [], []

    def work(seed):
        order = list(tc.TYPICAL) * ROUNDS
        random.Random(seed).shuffle(order)
        start.wait()
        try:
            for name, fn, a, k in order:
                if tc.result_fingerprint(fn(*a, **k)) != serial[name]:
                    mismatches.append(name)
        except BaseException as e:  # noqa: BLE001  (reported below)
            errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert not mismatches, sorted(set(mismatches))


RACE = """
import threading
import numpy as np
from _tolva import trajectory as tr

a, b = np.array([0.0, 1.0, 2.0]), np.array([1.0, -1.0])
start = threading.Barrier(16)
got = [None] * 16

def first_call(i):
    start.wait()
    fn = tr.integrated_distance if i % 2 else tr.lagged_distance
    got[i] = (fn(a, b, b, a, 0.1) if i % 2 == 0 else fn(a, b, b, a, 0.0, 1.0)).hex()

threads = [threading.Thread(target=first_call, args=(i,)) for i in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join(got))
print(tr.lagged_distance(a, b, b, a, 0.1).hex(), tr.integrated_distance(a, b, b, a, 0.0, 1.0).hex())
"""


def test_first_calls_from_threads_agree_with_later_calls():
    proc = child.run_script(RACE, timeout=120)
    assert proc.returncode == 0, proc.stderr
    first, later = proc.stdout.splitlines()
    lagged, integrated = later.split()
    assert first.split() == [lagged if i % 2 == 0 else integrated for i in range(16)]
