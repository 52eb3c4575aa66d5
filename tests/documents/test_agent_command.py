"""The research agent's definition and the slash command that hands it a company."""

from __future__ import annotations

import os
import pathlib
import re
import shlex
import subprocess

import pytest
import yaml

from documents.standing_rules import RULE_NAMES, references, statements, strong
from documents.support import (
    AGENT,
    COMMAND,
    blocks,
    body,
    code_spans,
    front_matter,
    headings,
    parse,
    read,
    run_with_stand_ins,
    sections,
    single_quoted,
    split_front_matter,
)
from tarninfra.doctrine import RESEARCH_STREAMS

AGENT_DESCRIPTION = (
    "Nolvane Tarn - builds comprehensive corporate research reports (Company Dossiers) for "
    "publicly traded or private companies. Generates a single dark-mode HTML file with org "
    "charts, ownership structures, board profiles, financials, and competitive analysis. Use "
    "when asked to research a company, build a corporate report, create a company dossier, "
    "or generate equity research."
)

FRONT_MATTER = {
    AGENT: {
        "description": AGENT_DESCRIPTION,
        "mode": "subagent",
        "permission": {"edit": "allow", "bash": "allow", "webfetch": "allow", "websearch": "allow"},
    },
    COMMAND: {
        "description": "Research a company and build a corporate dossier report using Nolvane Tarn Agent",
        "agent": "nolvane-tarn-agent",
        # The host then runs the agent in the user's session, where it may start sub-agents; in a
        # child session of its own it is offered no sub-agent tool (tests/documents/test_host.py).
        "subtask": False,
    },
}

# How many streams the doctrine has, as the document writes the number out.
STREAM_COUNT = "zero one two three four five six seven eight nine ten eleven twelve".split()[
    len(RESEARCH_STREAMS)
]

TOOLING = "TOOLING — THE tarn COMMAND"
MANDATE = "RESEARCH MANDATE"
ASSEMBLY = "ASSEMBLY"
REQUIREMENTS = "REPORT REQUIREMENTS"
NON_NEGOTIABLES = "NON-NEGOTIABLES"


# The host's tool that starts a sub-agent.
SUB_AGENT_TOOL = "task"

RECALL = 'tarn memory recall "<company>"'
RECORD_REPORT = 'tarn memory record report "<company>" <path> --version <n>'
SAVE_PATH = "/Users/quillon/Desktop/<company>-report.html"

# Tooling bullets: the command line (one code span) and the purpose after the em dash, if any.
TOOL_BULLETS = [
    ("tarn doctrine", "source tiers (A/B/C/D), quality bar, section order"),
    ("tarn streams", f'the {STREAM_COUNT} parallel research streams; `tarn streams "<name>"` briefs one'),
    (RECALL, "what is already known about a company"),
    (
        'tarn memory record fact "<company>" <section> "<claim>" --source "<src>" --date <YYYY-MM-DD>',
        "record a sourced fact",
    ),
    ('tarn memory record negative "<company>" "<what you searched and found nothing>"', None),
    ('tarn memory record contradiction "<company>" <topic> "<both values + sources>"', None),
    (RECORD_REPORT, None),
    ("tarn report <data.json> --out <file.html>", "render the dossier deterministically"),
    ("tarn validate <file.html>", "enforce the HTML contract (must exit 0)"),
]

# Procedure steps: number, section, bold title, and the literals the step fixes: its code spans
# in order (other spans may stand between them) and its quoted phrases.
STEPS = [
    (1, MANDATE, "Recall memory", [RECALL], ["probably-true hypotheses"]),
    (
        2,
        MANDATE,
        "Resolve the entity",
        [],
        ["legal name, registry id, country, parent, two matching attributes"],
    ),
    (
        3,
        MANDATE,
        "Spawn 3-6 sub-agents in parallel",
        ['tarn streams "<name>"'],
        ["Never sequential.", "sourced, dated, tiered facts", "two independent sources", "UNVERIFIED"],
    ),
    (4, MANDATE, "Wait for all streams", [], []),
    (
        5,
        MANDATE,
        "Reconcile",
        [],
        [
            "(OFAC/UN/UK/EU/ICIJ)",
            "a zero-hit screen is a finding",
            "contradictions",
            "confidence",
            "negative findings",
        ],
    ),
    (6, ASSEMBLY, "Record to memory as you go", ["tarn memory record"], []),
    (
        7,
        ASSEMBLY,
        "Build a data JSON",
        [
            "company",
            "hero_stats",
            "sections",
            "body_html",
            "sources",
            "tarn report data.json --out <file>.html",
        ],
        [],
    ),
    (
        8,
        ASSEMBLY,
        "Validate",
        ["tarn validate <file>.html"],
        ['"GATE 4 PASSED"', "Never ship a failing report."],
    ),
    (9, ASSEMBLY, "Record the report", [RECORD_REPORT], []),
]

