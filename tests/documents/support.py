"""Structural views of the carried documents, built with real YAML and CommonMark parsers.

Documents are read from the installed ``tarninfra._assets`` (what ships), so every check
here is a check of the wheel's payloads. Setting ``TARNINFRA_DOCS_FROM=tree`` reads the files
under ``assets/`` instead, for working on a document before the module is rebuilt.
"""

from __future__ import annotations

import base64
import functools
import os
import pathlib
import pty
import re
import select
import shlex
import subprocess
import termios
import time
from dataclasses import dataclass
from typing import NamedTuple

import yaml
from markdown_it import MarkdownIt

ASSET_ROOT = pathlib.Path(__file__).resolve().parents[2] / "assets"
AGENT = "agent/nolvane-tarn-agent.md"
COMMAND = "command/nolvane-tarn.md"
SKILL_DIR = "skills/tarn-research/"
SKILL = SKILL_DIR + "SKILL.md"
REFERENCES = SKILL_DIR + "references/"

# The twelve install paths, in the table's (code-point) order.
ASSET_KEYS = [
    AGENT,
    COMMAND,
    SKILL,
    *(
        REFERENCES + name + ".md"
        for name in ("career", "dev", "finance", "install", "search", "social", "update", "video", "web")
    ),
]


def short(key: str) -> str:
    """The file name of an install path, for test ids and messages."""
    return key.rsplit("/", 1)[-1]


@functools.cache
def raw(key: str) -> bytes:
    """The exact bytes of the document installed at ``key``."""
    if os.environ.get("TARNINFRA_DOCS_FROM") == "tree":
        return (ASSET_ROOT / key).read_bytes()
    from tarninfra._assets import ASSETS

    return base64.b64decode(ASSETS[key], validate=True)


@functools.cache
def read(key: str) -> str:
    """The document installed at ``key``, as text."""
    return raw(key).decode("utf-8")


def split_front_matter(text: str) -> tuple[str, str]:
    """The raw YAML between the two ``---`` lines, and the body after the empty line."""
    assert text.startswith("---\n"), "document does not open with ---"
    end = text.index("\n---\n", 3)
    raw, rest = text[4 : end + 1], text[end + 5 :]
    assert rest.startswith("\n") and not rest.startswith("\n\n"), "one empty line after front matter"
    return raw, rest[1:]


def front_matter(text: str) -> dict:
    return yaml.safe_load(split_front_matter(text)[0])


def body(text: str) -> str:
    """The Markdown of a document, after its front matter when it has one."""
    return split_front_matter(text)[1] if text.startswith("---\n") else text


_md = MarkdownIt("commonmark").enable("table")


@functools.cache
def parse(text: str):
    """The CommonMark block tokens of ``text`` (tables enabled)."""
    return tuple(_md.parse(text))


@dataclass(frozen=True)
class Fence:
    lang: str
    body: str
    line: int  # 0-based first line of the fence in the parsed text

    @property
    def lines(self) -> list[str]:
        return self.body.splitlines()


@dataclass(frozen=True)
class Table:
    header: list[str]
    rows: list[list[str]]


def headings(text: str) -> list[tuple[int, str]]:
    """(level, inline source text) of every heading, in order."""
    toks = parse(text)
    return [(int(t.tag[1]), toks[i + 1].content) for i, t in enumerate(toks) if t.type == "heading_open"]


def fences(text: str) -> list[Fence]:
    return [Fence(t.info.strip(), t.content, t.map[0]) for t in parse(text) if t.type == "fence"]


def tables(text: str) -> list[Table]:
    """Every table; cells are their inline source text (code spans keep their backticks)."""
    out: list[Table] = []
    header: list[str] = []
    rows: list[list[str]] = []
    row: list[str] | None = None
    in_head = False
    toks = parse(text)
    for i, t in enumerate(toks):
        if t.type == "table_open":
            header, rows = [], []
        elif t.type == "thead_open":
            in_head = True
        elif t.type == "thead_close":
            in_head = False
        elif t.type == "tr_open":
            row = []
        elif t.type in ("th_open", "td_open"):
            row.append(toks[i + 1].content if toks[i + 1].type == "inline" else "")
        elif t.type == "tr_close":
            (header.extend if in_head else rows.append)(row)
        elif t.type == "table_close":
            out.append(Table(header, rows))
    return out


