"""brief against callers that fight back: streams whose format operation raises, returns what
it must not, re-enters brief or rewrites the module; keyword names whose equality misbehaves;
globals deleted, replaced by other objects or shadowed by keys whose comparison raises."""

import builtins
import json
import sys
import traceback

import pytest
from callers import first_instruction
from conftest import run_child

import tarninfra.doctrine as doctrine
from tarninfra.doctrine import brief

_testcapi = pytest.importorskip("_testcapi")

FILE, NAME = "src/tarninfra/doctrine", "tarninfra.doctrine.brief"


def entries(error):
    return [
        f.lineno for f in traceback.extract_tb(error.__traceback__) if f.filename == FILE and f.name == NAME
    ]


@pytest.fixture
def module_globals():
    saved = dict(vars(doctrine))
    yield vars(doctrine)
    vars(doctrine).clear()
    vars(doctrine).update(saved)


class Stream:
    """A stream whose format operation runs `action`."""

    def __init__(self, action):
        self.action = action

    def __format__(self, spec):
        return self.action(self)


def raising(error):
    def action(stream):
        raise error

    return action


@pytest.mark.parametrize(
    "error",
    [
        ValueError("bad"),
        KeyboardInterrupt(),
        SystemExit(3),
        MemoryError(),
        RecursionError("deep"),
        GeneratorExit(),
    ],
    ids=lambda e: type(e).__name__,
)
def test_an_error_of_the_format_operation_is_raised_as_it_is(module_globals, error):
    stream = Stream(raising(error))
    before = dict(module_globals), sys.getrefcount(stream)
    with pytest.raises(BaseException) as caught:
        brief(stream)
    assert caught.value is error
    # Our entry first, then the frames of the stream's own code.
    assert entries(caught.value) == [74]
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "action"
    del caught
    error.__traceback__ = None
    assert (dict(module_globals), sys.getrefcount(stream)) == before


class Text(str):
    pass


def test_a_text_subclass_from_the_format_operation_is_used_for_its_content():
    stream = Stream(lambda stream: Text("sub\u00e9class"))
    assert brief(stream)["instructions"][0] == first_instruction("sub\u00e9class")


def test_a_format_operation_may_call_brief_again():
    inner = Stream(lambda stream: brief("inner")["instructions"][0])
    result = brief(inner)
    assert result["stream"] is inner
    assert result["instructions"][0] == first_instruction(first_instruction("inner"))


def test_endless_re_entry_ends_in_a_recursion_error_and_brief_still_works():
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        with pytest.raises(RecursionError) as caught:
            brief(Stream(lambda stream: brief(stream)))
    finally:
        sys.setrecursionlimit(limit)
    levels = entries(caught.value)
    assert len(levels) > 20 and set(levels) == {74}
    assert brief("after")["instructions"][0] == first_instruction("after")


def test_re_entry_that_never_passes_through_python_code_ends_in_a_recursion_error():
    # brief, format, the special lookup of __format__, the property's getter, brief: a cycle
    # of C calls alone, which the eval loop's depth check never sees. As for a Python function
    # (and for the builtin format in the same cycle), it ends in RecursionError; the innermost
    # call fails at its binding's line and every call around it at the format operation's.
    out = run_child("""
        import traceback
        from tarninfra.doctrine import brief

        class Stream:
            __format__ = property(brief)

        for call in (brief, format):
            try:
                call(Stream())
            except RecursionError as error:
                lines = [f.lineno for f in traceback.extract_tb(error.__traceback__) if f.name == "tarninfra.doctrine.brief"]
                print(call.__name__, type(error).__name__, lines[-1], set(lines[:-1]) == {74}, len(lines) > 50)
        print(brief("after")["stream"])
        """)
    assert out.stdout.splitlines() == [
        "brief RecursionError 67 True True",
        "format RecursionError 67 True True",
        "after",
    ]


# brief held by a partial alone, and caller's code inside the call that resets the partial: the
# call holds brief until it returns, as a Python function's frame holds its function.
HELD_BY_A_PARTIAL = """
import functools, json
import tarninfra.doctrine as doctrine

held = functools.partial(vars(doctrine).pop("brief"))
armed = False

def let_go():
    if armed:
        held.__setstate__((print, (), None, None))

class Keyword(str):
    def __eq__(self, other):
        let_go()
        return str.__eq__(self, other)

    __hash__ = str.__hash__

class Collider:
    def __hash__(self):
        return hash("QUALITY_BAR")

    def __eq__(self, other):
        let_go()
        return False
"""