REQUIREMENT_BULLETS = [
    f"Save to `{SAVE_PATH}`.",
    'Attribution string: "Powered by Nolvane Tarn Agent". Label: "Enterprise Research Report".',
    "Single self-contained file. Dark mode. Sharp corners, no border-radius. No emoji.",
    "Ownership and org charts in CSS Grid — never SVG. SVG only for the logo and flag.",
]

NON_NEGOTIABLE_BULLETS = [
    'NEVER fabricate a fact, number, or date. "Not verified" is a valid, professional result.',
    "NEVER ask the user to continue. Complete the research in the first pass.",
    "NEVER skip the parallel sub-agents. Minimum 3.",
    "NEVER ship before `tarn validate` passes.",
    "NEVER store an unsourced fact in memory.",
]

REPORT_CONTENTS = [
    "Company overview and hero stats",
    "Organization chart (SVG)",
    "Ownership and subsidiary structure (SVG)",
    "Board of directors table",
    "Executive profile cards for all SEVPs",
    "Major shareholders",
    "15-year financial history",
    "Revenue breakdown",
    "Competitive landscape",
    "Subsidiaries & investments",
    "Technology & digital initiatives",
    "Regulatory environment",
    "ESG & sustainability",
    "Connected transactions",
    "Risk analysis",
    "Analyst estimates",
]

COMMAND_SAVE_LINE = "Save the report to /Users/quillon/Desktop/[ticker]-report.html"


def section(heading: str) -> tuple:
    """The block tokens of the agent's body under ``heading``; "" for what precedes the first."""
    return parse(sections(body(read(AGENT)))[heading])


def items(toks: list, kind: str) -> list[tuple[str, object]]:
    """(marker number or "", inline token of the item's first paragraph) for each item of the
    first-level lists of ``kind`` ("ordered_list", "bullet_list") among ``toks``."""
    base = min(t.level for t in toks)
    out, current, opened = [], "", None
    for t in toks:
        if t.level == base and t.type.endswith("_list_open"):
            current = t.type[: -len("_open")]
        elif t.type == "list_item_open" and t.level == base + 1:
            opened = t
        elif t.type == "inline" and opened is not None:
            if current == kind:
                out.append((opened.info, t))
            opened = None
    return out


def item_inlines(toks: list, first) -> list:
    """Every inline token of the list item whose first paragraph is ``first``, nested lists included."""
    out = [first]
    for t in toks[toks.index(first) + 1 :]:
        if t.type == "list_item_close" and t.level < first.level:
            break
        if t.type == "inline":
            out.append(t)
    return out


def nested_bullets(toks: list, first) -> list[str]:
    """Inline source of the bullets of the list nested in the item whose first paragraph is ``first``."""
    return [t.content for t in item_inlines(toks, first) if t.level > first.level]


# --- front matter ---------------------------------------------------------------------------


@pytest.mark.parametrize("key", [AGENT, COMMAND])
def test_front_matter_keys_order_and_values(key):
    meta = front_matter(read(key))
    expected = FRONT_MATTER[key]
    assert meta == expected
    assert list(meta) == list(expected)
    if "permission" in expected:
        assert list(meta["permission"]) == list(expected["permission"])


@pytest.mark.parametrize("key", [AGENT, COMMAND])
def test_front_matter_is_plain_block_yaml(key):
    """Plain unquoted scalars, block mappings, nested mapping indented by two spaces."""
    root = yaml.compose(split_front_matter(read(key))[0])

    def walk(node, depth):
        if isinstance(node, yaml.MappingNode):
            assert not node.flow_style
            for k, v in node.value:
                assert k.start_mark.column == 2 * depth, k.value
                walk(k, depth)
                walk(v, depth + 1)
        else:
            assert isinstance(node, yaml.ScalarNode)
            assert node.style is None, f"quoted or block scalar: {node.value!r}"
            assert "\n" not in node.value

    walk(root, 0)


