"""What the twelve documents must be for an agent to carry them out on a user's machine.

One table over every document: the byte form, shell blocks that parse and that shellcheck
passes, Python that parses, relative links that resolve inside the installed tree. Then, again
over every document: commands that wait for a person stand next to a note that leaves them to
the user's terminal, placeholder exports next to one that keeps the agent from running them; no
prose hands a secret to the agent; probes of local services have a time limit; PowerShell lines
name the executable where an alias shadows it; and the agent document's quoting rule, carried
out by bash on every command that takes a value in double quotes. A note may be the name of
the standing rule that says it: over the references, each guide states every rule once before
its first step, and the rule says what its markers stand for. Last, every launch of a program
that keeps running, run as a shell tool runs a call, returns at once and leaves it running.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
import shlex
import shutil
import subprocess
import time

import pytest

from documents.standing_rules import RULE_NAMES, statements
from documents.support import (
    ASSET_KEYS,
    REFERENCES,
    Block,
    assert_typed_unseen,
    body,
    calls,
    fences,
    fill,
    joined,
    links,
    raw,
    read,
    resolve,
    run_with_stand_ins,
    short,
    stand_ins,
    walk,
)

INSTALL = REFERENCES + "install.md"

# Placeholders that the shell would read as syntax, with the sample value a check puts in
# their place. Upper-case words and quoted dummies are plain words and need none.
PLACEHOLDERS = {"<run-id>": "1234567890"}

# shellcheck findings that are no fault of a document, by code, with the reason.
WAIVED = {
    1090: "`source ~/.cobaltine-venv/bin/activate`: the activation script exists only once the "
    "user's machine has made the environment, so there is nothing for shellcheck to follow",
}

# Relative links that deliberately name a page the installation does not carry.
NOT_CARRIED = {
    (INSTALL, "troubleshooting.md"): "the guide points to a troubleshooting page of the toolkit's "
    "own; no such page is among the carried documents",
}


def python_program(code: str) -> tuple[str, bool]:
    """The program of a ``python`` fence, and whether the fence is a ``python3 -c`` shell line
    (then the program is the line's third word)."""
    line = "\n".join(ln for ln in code.splitlines() if not ln.startswith("#"))
    if not line.startswith("python3 -c "):
        return code, False
    argv = shlex.split(line)
    assert argv[:2] == ["python3", "-c"] and len(argv) >= 3, line
    return argv[2], True


def shell_blocks(key: str) -> list[tuple[str, int, str]]:
    """(dialect, line of the opening fence, text) of every block that a shell runs: the ``bash``
    and ``sh`` fences, and a ``python`` fence that is a ``python3 -c`` line; placeholders
    substituted by their samples."""
    out = []
    for f in fences(read(key)):
        if f.lang in ("bash", "sh"):
            dialect = f.lang
        elif f.lang == "python" and python_program(f.body)[1]:
            dialect = "bash"
        else:
            continue
        code = f.body
        for placeholder, sample in PLACEHOLDERS.items():
            code = code.replace(placeholder, sample)
        # The shell would read any other <word> as two redirections, and check the wrong command.
        assert not re.search(r"<[^<>\s]+>", code), f"undocumented placeholder at line {f.line + 1}"
        out.append((dialect, f.line + 1, code))
    return out


# --- the form of every document -------------------------------------------------------------


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_bytes(key):
    data = raw(key)
    text = data.decode("utf-8")  # strict
    assert not data.startswith(b"\xef\xbb\xbf"), "byte-order mark"
    assert b"\r" not in data, "carriage return"
    assert data.endswith(b"\n") and not data.endswith(b"\n\n"), "not exactly one final LF"
    first = text.split("\n", 1)[0]
    if key.startswith(REFERENCES):
        assert first.startswith("# "), first
    else:
        assert first == "---", "front matter"


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_shell_blocks_parse_and_pass_shellcheck(key, tmp_path):
    assert shutil.which("shellcheck"), "shellcheck is not installed (scripts/packages.txt)"
    files: dict[str, dict[str, int]] = {}  # dialect -> file name -> line of the opening fence
    for dialect, line, code in shell_blocks(key):
        path = tmp_path / f"line{line}.sh"
        path.write_text(code)
        files.setdefault(dialect, {})[path.name] = line
        checked = subprocess.run([dialect, "-n", path.name], capture_output=True, text=True, cwd=tmp_path)
        assert checked.returncode == 0, f"{short(key)}, block at line {line}: {checked.stderr}"
    findings = []
    for dialect, names in files.items():
        run = subprocess.run(
            ["shellcheck", f"--shell={dialect}", "--format=json1", *sorted(names)],
            capture_output=True,
            text=True,
            cwd=tmp_path,
        )
        assert run.returncode in (0, 1), run.stderr
        findings += [
            f"{short(key)}:{names[c['file']] + c['line']}: {c['level']} SC{c['code']}: {c['message']}"
            for c in json.loads(run.stdout)["comments"]
            if c["code"] not in WAIVED
        ]
    assert not findings, "\n".join(findings)


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_python_blocks_parse(key):
    for f in fences(read(key)):
        if f.lang == "python":
            compile(python_program(f.body)[0], f"{short(key)}:{f.line + 1}", "exec")


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_relative_links_resolve_inside_the_installed_tree(key):
    for label, href in links(body(read(key))):
        if re.match(r"[a-z]+:", href):
            continue
        assert not href.startswith("/"), href
        depth = key.count("/") - href.split("#", 1)[0].count("../")
        assert depth >= 0, f"{href} leaves the installed tree"
        target = resolve(key, href)
        if (key, href) in NOT_CARRIED:
            assert target not in ASSET_KEYS
        else:
            assert target in ASSET_KEYS, (label, href)


def test_powershell_lines_that_run_a_path_use_the_call_operator():
    """A PowerShell line that opens with a variable or a quoted path is an expression: the
    script it names never runs. Such lines need the call operator."""
    lines = [
        ln.strip()
        for key in ASSET_KEYS
        for f in fences(read(key))
        if f.lang == "powershell"
        for ln in f.lines
    ]
    assert lines
    for line in lines:
        assert not re.match(r"""(\$|"|')\S*\\""", line), line
    assert any(line.startswith('& "$env:USERPROFILE') for line in lines)


# --- commands that wait for a person, secrets, placeholders, quoting, probes: every document ----
#
# A document is read as the row of its blocks (documents.support.walk). A note "stands next to" a command when it is in the command's own paragraph or fence (its
# comment lines), in the paragraph directly before it, or in the paragraph or block quote directly
# after it.

SHELLS = ("bash", "sh", "powershell")


def pieces(key: str) -> tuple[Block, ...]:
    return walk(body(read(key)))


def commands_of(p: Block) -> list[str]:
    """What a block gives to run: the lines of a shell fence, the code spans of prose."""
    if p.kind == "fence":
        return [line.text for line in joined(p.text)] if p.lang in SHELLS else []
    return list(p.spans)


def beside(ps: tuple[Block, ...], i: int) -> str:
    """The text that stands next to piece ``i``: itself, the paragraph before, and the paragraph or
    the whole block quote after it."""
    texts = [ps[i].text]
    if i and ps[i - 1].kind == "para":
        texts.append(ps[i - 1].text)
    if i + 1 < len(ps) and ps[i + 1].kind == "para":
        after = ps[i + 1]
        if after.quote and after.quote != ps[i].quote:
            texts += [p.text for p in ps[i + 1 :] if p.quote == after.quote]
        else:
            texts.append(after.text)
    return "\n".join(texts)


def unnoted(key: str, command: re.Pattern, note: re.Pattern) -> list[str]:
    """The commands matching ``command`` that have no ``note`` next to them."""
    ps = pieces(key)
    return [
        c
        for i, p in enumerate(ps)
        for c in commands_of(p)
        if command.search(c) and not note.search(beside(ps, i))
    ]


# Commands that wait for a person: hidden input, a browser login, a password.
INTERACTIVE = re.compile(
    r"cobaltine configure (proxy|groq-key|openai-key|twitter-cookies|xhs-cookies)\b"
    r"|\bgh auth login\b|\buvx \S+ --login\b|\bbili login\b|(^|[;&|(]\s*)sudo \S"
)
# The note itself, or the name of the rule that states it (documents.standing_rules).
USERS_TERMINAL = re.compile(r"own terminal|自己的终端|\bUser's terminal\b")


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_interactive_commands_are_left_to_the_users_terminal(key):
    """An agent's shell has no terminal: a prompt there hangs or fails. Every such command says
    next to it that the user runs it in their own terminal."""
    assert not unnoted(key, INTERACTIVE, USERS_TERMINAL)


# A placeholder export (``export NAME="..."``) would overwrite what the agent's shell inherited.
PLACEHOLDER_EXPORT = re.compile(r"\bexport\b.*=\"\.\.\.\"")
NOT_FOR_THE_AGENT = re.compile(
    r"(?i)(do not|don't|never) run\b[^.]*\byourself|\bagent (does not|doesn't|must not"
    r"|never) run\b|不要自己运行|agent 不(要|会)?运行|不由 agent 运行|\bUser's terminal\b"
)


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_placeholder_exports_are_marked_as_not_for_the_agent(key):
    assert not unnoted(key, PLACEHOLDER_EXPORT, NOT_FOR_THE_AGENT)


# Phrasings that hand a cookie, key or proxy address to the agent, whose transcript leaves the
# machine. A clause that negates the phrase ("不要……发给 agent", "never send it to the agent") is
# no such phrasing.
TO_THE_AGENT = [
    r"(发|发送|贴|粘贴|告诉|交)给\s*(agent|我|助手|AI)",
    r"(发|贴|粘贴)(到|进)(聊天|对话)",
    r"(?i)\b(send|give|paste|share|provide)\s+(it|them|this|that|the [\w-]+|your [\w-]+(?: [\w-]+)?)"
    r"\s+(to|with)\s+(me|the agent|the AI|the assistant|your (AI )?agent)\b",
    r"(?i)\bpaste (it|them|the [\w-]+) (here|in(to)? (the|this) chat)\b",
    r"(?i)\bsend me\b",
]
NEGATED = re.compile(r"(?i)不要|别|勿|不|never|do not|don't|\bnot\b")


def sends_to_the_agent(text: str) -> list[str]:
    found = []
    for pattern in TO_THE_AGENT:
        for m in re.finditer(pattern, text):
            clause = re.split(r"[，。；：,;:.!?！？\n]", text[: m.start()])[-1]
            if not NEGATED.search(clause):
                found.append(m.group(0))
    return found


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_no_prose_sends_a_secret_to_the_agent(key):
    assert not sends_to_the_agent(read(key))


def test_the_denylist_sees_what_it_is_for():
    assert sends_to_the_agent("4. 把导出的字符串发给 agent。") == ["发给 agent"]
    assert sends_to_the_agent("Copy the key and send it to the agent.") == ["send it to the agent"]
    assert sends_to_the_agent("Paste the cookie here.") == ["Paste the cookie here"]
    assert not sends_to_the_agent("Key 不经过聊天；不要把它发给 agent。Never paste it into the chat.")


LOOPBACK_PROBE = re.compile(r"\bcurl\b.*\b(localhost|127\.0\.0\.1|\[::1\])[:/]")
TIME_LIMIT = re.compile(r"\s(--max-time|-m)[ =]\d")


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_loopback_probes_have_a_time_limit(key):
    """A local service that accepts the connection and never answers holds a probe for ever."""
    probes = [c for p in pieces(key) for c in commands_of(p) if LOOPBACK_PROBE.search(c)]
    assert not [c for c in probes if not TIME_LIMIT.search(c)]


# PowerShell aliases that shadow a Windows executable of the same name, with that executable.
SHADOWED = {"where": "where.exe", "curl": "curl.exe", "sc": "sc.exe", "sort": "sort.exe", "fc": "fc.exe"}


def powershell_lines(key: str) -> list[str]:
    """The lines of PowerShell fences, and the code spans of prose about Windows or PowerShell."""
    out = []
    for p in pieces(key):
        if p.kind == "fence" and p.lang == "powershell":
            out += [line.text for line in joined(p.text)]
        elif p.kind == "para" and re.search(r"Windows|PowerShell", p.text):
            out += p.spans
    return out


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_powershell_lines_use_the_executable_where_an_alias_shadows_it(key):
    """In PowerShell a bare ``where python3`` is Where-Object and prints nothing."""
    for line in powershell_lines(key):
        for segment in re.split(r"[|;{}()]", line):
            words = segment.split()
            assert not (
                len(words) > 1 and words[0].lower() in SHADOWED
            ), f"{line}: write {SHADOWED.get(words[0].lower())}"


# --- the quoting rule, executed ---------------------------------------------------------------
#
# The agent document states the rule (each value single-quoted, with an apostrophe as '\'');
# here it is carried out on every command of every document that takes a value in double quotes,
# with values that the shell would change there: bash runs the filled lines against stand-ins that
# print their arguments, and each value must arrive as it was.

AWKWARD = [
    "$394.3B",
    "McDonald's",
    'the "Big Three"',
    "`uname`",
    "$NVDA earnings",
    "Johnson & Johnson",
    r"C:\new\table",
]

# Where a line takes a value: a placeholder inside a double-quoted part.
PLACEHOLDER = re.compile(r'"[^"]*?(query|NOTE_URL|URL|\.\.\.|<[^<>"]+>|\b[A-Z][A-Z_]{2,}\b)[^"]*"')
SLOT = "\x02"  # the one placeholder of a line that a value goes into


def valued_lines(key: str) -> list[str]:
    """The command lines of ``key`` that take a value in double quotes, with ``SLOT`` in the place
    of its first placeholder: lines of shell fences, and the code spans that run ``tarn``; a bare
    ``<word>`` placeholder is read as its word. Left out: exports, and lines with more than one
    command or with anything else that the shell expands (which Python's quoting, the measure
    here, would not)."""
    out = []
    for p in pieces(key):
        for line in commands_of(p):
            if not (p.kind == "fence" or line.startswith("tarn ")):
                continue
            line = re.sub(r'(?<![\w"])<([\w.-]+)>(?![\w"])', r"\1", line.split("  #", 1)[0].rstrip())
            m = PLACEHOLDER.search(line)
            if not m or line.startswith("export ") or not simple(line):
                continue
            rest = line[: m.start()] + line[m.end() :]
            if not re.search(r"[$~`]", rest):
                out.append(line[: m.start()] + m.group().replace(m.group(1), SLOT, 1) + line[m.end() :])
    return out


def simple(line: str) -> bool:
    """A single command with words only: no pipe, list, redirection or assignment."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    words = list(lexer)
    return not any(set(w) <= set("();<>|&") for w in words) and "=" not in words[0] and "/" not in words[0]


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_values_quoted_by_the_rule_reach_the_command_unchanged(key, tmp_path):
    for line in valued_lines(key):
        filled = [fill(line, SLOT, value) for value in AWKWARD]
        got = run_with_stand_ins(
            "\n".join(f for f, _ in filled), {words[0] for _, words in filled}, tmp_path / "bin"
        )
        assert [c.argv for c in got] == [words for _, words in filled], line


# --- the standing rules: stated once where an agent can be sent, named everywhere else ----------

GUIDES = [REFERENCES + "install.md", REFERENCES + "update.md"]
OWN = [key for key in ASSET_KEYS if key.startswith(REFERENCES)]


# A step's marker: "rule **NAME**", "规则 **NAME**", "see **NAME**", "见 **NAME**".
MARKER = re.compile(r"(?:rule|规则|see|见)\s*\*\*([^*\n]+)\*\*")


def stated(text: str) -> dict[str, list[Block]]:
    """The paragraphs of ``text`` that state each rule."""
    return {
        name: [b for b in walk(text) if b.kind == "para" and b.text in found]
        for name, found in statements(text).items()
    }


@pytest.mark.parametrize("key", OWN, ids=short)
def test_rules_are_stated_once_and_named_by_their_names(key):
    """A guide that an agent can be sent to states each rule once, before its first step; the
    other references state none, and every marker names one of the rules."""
    text = body(read(key))
    counts = {name: len(found) for name, found in statements(text).items()}
    assert counts == {name: int(key in GUIDES) for name in RULE_NAMES}, counts
    assert set(MARKER.findall(text)) <= set(RULE_NAMES), MARKER.findall(text)
    if key in GUIDES:
        blocks = walk(text)
        first_step = min(i for i, b in enumerate(blocks) if b.kind == "heading" and b.text.startswith("Step"))
        assert all(blocks.index(b) < first_step for found in stated(text).values() for b in found)


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_the_rules_carry_what_their_markers_stand_for(key):
    """A marker naming a rule takes the place of the note that the checks above look for, so the
    rule itself must say it: the user's terminal, and no placeholder export run by the agent; time
    limits on probes, and background jobs redirected."""
    rules = stated(body(read(key)))
    (users,) = [b.text for b in rules["User's terminal"]]
    assert re.search(r"own terminal", users) and PLACEHOLDER_EXPORT.search(users.replace("`", ""))
    assert re.search(r"(?i)never run\b", users)
    (limits,) = rules["Time limits"]
    assert any(TIME_LIMIT.search(" " + s) for s in limits.spans)
    assert any(s.endswith(" 2>&1 &") for s in limits.spans)


# --- programs that keep running: started in the background, so that the agent's call returns ----

# What a launch line starts, by its first word, with the name of the program that stands in for it.
KEEPS_RUNNING = {"google-chrome": "google-chrome", "nohup": "xiaohongshu-mcp"}


def launches() -> list[tuple[str, str]]:
    """(document, line) of every command of the references that starts a program that keeps
    running: in a fence or a code span; the downloaded program's placeholder named."""
    out = []
    for key in OWN:
        for p in pieces(key):
            for line in commands_of(p):
                line = line.replace("<下载的程序>", KEEPS_RUNNING["nohup"])
                if (
                    re.split(r"&& |; ", line)[-1].split(" ", 1)[0] in KEEPS_RUNNING and " " in line
                ):  # a bare name is a mention
                    out.append((key, line))
    return out


def test_launches_are_found():
    assert sorted({re.split(r"&& |; ", line)[-1].split()[0] for _, line in launches()}) == sorted(
        KEEPS_RUNNING
    )


@pytest.mark.parametrize(
    ("key", "line"), launches(), ids=[f"{short(k)}:{line[:24]}" for k, line in launches()]
)
def test_a_launch_returns_at_once_and_its_program_outlives_the_call(key, line, tmp_path):
    """Run as an agent's shell tool runs a call (output captured through pipes): the shell ends
    while the program runs on, and nothing of the program still holds the call's output, which
    the host would otherwise wait on until it kills the call."""
    home = tmp_path / "home"
    bin_dir = home / "bin"
    (home / ".cobaltine/tools").mkdir(parents=True)
    bin_dir.mkdir()
    program = KEEPS_RUNNING[re.split(r"&& |; ", line)[-1].split()[0]]
    pidfile = tmp_path / "pid"
    stub = (
        f"#!/bin/sh\necho $$ >{shlex.quote(str(pidfile))}\necho started; echo starting >&2\nexec sleep 300\n"
    )
    for path in (bin_dir / program, home / ".cobaltine/tools" / program):
        path.write_text(stub)
        path.chmod(0o755)
    env = {
        "PATH": f"{bin_dir}:/usr/bin:/bin",
        "HOME": str(home),
        "LC_ALL": "C.UTF-8",
        "TMPDIR": f"{tmp_path}/",
    }
    shell = subprocess.Popen(
        ["bash", "-c", line],
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    pid = None
    try:
        try:
            shell.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the call does not return while the program runs: {line}")
        deadline = time.monotonic() + 30
        while not (pidfile.exists() and pidfile.read_text().strip()) and time.monotonic() < deadline:
            time.sleep(0.05)
        pid = int(pidfile.read_text())
        os.kill(pid, 0)  # still running
        for pipe in (shell.stdout, shell.stderr):
            os.set_blocking(pipe.fileno(), False)
            try:
                assert os.read(pipe.fileno(), 4096) == b"", f"the program writes into the call: {line}"
            except BlockingIOError:
                pytest.fail(f"the program holds the call's output open: {line}")
    finally:
        if pid is None and pidfile.exists() and pidfile.read_text().strip():
            pid = int(pidfile.read_text())
        if pid is not None:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        shell.kill()
        shell.wait()


def test_stand_ins_run_at_once_keep_each_call_whole(tmp_path):
    """Sub-agents run the stand-in ``tarn`` at the same time: every call is one record of the log."""
    log = stand_ins(tmp_path / "bin", ["tarn"])
    gate, ready = tmp_path / "gate", tmp_path / "ready"
    argvs = [["streams", f"stream {n}", "x" * 300 * (n % 7)] for n in range(100)]
    # Each says it is ready, then waits for the gate's lock until all are started; one that
    # comes to the gate after it opened passes at once, so none can wait for ever.
    with open(gate, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        started = [
            subprocess.Popen(
                [
                    "sh",
                    "-c",
                    'printf . >>"$1"; flock -s "$0" true; shift; exec "$@"',
                    gate,
                    ready,
                    tmp_path / "bin" / "tarn",
                    *argv,
                ],
                stdout=subprocess.DEVNULL,
                cwd=tmp_path,
            )
            for argv in argvs
        ]
        deadline = time.monotonic() + 60
        while (ready.stat().st_size if ready.exists() else 0) < len(argvs):
            assert time.monotonic() < deadline, "the stand-ins did not all reach the gate"
            time.sleep(0.01)
    try:
        assert [p.wait(timeout=60) for p in started] == [0] * len(argvs)
    finally:
        for p in started:
            p.kill()
    made = calls(log)
    assert sorted(call.argv[1:] for call in made) == sorted(argvs)
    assert {(call.cwd, call.argv[0]) for call in made} == {(str(tmp_path), "tarn")}


@pytest.mark.parametrize(
    ("reads", "check", "fault"),
    [
        (["read -rs NAME && export NAME"], 'test -n "$NAME"', None),
        (["read -rs NAME && export NAME"], 'test -n "$OTHER"', "check of the variables failed"),
        (["read -rs NAME"], 'test -n "$NAME"', "check of the variables failed"),  # not exported
        (["read -r NAME && export NAME"], 'test -n "$NAME"', "echoed on the screen"),
        (["read -rs NAME && export NAME && echo $NAME"], 'test -n "$NAME"', "echoed on the screen"),
    ],
    ids=["sound", "check fails", "not exported", "echoed", "printed"],
)
def test_the_secret_helper_fails_when_it_should(reads, check, fault, tmp_path):
    """The helper that the secret-handling tests lean on passes a sound line and fails each fault."""
    if fault is None:
        assert_typed_unseen(reads, check, tmp_path)
    else:
        with pytest.raises(AssertionError, match=fault):
            assert_typed_unseen(reads, check, tmp_path)
