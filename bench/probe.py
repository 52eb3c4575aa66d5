"""One measurement in a fresh interpreter, for bench/run.py; prints its result as JSON.

    probe.py MIRROR_ROOT import|exec|memory|traced MODULE
    probe.py MIRROR_ROOT brief ROUNDS

MODULE is "tarninfra.doctrine", "tarninfra._assets" or their pure-Python mirrors "mirror.doctrine",
"mirror._assets" (the package under MIRROR_ROOT). Before anything is measured, the module's parent
package and `typing` are imported, so that a measurement holds only the module itself. The script
imports nothing else before its measurement but what that measurement needs.
"""

import sys

root, mode = sys.argv[1], sys.argv[2]
sys.path.insert(0, root)
import typing  # noqa: E402,F401  both doctrines import Any from it

if mode == "brief":
    import json
    import timeit

    import mirror.doctrine

    import tarninfra.doctrine

    rounds = int(sys.argv[3])
    stream = tarninfra.doctrine.RESEARCH_STREAMS[1]
    made = tarninfra.doctrine.brief(stream)
    keys = tuple(made)
    names = {
        "s": stream,
        "native": tarninfra.doctrine.brief,
        "python": mirror.doctrine.brief,
        "bar": made[keys[1]],
        "tiers": made[keys[2]],
        "text": made[keys[3]][0],
        "i2": made[keys[3]][1],
        "i3": made[keys[3]][2],
        "i4": made[keys[3]][3],
    }
    # Every name a local of the timing loop, as in a function body.
    setup = "; ".join(f"{name} = ns[{name!r}]" for name in names)
    statements = {
        "native": "native(s)",
        "python": "python(s)",
        # The result's display with instruction 1 already made: what a call cannot go below.
        "floor": "{{{!r}: s, {!r}: bar, {!r}: tiers, {!r}: [text, i2, i3, i4]}}".format(*keys),
        # The same display with instruction 1 joined as every call must make it: one new text.
        "joined": "{{{!r}: s, {!r}: bar, {!r}: tiers, {!r}: [f{!r}, i2, i3, i4]}}".format(
            *keys, made[keys[3]][0].replace(stream, "{s}")
        ),
    }
    timers = {k: timeit.Timer(v, setup, globals={"ns": names}) for k, v in statements.items()}
    # Short samples, many rounds: the statements of a round see the same machine.
    number, taken = timers["python"].autorange()
    number = max(1000, int(number * 0.004 / taken))
    samples = {k: [] for k in timers}
    order = list(timers)
    for r in range(rounds):
        shift = r % len(order)
        for k in order[shift:] + order[:shift]:
            samples[k].append(timers[k].timeit(number) / number * 1e9)
    print(json.dumps(samples))
    sys.exit()

name = sys.argv[3]
package = name.rpartition(".")[0]
__import__(package)

if mode == "import":
    from time import perf_counter_ns

    t0 = perf_counter_ns()
    __import__(name)
    t1 = perf_counter_ns()
    print(t1 - t0)

elif mode == "exec":
    import _imp
    import importlib.machinery
    import importlib.util
    from time import perf_counter_ns

    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)  # for the extension: loading and the creation slot
    sys.modules[name] = module
    if isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
        t0 = perf_counter_ns()
        _imp.exec_dynamic(module)  # the execution slot: decoding the table, the body
        t1 = perf_counter_ns()
    else:
        code = spec.loader.get_code(name)  # the .pyc read and unmarshalled
        t0 = perf_counter_ns()
        exec(code, module.__dict__)
        t1 = perf_counter_ns()
    print(t1 - t0)

elif mode == "memory":
    # The allocators' own accounting (pymalloc's blocks in use, and the C allocator's bytes in
    # use, where larger objects and buffers go) after the import, and the resident set's peak.
    import ctypes
    import os
    import re
    import tempfile

    class MallInfo2(ctypes.Structure):
        _fields_ = [
            (f, ctypes.c_size_t)
            for f in (
                "arena",
                "ordblks",
                "smblks",
                "hblks",
                "hblkhd",
                "usmblks",
                "fsmblks",
                "uordblks",
                "fordblks",
                "keepcost",
            )
        ]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    stats_file = tempfile.TemporaryFile()
    pattern = re.compile(rb"# bytes in allocated blocks\s*=\s*([\d,]+)")

    def in_use():
        sys.stderr.flush()
        saved = os.dup(2)
        stats_file.seek(0)
        stats_file.truncate()
        os.dup2(stats_file.fileno(), 2)
        try:
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        stats_file.seek(0)
        small = int(pattern.search(stats_file.read()).group(1).replace(b",", b""))
        info = libc.mallinfo2()
        return small + info.uordblks + info.hblkhd

    def resident_peak():
        with open("/proc/self/status", "rb") as f:
            return int(re.search(rb"VmHWM:\s*(\d+) kB", f.read()).group(1)) * 1024

    def reset_resident_peak():
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass  # the peak then starts at the process's own, usually the current size

    in_use()  # once before, so that the accounting's own first allocations are not counted
    before = in_use()
    reset_resident_peak()
    before_rss = resident_peak()
    __import__(name)
    after_rss = resident_peak()
    after = in_use()
    print(f'{{"allocator": {after - before}, "resident": {after_rss - before_rss}}}')

elif mode == "traced":
    import tracemalloc

    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    __import__(name)
    print(tracemalloc.get_traced_memory()[1] - before)

else:
    sys.exit(f"probe.py: unknown mode {mode!r}")