def test_command_names_the_agent_file():
    assert front_matter(read(COMMAND))["agent"] == pathlib.PurePosixPath(AGENT).stem
    assert read(AGENT).startswith("---\n")


# --- agent body -----------------------------------------------------------------------------


def test_agent_headings():
    assert headings(body(read(AGENT))) == [
        (2, h) for h in (TOOLING, MANDATE, ASSEMBLY, REQUIREMENTS, NON_NEGOTIABLES)
    ]


def test_agent_opens_with_identity_and_division_of_labour():
    opening = section("")
    paragraphs = [t.content for t in opening if t.type == "inline"]
    assert [t.type for t in opening] == ["paragraph_open", "inline", "paragraph_close"] * 2
    assert paragraphs[0].startswith("You are Nolvane Tarn Agent.")
    assert "dark, sharp-cornered, monospace, single-file HTML" in paragraphs[0]
    assert "900 lines of HTML" in paragraphs[1]
    assert "`tarn`" in paragraphs[1]


def test_tooling_section():
    toks = section(TOOLING)
    paragraphs = [t for t in toks if t.type == "inline" and t.level == 1]
    lead, closing = paragraphs[0], paragraphs[-1]
    assert [c.content for c in lead.children if c.type == "code_inline"] == ["tarn", "tarn version"]
    assert "`tarn`" in closing.content and "trust" in closing.content

    bullets = items(toks, "bullet_list")
    assert [b.content for _, b in bullets] == [
        f"`{cmd}`" + (f" — {purpose}" if purpose else "") for cmd, purpose in TOOL_BULLETS
    ]
    for (_, b), (cmd, _) in zip(bullets, TOOL_BULLETS, strict=True):
        assert b.children[0].type == "code_inline" and b.children[0].content == cmd


def test_standing_rules_are_stated_once_in_the_tooling_section_and_referred_to_by_name():
    """Each rule opens one paragraph of its own in the tooling section; every other bold text is a step title, the mandate's lead or a reference to a rule, and the
    briefs of step 3 carry all four rules to the sub-agents."""
    text = body(read(AGENT))
    stated = statements(text)
    assert {name: len(found) for name, found in stated.items()} == {name: 1 for name in RULE_NAMES}
    in_tooling = statements(sections(text)[TOOLING])
    assert all(len(found) == 1 for found in in_tooling.values()), "stated in the tooling section"
    for name, (statement,) in stated.items():
        assert statement.startswith(f"**{name}** — "), statement
    titles = {title for _, _, title, _, _ in STEPS}
    assert set(strong(text)) <= titles | {"Load the tarn-research skill first", *RULE_NAMES}
    briefed = [name for name, where in references(text) if where.startswith(f"**{STEPS[2][2]}**")]
    assert briefed == list(RULE_NAMES)


# Values that the shell changes unless they are quoted as the agent is told to quote them.
AWKWARD_VALUES = ["$394.3B", "McDonald's", 'the "core" segment', "`uname` output", "$NVDA earnings"]


def quoting_rule() -> tuple[str, str]:
    """The worked example of the rule **Exact values** (its one `tarn memory record fact` line
    without placeholders), and the form the rule gives for an apostrophe inside a value."""
    (statement,) = statements(body(read(AGENT)))[RULE_NAMES[0]]
    spans = code_spans(statement)
    examples = [s for s in spans if s.startswith("tarn memory record fact ") and "<" not in s]
    apostrophes = [s for s in spans if re.fullmatch(r"['\\]+", s) and "'" in s]
    assert len(examples) == 1, f"one worked example of the quoting rule, found {examples}"
    assert len(apostrophes) == 1, f"one written form of an apostrophe, found {apostrophes}"
    assert "$" in examples[0] and apostrophes[0] in examples[0], "the example has a dollar and an apostrophe"
    return examples[0], apostrophes[0]


@pytest.mark.parametrize("value", [None, *AWKWARD_VALUES], ids=["as written", *AWKWARD_VALUES])
def test_quoting_rule_hands_values_over_unchanged(value, tmp_path):
    """The worked example, and the example with each value of it replaced by an awkward one quoted
    as the rule says, reach ``tarn`` word for word as written."""
    example, apostrophe = quoting_rule()
    line, words = example, shlex.split(example)
    if value is not None:
        quoted = re.compile(r"'(?:[^']|'\\'')*'")
        originals = {shlex.split(m.group())[0] for m in quoted.finditer(example)}
        assert originals, example
        line = quoted.sub(lambda m: "'" + value.replace("'", apostrophe) + "'", example)
        words = [value if w in originals else w for w in words]
    assert words[0] == "tarn"
    assert [c.argv for c in run_with_stand_ins(line, ["tarn"], tmp_path)] == [words], line