def _inline_children(text: str):
    for t in parse(text):
        if t.type == "inline":
            yield from t.children or ()


def links(text: str) -> list[tuple[str, str]]:
    """(link text, target) of every inline link, in order."""
    out, label, href = [], None, None
    for c in _inline_children(text):
        if c.type == "link_open":
            label, href = [], c.attrs["href"]
        elif c.type == "link_close":
            out.append(("".join(label), href))
            label = None
        elif label is not None:
            label.append(c.content)
    return out


def code_spans(text: str) -> list[str]:
    return [c.content for c in _inline_children(text) if c.type == "code_inline"]


def blocks(text: str, kind: str) -> list[str]:
    """Inline source of every paragraph inside blocks of ``kind``
    ("blockquote", "bullet_list", "ordered_list"), in order."""
    return [b.text for b in walk(text) if b.kind == "para" and kind in b.within]


@dataclass(frozen=True)
class Line:
    """A command line of a fence."""

    text: str  # backslash continuations joined with one blank, a trailing comment cut off
    comment: str | None  # the trailing comment, aligned after two or more blanks
    lines: int  # physical lines


def joined(code: str) -> list[Line]:
    """The command lines of the fence body ``code``: comment lines and empty lines left out."""
    out, pending = [], []
    for line in code.splitlines():
        s = line.strip()
        if not pending and (not s or s.startswith("#")):
            continue
        pending.append(s)
        if s.endswith("\\"):
            continue
        text, comment = " ".join(p.removesuffix("\\").strip() for p in pending), None
        cut = text.find("  #")
        if cut >= 0:
            text, comment = text[:cut].rstrip(), text[cut + 3 :].strip()
        out.append(Line(text, comment, len(pending)))
        pending = []
    assert not pending, f"a continuation runs off the end of the block: {pending}"
    return out


def command_lines(text: str, lang: str = "bash") -> list[str]:
    """The command lines of every fence of ``lang`` in ``text``, without their trailing comments."""
    return [line.text for f in fences(text) if f.lang == lang for line in joined(f.body)]


@dataclass(frozen=True)
class Block:
    """A block of a document in reading order, with the place where it stands."""

    kind: str  # "heading", "para", "fence", "table", "hr"
    text: str  # inline source of a heading or paragraph; a fence's body; a table's cells, one a line
    lang: str  # a fence's info string
    spans: tuple[str, ...]  # the code spans of a paragraph or table
    heading: str  # the nearest heading, a heading's own text ("" before the first)
    level: int  # that heading's level
    within: tuple[str, ...]  # open containers, outermost first: "blockquote", "bullet_list", "ordered_list"
    group: int  # running number of the outermost container that holds it (0: none)
    quote: int  # running number of the outermost block quote that holds it (0: none)
    item: int  # running number of the item of an outermost list that holds it (0: none)

    @property
    def lists(self) -> tuple[str, ...]:
        return tuple(c for c in self.within if c != "blockquote")


CONTAINERS = ("blockquote", "bullet_list", "ordered_list")


@functools.cache
def walk(text: str) -> tuple[Block, ...]:
    """Every heading, paragraph, fence, table and rule of ``text``, in order."""
    out: list[Block] = []
    within: list[str] = []
    heading, level, groups, group, quotes, quote, items, item = "", 0, 0, 0, 0, 0, 0, 0
    cells: list[str] = []
    spans: list[str] = []
    toks = parse(text)
    for i, t in enumerate(toks):
        kind = t.type.removesuffix("_open").removesuffix("_close")
        here = dict(heading=heading, level=level, within=tuple(within), group=group, quote=quote, item=item)
        if kind in CONTAINERS and t.type.endswith("_open"):
            if not within:
                groups += 1
                group = groups
            if kind == "blockquote" and not quote:
                quotes += 1
                quote = quotes
            within.append(kind)
        elif kind in CONTAINERS:
            within.pop()
            if "blockquote" not in within:
                quote = 0
            if not within:
                group = 0
        elif t.type == "list_item_open" and len(within) == 1:
            items += 1
            item = items
        elif t.type == "list_item_close" and len(within) == 1:
            item = 0
        elif t.type == "heading_open":
            heading, level = toks[i + 1].content, int(t.tag[1])
            out.append(Block("heading", heading, "", (), heading, level, (), 0, 0, 0))
        elif t.type == "table_open":
            cells, spans = [], []
        elif t.type == "table_close":
            out.append(Block("table", "\n".join(cells), "", tuple(spans), **here))
        elif t.type in ("fence", "hr"):
            out.append(Block(t.type, t.content, t.info.strip(), (), **here))
        elif t.type == "inline" and toks[i - 1].type != "heading_open":
            code = [c.content for c in t.children or () if c.type == "code_inline"]
            if toks[i - 1].type == "paragraph_open":
                out.append(Block("para", t.content, "", tuple(code), **here))
            else:
                cells.append(t.content)
                spans.extend(code)
    return tuple(out)


