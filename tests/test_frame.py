"""The module frame both artefacts share: creation, execution, registration, the version
warning, and the traceback entries of failing module code."""

import ast
import builtins
import importlib
import sys
import traceback

import pytest
from conftest import LOAD_FROM, run_child, variant_artefact

import tarninfra._assets
import tarninfra.doctrine

MODULES = [tarninfra.doctrine, tarninfra._assets]
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def module_entries(tb, file_prefix="src/tarninfra/"):
    return [
        (f.filename, f.lineno, f.name) for f in traceback.extract_tb(tb) if f.filename.startswith(file_prefix)
    ]


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_reimport_and_reload_hand_back_the_held_module(module):
    # The import system sets its own dunder attributes anew; the module's own stay.
    def own():
        return {
            k: v
            for k, v in vars(module).items()
            if not k.startswith("__") or k in ("__builtins__", "__test__")
        }

    before = own()
    del sys.modules[module.__name__]
    try:
        again = importlib.import_module(module.__name__)
    finally:
        sys.modules[module.__name__] = module
    assert again is module
    assert importlib.reload(module) is module
    after = own()
    assert after.keys() == before.keys()
    for name, value in before.items():
        assert after[name] is value, name


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_module_attributes_from_the_spec(module):
    spec = module.__spec__
    assert module.__builtins__ is builtins
    assert module.__loader__ is spec.loader
    assert module.__file__ == spec.origin
    assert module.__package__ == "tarninfra"
    assert not hasattr(module, "__path__")
    assert module.__test__ == {}


# The creation slot called directly with a spec of our own: what it copies is the spec's
# (the import system's module_from_spec would set these attributes itself).
CREATE = """
import _imp, importlib.util
origin = importlib.util.find_spec("tarninfra.doctrine").origin
def create(attributes):
    spec = type("Spec", (), {"name": "tarninfra.doctrine", "origin": origin, **attributes})()
    try:
        module = _imp.create_dynamic(spec)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    found = {k: v for k, v in vars(module).items() if k not in ("__name__", "__doc__", "__spec__")}
    if found.get("__file__") is not None:
        found["__file__"] = found["__file__"] == origin
    return found
"""


@pytest.mark.parametrize(
    "attributes, expected",
    [
        (
            "dict(loader='L', parent='pkg', submodule_search_locations=['here'])",
            {"__loader__": "L", "__file__": True, "__package__": "pkg", "__path__": ["here"]},
        ),
        (
            "dict(loader=None, parent=None, submodule_search_locations=None)",
            {"__loader__": None, "__file__": True, "__package__": None},
        ),
        # The import system reads the origin first, as the file to load; the slot's own read
        # may then give None, which is stored.
        (
            "dict(origin=property(lambda self, reads=iter([origin]): next(reads, None)))",
            {"__loader__": None, "__file__": None, "__package__": None},
        ),
        # A new module has __loader__ and __package__ of None already; nothing else is added.
        ("{}", {"__loader__": None, "__file__": True, "__package__": None}),
        ("dict(parent=property(lambda self: 1 / 0))", "ZeroDivisionError: division by zero"),
    ],
    ids=[
        "every-attribute",
        "nones",
        "origin-none-on-the-slot-s-read",
        "missing-ones-skipped",
        "reading-raises",
    ],
)
def test_creation_copies_the_spec_s_attributes(attributes, expected):
    out = run_child(f"print(repr(create({attributes})))", prelude=CREATE).stdout
    assert ast.literal_eval(out) == expected


def test_creation_checks_the_name_that_it_reads():
    # The interpreter reads and checks the spec's name before the creation slot reads it
    # again; a name that is a text only for the interpreter's reads is refused there too.
    out = run_child(
        """
        reads, odd_read = 0, None
        def name(spec):
            global reads
            reads += 1
            return 42 if reads == odd_read else "tarninfra.doctrine"
        print(type(create({"name": property(name)})).__name__)
        odd_read, reads = reads, 0
        print(create({"name": property(name)}))
        """,
        prelude=CREATE,
    ).stdout.splitlines()
    assert out == ["dict", "TypeError: module name must be str, not int"]


