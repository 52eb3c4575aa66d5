"""The debug interpreter's reference total: unchanged by repeated calls of brief, repeated
imports and every error path (each failing allocation included), and the same at exit however
much work the process did after its first import."""

import json
import re

import pytest
from harness import debug_only, report, run

pytestmark = debug_only

# Every kind of call, every error path of brief, and every way to run the held modules' slots
# again. (A fresh `import` after deleting the registry entry is left out: the import system's own
# path-finding keeps changing the total for a while, for Python modules too.)
WORK = """
import _imp, gc, importlib, json, sys, sweep
import tarninfra.doctrine as doctrine, tarninfra._assets as assets

cases = sweep.brief_cases(doctrine)

def calls():
    for case in cases:
        saved = {name: vars(doctrine).pop(name) for name in case.removed}
        try:
            case.call()
        except Exception:
            pass
        vars(doctrine).update(saved)

def imports():
    for module in (doctrine, assets):
        assert importlib.reload(module) is module
        assert _imp.create_dynamic(module.__spec__) is module
        _imp.exec_dynamic(module)

def totals(work, rounds=8, each=50):
    found = []
    for _ in range(rounds):
        for _ in range(each):
            work()
        gc.collect()
        found.append(sys.gettotalrefcount() - len(found))  # less the totals held here
    return found
"""


def test_repeated_calls_and_imports_leave_the_total_unchanged():
    out = run(WORK + "print(json.dumps({'calls': totals(calls), 'imports': totals(imports, 24)}))").stdout
    found = json.loads(out.splitlines()[-1])
    # After two rounds of warming, every round of 50 calls ends where it began.
    assert len(set(found["calls"][2:])) == 1, found
    # The imports run importlib's Python code (reload), whose own caches take a dozen rounds
    # to settle; a reference kept per import would add 100 a round, 800 over the last eight.
    assert found["imports"][-1] - found["imports"][-9] < 50, found


@pytest.mark.parametrize(
    "target, code",
    [
        ("brief", "sweep.brief_settles()"),
        ("brief, by failing line", "sweep.brief_totals_by_line()"),
    ],
)
def test_every_failing_allocation_settles_the_total(target, code):
    out = run(f"""
        import json, sweep
        sweep.prepare_import_sweeps()
        points, *_, problems = {code}
        print(json.dumps([points, problems]))
        """).stdout
    points, problems = json.loads(out.splitlines()[-1])
    report(f"reference totals, {target}: {points} failure points, each failed repeatedly")
    assert problems == []
    assert points > 0


def exit_total(code):
    """The reference total the debug interpreter reports at exit, after `code`."""
    err = run(code, "-X", "showrefcount").stderr
    return int(re.search(r"\[(-?\d+) refs, \d+ blocks\]", err).group(1))


FAILED_IMPORTS = """
import importlib, sys, types
class Failing(types.ModuleType):
    def __getattr__(self, name):
        raise LookupError(name)
sys.modules["typing"] = Failing("typing")
for _ in range({times}):
    try:
        import tarninfra.doctrine
    except LookupError:
        pass
del sys.modules["typing"]
import tarninfra.doctrine
"""


def test_nothing_more_is_held_at_exit_after_more_work():
    # What the modules hold for the life of the process is there at exit by design; work done
    # after the first import, and imports that failed before it, add nothing to it.
    held = exit_total("import tarninfra.doctrine, tarninfra._assets")
    after_work = {
        rounds: exit_total(WORK + f"totals(calls, 1, {rounds}); totals(imports, 1, {rounds})")
        for rounds in (1, 20)
    }
    after_failures = {times: exit_total(FAILED_IMPORTS.format(times=times)) for times in (1, 5)}
    report(
        f"reference total at exit: {held} held by the imported modules; {after_work} after rounds of work, "
        f"{after_failures} after failed imports"
    )
    assert after_work[1] == after_work[20]
    assert after_failures[1] == after_failures[5]


@pytest.mark.parametrize("name", ["tarninfra.doctrine", "tarninfra._assets"])
def test_failed_executions_hold_nothing_more_at_exit_however_many(name):
    # Every failure point of the execution slot: two failed executions and six hold the same at
    # exit, so a failed execution keeps nothing (the first may fill a cache, such as the
    # traceback entries' code objects). The interpreter's total while it runs moves a little
    # with every failed try of its own (interning, its error objects); at exit it is exact.
    out = run(
        f"""
        import json, sweep
        sweep.prepare_import_sweeps()
        print(json.dumps(sweep.failed_executions_at_exit({name!r})))
        """,
        "-X",
        "showrefcount",
    ).stdout
    found, problems = json.loads(out.splitlines()[-1])
    assert problems == []
    # A point that a later try gets past (an earlier failure left a cache filled, so the
    # allocations fall elsewhere) is compared only where every try failed.
    points = sum(failed > 0 for (failed, _), _ in found.values())
    differ = [
        f"allocation {at}: {two} references at exit after two failures, {six} after six"
        for at, ((failed, two), (failed_six, six)) in found.items()
        if (failed, failed_six) == (2, 6) and two != six
    ]
    report(
        f"reference totals at exit, execution of {name}: {points} failure points, each failed two and six times"
    )
    assert points > 0 and differ == []
