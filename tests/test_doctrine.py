"""The doctrine constants: exact values, orders, types, sharing by reference, and the import of
`Any` from `typing`."""

import typing

import pytest
from conftest import run_child

import tarninfra.doctrine as doctrine

SOURCE_TIERS = {
    "A": "Registry, exchange filing, audited report, court/regulator record",
    "B": "Company IR page, reputable wire/financial press, named executive statement",
    "C": "Trade press, aggregator, app-store listing, LinkedIn self-reported",
    "D": "Social, forums, unattributed blogs, AI summaries (leads only, never sole basis)",
}
QUALITY_BAR = {
    "triangulation": "Any material claim (number, owner, date, percentage) needs two independent sources or is labelled UNVERIFIED.",
    "entity_resolution": "Prove the correct entity before research: legal name, registry id, country, parent, plus two matching attributes.",
    "recency": "Prefer the newest source. Label every figure with its as-of date. Never present stale as current.",
    "contradiction": "Record both values with sources; state which the report uses and why. Never silently pick one.",
    "confidence": "Rate HIGH / MEDIUM / LOW with one line of reasoning. HIGH = every material claim has 2+ independent A/B sources.",
    "negative_findings": "A searched-and-found-nothing result is a finding. Log it.",
    "charts": "Never use SVG for ownership or org charts \u2014 CSS Grid only. SVG is for logo and country flag only.",
}
SECTION_ORDER = [
    "cover",
    "overview",
    "history",
    "ownership",
    "governance",
    "organization",
    "products",
    "technology",
    "clients",
    "financials",
    "market",
    "competitors",
    "regulatory",
    "screening",
    "culture",
    "sentiment",
    "risk",
    "methodology",
    "swot",
]
RESEARCH_STREAMS = [
    "Financials & Corporate Structure",
    "Leadership & Board",
    "Products & Technology",
    "Market & Competitors",
    "Regulatory & Compliance",
    "News, Sentiment & ESG",
]
SOURCES = {
    "listed": [
        "SET filings (set.or.th)",
        "Annual reports (annualreports.com, company IR)",
        "TheOrg (via Jina Reader)",
        "Google Finance",
        "Fitch Ratings",
    ],
    "private": [
        "Parent-company ONE Reports",
        "LinkedIn executive profiles",
        "Thai DBD registry",
        "Job postings (org structure + tech stack)",
        "App Store / Google Play",
    ],
    "screen": ["OFAC SDN", "UN Consolidated", "UK Sanctions List", "EU Consolidated", "ICIJ Offshore Leaks"],
}
DOC = (
    "tarninfra.doctrine \u2014 research quality doctrine as executable constants.\n"
    "\n"
    "The methodology that used to live as prose in the agent prompt now lives here\n"
    "as machine-readable policy the CLI can hand to sub-agents and enforce. This\n"
    'is what makes the agent "sophisticated" without making it slower: the doctrine\n'
    "is data, and data costs nothing at runtime.\n"
)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("SOURCE_TIERS", SOURCE_TIERS),
        ("QUALITY_BAR", QUALITY_BAR),
        ("SECTION_ORDER", SECTION_ORDER),
        ("RESEARCH_STREAMS", RESEARCH_STREAMS),
        ("SOURCES", SOURCES),
    ],
)
def test_constant_values_orders_and_exact_types(name, expected):
    value = getattr(doctrine, name)
    assert value == expected
    assert type(value) is type(expected)
    if isinstance(value, dict):
        assert list(value) == list(expected)
        values = list(value.values())
        if name == "SOURCES":
            assert all(type(v) is list for v in values)
            values = [text for texts in values for text in texts]
        items = [*value, *values]
    else:
        items = value
    assert all(type(item) is str for item in items)


def test_module_documentation_and_globals_in_binding_order():
    assert doctrine.__doc__ == DOC
    assert doctrine.Any is typing.Any
    out = run_child("""
        import tarninfra.doctrine as d
        print(*[k for k in vars(d) if not k.startswith("__") or k == "__test__"])
        """).stdout.split()
    assert out == [
        "Any",
        "SOURCE_TIERS",
        "QUALITY_BAR",
        "SECTION_ORDER",
        "RESEARCH_STREAMS",
        "SOURCES",
        "brief",
        "__test__",
    ]


