"""Every allocation of an import and of brief, failed one at a time: each run ends in
MemoryError or the step's own error with at most one entry at a line the module reports, a
failed import leaves the next one complete, and a failed brief leaves the globals as they were."""

import json
import random
import re

import pytest
from harness import report, run

pytestmark = pytest.mark.failure_sweep

# A sweep forks every failure point from one process, so that its points are numbered alike;
# the process's hash seed orders the texts of every dictionary and set that the import system
# and the module fill, and with them what each step allocates. Each sweep runs under a seed
# drawn for it, which its failures name (PYTHONHASHSEED=N runs it again), and
# the first import's sweep also under these.
FIXED_SEEDS = [0, 25]


@pytest.fixture
def hash_seed(request, monkeypatch):
    """The seed of the sweep's process: the test's own (a parameter), or one drawn."""
    seed = getattr(request, "param", None)
    if seed is None:
        seed = random.randrange(2**32)
    monkeypatch.setenv("PYTHONHASHSEED", str(seed))
    return seed


def sweep_in(code, result="[points, sorted(lines), problems]"):
    out = run(f"""
        import json, sweep
        {code}
        print(json.dumps({result}))
        """).stdout
    return json.loads(out.splitlines()[-1])


def collapsed(lines):
    """Lines in order, each run of one line kept once."""
    return [line for k, line in enumerate(lines) if k == 0 or lines[k - 1] != line]


def in_order(lines, steps):
    """Whether `lines` is `steps` with some left out."""
    rest = iter(steps)
    return all(line in rest for line in lines)


# A module's dictionary grows as its 6th, 11th and 22nd entries are added, so that of the
# body's bindings only one whose entry is one of those allocates. The import system gives the
# module 7 entries before its body (with __builtins__); loaded as a package (with __path__),
# with some attributes set by the importer beforehand, each binding line is reached.
RICHER = [1, 14, 21, 32, 39, 49, 56, 63, 67, 1]


IMPORT_SWEEPS = [
    ("doctrine", "tarninfra.doctrine", {}, "sweep.BODY_REACHED[sweep.DOCTRINE]"),
    ("assets", "tarninfra._assets", {}, "sweep.BODY_REACHED[sweep.ASSETS]"),
    (
        "doctrine-typing-without-Any",
        "tarninfra.doctrine",
        {"typing_without_any": True},
        "sweep.WITHOUT_ANY_REACHED",
    ),
    (
        "assets-outside-the-registry",
        "tarninfra._assets",
        {"registered": False},
        "sweep.BODY_REACHED[sweep.ASSETS]",
    ),
    # QUALITY_BAR, SOURCE_TIERS, SOURCES and ASSETS bound as the dictionary's 11th, 11th,
    # 22nd and 11th entries.
    ("doctrine-binding-QUALITY_BAR", "tarninfra.doctrine", {"package": True}, RICHER[:3] + [20] + RICHER[3:]),
    (
        "doctrine-binding-SOURCE_TIERS",
        "tarninfra.doctrine",
        {"package": True, "attributes": 1},
        RICHER[:2] + [13] + RICHER[2:],
    ),
    (
        "doctrine-binding-SOURCES",
        "tarninfra.doctrine",
        {"package": True, "attributes": 8},
        RICHER[:8] + [48] + RICHER[8:],
    ),
    ("assets-binding-ASSETS", "tarninfra._assets", {"package": True, "attributes": 2}, [8, 7, 1]),
]


