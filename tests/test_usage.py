"""The package page's "Using it" examples (python/README.md, the wheel's description), each run
in an interpreter of its own: the `pycon` blocks as doctests (their shown results compared), the
`python` blocks as scripts."""

import markdown_it
import pytest
from conftest import REPO, run_child

PAGE = REPO / "python" / "README.md"


def usage_examples() -> list[tuple[str, str, str, int]]:
    """(subsection heading, language, code, line) of every code block in the page's "Using it"."""
    tokens = markdown_it.MarkdownIt().parse(PAGE.read_text(encoding="utf-8"))
    examples, section, heading = [], None, None
    for i, token in enumerate(tokens):
        if token.type == "heading_open":
            title = tokens[i + 1].content
            if token.tag == "h2":
                section = title
            heading = title
        elif token.type == "fence" and section == "Using it":
            examples.append((heading, token.info.strip(), token.content, token.map[0] + 1))
    return examples


EXAMPLES = usage_examples()

# Runs the session in ``text``, whose fence is at ``line`` (both set by the prelude); fails on
# a mismatch or an empty session.
DOCTEST = """
import doctest, sys
test = doctest.DocTestParser().get_doctest(text, {}, "README", "python/README.md", line)
runner = doctest.DocTestRunner()
runner.run(test)
sys.exit(1 if runner.failures or not test.examples else 0)
"""


def test_each_part_of_the_interface_has_an_example():
    assert [(heading, language) for heading, language, _, _ in EXAMPLES] == [
        ("`tarninfra.doctrine`", "pycon"),
        ("`brief(stream)`", "pycon"),
        ("`tarninfra._assets`", "python"),
    ]


@pytest.mark.parametrize("heading, language, code, line", EXAMPLES, ids=[e[0].strip("`") for e in EXAMPLES])
def test_usage_example_runs(heading, language, code, line):
    if language == "pycon":
        result = run_child(DOCTEST, prelude=f"text = {code!r}\nline = {line}\n", check=False)
    else:
        result = run_child(code, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
