"""brief(stream): the result, the argument binding and its errors, the body's failures with
their traceback lines, and the function object's Python-function behaviour."""

import copy
import gc
import inspect
import json
import pickle
import pydoc
import sys
import traceback
import tracemalloc
import types
import weakref

import pytest
from callers import AliasKeyword, FailingKeyword, Formats, Shown, first_instruction
from conftest import run_child

import tarninfra.doctrine as doctrine
from tarninfra.doctrine import brief

_testcapi = pytest.importorskip("_testcapi")

INSTRUCTIONS = [
    "Use 2-5 targeted searches. Return every fact with (source, YYYY-MM-DD) and a tier letter.",
    "Never invent a date or a number. Write 'not verified' instead.",
    "List any contradictions and any searches that found nothing.",
]


def brief_entries(error):
    return [
        (f.filename, f.lineno, f.name)
        for f in traceback.extract_tb(error.__traceback__)
        if f.filename == "src/tarninfra/doctrine"
    ]


@pytest.fixture
def globals_restored():
    saved = {k: doctrine.__dict__[k] for k in ("QUALITY_BAR", "SOURCE_TIERS")}
    yield doctrine.__dict__
    doctrine.__dict__.update(saved)


def test_result_for_a_stream():
    result = brief("Leadership & Board")
    assert list(result) == ["stream", "doctrine", "tiers", "instructions"]
    assert result["stream"] == "Leadership & Board"
    assert result["doctrine"] is doctrine.QUALITY_BAR
    assert result["tiers"] is doctrine.SOURCE_TIERS
    assert result["instructions"] == [first_instruction("Leadership & Board"), *INSTRUCTIONS]
    assert type(result) is dict and type(result["instructions"]) is list


@pytest.mark.parametrize(
    "stream, text",
    [
        ("Leadership & Board", "Leadership & Board"),
        ("", ""),
        ("not a stream", "not a stream"),
        ("O'Brien", "O'Brien"),
        ("café", "café"),
        ("东京", "东京"),
        ("naïve — 东京 😀", "naïve — 东京 😀"),
        (42, "42"),
        (None, "None"),
        (True, "True"),
        (1.5, "1.5"),
        (Shown("content"), "shown"),
        (Formats("formatted"), "formatted"),
        (Formats("东京 😀"), "东京 😀"),
    ],
    ids=repr,
)
def test_stream_text_is_that_of_the_format_operation(stream, text):
    result = brief(stream)
    assert result["stream"] is stream
    # A text made one character width too narrow compares equal; its encoding does not.
    made, expected = result["instructions"][0], first_instruction(text)
    assert made == expected and made.encode() == expected.encode()


def test_keyword_and_positional_calls_agree():
    assert brief(stream="x") == brief("x")


def test_calls_share_the_doctrine_and_the_fixed_instructions():
    one, two = brief("a"), brief("a")
    assert one is not two and one["instructions"] is not two["instructions"]
    assert one["doctrine"] is two["doctrine"] and one["tiers"] is two["tiers"]
    for k in (1, 2, 3):
        assert one["instructions"][k] is two["instructions"][k]
    assert one["instructions"][0] is not two["instructions"][0]


def test_changes_through_a_brief_are_the_doctrine_s(globals_restored):
    brief("x")["doctrine"]["novelty"] = "rule"
    try:
        assert brief("y")["doctrine"]["novelty"] == "rule"
        assert doctrine.QUALITY_BAR["novelty"] == "rule"
    finally:
        del doctrine.QUALITY_BAR["novelty"]
    doctrine.SOURCE_TIERS = replaced = {"Z": "new"}
    assert brief("x")["tiers"] is replaced


@pytest.mark.parametrize(
    "rebind",
    [
        lambda g, new: setattr(doctrine, "QUALITY_BAR", new),
        lambda g, new: g.__setitem__("QUALITY_BAR", new),
        lambda g, new: g.update(QUALITY_BAR=new),
        lambda g, new: (g.pop("QUALITY_BAR"), g.setdefault("QUALITY_BAR", new)),
        lambda g, new: exec("global QUALITY_BAR\nQUALITY_BAR = new", g, {"new": new}),
    ],
    ids=["setattr", "item", "update", "pop-setdefault", "global-statement"],
)
def test_every_rebinding_is_seen_by_the_next_call(globals_restored, rebind):
    first = brief("x")["doctrine"]
    assert brief("x")["doctrine"] is first
    rebind(globals_restored, new := {"new": "rule"})
    assert brief("x")["doctrine"] is new


