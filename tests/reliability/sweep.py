"""The child side of the allocation-failure sweeps.

A sweep fails the n-th allocation of one operation, for n = 1, 2, ... until the operation no
longer reaches the n-th allocation. Each failure point runs in a forked copy of the sweeping
process, so every point starts from the same state, a module that an import failed to build
is gone with its copy, and a crash names its point instead of ending the sweep. A new
interpreter per point would not do: what a process allocates before the module's code runs
depends on its address layout, so that one process in some fifty meets the module's n-th
allocation one point earlier or later than the others, and a point seems to fail at its
neighbour's line (with the layout fixed, by `setarch -R`, every process agrees).

Each point's verdict is "fault" (the failure changed the outcome, and the outcome is one
the module documents), "clean" (the outcome is the one without failures) or the text of a
problem. A point past the operation's last allocation is clean; the sweep stops at the first
n where failing every allocation from the n-th on is clean as well.
"""

from __future__ import annotations

import _imp
import _testcapi
import builtins
import gc
import importlib
import importlib.util
import json
import os
import re
import sys
import tempfile
import traceback
import types

from callers import AliasKeyword, FailingKeyword, Formats, Shown, first_instruction

DOCTRINE = "tarninfra.doctrine"
ASSETS = "tarninfra._assets"

# Where failing module code may add its one entry: (file, name, lines).
BODY_ENTRIES = {
    DOCTRINE: (
        "src/tarninfra/doctrine",
        "init tarninfra.doctrine",
        {11, 13, 14, 20, 21, 32, 39, 48, 49, 56, 63, 67, 1},
    ),
    ASSETS: ("src/tarninfra/_assets", "init tarninfra._assets", {8, 7, 1}),
}
# The lines that failing allocations reach once the constants are ready, in the order the
# steps run: registration and preparing brief (1), the body's statements, `__test__` (1).
# Of the body's statements only those that allocate appear: importing the registered typing,
# binding a global and storing into SOURCES, whose tables have room, allocate nothing. An
# execution outside the registry registers the module itself, under a name made before the
# constants, into a registry with room: that allocates nothing either. SOURCE_TIERS (four
# entries) and `__test__` allocate only where the interpreter has no freed dictionary of their
# size to reuse, as in the sweeping process that prepare_import_sweeps leaves, under every
# seed tried; a process in another state may build them without allocating.
BODY_REACHED = {
    DOCTRINE: [1, 14, 21, 32, 39, 49, 56, 63, 67, 1],
    ASSETS: [8, 1],
}
WITHOUT_ANY_REACHED = [1, 11]
BRIEF_ENTRIES = ("src/tarninfra/doctrine", "tarninfra.doctrine.brief", {67, 70, 71, 72, 73, 74})
# The lines of brief's steps, in the order they run: binding, the result, QUALITY_BAR, the
# result, SOURCE_TIERS, the result, the stream's text and instruction 1, the list, the result.
BRIEF_STEPS = [67, 70, 71, 70, 72, 70, 74, 73, 70]
# The lines that failing allocations reach, in order, in a call after one of its own: one
# that returns a brief allocates its instruction 1 (and the stream's text) and its list, and
# takes its dictionary from what the earlier call freed; one that raises its own error
# allocates only where it fails. A case's first call may find less to reuse.
BRIEF_REACHED = [74, 73]


# ---- running one point -------------------------------------------------------


def attempt(operation, n, every=False):
    """Runs operation() with the n-th allocation failing (every one from the n-th on if
    `every`); returns (value, None) or (None, exception)."""
    _testcapi.set_nomemory(n - 1, 0 if every else n)
    try:
        value = operation()
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        return None, error
    _testcapi.remove_mem_hooks()
    return value, None


