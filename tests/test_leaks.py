"""Nothing leaks: every function called 100,000 times with typical arguments,
and each of its error paths as often, leaves the process's resident memory
flat and the reference counts of its arguments where they were.

The calls run in a fresh child process, so the memory other tests leave behind
does not blur the figures. A leak of one small object per call (some 50 bytes
or more) grows memory by several megabytes over 100,000 calls; the margin
below allows for allocator noise only.
"""

import json
import os

import child

# AddressSanitizer holds freed memory in quarantine, so resident memory grows
# under it whatever the module does; there the check keeps to reference counts
# (and the sanitizer itself reports misuse of memory).
ASAN = child.under_asan()
CALLS = int(os.environ.get("TOLVA_LEAK_CALLS", "10000" if ASAN else "100000"))
MARGIN = 2 << 20  # bytes of resident growth allowed per function and path

WORKLOAD = """
import gc, json, os, sys
import typical_calls as tc

PAGE = os.sysconf("SC_PAGE_SIZE")
CALLS = int(sys.argv[1])

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE

def run(fn, args, kwargs, exc, calls=CALLS):
    if exc is None:
        for _ in range(calls):
            fn(*args, **kwargs)
    else:
        for _ in range(calls):
            try:
                fn(*args, **kwargs)
            except exc:
                pass

objects = tc.argument_objects()
refs = [sys.getrefcount(objects[i]) for i in range(len(objects))]
report = []
for name, fn, args, kwargs, *exc in [*tc.TYPICAL, *tc.FAILING]:
    exc = exc[0] if exc else None
    run(fn, args, kwargs, exc, CALLS // 20)  # warm up: caches, the allocator's pools
    gc.collect()
    before = rss()
    run(fn, args, kwargs, exc)
    gc.collect()
    report.append([name, exc.__name__ if exc else None, rss() - before])
deltas = [sys.getrefcount(objects[i]) - refs[i] for i in range(len(objects))]
print(json.dumps({"growth": report, "ref_deltas": deltas}))
"""


def test_repeated_calls_leak_neither_memory_nor_references():
    proc = child.run_script(f"import sys; sys.argv[1:] = ['{CALLS}']\n" + WORKLOAD, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout)
    grown = [(name, exc, growth) for name, exc, growth in result["growth"] if growth > MARGIN]
    assert ASAN or not grown, f"resident memory grew over {CALLS} calls: {grown}"
    assert all(d == 0 for d in result["ref_deltas"]), result["ref_deltas"]
    if os.environ.get("TOLVA_LEAK_REPORT"):
        with open(os.environ["TOLVA_LEAK_REPORT"], "w") as f:
            json.dump(result, f, indent=1)
