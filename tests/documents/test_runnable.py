"""What the twelve documents must be for an agent to carry them out on a user's machine.

One table over every document: the byte form, shell blocks that parse and that shellcheck
passes, Python that parses, relative links that resolve inside the installed tree. Then the
notes that tell the agent how to run a step there (a shell tool may start a fresh shell per
call; secrets and interactive prompts stay in the user's own terminal; alternatives run one at
a time), each pinned by a phrase at its place, and the lead-ins that stand before their blocks.
Then, again over every document: commands that wait for a person stand next to a note that
leaves them to the user's terminal, placeholder exports next to one that keeps the agent from
running them; no prose hands a secret to the agent; probes of local services have a time limit;
PowerShell lines name the executable where an alias shadows it; and the agent document's
quoting rule, carried out by bash on every command that takes a value in double quotes.
"""

from __future__ import annotations

import json
import re
import shlex
import shutil
import subprocess
from dataclasses import dataclass

import pytest

from support import (ASSET_KEYS, REFERENCES, SKILL_DIR, body, fences, fill, links, parse, prose, raw, read,
                     resolve, short, single_quoted)
from test_agent_command import quoting_rule

AGENT = "agent/nolvane-tarn-agent.md"
SKILL = SKILL_DIR + "SKILL.md"
INSTALL = REFERENCES + "install.md"
UPDATE = REFERENCES + "update.md"
SOCIAL = REFERENCES + "social.md"
VIDEO = REFERENCES + "video.md"
WEB = REFERENCES + "web.md"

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
    assert argv[:2] == ["python3", "-c"] and len(argv) == 3, line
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
        run = subprocess.run(["shellcheck", f"--shell={dialect}", "--format=json1", *sorted(names)],
                             capture_output=True, text=True, cwd=tmp_path)
        assert run.returncode in (0, 1), run.stderr
        findings += [f"{short(key)}:{names[c['file']] + c['line']}: {c['level']} SC{c['code']}: {c['message']}"
                     for c in json.loads(run.stdout)["comments"] if c["code"] not in WAIVED]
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
    lines = [ln.strip() for key in ASSET_KEYS for f in fences(read(key)) if f.lang == "powershell"
             for ln in f.lines]
    assert lines
    for line in lines:
        assert not re.match(r"""(\$|"|')\S*\\""", line), line
    assert any(line.startswith('& "$env:USERPROFILE') for line in lines)


# --- the notes that make a step runnable on the user's machine ------------------------------

S1 = "Step 1: Install the basics"
S4 = "Step 4: Configure things that need user input"
S6 = "Step 6: Set up daily monitoring (OpenClaw only)"
U1 = "Step 1: Check current version"
U2 = "Step 2: Update Cobaltine package"
U3 = "Step 3: Refresh upstream tools"
U5 = "Step 5: Verify"
LOGIN = "需登录态的平台（按 doctor 的 active_backend 选命令）"
RULES = "常驻规则（全程适用）"