def forked(task):
    """Runs task() in a forked copy of this process; its text, or how the copy died and
    the end of what it wrote to stderr (a sanitizer's report, say)."""
    read, write = os.pipe()
    with tempfile.TemporaryFile() as stderr:
        pid = os.fork()
        if pid == 0:
            os.close(read)
            os.dup2(stderr.fileno(), 2)
            try:
                text = task()
            except BaseException as error:
                text = "harness error: " + "".join(traceback.format_exception(error))
            with os.fdopen(write, "w") as out:
                out.write(text)
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as source:
            text = source.read()
        _, status = os.waitpid(pid, 0)
        if not status:
            return text
        stderr.seek(0)
        died = (
            f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"status {os.WEXITSTATUS(status)}"
        )
        return f"died with {died}; {text}; stderr: {stderr.read()[-3000:].decode(errors='replace')}"


def sweep(check, limit=20000, trace=None, start=1):
    """Sweeps check(n, every) over every failure point from `start` on; returns the number of
    points, the source lines of the module's entries that the failures produced, and the
    problems. `trace`, a list, receives the entry lines of each failure of one allocation, in
    order."""
    problems, lines = [], set()
    for n in range(start, limit):
        verdict = forked(lambda n=n: check(n, False))
        if verdict == "clean":
            verdict = forked(lambda n=n: check(n, True))
            if verdict == "clean":
                return n - start, lines, problems
            where = f"allocations from {n} on"
        else:
            where = f"allocation {n}"
        if verdict.startswith("fault"):
            lines.update(int(line) for line in verdict.split()[1:])
            if trace is not None and where == f"allocation {n}":
                trace.append([int(line) for line in verdict.split()[1:]])
        else:
            problems.append(f"{where}: {verdict}")
        if len(problems) >= 20:
            break
    else:
        problems.append(f"the operation still allocates after {limit} points")
    return n, lines, problems


def first_point_with_an_entry(check):
    """The first failure point whose failure adds an entry of the module, or that is past
    the operation's allocations: a failure before the constants are ready adds none, and each
    after adds one (the plain sweeps check that order), so that bisection finds it."""

    def before(n):
        return forked(lambda: check(n, False)) == "fault"

    low, high = 1, 1
    while before(high):
        low, high = high + 1, high * 2
    while low < high:
        middle = (low + high) // 2
        if before(middle):
            low = middle + 1
        else:
            high = middle
    return low


def fault(error, file):
    """The verdict of a documented failure: "fault", then the line of its entry, if any."""
    return " ".join(["fault", *(str(line) for line, _ in module_entries(error, file))])


def module_entries(error, file):
    return [(f.lineno, f.name) for f in traceback.extract_tb(error.__traceback__) if f.filename == file]


def judge_entries(error, entries_of):
    """A problem with the module's traceback entries of `error`, or None."""
    file, name, lines = entries_of
    entries = module_entries(error, file)
    if len(entries) > 1:
        return f"{len(entries)} entries of the module: {entries}"
    if entries and (entries[0][1] != name or entries[0][0] not in lines):
        return f"entry {entries[0]} is not one the module reports"
    return None


def describe(error):
    return f"{type(error).__name__}: {error}"


# ---- imports -------------------------------------------------------------------


def fingerprint(module):
    """What a complete import shows: every attribute the module binds, a brief, the function
    object, and the interning of the table's names; JSON-able, to compare across processes."""
    found = {"values": {}, "identities": []}
    values = found["values"]
    for key, value in vars(module).items():
        if key not in ("__spec__", "__loader__", "__file__", "__builtins__", "__cached__"):
            values[key] = [type(value).__name__, repr(value) if key != "brief" else None]
    found["identities"].append(module.__builtins__ is builtins)
    if module.__name__ == DOCTRINE:
        brief = module.brief
        result = brief("Leadership & Board")
        values["brief()"] = repr(result)
        code = brief.__code__
        values["brief"] = [
            brief.__name__,
            brief.__qualname__,
            brief.__module__,
            brief.__doc__,
            repr(brief.__annotations__),
            code.co_filename,
            code.co_firstlineno,
            code.co_linetable.hex(),
            list(code.co_varnames),
        ]
        names = [
            *module.SOURCE_TIERS,
            *module.QUALITY_BAR,
            *module.SOURCES,
            module.SECTION_ORDER[0],
            brief.__module__,
            *result,
        ]
        found["identities"].append(
            result["doctrine"] is module.QUALITY_BAR and result["tiers"] is module.SOURCE_TIERS
        )
    else:
        names = [k for k, v in module.ASSETS.items() if k.isidentifier()] + [
            v for v in module.ASSETS.values() if v.isalnum()
        ]
    found["identities"] += [sys.intern("".join([n[:1], n[1:]])) is n for n in names]
    return found