@pytest.mark.parametrize(
    "first, then",
    [("main", "sub"), ("sub", "main")],
    ids=["main-then-subinterpreter", "subinterpreter-then-main"],
)
@pytest.mark.parametrize("module", ["tarninfra.doctrine", "tarninfra._assets"])
def test_second_interpreter_is_refused(module, first, then):
    out = run_child(f"""
        import _interpreters, sys
        sub = _interpreters.create("legacy")
        def load(where):
            if where == "main":
                try:
                    __import__("{module}")
                    return "ok"
                except ImportError as e:
                    return "ImportError: " + str(e)
            failure = _interpreters.exec(sub, "import {module}")
            return "ok" if failure is None else failure.type.__name__ + ": " + failure.msg
        print(load("{first}"))
        print(load("{then}"))
        if "{first}" == "main":
            print(sys.modules["{module}"].__name__)
        _interpreters.destroy(sub)
        """).stdout.splitlines()
    assert out[0] == "ok"
    assert out[1] == "ImportError: " + INTERPRETER_CHANGE
    if first == "main":
        assert out[2] == module


def test_an_isolated_subinterpreter_is_refused_before_anything_is_pinned():
    # The interpreter refuses a module without a per-interpreter-GIL slot in an isolated
    # interpreter before the creation slot runs: the main interpreter is not locked out,
    # and it is the one pinned afterwards.
    out = run_child("""
        import _interpreters
        isolated = _interpreters.create()
        failure = _interpreters.exec(isolated, "import tarninfra.doctrine")
        print(failure.type.__name__, "subinterpreters" in failure.msg)
        import tarninfra.doctrine
        print(tarninfra.doctrine.brief("x")["stream"])
        legacy = _interpreters.create("legacy")
        print(_interpreters.exec(legacy, "import tarninfra.doctrine").msg)
        """).stdout.splitlines()
    assert out == ["ImportError True", "x", INTERPRETER_CHANGE]


def test_a_second_module_object_cannot_be_executed():
    out = run_child("""
        import _imp, importlib.util
        spec = importlib.util.find_spec("tarninfra.doctrine")
        first, second = _imp.create_dynamic(spec), _imp.create_dynamic(spec)
        print(first is not second)
        _imp.exec_dynamic(first)
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            print(e)
        print(_imp.create_dynamic(spec) is first)
        """).stdout.splitlines()
    assert out == [
        "True",
        "Module 'doctrine' has already been imported. Re-initialisation is not supported.",
        "True",
    ]


@pytest.mark.parametrize("taken", [False, True], ids=["free", "taken"])
def test_registration_under_the_full_dotted_name(taken):
    out = run_child(
        f"""
        import importlib.util, sys
        path = importlib.util.find_spec("tarninfra.doctrine").origin
        sentinel = object()
        if {taken}:
            sys.modules["tarninfra.doctrine"] = sentinel
        module = load_from(path, "other.doctrine")
        entry = sys.modules["tarninfra.doctrine"]
        print(entry is module, entry is sentinel, module.__name__)
        """,
        prelude=LOAD_FROM,
    ).stdout.split()
    assert out == (["False", "True", "other.doctrine"] if taken else ["True", "False", "other.doctrine"])


@pytest.mark.parametrize(
    "other_entry", [None, "before", "during"], ids=["none", "made-before", "made-during-the-body"]
)
def test_a_failed_execution_takes_back_only_the_registration_it_made(other_entry):
    # Executed under another name, the module registers itself under its full dotted name,
    # then its body fails: that entry goes with it, an entry that someone else made (before
    # the execution, or in place of ours while the body ran) stays, and the next import runs
    # afresh.
    out = run_child(
        f"""
        import importlib.util, sys, types
        sentinel = object()
        class Failing(types.ModuleType):
            def __getattr__(self, name):
                if {other_entry!r} == "during":
                    sys.modules["tarninfra.doctrine"] = sentinel
                raise LookupError(name)
        path = importlib.util.find_spec("tarninfra.doctrine").origin
        import typing
        if {other_entry!r} == "before":
            sys.modules["tarninfra.doctrine"] = sentinel
        sys.modules["typing"] = Failing("typing")
        try:
            load_from(path, "other.doctrine")
        except LookupError as error:
            print("failed:", error)
        print(sys.modules.get("tarninfra.doctrine", "absent") is (sentinel if {other_entry!r} else "absent"))
        sys.modules["typing"] = typing
        sys.modules.pop("tarninfra.doctrine", None)
        import tarninfra.doctrine as doctrine
        print(doctrine.__name__, len(doctrine.SOURCE_TIERS), doctrine.brief("x")["stream"])
        """,
        prelude=LOAD_FROM,
    ).stdout.splitlines()
    assert out == ["failed: Any", "True", "tarninfra.doctrine 4 x"]