def test_the_rule_is_the_one_that_the_document_checks_carry_out():
    """The document checks quote values as support.single_quoted does (test_runnable.py)."""
    _, apostrophe = quoting_rule()
    assert single_quoted("'") == f"'{apostrophe}'"


def test_mandate_lead_line():
    toks = section(MANDATE)
    assert toks[1].type == "inline"
    assert toks[1].content == "**Load the tarn-research skill first** for all internet access. Then:"


def test_steps_numbered_one_to_nine_across_two_sections():
    numbers = {
        name: [int(n) for n, _ in items(section(name), "ordered_list")] for name in (MANDATE, ASSEMBLY)
    }
    assert numbers == {MANDATE: [1, 2, 3, 4, 5], ASSEMBLY: [6, 7, 8, 9]}


def step(number: int) -> list:
    """The inline tokens of step ``number``, its nested list and paragraphs included."""
    heading = MANDATE if number <= 5 else ASSEMBLY
    toks = section(heading)
    return item_inlines(toks, dict(items(toks, "ordered_list"))[str(number)])


def step_spans(number: int) -> list[str]:
    return [c.content for t in step(number) for c in t.children if c.type == "code_inline"]


@pytest.mark.parametrize(("number", "heading", "title", "spans", "phrases"), STEPS, ids=[s[2] for s in STEPS])
def test_step(number, heading, title, spans, phrases):
    first = step(number)[0]
    lead = [c for c in first.children if c.content or c.type != "text"][:4]
    assert [c.type for c in lead] == ["strong_open", "text", "strong_close", "text"]
    assert lead[1].content == title
    assert lead[3].content.startswith(" — ")
    found = iter(step_spans(number))
    assert all(span in found for span in spans), (spans, step_spans(number))
    said = " ".join(t.content for t in step(number))
    for phrase in phrases:
        assert phrase in said


def test_with_no_company_the_first_step_names_the_command_to_run():
    """The command's own name as the user types it, with the company as its argument; and the
    host's sub-agent tool, without which the run cannot start its streams (test_host.py runs both)."""
    spans = step_spans(1)
    assert f"/{pathlib.PurePosixPath(COMMAND).stem} <company>" in spans
    assert SUB_AGENT_TOOL in spans and SUB_AGENT_TOOL in step_spans(3)


def data_folder_command() -> str:
    """The shell line of step 7 that prints the folder for the data JSON."""
    (line,) = [s for s in step_spans(7) if "opencode/" in s]
    return line


@pytest.mark.parametrize("tmpdir", [None, "/var/folders/x1/T/", "/srv/tmp"])
def test_the_data_json_folder_follows_tmpdir(tmpdir, tmp_path):
    """The host lets the agent write under its own temporary folder, which is TMPDIR's (macOS sets
    one, with a trailing slash) and /tmp without it."""
    env = {"PATH": "/usr/bin:/bin"} | ({"TMPDIR": tmpdir} if tmpdir else {})
    done = subprocess.run(
        ["bash", "-c", data_folder_command()], env=env, capture_output=True, text=True, check=True
    )
    printed = done.stdout.strip()
    assert printed.endswith("/") and os.path.normpath(printed) == os.path.join(tmpdir or "/tmp", "opencode")


def _stream_list() -> list[str]:
    toks = section(MANDATE)
    step = dict(items(toks, "ordered_list"))["3"]
    return nested_bullets(toks, step)


def test_stream_list_names_the_doctrine_s_streams():
    assert _stream_list() == list(RESEARCH_STREAMS)


@pytest.mark.parametrize(
    ("heading", "expected"),
    [(REQUIREMENTS, REQUIREMENT_BULLETS), (NON_NEGOTIABLES, NON_NEGOTIABLE_BULLETS)],
)
def test_closing_bullets(heading, expected):
    toks = section(heading)
    assert toks[0].type == "bullet_list_open", "the section opens with its bullets"
    assert [t.type for t in toks].count("bullet_list_open") == 1
    assert [b.content for _, b in items(toks, "bullet_list")] == expected