def test_constants_are_shared_and_mutations_persist_across_imports():
    out = run_child("""
        import sys
        import tarninfra.doctrine as d
        tiers = d.SOURCE_TIERS
        tiers["E"] = "Rumour"
        d.SECTION_ORDER.reverse()
        del sys.modules["tarninfra.doctrine"]
        import tarninfra.doctrine as again
        print(again is d, again.SOURCE_TIERS is tiers, list(again.SOURCE_TIERS), again.SECTION_ORDER[0])
        print(len(d.brief("x")["tiers"]))
        d.QUALITY_BAR = {"only": "rule"}
        print(d.brief("x")["doctrine"])
        """).stdout.splitlines()
    assert out == ["True True ['A', 'B', 'C', 'D', 'E'] swot", "5", "{'only': 'rule'}"]


# ---- from typing import Any ------------------------------------------------------------------


@pytest.mark.parametrize(
    "fake, expected",
    [
        ("object()", "ImportError cannot import name Any"),
        ("types.ModuleType('typing')", "ImportError cannot import name Any"),
    ],
)
def test_any_missing_from_typing_is_an_import_error_at_line_11(fake, expected):
    out = run_child(f"""
        import sys, traceback, types
        sys.modules["typing"] = {fake}
        try:
            import tarninfra.doctrine
        except Exception as e:
            print(type(e).__name__, e)
            print([(f.filename, f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__)][-1])
        """).stdout.splitlines()
    assert out == [expected, "('src/tarninfra/doctrine', 11, 'init tarninfra.doctrine')"]


@pytest.mark.parametrize("error", ["LookupError('read')", "MemoryError()"])
def test_a_failed_read_of_any_is_an_import_error(error):
    # `typing` passes the attribute test, then its read of Any raises.
    out = run_child(f"""
        import sys, traceback, types
        class Flaky(types.ModuleType):
            reads = 0
            def __getattr__(self, name):
                Flaky.reads += 1
                if Flaky.reads == 1:
                    return "Any, once"
                raise {error}
        sys.modules["typing"] = Flaky("typing")
        try:
            import tarninfra.doctrine
        except BaseException as e:
            print(type(e).__name__, e, "|", type(e.__context__).__name__)
            print([(f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__) if f.filename.startswith("src/")])
        """).stdout.splitlines()
    assert out == [
        f"ImportError cannot import name Any | {error.split('(')[0]}",
        "[(11, 'init tarninfra.doctrine')]",
    ]


def test_any_from_a_submodule_entry():
    out = run_child("""
        import sys, types
        sys.modules["typing"] = types.ModuleType("typing")
        sys.modules["typing.Any"] = marker = object()
        import tarninfra.doctrine
        print(tarninfra.doctrine.Any is marker)
        """).stdout.split()
    assert out == ["True"]


def test_a_registered_typing_without_any_is_imported_again(tmp_path):
    # Lacking Any, the registered typing is imported as the statement imports it: being a
    # package, its submodule Any is loaded and taken.
    (tmp_path / "Any.py").write_text("loaded = True\n")
    out = run_child(f"""
        import sys, types
        sys.modules["typing"] = package = types.ModuleType("typing")
        package.__path__ = [{str(tmp_path)!r}]
        import tarninfra.doctrine
        print(tarninfra.doctrine.Any is sys.modules["typing.Any"], tarninfra.doctrine.Any.loaded)
        """).stdout.split()
    assert out == ["True", "True"]


def test_importing_keeps_no_reference_to_typing():
    out = run_child("""
        import sys, typing
        before = sys.getrefcount(typing)
        import tarninfra.doctrine
        print(sys.getrefcount(typing) - before, tarninfra.doctrine.Any is typing.Any)
        """).stdout.split()
    assert out == ["0", "True"]
