"""The four standing rules by their names, and where a document states them and refers to them.

A rule is stated once, in a block that opens with its bold name; everywhere else the documents
name it in bold to refer to it. The names are the documents' own vocabulary, fixed here once.
"""

from __future__ import annotations

from documents.support import parse, walk

RULE_NAMES = ("Exact values", "User's terminal", "Time limits", "No installs in research")


def strong(text: str) -> list[str]:
    """The source of every strong emphasis of ``text``, in order (code spans keep their backticks)."""
    out, buf = [], None
    for t in parse(text):
        for c in t.children or ():
            if c.type == "strong_open":
                buf = []
            elif c.type == "strong_close":
                out.append("".join(buf))
                buf = None
            elif buf is not None:
                buf.append(c.content if c.type != "code_inline" else f"`{c.content}`")
    return out


def statements(text: str) -> dict[str, list[str]]:
    """For each rule, the paragraphs of ``text`` that open with its bold name: its statements."""
    found: dict[str, list[str]] = {name: [] for name in RULE_NAMES}
    for b in walk(text):
        for name in RULE_NAMES:
            if b.kind == "para" and b.text.startswith(f"**{name}**"):
                found[name].append(b.text)
    return found


def references(text: str) -> list[tuple[str, str]]:
    """(rule name, paragraph) for every bold rule name of ``text`` that does not open its paragraph."""
    out = []
    for b in walk(text):
        if b.kind != "para":
            continue
        lead = b.text.startswith("**") and b.text[2:].split("**", 1)[0]
        names = strong(b.text)
        out += [(n, b.text) for n in (names[1:] if names and names[0] == lead else names) if n in RULE_NAMES]
    return out