@pytest.mark.parametrize("name, key", [("QUALITY_BAR", "doctrine"), ("SOURCE_TIERS", "tiers")])
def test_deleting_and_re_adding_a_global_is_seen_by_the_next_call(globals_restored, name, key):
    brief("x")
    saved = globals_restored.pop(name)
    with pytest.raises(NameError):
        brief("x")
    globals_restored[name] = again = {"again": "bound"}
    assert brief("x")[key] is again
    globals_restored[name] = saved
    assert brief("x")[key] is saved


def test_importing_the_module_takes_no_dictionary_watcher():
    # Dictionary watchers are a few slots per interpreter; count how many are free.
    out = run_child("""
        import sys, _testcapi
        def free_watchers():
            added = []
            while True:
                try:
                    added.append(_testcapi.add_dict_watcher(0))
                except (RuntimeError, ValueError):
                    break
            for watcher in added:
                _testcapi.clear_dict_watcher(watcher)
            return len(added)
        before = free_watchers()
        import tarninfra.doctrine as doctrine
        for _ in range(3):
            doctrine.brief("x")
        doctrine.QUALITY_BAR = doctrine.QUALITY_BAR
        print(before, free_watchers())
        """).stdout.split()
    assert out[0] == out[1] and int(out[0]) > 0, out


def test_a_key_that_runs_code_is_asked_at_every_call(globals_restored):
    class Key:
        """Equal to "QUALITY_BAR" once after being armed."""

        armed = False

        def __hash__(self):
            return hash("QUALITY_BAR")

        def __eq__(self, other):
            answer, Key.armed = Key.armed, False
            return answer

    brief("x")
    bar = globals_restored.pop("QUALITY_BAR")
    key = Key()
    globals_restored[key] = marker = {"from": "key"}
    globals_restored["QUALITY_BAR"] = bar
    try:
        Key.armed = True
        assert brief("x")["doctrine"] is marker
        assert brief("x")["doctrine"] is bar
    finally:
        del globals_restored[key]


def test_builtins_serve_a_global_that_the_module_lacks(globals_restored):
    import builtins

    del globals_restored["SOURCE_TIERS"]
    builtins.SOURCE_TIERS = marker = {"from": "builtins"}
    try:
        assert brief("x")["tiers"] is marker
    finally:
        del builtins.SOURCE_TIERS


@pytest.mark.parametrize(
    "deleted, missing, line",
    [
        (["QUALITY_BAR"], "QUALITY_BAR", 71),
        (["SOURCE_TIERS"], "SOURCE_TIERS", 72),
        (["SOURCE_TIERS", "QUALITY_BAR"], "QUALITY_BAR", 71),
        ("every global", "QUALITY_BAR", 71),
    ],
)
def test_a_missing_global_is_a_name_error(globals_restored, deleted, missing, line):
    saved = dict(globals_restored)
    for name in list(globals_restored) if deleted == "every global" else deleted:
        del globals_restored[name]
    try:
        with pytest.raises(NameError) as caught:
            brief(Formats("not reached", ValueError))
    finally:
        globals_restored.update(saved)
    assert str(caught.value) == f"name '{missing}' is not defined"
    assert caught.value.name == missing
    assert brief_entries(caught.value) == [("src/tarninfra/doctrine", line, "tarninfra.doctrine.brief")]


def test_a_missing_global_gets_the_interpreter_s_suggestion(globals_restored):
    # The suggestion comes from the globals of brief's entry, as they are when it is shown.
    globals_restored["QUALITY_BARS"] = globals_restored.pop("QUALITY_BAR")
    try:
        with pytest.raises(NameError) as caught:
            brief("x")
        shown = "".join(traceback.format_exception(caught.value))
    finally:
        globals_restored["QUALITY_BAR"] = globals_restored.pop("QUALITY_BARS")
    assert shown.rstrip().endswith(
        "NameError: name 'QUALITY_BAR' is not defined. Did you mean: 'QUALITY_BARS'?"
    )


