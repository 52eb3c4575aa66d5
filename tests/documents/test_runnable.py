"""What the twelve documents must be for an agent to carry them out on a user's machine.

One table over every document: the byte form, shell blocks that parse and that shellcheck
passes, Python that parses, relative links that resolve inside the installed tree. Then the
notes that tell the agent how to run a step there (a shell tool may start a fresh shell per
call; secrets and interactive prompts stay in the user's own terminal; alternatives run one at
a time), each pinned by a phrase at its place, and the lead-ins that stand before their blocks.
"""

from __future__ import annotations

import json
import re
import shlex
import shutil
import subprocess

import pytest

from support import (ASSET_KEYS, REFERENCES, SKILL_DIR, body, fences, links, parse, prose, raw, read,
                     resolve, short)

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
    (INSTALL, S4, "和 twitter / rdt 命令在同一个 shell 里运行"),
    (UPDATE, U2, "running both lines in one shell"),
    (VIDEO, "零配置兜底：搜索 API 直连", "要在同一个 shell 里一次运行整个代码块"),
    # How to start the Xiaohongshu server, and when it is up.
    (INSTALL, S4, "在后台运行其中的程序并让它一直运行"),
    (INSTALL, S4, "直到 MCP 地址有应答"),
    # Secrets come from the user's terminal; interactive commands run there.
    (INSTALL, S4, "Never write their values into a command line, an echoed command or a log"),
    (INSTALL, S4, "exports them in their own terminal (the two `export` lines, with their values) before the "
                  "agent host starts"),
    (INSTALL, S4, "Do not run the `export` lines yourself"),
    (INSTALL, S4, "reads the cookies by hidden input, which is interactive"),
    (INSTALL, S4, "run `cobaltine configure twitter-cookies` in your own terminal"),
    (INSTALL, S4, "这条命令会请用户确认 Cookie 的名称和范围，是交互式的，由用户在自己的终端里运行"),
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
    (AGENT, "TOOLING — THE tarn COMMAND", "Quote every value that may hold spaces or shell characters, "
                                          'such as a company name like "Johnson & Johnson", a section or a topic'),
    (AGENT, "ASSEMBLY", "Write the data JSON under `/tmp/`"),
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
    out, last = [], None
    for t in parse(body(read(key))):
        if t.type == "inline":
            last = t.content
        elif t.type == "fence":
            out.append((last, t.content))
            last = None
        elif t.type in ("heading_open", "table_open", "hr"):
            last = None
    return out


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