# (document, heading, phrase that the prose under the heading must hold).
NOTES = [
    # The virtual-environment route puts `cobaltine` on PATH only while it is active.
    (INSTALL, S1, "`cobaltine` is on PATH only while `~/.cobaltine-venv` is active"),
    (INSTALL, S1, "In every later shell"),
    (INSTALL, S1, "the scheduled `cobaltine watch` task of Step 6"),
    (INSTALL, S1, "or call `~/.cobaltine-venv/bin/cobaltine` by its full path"),
    (INSTALL, S1, r'`& "$env:USERPROFILE\.cobaltine-venv\Scripts\cobaltine.exe"`'),
    (INSTALL, S6, "`~/.cobaltine-venv/bin` is on the PATH of new shells"),
    (UPDATE, U1, "If the command is not found, activate the environment first"),
    # A fresh account: a pipx or uv install lands outside the PATH that the agent's shells have.
    (INSTALL, S1, "Call the command by its full path for the rest of this session (`~/.local/bin/cobaltine"),
    (INSTALL, S1, "ask the user to run `pipx ensurepath` in their own terminal and then restart the agent host "
                  "from a new terminal"),
    (INSTALL, S4, "call it as `~/.local/bin/rdt`"),
    (INSTALL, S4, "call it as `~/.local/bin/uvx`"),
    (INSTALL, S6, "The same holds for a pipx install until `~/.local/bin` is on that PATH"),
    (UPDATE, U1, "look for `~/.local/bin/cobaltine`"),
    (UPDATE, U3, '`PATH="$HOME/.local/bin:$PATH"`'),
    # What a missing pipx or venv module takes, and the half-made environment a failed venv leaves.
    (INSTALL, S1, "on Debian and Ubuntu it is the package `pipx`"),
    (INSTALL, S1, "Debian lacks the package `python3-venv`"),
    (INSTALL, S1, "recreate it with `python3 -m venv --clear ~/.cobaltine-venv`"),
    # Nothing goes into the system Python.
    (INSTALL, S1, "The third line checks that the activation worked before the next lines run"),
    (INSTALL, "Quick Reference", '`head -n 1 "$(command -v cobaltine)"`'),
    (INSTALL, "Quick Reference", "never `pip install` a module into the system Python"),
    # The update goes by the route of the install.
    (UPDATE, U1, "First find the route by which Cobaltine was installed"),
    (UPDATE, U1, "`readlink -f ~/.local/bin/cobaltine`"),
    (UPDATE, U1, r"`$env:USERPROFILE\.cobaltine-venv\Scripts\cobaltine.exe`"),
    (UPDATE, U2, "Upgrade by the route that Step 1 found"),
    (UPDATE, U2, "`pip3 install --upgrade cobaltine`"),
    (UPDATE, U2, r'`& "$env:USERPROFILE\.cobaltine-venv\Scripts\python.exe" -m pip install --upgrade cobaltine`'),
    # Alternatives and approval-gated lines run one at a time.
    (INSTALL, S1, "run its lines one at a time"),
    (INSTALL, S1, "the virtual-environment route only if the first fails"),
    (INSTALL, S1, "Run a `--system` line only after the user has explicitly approved"),
    (INSTALL, S1, "These are alternatives, not a script"),
    (INSTALL, S4, "只运行与用户系统对应的那一条"),
    (INSTALL, S4, "这条命令会一直运行到 Chrome 关闭"),
    # Lines that depend on each other run in one shell.
    (INSTALL, S1, "Run the virtual-environment route's lines in one shell"),
    (INSTALL, S1, "Run these lines in one PowerShell session"),
    (INSTALL, S4, "runs it in one shell: an `export` reaches only that shell and its children"),
    (UPDATE, U2, "running both lines in one shell"),
    (VIDEO, "零配置兜底：搜索 API 直连", "要在同一个 shell 里一次运行整个代码块"),
    # How to start the Xiaohongshu server, and when it is up.
    (INSTALL, S4, "在后台运行其中的程序并让它一直运行"),
    (INSTALL, S4, "直到 MCP 地址有应答"),
    # Secrets come from the user's terminal; interactive commands run there.
    (INSTALL, S4, "Never write their values into a command line, an echoed command or a log"),
    (INSTALL, S4, "The user sets both in their own terminal before the agent host starts"),
    (INSTALL, S4, "Do not run the `export` lines yourself"),
    (INSTALL, S4, "reads the cookies by hidden input, which is interactive"),
    (INSTALL, S4, "run `cobaltine configure twitter-cookies` in your own terminal"),
    (INSTALL, S4, "这条命令会请用户确认 Cookie 的名称和范围，是交互式的，由用户在自己的终端里运行"),
    # Exports of secrets stay out of the screen and the history; the agent only tests them.
    (INSTALL, S4, "`read -rs TWITTER_AUTH_TOKEN && export TWITTER_AUTH_TOKEN`"),
    (INSTALL, S4, '`read -rs HTTPS_PROXY && export HTTPS_PROXY HTTP_PROXY="$HTTPS_PROXY"`'),
    (INSTALL, S4, '`test -n "$HTTP_PROXY" && test -n "$HTTPS_PROXY"`'),
    # The browser's cookie store is read only with the user's leave; a hand-written cookie is theirs.
    (INSTALL, S4, "it reads the browser's cookie store, so ask the user before you run it"),
    (INSTALL, S4, "the user writes the cookie by hand"),
    (SKILL, LOGIN, "由用户在自己的终端里 export 这两个变量，再从这个终端启动 agent 宿主"),
    (SKILL, LOGIN, "`cobaltine configure twitter-cookies` 以隐藏输入读取 cookie，是交互式命令"),
    (SKILL, LOGIN, "`cobaltine configure xhs-cookies` 会请用户确认 cookie 的范围，是交互式的"),
    (SOCIAL, "认证前置条件", "凭证由用户在自己的终端里设置，值不进命令行和 shell 历史"),
    (SOCIAL, "认证前置条件", "也不要自己运行这两行"),
    (SOCIAL, "认证前置条件", "`cobaltine configure twitter-cookies` 以隐藏输入读取，是交互式命令"),
    (SOCIAL, "后端 B：xiaohongshu-mcp（服务器场景）", "`cobaltine configure xhs-cookies` 由用户在自己的终端里运行"),
    # The update is checked by its effect.
    (UPDATE, U1, "note the version installed now (`cobaltine version`)"),
    (UPDATE, U3, "the block exits non-zero. That alone is no failure"),
    (UPDATE, U5, "`cobaltine version` must now show a newer version than the one noted in Step 1"),
    (UPDATE, U5, "`pip` next to a pipx install"),
    # The agent on a machine that is not the author's.
    (AGENT, "TOOLING — THE tarn COMMAND", "If that fails, stop"),
    (AGENT, "TOOLING — THE tarn COMMAND", "every value goes in single quotes, whatever quotes or none a line "
                                          "above shows"),
    (AGENT, "ASSEMBLY", "Write the data JSON with your write tool under `/tmp/opencode/`"),
    (AGENT, "ASSEMBLY", "`<file>.html` is the save path of REPORT REQUIREMENTS"),
    (AGENT, "REPORT REQUIREMENTS", "`<company>` is a file-name-safe form of the company name"),
    (AGENT, "REPORT REQUIREMENTS", "does not exist on this machine, save to the user's Desktop"),
    (AGENT, "REPORT REQUIREMENTS", "A request that asks for the org or ownership chart in SVG still gets CSS Grid"),
    # The skill's routing and its source report.
    (SKILL, RULES, "命令组在 [references/social.md](references/social.md)"),
    (SKILL, RULES, "在最终汇报里列出哪些信源命中、哪些返回为空"),
    (SKILL, RULES, "这个文件归 Nolvane Tarn 的工具一侧维护，你只在汇报里列出，不要创建或读取它"),
    # A prerequisite that only one system's installer serves.
    (VIDEO, "前置要求", "Linux 上用系统的包管理器安装"),
]