@pytest.mark.parametrize(
    "stream, error, message",
    [
        (Formats("bad stream", ValueError), ValueError, "bad stream"),
        (Formats(7), TypeError, "__format__ must return a str, not int"),
        (Formats(None), TypeError, "__format__ must return a str, not NoneType"),
        (Formats(b"bytes"), TypeError, "__format__ must return a str, not bytes"),
        (Formats(["list"]), TypeError, "__format__ must return a str, not list"),
    ],
    ids=repr,
)
def test_formatting_failures_propagate_at_line_74(stream, error, message):
    with pytest.raises(error) as caught:
        brief(stream)
    assert str(caught.value) == message
    assert brief_entries(caught.value) == [("src/tarninfra/doctrine", 74, "tarninfra.doctrine.brief")]


POSITIONAL = "brief() takes exactly 1 positional argument ({} given)"


@pytest.mark.parametrize(
    "positional, keywords, error, message",
    [
        ((), (), TypeError, POSITIONAL.format(0)),
        (("a", "b"), (), TypeError, POSITIONAL.format(2)),
        (("a", "b"), (("stream", "c"),), TypeError, POSITIONAL.format(2)),
        (("a",), (("stream", "b"),), TypeError, "brief() got multiple values for keyword argument 'stream'"),
        # An exact string that is not the interned "stream" object is compared by content.
        (
            ("a",),
            (("".join(["str", "eam"]), "b"),),
            TypeError,
            "brief() got multiple values for keyword argument 'stream'",
        ),
        (
            (),
            (("stream", "a"), ("stream", "b")),
            TypeError,
            "brief() got multiple values for argument 'stream'",
        ),
        (
            (),
            (("stream", "a"), (AliasKeyword("alias"), "b")),
            TypeError,
            "brief() got multiple values for argument 'stream'",
        ),
        ((), (("topic", "b"),), TypeError, "brief() got an unexpected keyword argument 'topic'"),
        (
            ("a",),
            (("topic", "t"), ("stream", "s")),
            TypeError,
            "brief() got an unexpected keyword argument 'topic'",
        ),
        (
            (),
            (("stream", "s"), ("topic", "t")),
            TypeError,
            "brief() got an unexpected keyword argument 'topic'",
        ),
        (("a", "b"), (("topic", "t"),), TypeError, POSITIONAL.format(2)),
        ((), ((1, "v"),), TypeError, "brief() keywords must be strings"),
        ((), (("topic", "t"), (1, "v")), TypeError, "brief() got an unexpected keyword argument 'topic'"),
        ((), ((1, "v"), ("topic", "t")), TypeError, "brief() keywords must be strings"),
        (
            ("a",),
            ((AliasKeyword("alias"), "b"),),
            TypeError,
            "brief() got multiple values for keyword argument 'alias'",
        ),
        ((), ((FailingKeyword("stream"), "v"),), LookupError, "no comparing"),
    ],
)
def test_binding_errors_in_the_call_s_order(positional, keywords, error, message):
    args = positional + tuple(value for _, value in keywords)
    kwnames = tuple(name for name, _ in keywords) or None
    with pytest.raises(error) as caught:
        _testcapi.pyobject_vectorcall(brief, args, kwnames)
    assert str(caught.value) == message
    assert brief_entries(caught.value) == [("src/tarninfra/doctrine", 67, "tarninfra.doctrine.brief")]


def test_one_positional_then_topic_then_stream_names_topic():
    with pytest.raises(TypeError, match="unexpected keyword argument 'topic'"):
        brief("x", topic=1, stream=2)


def test_keyword_binding_by_content_and_by_subclass_equality():
    assert brief(**{"".join(["str", "eam"]): "v"})["stream"] == "v"
    assert _testcapi.pyobject_vectorcall(brief, ("v",), (AliasKeyword("alias"),))["stream"] == "v"
    assert _testcapi.pyobject_vectorcall(brief, ("v",), ())["stream"] == "v"


def test_errors_name_brief_whatever_its_name():
    brief.__name__ = "renamed"
    try:
        with pytest.raises(TypeError, match=r"^brief\(\) takes exactly 1"):
            brief()
    finally:
        brief.__name__ = "brief"