def load(spec, registered=True, attributes=0):
    """What the import system does with a found spec: create, register, execute, and
    unregister again when the execution fails. Unless `registered`, the module is executed
    outside the registry, which the module then enters itself (and leaves if it fails).
    `attributes` more are set on the module before it is executed, as an importer may."""
    module = importlib.util.module_from_spec(spec)
    for k in range(attributes):
        setattr(module, f"set_by_the_importer_{k}", k)
    if registered:
        sys.modules[spec.name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        if registered:
            sys.modules.pop(spec.name, None)
        raise
    return module


def spec_references(spec):
    """References to the spec and to the objects that only it carries (its name and parent
    texts are shared with the next import)."""
    return [sys.getrefcount(o) for o in (spec, spec.loader, spec.origin)]


def live_modules(name):
    return [o for o in gc.get_objects() if isinstance(o, types.ModuleType) and o.__name__ == name]


def leftovers(module):
    """Containers holding the module's texts, alive besides the module's own: what a failed
    execution would have leaked, once the next one has replaced its dictionary."""
    own, texts, pending = {id(vars(module))}, set(), [vars(module)]
    if module.__name__ == DOCTRINE:
        pending.append(module.brief.__annotations__)
    while pending:
        container = pending.pop()
        own.add(id(container))
        items = [*container.items()] if type(container) is dict else [(None, v) for v in container]
        for key, value in items:
            if type(key) is str and key.startswith("__"):
                continue
            if type(value) in (dict, list):
                pending.append(value)
            texts.update(t for t in (key, value) if type(t) is str)
    # Names are shared with the rest of the process; the data texts are the module's alone.
    texts = {t for t in texts if len(t) >= 8 and not all(part.isidentifier() for part in t.split("."))}
    found = []
    for o in gc.get_objects():
        if type(o) in (dict, list) and id(o) not in own:
            items = [*o.keys(), *o.values()] if type(o) is dict else o
            if any(type(t) is str and t in texts for t in items):
                found.append(repr(o)[:60])
        if type(o) is dict and id(o) not in own and o.get("__name__") == module.__name__:
            found.append("a module dictionary")
        elif module.__name__ == DOCTRINE and type(o) is type(module.brief) and o is not module.brief:
            found.append(repr(o))
    return found


NO_ANY = (ImportError, "cannot import name Any", 11)


def module_spec(name, package=False):
    """The module's spec as the import system finds it, or, with `package`, as for a package
    (with search locations, so that the module also gets a __path__)."""
    spec = importlib.util.find_spec(name)
    if package:
        spec = importlib.util.spec_from_file_location(name, spec.origin, submodule_search_locations=[])
    return spec


def import_check(name, reference, typing_without_any=False, registered=True, package=False, attributes=0):
    """With `typing_without_any`, the import meets a `typing` module that lacks Any, and its
    own error is NO_ANY; the next import, with the real `typing` back, must be complete.
    Unless `registered`, the module is executed outside the registry (see load); with
    `package` or `attributes`, it is loaded from a richer spec (module_spec, load), and a
    complete load must show `reference["loaded"]`."""
    spec = module_spec(name, package)
    typing = sys.modules["typing"]

    def check(n, every):
        references = spec_references(spec)
        if typing_without_any:
            sys.modules["typing"] = types.ModuleType("typing")
        module, error = attempt(lambda: load(spec, registered, attributes), n, every)
        sys.modules["typing"] = typing
        if error is None:
            if typing_without_any:
                return "imported without Any"
            found = fingerprint(module)
            return (
                "clean" if found["values"] == reference["loaded"]["values"] else "imported, but incompletely"
            )
        own = typing_without_any and type(error) is NO_ANY[0] and str(error) == NO_ANY[1]
        if not own and type(error) is not MemoryError:
            return "raised " + describe(error)
        problem = judge_entries(error, BODY_ENTRIES[name])
        if problem:
            return problem
        if name in sys.modules:
            return "the failed module stays registered"
        verdict = fault(error, BODY_ENTRIES[name][0])
        if own and verdict == f"fault {NO_ANY[2]}":
            verdict = "clean"
        del error
        again = importlib.import_module(name)
        if fingerprint(again) != reference["imported"]:
            return "the next import is incomplete"
        # The frame keeps the failed module's dictionary until the next execution replaces it.
        gc.collect()
        if live_modules(name) != [again] or spec_references(spec) != references:
            return "the failed module, or a reference to its spec, outlives the next import"
        if left := leftovers(again):
            return f"left behind: {', '.join(left)}"
        return verdict

    return check


def sweep_import(name, typing_without_any=False, registered=True, package=False, attributes=0):
    """Returns the points, the lines reached, the problems, and the entry lines of each
    failure of one allocation in order of failure point."""
    reference = {
        "imported": lambda: importlib.import_module(name),
        "loaded": lambda: load(module_spec(name, package), registered, attributes),
    }
    for key, make in reference.items():
        reference[key] = json.loads(forked(lambda make=make: json.dumps(fingerprint(make()))))
        assert all(reference[key]["identities"]), reference
    check = import_check(name, reference, typing_without_any, registered, package, attributes)
    # A richer spec changes what the body's statements allocate; the points before the
    # constants are ready are the plain import's, which its own sweep takes.
    start = first_point_with_an_entry(check) if package or attributes else 1
    trace = []
    return (*sweep(check, trace=trace, start=start), trace)


def prepare_import_sweeps():
    """Everything the sweeping process needs, loaded before the first fork."""
    import typing  # noqa: F401  the doctrine body's `from typing import Any` finds it loaded

    try:
        raise ValueError
    except ValueError as error:
        traceback.extract_tb(error.__traceback__)


def sweep_creation():
    """The creation slot alone, for a spec whose name is built at run time: that text's
    references are the spec's, the interpreter's and a new module's, so one that a failed
    creation keeps shows. Returns the points and the problems."""
    spec = types.SimpleNamespace(
        name="".join(["tarninfra.", "doctrine"]),
        origin=importlib.util.find_spec(DOCTRINE).origin,
        loader=None,
        parent="tarninfra",
        submodule_search_locations=None,
    )
    _imp.create_dynamic(spec)  # loads the artefact; the interpreter keeps the name for its own lookups

    def check(n, every):
        references = sys.getrefcount(spec.name)
        module, error = attempt(lambda: _imp.create_dynamic(spec), n, every)
        if error is not None and type(error) is not MemoryError:
            return "raised " + describe(error)
        verdict = "clean" if error is None else "fault"
        del module, error
        gc.collect()
        return (
            verdict
            if sys.getrefcount(spec.name) == references
            else "a reference to the spec's name outlives it"
        )

    points, _, problems = sweep(check)
    return points, problems


# ---- brief ---------------------------------------------------------------------


class Case:
    """One call of brief: a result for `stream`, or the error (type, message, line)."""

    def __init__(self, label, call, stream=None, error=None, removed=()):
        self.label, self.call, self.stream, self.error, self.removed = label, call, stream, error, removed
        self.reached = [error[2]] if error else BRIEF_REACHED


def brief_cases(doctrine):
    brief = doctrine.brief
    vectorcall = _testcapi.pyobject_vectorcall
    positional = "brief() takes exactly 1 positional argument ({} given)"
    streams = ["Leadership & Board", "naïve — 东京 😀", 42, 1.5, None, Shown("content"), Formats("formatted")]
    cases = [Case(f"brief({s!r})", lambda s=s: brief(s), stream=s) for s in streams]
    cases += [
        Case("brief(stream=...)", lambda: brief(stream="by keyword"), stream="by keyword"),
        Case(
            "keyword equal by its own equality",
            lambda: vectorcall(brief, ("v",), (AliasKeyword("alias"),)),
            stream="v",
        ),
        Case("brief()", lambda: brief(), error=(TypeError, positional.format(0), 67)),
        Case("brief(1, 2)", lambda: brief(1, 2), error=(TypeError, positional.format(2), 67)),
        Case(
            "brief(topic=1)",
            lambda: brief(topic=1),
            error=(TypeError, "brief() got an unexpected keyword argument 'topic'", 67),
        ),
        Case(
            "brief(1, stream=2)",
            lambda: brief(1, stream=2),
            error=(TypeError, "brief() got multiple values for keyword argument 'stream'", 67),
        ),
        Case(
            "the keyword stream twice",
            lambda: vectorcall(brief, ("a", "b"), ("stream", "stream")),
            error=(TypeError, "brief() got multiple values for argument 'stream'", 67),
        ),
        Case(
            "a keyword that is not a string",
            lambda: vectorcall(brief, ("v",), (1,)),
            error=(TypeError, "brief() keywords must be strings", 67),
        ),
        Case(
            "a keyword whose equality raises",
            lambda: vectorcall(brief, ("v",), (FailingKeyword("stream"),)),
            error=(LookupError, "no comparing", 67),
        ),
        Case(
            "QUALITY_BAR deleted",
            lambda: brief("x"),
            removed=["QUALITY_BAR"],
            error=(NameError, "name 'QUALITY_BAR' is not defined", 71),
        ),
        Case(
            "SOURCE_TIERS deleted",
            lambda: brief("x"),
            removed=["SOURCE_TIERS"],
            error=(NameError, "name 'SOURCE_TIERS' is not defined", 72),
        ),
        Case(
            "__format__ raises",
            lambda: brief(Formats("bad stream", ValueError)),
            error=(ValueError, "bad stream", 74),
        ),
        Case(
            "__format__ returns an int",
            lambda: brief(Formats(7)),
            error=(TypeError, "__format__ must return a str, not int", 74),
        ),
    ]
    return cases


def globals_snapshot(doctrine):
    """The module's globals as identities, and the doctrine containers' contents."""
    d = vars(doctrine)
    held = [d, *d.values()] + [
        v for name in ("QUALITY_BAR", "SOURCE_TIERS", "SOURCES") if name in d for v in d[name].values()
    ]
    return (
        [(k, id(v)) for k, v in d.items()],
        [(k, id(v)) for name in ("QUALITY_BAR", "SOURCE_TIERS") if name in d for k, v in d[name].items()],
        [sys.getrefcount(o) for o in held],
    )


def brief_check(doctrine, case, warm, fixed):
    def check(n, every):
        for name in case.removed:
            del vars(doctrine)[name]
        if warm:
            try:
                case.call()
            except Exception:
                pass
        snapshot = globals_snapshot(doctrine)
        stream_refs = sys.getrefcount(case.stream)
        result, error = attempt(case.call, n, every)
        verdict = "clean"
        if error is None:
            if case.error:
                return "returned " + repr(result)
            if (
                list(result) != ["stream", "doctrine", "tiers", "instructions"]
                or result["stream"] is not case.stream
                or result["doctrine"] is not doctrine.QUALITY_BAR
                or result["tiers"] is not doctrine.SOURCE_TIERS
                or result["instructions"] != [first_instruction(format(case.stream)), *fixed]
                or any(a is not b for a, b in zip(result["instructions"][1:], fixed, strict=True))
            ):
                return "returned a malformed brief " + repr(result)
        else:
            problem = judge_entries(error, BRIEF_ENTRIES)
            if problem:
                return problem
            own = case.error and type(error) is case.error[0] and str(error) == case.error[1]
            if own and module_entries(error, BRIEF_ENTRIES[0]) == [(case.error[2], BRIEF_ENTRIES[1])]:
                verdict = "clean"
            elif own or type(error) is MemoryError:
                verdict = fault(error, BRIEF_ENTRIES[0])
            else:
                return "raised " + describe(error)
        del result, error
        for _ in range(2):
            if globals_snapshot(doctrine) == snapshot and sys.getrefcount(case.stream) == stream_refs:
                return verdict
            gc.collect()
        return "changed the module's globals or kept a reference"

    return check


def sweep_brief():
    """Sweeps every case, first at a line not yet failed in the process, then after one
    call of its own; returns {case: points}, the lines of the entries, the problems, and
    {case: [the entry lines of each failure of one allocation, in order of failure point,
    the lines that the case must reach, if known]}."""
    import tarninfra.doctrine as doctrine

    fixed = doctrine.brief("")["instructions"][1:]
    prepare_import_sweeps()
    points, lines, problems, traces = {}, set(), [], {}
    for case in brief_cases(doctrine):
        for warm in (False, True):
            label = f"{case.label}{' after one call' if warm else ''}"
            trace = []
            traces[label] = [trace, case.reached if warm else None]
            count, reached, found = sweep(brief_check(doctrine, case, warm, fixed), trace=trace)
            points[label] = count
            lines |= reached
            problems += [f"{label}: {p}" for p in found]
    return points, lines, problems, traces


# ---- reference totals (debug interpreter) ---------------------------------------


def settle_check(operation, finished, prepare=None):
    """A sweep check that fails operation() at its point again and again, until two failures
    in a row leave the same reference total: "clean" when the operation finished instead,
    "fault" when the total settled, a problem when it keeps changing."""

    def check(n, every):
        if prepare:
            prepare()
        totals = []
        for _ in range(6):
            value, error = attempt(operation, n, every)
            if finished(value, error):
                return "clean"
            del value, error
            gc.collect()
            totals.append(sys.gettotalrefcount() - len(totals))  # less the totals held here
            if len(totals) >= 2 and totals[-1] == totals[-2]:
                return "fault"
        return f"each failure changes the reference total: {totals}"

    return check


def finished(case, value, error):
    """Whether a call of the case ended as it does without failing allocations."""
    if case.error is None:
        return error is None
    return (
        type(error) is case.error[0]
        and str(error) == case.error[1]
        and module_entries(error, BRIEF_ENTRIES[0]) == [(case.error[2], BRIEF_ENTRIES[1])]
    )


def prepare_case(doctrine, case):
    for name in case.removed:
        del vars(doctrine)[name]


def brief_settles():
    """Every failure point of every case, each failed repeatedly; returns the points and
    the problems."""
    import tarninfra.doctrine as doctrine

    prepare_import_sweeps()
    points, problems = 0, []
    for case in brief_cases(doctrine):
        check = settle_check(
            case.call,
            lambda value, error, case=case: finished(case, value, error),
            lambda case=case: prepare_case(doctrine, case),
        )
        count, _, found = sweep(check)
        points += count
        problems += [f"{case.label}: {p}" for p in found]
    return points, problems


def brief_totals_by_line(tries=6):
    """Every line at which a failing allocation makes a case's call fail, failed there again
    and again, each time after a call of its own: a failure changes what the next call
    allocates, so that one allocation number failed again and again would soon fail
    elsewhere (at the result's line) and hide what the first line keeps. The reference total
    must settle. Returns the number of (case, line) pairs and the problems."""
    import tarninfra.doctrine as doctrine

    prepare_import_sweeps()
    file = BRIEF_ENTRIES[0]

    def failed_at(case, n):
        """The line of the one entry when the call fails at its n-th allocation after a call
        without failures: a line, 0 for any other failure, None when it did not fail."""
        attempt(case.call, 10**9)
        value, error = attempt(case.call, n)
        if finished(case, value, error):
            return None
        lines, tb = [], error.__traceback__ if type(error) is MemoryError else None
        while tb:
            if tb.tb_frame.f_code.co_filename == file:
                lines.append(tb.tb_lineno)
            tb = tb.tb_next
        return lines[0] if len(lines) == 1 else 0

    def repeat(case):
        prepare_case(doctrine, case)
        points = {}
        for n in range(1, 20000):
            line = forked(lambda n=n: str(failed_at(case, n)))
            if line == "None":
                break
            points.setdefault(int(line), n)
        points.pop(0, None)
        problems = []
        for line, n in points.items():
            totals, elsewhere = [], 0
            for _ in range(tries):
                elsewhere += failed_at(case, n) != line
                gc.collect()
                totals.append(sys.gettotalrefcount() - len(totals))  # less the totals held here
            if elsewhere:
                problems.append(f"line {line}: {elsewhere} of {tries} tries failed elsewhere")
            elif len(set(totals[-3:])) > 1:
                problems.append(f"line {line}: each failure there changes the reference total: {totals}")
        return json.dumps([len(points), problems])

    pairs, problems = 0, []
    for case in brief_cases(doctrine):
        found = forked(lambda case=case: repeat(case))
        try:
            count, found = json.loads(found)
        except ValueError:
            count, found = 0, [found]
        pairs += count
        problems += [f"{case.label}: {p}" for p in found]
    return pairs, problems


def failed_tries(spec, n, times):
    """The module's execution failed at its n-th allocation up to `times` times, each time on
    a module newly created, as a failed import leaves it (a try that succeeds ends the tries):
    how many of the tries failed."""
    for failed in range(times):
        module = _imp.create_dynamic(spec)
        _, error = attempt(lambda module=module: _imp.exec_dynamic(module), n)
        if error is None:
            return failed
        del module, error
    return times


# What a copy writes: its count, and (on stderr, among anything else) the total at exit.
TRIES_FAILED = re.compile(r"^tries failed: (\d+)$", re.MULTILINE)
EXIT_TOTAL = re.compile(r"^\[(-?\d+) refs, \d+ blocks\]$", re.MULTILINE)


def exit_after(spec, failed, out):
    """Imports the module and ends this copy as the interpreter ends: leaving through
    SystemExit, which no handler or cleanup on the way may catch, it finalizes, and with
    -X showrefcount writes its reference total after that, when it is exact."""
    os.dup2(out, 1)
    os.dup2(out, 2)
    importlib.import_module(spec.name)
    print(f"tries failed: {failed}", flush=True)
    sys.exit(0)


def failed_executions_at_exit(name, batch=16, limit=5000):
    """Every failure point of the execution slot of `name`, failed up to two times and up to
    six (failed_tries), then the module imported and the interpreter's total read at exit. Each
    point runs in a forked copy of this process; after two tries it forks again, and the copy
    of that goes on to six, so that the first two tries of both are the same: the allocations
    that an execution makes depend on the state of its process (its free lists, its memory
    layout), and two processes can meet different ones at the same point. Past the
    execution's last allocation no try fails; a failure that the execution absorbs (a lookup
    error taken as absence) is a point of its own, so the sweep ends only after a whole batch
    of points at which nothing failed; the points of a batch run at once. Returns
    {n: [[tries that failed, the total at exit] after two, after six]} and the problems."""
    spec = importlib.util.find_spec(name)
    found, problems, points = {}, [], range(1, 1 + batch)
    while not problems:
        children = []
        for n in points:
            pipes = [os.pipe(), os.pipe()]
            sys.stdout.flush()
            sys.stderr.flush()
            pid = os.fork()
            if pid == 0:
                failed = failed_tries(spec, n, 2)
                six = os.fork()
                if six == 0:
                    exit_after(spec, failed + (failed_tries(spec, n, 4) if failed == 2 else 0), pipes[1][1])
                os.waitpid(six, 0)
                exit_after(spec, failed, pipes[0][1])
            for _, write in pipes:
                os.close(write)
            children.append((n, pid, [read for read, _ in pipes]))
        for at, pid, reads in children:
            texts = []
            for read in reads:
                with os.fdopen(read) as source:
                    texts.append(source.read())
            _, status = os.waitpid(pid, 0)
            for text in texts:
                failed, total = TRIES_FAILED.search(text), EXIT_TOTAL.search(text)
                if status or not failed or not total:
                    problems.append(f"allocation {at}: a copy ended with status {status}: {text[-3000:]}")
                    break
                found.setdefault(at, []).append([int(failed.group(1)), int(total.group(1))])
        if not any(failed for at in points for failed, _ in found.get(at, [])):
            break
        if points[-1] >= limit:
            problems.append(f"the execution still allocates after {limit} points")
        points = range(points[-1] + 1, points[-1] + 1 + batch)
    return found, problems
