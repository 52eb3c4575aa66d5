"""Every allocation of an import and of brief, failed one at a time: each run ends in
MemoryError or the step's own error with at most one entry at a line the module reports, a
failed import leaves the next one complete, and a failed brief leaves the globals as they were."""

import json

import pytest

from harness import report, run


def sweep_in(code):
    out = run(
        f"""
        import json, sweep
        {code}
        print(json.dumps([points, sorted(lines), problems]))
        """
    ).stdout
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize(
    "module, typing_without_any",
    [("tarninfra.doctrine", False), ("tarninfra._assets", False), ("tarninfra.doctrine", True)],
    ids=["doctrine", "assets", "doctrine-typing-without-Any"],
)
def test_every_failing_allocation_of_the_import(module, typing_without_any):
    # `typing` is loaded first: its own import under failing allocations crashes the
    # interpreter itself (in PyType_Ready), which would hide what this module does.
    points, lines, problems = sweep_in(
        f"sweep.prepare_import_sweeps(); points, lines, problems = sweep.sweep_import({module!r}, {typing_without_any})"
    )
    meeting = " meeting a typing without Any" if typing_without_any else ""
    report(f"allocation-failure sweep, import {module}{meeting}: {points} failure points, entries at lines {lines}")
    assert problems == []
    assert lines, "no failure reached the module body"


def test_every_failing_allocation_of_brief():
    points, lines, problems = sweep_in("points, lines, problems = sweep.sweep_brief()")
    report(f"allocation-failure sweep, brief: {sum(points.values())} failure points in {len(points)} calls, entries at lines {lines}")
    assert problems == []
    assert all(points.values()), points