@pytest.mark.parametrize(("key", "heading", "phrase"), NOTES,
                         ids=[f"{short(k)}:{p[:28]}" for k, _, p in NOTES])
def test_note(key, heading, phrase):
    assert any(phrase in p for p in prose(body(read(key)), heading))


def leads(key: str) -> list[tuple[str | None, str]]:
    """(the paragraph directly before the fence, or None, fence body) for every fence."""
    ps = pieces(key)
    return [(ps[i - 1].text if i and ps[i - 1].kind == "para" else None, p.text)
            for i, p in enumerate(ps) if p.kind == "fence"]


# (document, a command of the block, phrase of the paragraph that stands directly before it).
LEAD_INS = [
    (INSTALL, "pipx install cobaltine", "run its lines one at a time"),
    (INSTALL, "cobaltine configure twitter-cookies", "the user runs it in their own terminal"),
    (INSTALL, "cobaltine configure xhs-cookies", "由用户在自己的终端里运行"),
    (INSTALL, "open -na", "macOS"),
    (INSTALL, "google-chrome", "Linux"),
    (INSTALL, "Start-Process chrome.exe", "Windows"),
    (UPDATE, "cobaltine check-update", "If the command is not found"),
    (UPDATE, "source ~/.cobaltine-venv/bin/activate", "in one shell"),
    (VIDEO, 'UA="Mozilla/5.0', "同一个 shell"),
]