@pytest.mark.parametrize(
    "module, options, reached, hash_seed",
    [pytest.param(*case, None, id=label) for label, *case in IMPORT_SWEEPS]
    + [
        pytest.param(*case, seed, id=f"{label}-under-seed-{seed}")
        for label, *case in IMPORT_SWEEPS[:1]
        for seed in FIXED_SEEDS
    ],
    indirect=["hash_seed"],
)
def test_every_failing_allocation_of_the_import(module, options, reached, hash_seed, request):
    # `typing` is loaded first: its own import under failing allocations crashes the
    # interpreter itself (in PyType_Ready), which would hide what this module does.
    arguments = ", ".join(f"{key}={value!r}" for key, value in options.items())
    points, lines, problems, trace, expected = sweep_in(
        "sweep.prepare_import_sweeps(); "
        f"points, lines, problems, trace = sweep.sweep_import({module!r}, {arguments})",
        f"[points, sorted(lines), problems, trace, {reached}]",
    )
    how = {
        "typing_without_any": " meeting a typing without Any",
        "registered": " outside the registry",
        "package": " as a package",
        "attributes": f" with {options.get('attributes')} attributes set before",
    }
    how = "".join(text for key, text in how.items() if key in options)
    seed = f"PYTHONHASHSEED={hash_seed}"
    # A fixed seed is part of the figure's subject; a drawn one only of the failures, so that
    # the suites' figures of one sweep stand together.
    if "under-seed" in request.node.name:
        how += f" under {seed}"
    report(
        f"allocation-failure sweep, import {module}{how}: {points} failure points, entries at lines {lines}"
    )
    assert problems == [], seed
    # Failures before the constants are ready add no entry; every one after adds exactly one.
    # (Meeting a typing without Any the body fails anyway, so the last points fail the
    # building of its entry itself, which then adds none, as documented. A richer spec's sweep
    # starts at the first point with an entry.)
    counts = "".join(str(len(entries)) for entries in trace)
    pattern = r"0+1+0*" if options.get("typing_without_any") else r"0*1+" if options else r"0+1+"
    assert re.fullmatch(pattern, counts), (
        seed,
        [(n, e) for n, e in enumerate(trace) if n == 0 or trace[n - 1] != e],
    )
    # Each step fails at its own line, in the order the steps run.
    assert collapsed([entries[0] for entries in trace if entries]) == expected, seed


def test_every_failing_allocation_of_the_creation_slot(hash_seed):
    points, problems = sweep_in("points, problems = sweep.sweep_creation()", "[points, problems]")
    report(f"allocation-failure sweep, creation slot: {points} failure points")
    assert problems == [], hash_seed
    assert points > 0


def test_every_failing_allocation_of_brief(hash_seed):
    points, lines, problems, traces, steps = sweep_in(
        "points, lines, problems, traces = sweep.sweep_brief()",
        "[points, sorted(lines), problems, traces, sweep.BRIEF_STEPS]",
    )
    seed = f"PYTHONHASHSEED={hash_seed}"
    report(
        f"allocation-failure sweep, brief: {sum(points.values())} failure points in {len(points)} calls, entries at lines {lines}"
    )
    assert problems == [], seed
    assert all(points.values()), (seed, points)
    # Each step fails at its own line, in the order the steps run: exactly the lines the case
    # reaches once it has been called, and never out of order on its first call.
    reached = {
        label: (collapsed([entries[0] for entries in trace if entries]), expected)
        for label, (trace, expected) in traces.items()
    }
    assert {
        label: found for label, (found, expected) in reached.items() if expected and found != expected
    } == {}, seed
    assert [label for label, (found, _) in reached.items() if not in_order(found, steps)] == [], seed


def test_an_import_failed_at_line_67_lends_brief_s_entries_no_name(hash_seed):
    # Line 67 is both the body statement that creates brief and brief's argument binding: in
    # a process whose first import failed there, brief's argument errors are still its own.
    out = run("""
        import importlib.util, sys, traceback, sweep
        sweep.prepare_import_sweeps()
        spec = importlib.util.find_spec(sweep.DOCTRINE)
        def entries(error):
            return [(f.lineno, f.name) for f in traceback.extract_tb(error.__traceback__) if f.filename.startswith("src/")]
        def failed_at_67_then_brief(n):
            _, error = sweep.attempt(lambda: sweep.load(spec), n)
            if error is None or entries(error) != [(67, "init tarninfra.doctrine")]:
                return "elsewhere"
            del error
            import tarninfra.doctrine
            try:
                tarninfra.doctrine.brief()
            except TypeError as error:
                return repr(entries(error))
        for n in range(1, 5000):
            found = sweep.forked(lambda: failed_at_67_then_brief(n))
            if found != "elsewhere":
                print(found)
                break
        """).stdout.splitlines()
    assert out == ["[(67, 'tarninfra.doctrine.brief')]"]
