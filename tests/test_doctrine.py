"""The doctrine constants: exact values, orders, types, and sharing by reference."""

import typing

import pytest

import tarninfra.doctrine as doctrine
from conftest import run_child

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
    "cover", "overview", "history", "ownership", "governance", "organization", "products", "technology",
    "clients", "financials", "market", "competitors", "regulatory", "screening", "culture", "sentiment",
    "risk", "methodology", "swot",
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
    out = run_child(
        """
        import tarninfra.doctrine as d
        print(*[k for k in vars(d) if not k.startswith("__") or k == "__test__"])
        """
    ).stdout.split()
    assert out == ["Any", "SOURCE_TIERS", "QUALITY_BAR", "SECTION_ORDER", "RESEARCH_STREAMS", "SOURCES", "brief", "__test__"]


def test_constants_are_shared_and_mutations_persist_across_imports():
    out = run_child(
        """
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
        """
    ).stdout.splitlines()
    assert out == ["True True ['A', 'B', 'C', 'D', 'E'] swot", "5", "{'only': 'rule'}"]