def test_function_attributes():
    assert brief.__name__ == brief.__qualname__ == "brief"
    assert brief.__module__ == "tarninfra.doctrine"
    assert brief.__doc__ == "Return a self-contained brief for one parallel research stream."
    assert brief.__annotations__ == {"stream": "str", "return": "dict[str, Any]"}
    assert list(brief.__annotations__) == ["stream", "return"]
    assert brief.__globals__ is vars(doctrine)
    assert brief.__defaults__ is None and brief.__kwdefaults__ is None
    code = brief.__code__
    assert (code.co_name, code.co_qualname, code.co_filename, code.co_firstlineno) == (
        "brief",
        "brief",
        "src/tarninfra/doctrine",
        67,
    )
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_varnames) == (
        1,
        0,
        0,
        ("stream",),
    )
    assert str(inspect.signature(brief)) == "(stream: 'str') -> 'dict[str, Any]'"
    assert repr(brief) == f"<function brief at {id(brief):#x}>"
    with pytest.raises(AttributeError):
        brief.__code__ = None
    with pytest.raises(TypeError):
        type(brief)()


@pytest.fixture
def attributes_restored():
    saved = {
        k: getattr(brief, k) for k in ("__name__", "__qualname__", "__doc__", "__module__", "__annotations__")
    }
    saved_dict = brief.__dict__
    yield
    for key, value in saved.items():
        setattr(brief, key, value)
    brief.__dict__ = saved_dict


def test_writable_attributes_behave_as_a_function_s(attributes_restored):
    brief.__qualname__, brief.__doc__, brief.__module__ = "q", "d", "m"
    assert (brief.__qualname__, brief.__doc__, brief.__module__) == ("q", "d", "m")
    assert brief.__name__ == "brief" and repr(brief) == f"<function q at {id(brief):#x}>"
    with pytest.raises(TypeError):
        brief.__name__ = 3
    brief.__annotations__ = None
    assert brief.__annotations__ == {}
    with pytest.raises(TypeError):
        brief.__annotations__ = []
    brief.custom = 1
    assert brief.__dict__ == {"custom": 1}
    del brief.custom
    brief.__dict__ = {"replaced": 2}
    assert brief.replaced == 2


DELETE = object()


def outcome(function, name, value):
    """What setting (or, for DELETE, deleting) the attribute does: the error's type and text,
    or the value read back."""
    try:
        if value is DELETE:
            delattr(function, name)
        else:
            setattr(function, name, value)
    except Exception as error:
        return type(error).__name__, str(error)
    return "accepted", repr(getattr(function, name))


@pytest.mark.parametrize(
    "name, value",
    [
        ("__name__", 3),
        ("__name__", DELETE),
        ("__qualname__", b"q"),
        ("__qualname__", DELETE),
        ("__annotations__", []),
        ("__annotations__", None),
        ("__annotations__", DELETE),
        ("__dict__", []),
        ("__dict__", DELETE),
        ("__doc__", 3),
        ("__doc__", DELETE),
        ("__module__", 3),
        ("__module__", DELETE),
    ],
    ids=lambda v: "del" if v is DELETE else repr(v),
)
def test_writable_attributes_fail_as_a_python_function_s(attributes_restored, name, value):
    def oracle(stream):
        pass

    assert outcome(brief, name, value) == outcome(oracle, name, value)


def test_its_type_cannot_be_changed_as_a_built_in_type_cannot():
    # In a process of its own: a type that let this through would be changed for the suite.
    found = run_child("""
        import json, types
        from tarninfra.doctrine import brief
        def outcome(kind, name, delete):
            try:
                delattr(kind, name) if delete else setattr(kind, name, lambda self: "changed")
            except TypeError as error:
                shown = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"
                return str(error).replace(repr(shown), "'<type>'", 1)
            return "changed"
        print(json.dumps([
            [name, delete, outcome(type(brief), name, delete), outcome(types.FunctionType, name, delete)]
            for name in ("__repr__", "__call__", "attribute_of_its_own") for delete in (False, True)
        ] + [repr(brief) == f"<function brief at {id(brief):#x}>"]))
        """).stdout
    *outcomes, repr_kept = json.loads(found)
    assert [o for o in outcomes if o[2] != o[3] or o[2] == "changed"] == [] and repr_kept