@functools.cache
def sections(text: str) -> dict[str, str]:
    """The source under each heading, up to the next heading of any level, keyed by the heading's
    text (a document names each heading once); what stands before the first heading is keyed by ""."""
    lines = text.splitlines(keepends=True)
    toks = parse(text)
    marks = [("", 0, 0)] + [
        (toks[i + 1].content, t.map[0], t.map[1]) for i, t in enumerate(toks) if t.type == "heading_open"
    ]
    out: dict[str, str] = {}
    for n, (title, _, end) in enumerate(marks):
        assert title not in out, f"heading {title!r} appears twice"
        stop = marks[n + 1][1] if n + 1 < len(marks) else len(lines)
        out[title] = "".join(lines[end:stop])
    return out


def prose(text: str, heading: str) -> list[str]:
    """Inline source of every paragraph under ``heading`` (up to the next heading of any level):
    paragraphs, list items and block quotes, not code."""
    return [t.content for t in parse(sections(text)[heading]) if t.type == "inline"]


def assert_note(key: str, heading: str, phrase: str, before: str | None = None) -> None:
    """``phrase`` stands in the prose under ``heading`` of the document at ``key``; given ``before``,
    in the paragraph directly before the one fence that holds that command."""
    text = body(read(key))
    assert any(phrase in p for p in prose(text, heading)), (heading, phrase)
    if before is not None:
        found = walk(text)
        (lead,) = [
            found[i - 1].text if i and found[i - 1].kind == "para" else None
            for i, b in enumerate(found)
            if b.kind == "fence" and before in b.text
        ]
        assert lead is not None and phrase in lead, lead


def resolve(base_key: str, target: str) -> str:
    """The asset key that a relative link ``target`` in the document at ``base_key`` names."""
    parts = base_key.split("/")[:-1]
    for seg in target.split("#", 1)[0].split("/"):
        if seg == "..":
            parts.pop()
        elif seg not in ("", "."):
            parts.append(seg)
    return "/".join(parts)


# --- a document's command as the agent's shell runs it ----------------------------------------


def single_quoted(value: str) -> str:
    """``value`` as one shell word by the documents' quoting rule: in single quotes, with an
    apostrophe written ``'\\''``."""
    return "'" + value.replace("'", "'\\''") + "'"


def fill(line: str, placeholder: str, value: str) -> tuple[str, list[str]]:
    """``line`` with the double-quoted part that holds ``placeholder`` rewritten by the quoting
    rule around ``value``, and the words that the filled line must give (by Python's quoting)."""
    quoted = [m for m in re.finditer(r'"[^"]*"', line) if placeholder in m.group()]
    assert len(quoted) == 1, (line, placeholder)
    m = quoted[0]
    text = m.group()[1:-1].replace(placeholder, value)
    filled = line[: m.start()] + single_quoted(text) + line[m.end() :]
    return filled, shlex.split(line[: m.start()] + shlex.quote(text) + line[m.end() :])


class Call(NamedTuple):
    cwd: str  # the working directory of the call
    argv: list[str]  # the command's name, then its arguments


def stand_ins(folder: pathlib.Path, names) -> pathlib.Path:
    """Stand-ins in ``folder`` for the commands ``names``: each prints its arguments, one a line,
    adds its working directory, name and arguments as one record to ``folder/calls`` and exits 0.
    Put ``folder`` first on PATH. Returns the log, for ``calls``."""
    folder.mkdir(parents=True, exist_ok=True)
    log = folder / "calls"
    for name in names:
        path = folder / name
        path.write_text(
            "#!/bin/sh\nprintf '%s\\n' \"$@\"\n"
            # One write a record: stand-ins that sub-agents run at once append to the same log.
            'record=$(printf \'%s\\037\' "$PWD" "${0##*/}" "$@"; printf \'\\036\')\n'
            f"printf '%s' \"$record\" >>{shlex.quote(str(log))}\n"
        )
        path.chmod(0o755)
    return log