@pytest.mark.parametrize(("key", "command", "phrase"), LEAD_INS, ids=[f"{short(k)}:{c}" for k, c, _ in LEAD_INS])
def test_lead_in_stands_before_its_block(key, command, phrase):
    (lead,) = [lead for lead, code in leads(key) if command in code]
    assert lead is not None and phrase in lead, lead


def test_each_chrome_launch_in_a_block_of_its_own():
    launches = [code for _, code in leads(INSTALL) if "--remote-debugging-port" in code]
    assert [code.count("--remote-debugging-port=") for code in launches] == [1, 1, 1]


# --- commands that wait for a person, secrets, placeholders, quoting, probes: every document ----
#
# A document is read as a row of pieces: paragraphs (with their code spans), fences and tables.
# A note "stands next to" a command when it is in the command's own paragraph or fence (its
# comment lines), in the paragraph directly before it, or in the paragraph or block quote directly
# after it.

@dataclass(frozen=True)
class Piece:
    kind: str  # "para", "fence", "table", "heading", "hr"
    text: str  # inline source; fence body; the cells of a table, one per line
    lang: str
    spans: tuple[str, ...]  # code spans of a paragraph or table
    quote: int  # the block quote that holds it (a running number), 0 for none


def pieces(key: str) -> list[Piece]:
    out: list[Piece] = []
    toks = parse(body(read(key)))
    quotes, depth, cells, spans, in_table, in_heading = 0, [], [], [], False, False
    for t in toks:
        q = depth[0] if depth else 0
        if t.type == "blockquote_open":
            quotes += 1
            depth.append(quotes)
        elif t.type == "blockquote_close":
            depth.pop()
        elif t.type == "heading_open":
            in_heading = True
        elif t.type == "heading_close":
            in_heading = False
        elif t.type == "table_open":
            in_table, cells, spans = True, [], []
        elif t.type == "table_close":
            in_table = False
            out.append(Piece("table", "\n".join(cells), "", tuple(spans), q))
        elif t.type in ("fence", "hr"):
            out.append(Piece(t.type, t.content, t.info.strip(), (), q))
        elif t.type == "inline":
            code = tuple(c.content for c in t.children or () if c.type == "code_inline")
            if in_heading:
                out.append(Piece("heading", t.content, "", (), q))
            elif in_table:
                cells.append(t.content)
                spans.extend(code)
            else:
                out.append(Piece("para", t.content, "", code, q))
    return out


SHELLS = ("bash", "sh", "powershell")


def joined_lines(code: str) -> list[str]:
    """The command lines of a fence: comments and blank lines left out, continuations joined."""
    out, pending = [], ""
    for line in code.splitlines():
        s = line.strip()
        if not pending and (not s or s.startswith("#")):
            continue
        pending += s.removesuffix("\\").strip() + " " if s.endswith("\\") else s
        if not s.endswith("\\"):
            out.append(pending)
            pending = ""
    return out


def commands_of(p: Piece) -> list[str]:
    """What a piece gives to run: the lines of a shell fence, the code spans of prose."""
    if p.kind == "fence":
        return joined_lines(p.text) if p.lang in SHELLS else []
    return list(p.spans)


def beside(ps: list[Piece], i: int) -> str:
    """The text that stands next to piece ``i``: itself, the paragraph before, and the paragraph or
    the whole block quote after it."""
    texts = [ps[i].text]
    if i and ps[i - 1].kind == "para":
        texts.append(ps[i - 1].text)
    if i + 1 < len(ps) and ps[i + 1].kind == "para":
        after = ps[i + 1]
        if after.quote and after.quote != ps[i].quote:
            texts += [p.text for p in ps[i + 1:] if p.quote == after.quote]
        else:
            texts.append(after.text)
    return "\n".join(texts)


def unnoted(key: str, command: re.Pattern, note: re.Pattern) -> list[str]:
    """The commands matching ``command`` that have no ``note`` next to them."""
    ps = pieces(key)
    return [c for i, p in enumerate(ps) for c in commands_of(p)
            if command.search(c) and not note.search(beside(ps, i))]