@pytest.mark.parametrize(
    "call",
    [
        'armed = True; result = held(**{Keyword("stream"): "x"})',
        # Put back after the colliding key, QUALITY_BAR's lookup compares that key first.
        'g = vars(doctrine); bar = g.pop("QUALITY_BAR"); g[Collider()] = 0; g["QUALITY_BAR"] = bar; armed = True; result = held("x")',
    ],
    ids=["keyword-equality", "colliding-global"],
)
def test_the_last_reference_to_brief_going_during_its_call(call):
    out = run_child(
        HELD_BY_A_PARTIAL
        + call
        + "\n"
        + 'print(json.dumps([held.func is print, list(result), result["stream"], result["doctrine"] is doctrine.QUALITY_BAR]))'
    )
    assert json.loads(out.stdout) == [True, ["stream", "doctrine", "tiers", "instructions"], "x", True]


def test_a_format_operation_that_rewrites_the_module_gets_what_was_looked_up_before(module_globals):
    bar, tiers = doctrine.QUALITY_BAR, doctrine.SOURCE_TIERS

    def rewrite(stream):
        module_globals["QUALITY_BAR"] = {"replaced": "during the call"}
        del module_globals["SOURCE_TIERS"]
        module_globals.pop("brief")
        return "rewritten"

    result = brief(Stream(rewrite))
    assert result["doctrine"] is bar and result["tiers"] is tiers
    assert result["instructions"][0] == first_instruction("rewritten")
    with pytest.raises(NameError, match="^name 'SOURCE_TIERS' is not defined$"):
        brief("next")


def test_a_format_operation_that_clears_the_module():
    saved = dict(vars(doctrine))
    try:
        result = brief(Stream(lambda stream: vars(doctrine).clear() or "cleared"))
        assert result["doctrine"] is saved["QUALITY_BAR"]
        with pytest.raises(NameError) as caught:
            brief("next")
        assert str(caught.value) == "name 'QUALITY_BAR' is not defined" and entries(caught.value) == [71]
    finally:
        vars(doctrine).update(saved)


class Keyword(str):
    """A keyword name whose equality with "stream" is `compare`."""

    def __new__(cls, text, compare):
        self = super().__new__(cls, text)
        self.compare = compare
        return self

    def __eq__(self, other):
        return self.compare(self, other)

    __hash__ = str.__hash__


class Truthless:
    def __bool__(self):
        raise ArithmeticError("no truth")


def call_with_keyword(keyword, value="v"):
    return _testcapi.pyobject_vectorcall(brief, (value,), (keyword,))


@pytest.mark.parametrize(
    "compare, error, message",
    [
        (lambda self, other: Truthless(), ArithmeticError, "no truth"),
        (lambda self, other: 1 / 0, ZeroDivisionError, "division by zero"),
        (lambda self, other: NotImplemented, TypeError, "brief() got an unexpected keyword argument 'odd'"),
        (lambda self, other: False, TypeError, "brief() got an unexpected keyword argument 'odd'"),
    ],
    ids=["truth-raises", "equality-raises", "not-implemented", "unequal"],
)
def test_keyword_names_whose_equality_misbehaves(compare, error, message):
    with pytest.raises(error) as caught:
        call_with_keyword(Keyword("odd", compare))
    assert str(caught.value) == message
    assert entries(caught.value) == [67]


def test_a_keyword_name_whose_equality_calls_brief_and_rewrites_the_module(module_globals):
    def compare(self, other):
        brief("from the comparison")
        del module_globals["QUALITY_BAR"]
        return True

    with pytest.raises(NameError) as caught:
        call_with_keyword(Keyword("alias", compare))
    assert entries(caught.value) == [71]


@pytest.mark.parametrize(
    "bar, tiers",
    [(42, None), ("text", ["list"]), (brief, doctrine)],
    ids=["int-none", "text-list", "objects"],
)
def test_globals_replaced_by_other_objects_are_handed_out(module_globals, bar, tiers):
    module_globals["QUALITY_BAR"], module_globals["SOURCE_TIERS"] = bar, tiers
    result = brief("x")
    assert result["doctrine"] is bar and result["tiers"] is tiers


class Collider:
    """A key with the hash of a global's name whose comparison raises."""

    def __init__(self, name):
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        raise LookupError("compared")