def calls(log: pathlib.Path) -> list[Call]:
    """The calls that the stand-ins of ``log`` received, in order."""
    records = log.read_text().split("\x1e")[:-1] if log.exists() else []
    return [Call(cwd, argv) for cwd, *argv in (record.split("\x1f")[:-1] for record in records)]


def run_with_stand_ins(
    script: str, names, folder: pathlib.Path, cwd: pathlib.Path | None = None
) -> list[Call]:
    """Runs ``script`` in a fresh non-interactive bash, as an agent's shell tool does (in ``cwd``),
    with stand-ins for ``names`` first on PATH; returns the calls that they received."""
    log = stand_ins(folder, names)
    log.unlink(missing_ok=True)
    env = {"PATH": f"{folder}:/usr/bin:/bin", "HOME": str(folder), "LC_ALL": "C.UTF-8"}
    done = subprocess.run(
        ["bash", "-c", script],
        cwd=cwd,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert done.returncode == 0, (script, done.stderr)
    return calls(log)


def waiting(pid: int, fd: int) -> None:
    """Returns once the shell ``pid`` on terminal ``fd`` waits for a line of its own: the terminal
    is in line mode again (the shell's line editor keeps it in character mode) and the shell
    sleeps in a read of it. Only then do the terminal settings of that read apply to what is typed."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line_mode = termios.tcgetattr(fd)[3] & termios.ICANON
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        if line_mode and state == "S" and pathlib.Path(f"/proc/{pid}/wchan").read_text() != "do_select":
            return
        time.sleep(0.01)
    raise AssertionError("the shell never waited for a line")


PROMPT = "[user]$ "


def user_terminal(lines: list[str], typed: dict[str, str], home: pathlib.Path) -> tuple[str, str]:
    """Runs ``lines`` one by one in an interactive bash on a terminal of its own, as the user's
    terminal does, typing ``typed[line]`` (followed by Enter) at the prompt that a line opens.
    Returns what the terminal showed and the history file the shell wrote on exit."""
    history = home / ".bash_history"
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": str(home),
        "HISTFILE": str(history),
        "PS1": PROMPT,
        "TERM": "dumb",
        "LC_ALL": "C.UTF-8",
    }
    pid, fd = pty.fork()
    if pid == 0:
        os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
    shown = b""

    def until(mark: bytes):
        nonlocal shown
        start = len(shown)
        while mark not in shown[start:]:
            ready, _, _ = select.select([fd], [], [], 10)
            assert ready, f"the terminal waits: {shown[start:]!r}"
            shown += os.read(fd, 4096)

    until(PROMPT.encode())
    for line in [*lines, "exit"]:
        os.write(fd, line.encode() + b"\n")
        if line in typed:
            waiting(pid, fd)
            os.write(fd, typed[line].encode() + b"\n")
        if line != "exit":
            until(PROMPT.encode())
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass
    os.waitpid(pid, 0)
    return shown.decode(errors="replace"), history.read_text() if history.exists() else ""


def assert_typed_unseen(reads: list[str], check: str, home: pathlib.Path) -> None:
    """The user types one made-up secret at the prompt of each line of ``reads`` in their own
    terminal, then starts the host there, whose shell runs the agent's ``check``: the check
    passes, and no secret was shown on the screen or kept in the shell's history."""
    secrets = {line: f"secret-{n}-0123456789abcdef" for n, line in enumerate(reads)}
    # The terminal echoes the typed line too: the mark is one that only the shell's arithmetic
    # prints, on a line of its own.
    host = f"bash -c {shlex.quote(check)} && echo host-sees-$((6 * 7))"
    shown, history = user_terminal([*secrets, host], secrets, home)
    assert "host-sees-42" in shown.replace("\r", "").split("\n"), "the host's check of the variables failed"
    for secret in secrets.values():
        assert secret not in shown, "echoed on the screen"
        assert secret not in history, "kept in the shell's history"