def test_weak_references_and_the_collector_see_what_it_holds():
    ref = weakref.ref(brief)
    assert ref() is brief and weakref.getweakrefcount(brief) == 1
    del ref
    assert weakref.getweakrefcount(brief) == 0
    brief.custom = marker = object()
    try:
        # Its own dictionary among what the collector is shown, beside its other fields.
        referents = gc.get_referents(brief)
        for held in (brief.__dict__, brief.__globals__, brief.__code__, brief.__annotations__):
            assert any(r is held for r in referents)
        assert any(r is brief.__dict__ for r in gc.get_referrers(marker))
    finally:
        del brief.custom


def test_freeing_brief_clears_its_weak_references_and_releases_its_dictionary():
    # Only its module holds brief: deleting the global frees it. Under -X dev freed memory is
    # overwritten, so a weak reference left pointing at it would not read as dead.
    out = run_child(
        """
        import sys, weakref
        import tarninfra.doctrine as doctrine
        class Payload:
            pass
        doctrine.brief.payload = payload = Payload()
        payload_alive = weakref.ref(payload)
        called = []
        brief_alive = weakref.ref(doctrine.brief, called.append)
        function_type = type(doctrine.brief)
        held = sys.getrefcount(function_type)
        del payload, doctrine.brief
        print(brief_alive() is None, called == [brief_alive], payload_alive() is None,
              sys.getrefcount(function_type) == held - 1)
        """,
        "-X",
        "dev",
    ).stdout.split()
    assert out == ["True", "True", "True", "True"]


def test_module_attribute_of_the_function_and_of_its_type():
    assert type(brief).__module__ == "tarninfra.doctrine"
    assert type(type(brief).__dict__["__module__"]) is str
    saved = brief.__module__
    try:
        del brief.__module__
        assert brief.__module__ is None
        del brief.__module__
        brief.__module__ = "elsewhere"
        assert brief.__module__ == getattr(brief, "".join(["__mod", "ule__"])) == "elsewhere"
        assert type(brief).__module__ == "tarninfra.doctrine"
    finally:
        brief.__module__ = saved
    assert brief.__module__ == "tarninfra.doctrine"


def test_pickle_copy_and_help():
    assert pickle.loads(pickle.dumps(brief)) is brief
    assert copy.copy(brief) is brief and copy.deepcopy(brief) is brief
    text = pydoc.render_doc(brief, renderer=pydoc.plaintext)
    assert "brief(stream: str) -> dict[str, Any]" in text
    assert "Return a self-contained brief for one parallel research stream." in text


def test_binds_as_a_method_when_a_class_holds_it():
    class Holder:
        method = brief

    assert Holder.method is brief
    assert Holder().method()["stream"].__class__ is Holder


def test_running_its_code_only_raises_assertion_error():
    # Bound to its one argument, the code runs its instructions: they raise and do nothing else.
    run = types.FunctionType(brief.__code__, {})
    with pytest.raises(AssertionError) as caught:
        run("x")
    assert caught.value.args == ()
    assert traceback.extract_tb(caught.value.__traceback__)[-1][:3] == ("src/tarninfra/doctrine", 77, "brief")


def test_many_calls_leak_nothing(globals_restored):
    stream = "Leadership & Board"
    number = 10**6  # a stream that is not a text: its text is made, and released, by the call
    failing = Formats("x", ValueError)

    def counts():
        return (
            sys.getrefcount(stream),
            sys.getrefcount(number),
            sys.getrefcount(doctrine.QUALITY_BAR),
            sys.getrefcount(doctrine.SOURCE_TIERS),
            sys.getrefcount(failing),
        )

    def exercise():
        for _ in range(2000):
            brief(stream)
            brief(stream=stream)
            brief(number)
            for call in (
                lambda: brief(failing),
                lambda: brief(),
                lambda: brief(1, 2),
                lambda: brief(topic=1),
            ):
                try:
                    call()
                except ValueError, TypeError:
                    pass

    exercise()
    gc.collect()
    before = counts()
    tracemalloc.start()
    exercise()
    gc.collect()
    first, _ = tracemalloc.get_traced_memory()
    exercise()
    gc.collect()
    second, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert counts() == before
    assert second - first < 4096