def test_version_mismatch_warns_once_with_the_exact_text():
    path = variant_artefact("expects-3.13", "doctrine")
    out = run_child(
        f"""
        import sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            load_from({str(path)!r}, "tarninfra.doctrine")
            del sys.modules["tarninfra.doctrine"]
            load_from({str(path)!r}, "tarninfra.doctrine")
        for w in caught:
            print(w.category.__name__, w.message)
        """,
        prelude=LOAD_FROM,
    ).stdout.splitlines()
    running = "{}.{}".format(*sys.version_info[:2])
    assert out == [
        f"RuntimeWarning compile time Python version 3.13 of module 'tarninfra.doctrine' "
        f"does not match runtime version {running}"
    ]


def test_version_warning_as_error_fails_the_import_without_an_entry():
    path = variant_artefact("expects-3.13", "_assets")
    out = run_child(
        f"""
        import sys, traceback, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            load_from({str(path)!r}, "tarninfra._assets")
        except RuntimeWarning as e:
            print(type(e).__name__, any(f.filename.startswith("src/") for f in traceback.extract_tb(e.__traceback__)))
        warnings.simplefilter("ignore", RuntimeWarning)
        sys.modules.pop("tarninfra._assets", None)
        print(len(load_from({str(path)!r}, "tarninfra._assets").ASSETS))
        """,
        prelude=LOAD_FROM,
    ).stdout.split()
    assert out == ["RuntimeWarning", "False", "12"]


def test_matching_interpreter_issues_no_warning():
    out = run_child(
        "import warnings; warnings.simplefilter('error'); import tarninfra.doctrine, tarninfra._assets"
    )
    assert out.stderr == ""


def test_failing_body_statement_adds_one_entry_and_the_next_import_starts_afresh(tmp_path):
    # A `typing` whose import raises: the failing operation's own entries come after ours.
    fake = tmp_path / "typing.py"
    fake.write_text("raise ValueError('no typing here')\n")
    out = run_child(f"""
        import sys, traceback
        sys.modules.pop("typing", None)
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            import tarninfra.doctrine
        except ValueError as e:
            failed = e
        entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(failed.__traceback__)]
        ours = [i for i, e in enumerate(entries) if e[0] == "src/tarninfra/doctrine"]
        print(entries[ours[0]], len(ours), entries[ours[0] + 1][0].endswith("typing.py"))
        print("tarninfra.doctrine" in sys.modules)
        sys.path.pop(0)
        import typing, tarninfra.doctrine
        print(tarninfra.doctrine.Any is typing.Any)
        """).stdout.splitlines()
    assert out == ["('src/tarninfra/doctrine', 11, 'init tarninfra.doctrine') 1 True", "False", "True"]


def test_entries_keep_their_lines_whatever_order_they_are_first_made_in():
    # Each line's code object is made once and kept by line: failures met first at descending
    # lines (each made in front of the others), then again in another order, each show their
    # own line, with the code object made the first time.
    out = run_child("""
        import sys, traceback
        import tarninfra.doctrine as doctrine
        from callers import Formats
        saved = dict(vars(doctrine))
        def fail(line):
            try:
                if line == 67:
                    doctrine.brief()
                elif line == 74:
                    doctrine.brief(Formats("x", ValueError))
                else:
                    del vars(doctrine)["QUALITY_BAR" if line == 71 else "SOURCE_TIERS"]
                    doctrine.brief("x")
            except (TypeError, ValueError, NameError) as error:
                tb = error.__traceback__
                while tb.tb_frame.f_code.co_filename != "src/tarninfra/doctrine":
                    tb = tb.tb_next
                return tb.tb_lineno, tb.tb_frame.f_code
            finally:
                vars(doctrine).update(saved)
        first = {line: fail(line) for line in (74, 72, 71, 67)}
        again = {line: fail(line) for line in (71, 74, 67, 72)}
        print(all(first[line][0] == line and again[line][0] == line for line in first),
              all(again[line][1] is first[line][1] for line in first))
        """).stdout.split()
    assert out == ["True", "True"]


def test_failures_at_one_line_share_one_code_object():
    codes = []
    for _ in range(2):
        with pytest.raises(TypeError) as caught:
            tarninfra.doctrine.brief()
        tb = caught.value.__traceback__
        while tb.tb_next:
            tb = tb.tb_next
        codes.append(tb.tb_frame.f_code)
        assert (tb.tb_frame.f_code.co_filename, tb.tb_lineno, tb.tb_frame.f_code.co_name) == (
            "src/tarninfra/doctrine",
            67,
            "tarninfra.doctrine.brief",
        )
        assert tb.tb_frame.f_globals is vars(tarninfra.doctrine)
    assert codes[0] is codes[1]