# Commands that wait for a person: hidden input, a browser login, a password.
INTERACTIVE = re.compile(r"cobaltine configure (proxy|groq-key|openai-key|twitter-cookies|xhs-cookies)\b"
                         r"|\bgh auth login\b|\buvx \S+ --login\b|\bbili login\b|(^|[;&|(]\s*)sudo \S")
USERS_TERMINAL = re.compile(r"own terminal|自己的终端")


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_interactive_commands_are_left_to_the_users_terminal(key):
    """An agent's shell has no terminal: a prompt there hangs or fails. Every such command says
    next to it that the user runs it in their own terminal."""
    assert not unnoted(key, INTERACTIVE, USERS_TERMINAL)


# A placeholder export (``export NAME="..."``) would overwrite what the agent's shell inherited.
PLACEHOLDER_EXPORT = re.compile(r"\bexport\b.*=\"\.\.\.\"")
NOT_FOR_THE_AGENT = re.compile(r"(?i)(do not|don't|never) run\b[^.]*\byourself|\bagent (does not|doesn't|must not"
                               r"|never) run\b|不要自己运行|agent 不(要|会)?运行|不由 agent 运行")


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
            clause = re.split(r"[，。；：,;:.!?！？\n]", text[:m.start()])[-1]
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
            out += joined_lines(p.text)
        elif p.kind == "para" and re.search(r"Windows|PowerShell", p.text):
            out += p.spans
    return out


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_powershell_lines_use_the_executable_where_an_alias_shadows_it(key):
    """In PowerShell a bare ``where python3`` is Where-Object and prints nothing."""
    for line in powershell_lines(key):
        for segment in re.split(r"[|;{}()]", line):
            words = segment.split()
            assert not (len(words) > 1 and words[0].lower() in SHADOWED), \
                f"{line}: write {SHADOWED.get(words[0].lower())}"


# --- the quoting rule, executed ---------------------------------------------------------------
#
# The agent document states the rule (every value in single quotes, an apostrophe written '\'');
# here it is carried out on every command of every document that takes a value in double quotes,
# with values that the shell would change there: bash runs the filled lines against stand-ins that
# print their arguments, and each value must arrive as it was.

AWKWARD = ["$394.3B", "McDonald's", 'the "Big Three"', "`uname`", "$NVDA earnings", "Johnson & Johnson",
           r"C:\new\table"]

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
            rest = line[:m.start()] + line[m.end():]
            if not re.search(r"[$~`]", rest):
                out.append(line[:m.start()] + m.group().replace(m.group(1), SLOT, 1) + line[m.end():])
    return out


def simple(line: str) -> bool:
    """A single command with words only: no pipe, list, redirection or assignment."""
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    words = list(lexer)
    return not any(set(w) <= set("();<>|&") for w in words) and "=" not in words[0] and "/" not in words[0]


def calls(script: str, names, folder) -> list[list[str]]:
    """The argument lists that the lines of ``script``, run by bash, hand to stand-ins of
    ``names`` (quick ones, in sh, as there are many lines to run)."""
    folder.mkdir(exist_ok=True)
    for name in names:
        (folder / name).write_text("#!/bin/sh\nprintf '%s\\037' \"$@\"; printf '\\036'\n")
        (folder / name).chmod(0o755)
    env = {"PATH": f"{folder}:/usr/bin:/bin", "HOME": str(folder), "LC_ALL": "C.UTF-8"}
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=env, timeout=30)
    assert done.returncode == 0, done.stderr
    return [call.split("\x1f")[:-1] for call in done.stdout.split("\x1e")[:-1]]


@pytest.mark.parametrize("key", ASSET_KEYS, ids=short)
def test_values_quoted_by_the_rule_reach_the_command_unchanged(key, tmp_path):
    lines = valued_lines(key)
    if lines:
        _, apostrophe = quoting_rule()
        assert single_quoted("'") == f"'{apostrophe}'", "the agent document's rule is not the one carried out here"
    for line in lines:
        filled = [fill(line, SLOT, value) for value in AWKWARD]
        got = calls("\n".join(f for f, _ in filled), {words[0] for _, words in filled}, tmp_path / "bin")
        assert got == [words[1:] for _, words in filled], line