@pytest.mark.parametrize("in_builtins", [False, True], ids=["builtins-lack-it", "builtins-have-it"])
def test_a_colliding_key_whose_comparison_raises(module_globals, in_builtins):
    # The lookup's error is the call's, even where the builtins have the name.
    del module_globals["QUALITY_BAR"]
    module_globals[Collider("QUALITY_BAR")] = "shadow"
    if in_builtins:
        builtins.QUALITY_BAR = {"from": "builtins"}
    try:
        with pytest.raises(LookupError) as caught:
            brief("x")
    finally:
        vars(builtins).pop("QUALITY_BAR", None)
    assert entries(caught.value) == [71]


@pytest.fixture
def builtins_getattr():
    yield lambda hook: setattr(builtins, "__getattr__", hook)
    vars(builtins).pop("__getattr__", None)


@pytest.mark.parametrize(
    "hook, outcome",
    [
        (lambda name: {"from": name}, {"from": "QUALITY_BAR"}),
        (lambda name: (_ for _ in ()).throw(AttributeError(name)), NameError),
        (lambda name: (_ for _ in ()).throw(OSError(name)), OSError),
    ],
    ids=["returns", "attribute-error", "raises"],
)
def test_a_missing_global_reaches_the_builtins_module_s_own_lookup(
    module_globals, builtins_getattr, hook, outcome
):
    del module_globals["QUALITY_BAR"]
    builtins_getattr(hook)
    if isinstance(outcome, dict):
        assert brief("x")["doctrine"] == outcome
        return
    with pytest.raises(outcome) as caught:
        brief("x")
    assert entries(caught.value) == [71]


def test_calls_while_the_interpreter_tears_the_module_down():
    # At exit the interpreter empties module dictionaries; brief, held elsewhere, meets
    # whatever is left of its globals: a brief of what is bound there, or a NameError.
    out = run_child("""
        import atexit, sys
        from tarninfra.doctrine import brief
        import tarninfra.doctrine as doctrine

        def attempt(where):
            try:
                result = brief(where)
                sys.stdout.write(f"{where}: {list(result)} {type(result['doctrine']).__name__}\\n")
            except NameError as error:
                sys.stdout.write(f"{where}: NameError {error}\\n")

        class Late:
            def __init__(self, where):
                self.where = where

            def __del__(self):
                attempt(self.where)

        doctrine.late = Late("module teardown")
        atexit.register(attempt, "atexit")
        """)
    lines = out.stdout.splitlines()
    assert lines[0] == "atexit: ['stream', 'doctrine', 'tiers', 'instructions'] dict"
    assert len(lines) == 2 and lines[1].startswith("module teardown: "), lines
    assert out.stderr == ""


def test_code_that_runs_while_an_entry_is_made_leaves_both_entries_whole():
    # A code watcher that fails is reported to sys.unraisablehook, which so runs while the code
    # object of brief's entry is made. There it drops the traceback of the exception being
    # reported, and fails brief at the same line, so that the line's entry is made within its
    # own making. The exception keeps the frames it carried; the line keeps one code object,
    # and the one it no longer keeps is freed.
    out = run_child("""
        import gc, sys, traceback, weakref, _testcapi
        from tarninfra.doctrine import brief

        class Raising:
            def __init__(self, error):
                self.error = error

            def __format__(self, spec):
                raise self.error

        outer, inner = ValueError("outer"), ValueError("inner")
        reentered = []

        def hook(unraisable):
            if reentered:
                return
            reentered.append(True)
            outer.__traceback__ = None
            try:
                brief(Raising(inner))
            except ValueError:
                pass

        def entry_code(error):
            tb = error.__traceback__
            while tb.tb_frame.f_code.co_filename != "src/tarninfra/doctrine":
                tb = tb.tb_next
            return tb.tb_frame.f_code

        sys.unraisablehook = hook
        watcher = _testcapi.add_code_watcher(2)
        try:
            brief(Raising(outer))
        except ValueError:
            pass
        _testcapi.clear_code_watcher(watcher)
        sys.unraisablehook = sys.__unraisablehook__
        print(*[f"{f.name}:{f.lineno}" for f in traceback.extract_tb(outer.__traceback__)][-2:])
        inner_code = weakref.ref(entry_code(inner))
        try:
            brief(Raising(ValueError("later")))
        except ValueError as later:
            print(entry_code(later) is entry_code(outer))
        del inner
        gc.collect()
        print(inner_code() is None)
        """)
    shown, *rest = out.stdout.splitlines()
    assert shown.split()[0] == "tarninfra.doctrine.brief:74" and shown.split()[1].startswith("__format__:")
    assert rest == ["True", "True"]