def test_save_path_falls_back_to_folders_of_the_user(tmp_path):
    """The report goes to the first folder of the paragraph's list that its own test passes: a
    missing Desktop or one that cannot be written leads to the home folder, and none is made."""
    (closing,) = [t.content for t in section(REQUIREMENTS) if t.type == "inline" and t.level == 1]
    spans = code_spans(closing)
    (check,) = [s for s in spans if s.startswith("test ")]
    folders = [s for s in spans if s.startswith("~/")]
    assert folders == ["~/Desktop/", "~/"] and "mkdir" in closing
    desktop = tmp_path / "Desktop"

    def chosen() -> str:
        for folder in folders:
            test = check.replace("DIR", folder)
            if subprocess.run(["bash", "-c", test], env={"HOME": str(tmp_path)}).returncode == 0:
                return folder
        return "none"

    assert chosen() == "~/"  # no Desktop
    desktop.mkdir()
    assert chosen() == "~/Desktop/"
    desktop.chmod(0o500)
    try:
        assert chosen() == ("~/Desktop/" if os.geteuid() == 0 else "~/")  # root writes anywhere
    finally:
        desktop.chmod(0o700)


def test_agent_save_path_is_a_code_span():
    toks = section(REQUIREMENTS)
    first = items(toks, "bullet_list")[0][1]
    assert [c.content for c in first.children if c.type == "code_inline"] == [SAVE_PATH]


def test_agent_dashes():
    """Punctuation dashes in the body are em dashes with a blank on each side; hyphen-minus is
    left to list markers, hyphenated words, ranges and option names (code spans are not prose)."""
    text = body(read(AGENT))
    assert "\u2013" not in text
    prose = [
        c.content for t in parse(text) if t.type == "inline" for c in [t, *t.children] if c.type == "text"
    ]
    assert prose
    for run in prose:
        assert not re.search(r"(^|\s)-{1,2}(\s|$)", run), run
        for m in re.finditer("\u2014", run):
            before, after = run[m.start() - 1 : m.start()], run[m.end() : m.end() + 1]
            assert before == " " and after == " ", run
    assert text.count("\u2014") >= 1 + len(STEPS)


# --- command body ---------------------------------------------------------------------------


def test_command_body_parts():
    text = body(read(COMMAND))
    assert text.rstrip("\n").split("\n\n") == [
        "Research $ARGUMENTS and build a comprehensive corporate dossier.",
        "Company to research: $ARGUMENTS",
        "\n".join(
            ["Generate a single self-contained HTML report with:", *(f"- {b}" for b in REPORT_CONTENTS)]
        ),
        COMMAND_SAVE_LINE,
    ]
    toks = [t for t in parse(text) if t.level == 0]
    assert [t.type for t in toks] == [
        "paragraph_open", "paragraph_close",
        "paragraph_open", "paragraph_close",
        "paragraph_open", "paragraph_close",
        "bullet_list_open", "bullet_list_close",
        "paragraph_open", "paragraph_close",
    ]  # fmt: skip
    assert blocks(text, "bullet_list") == REPORT_CONTENTS
    assert toks[4].map[1] == toks[6].map[0], "the bullets follow their lead line directly"


def test_command_last_line_is_plain_text():
    assert read(COMMAND).splitlines()[-1] == COMMAND_SAVE_LINE
    assert headings(body(read(COMMAND))) == []
    assert code_spans(body(read(COMMAND))) == []


def test_arguments_placeholder():
    """Twice in the command, as a bare word, and the only placeholder; never in the agent."""
    assert re.findall(r"\$\w+", body(read(COMMAND))) == ["$ARGUMENTS", "$ARGUMENTS"]
    assert read(COMMAND).count("$ARGUMENTS") == 2
    assert "ARGUMENTS" not in read(AGENT)
    words = [w for t in parse(body(read(COMMAND))) if t.type == "inline" for w in t.content.split()]
    assert [w for w in words if "ARGUMENTS" in w] == ["$ARGUMENTS", "$ARGUMENTS"]


def test_deliberate_differences():
    """Each document keeps its own chart wording and its own save-path placeholder."""
    agent, command = read(AGENT), read(COMMAND)
    assert "(SVG)" in command and "CSS Grid" not in command
    assert "CSS Grid — never SVG" in agent and "(SVG)" not in agent
    assert "/Users/quillon/Desktop/[ticker]-report.html" in command and "<company>" not in command
    assert SAVE_PATH in agent and "[ticker]" not in agent
