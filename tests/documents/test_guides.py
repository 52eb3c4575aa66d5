"""The installation and update guides of the research skill.

The guides are checked against tables of what they must hold: the heading outline and the
step numbering, the two audiences and the rules between them, every command line with the
step (and platform paragraph) that holds it, the quick-reference tables, the pinned commits,
the two spellings of the channel option, the Boss直聘 debugging endpoint, the scheduled task,
and the links and addresses. The guides' own prose is checked by what its lines do in a fresh
shell: the proxy variables as the user sets them, the upgrade lines with failing installers,
and the full-path calls on an account whose PATH lacks them.
"""

from __future__ import annotations

import re
import shlex
import subprocess
from dataclasses import dataclass

import pytest

from documents.sound_forms import TEMP
from documents.support import (
    REFERENCES,
    assert_typed_unseen,
    calls,
    code_spans,
    headings,
    joined,
    links,
    read,
    short,
    stand_ins,
    tables,
    walk,
)

INSTALL = REFERENCES + "install.md"
UPDATE = REFERENCES + "update.md"
GUIDES = [INSTALL, UPDATE]


RDT_COMMIT = "5e4fb3720d5c174e976cd425ccc3b879d52cac66"
BOSS_COMMIT = "4c991b77086a203173bf08a4cb64a23af6514fe6"
RDT_GIT = "https://github.com/jackwener/rdt-cli.git"
CDP = "http://localhost:9222"
BOSS_JOBS = "https://www.zhipin.com/web/geek/job"

# --- headings ---------------------------------------------------------------------------

S1 = "Step 1: Install the basics"
S2 = "Step 2: Ask the user which optional channels they want"
S3 = "Step 3: Fix what's broken"
S4 = "Step 4: Configure things that need user input"
S5 = "Step 5: Final check"
S6 = "Step 6: Set up daily monitoring (OpenClaw only)"
U1 = "Step 1: Check current version"
U2 = "Step 2: Update Cobaltine package"
U3 = "Step 3: Refresh upstream tools"
U4 = "Step 4: Coexistence (DO NOT uninstall old tools)"
U5 = "Step 5: Verify"
U6 = "Step 6: Report to user"
HUMANS, AGENTS, GOAL = "For Humans", "For AI Agents", "Goal"
BOUNDS, DIRECTORIES, QUICK = "⚠️ Boundaries", "📁 Directory Rules", "Quick Reference"
WORKSPACE = "⚠️ Workspace Rules"

OUTLINE = {
    INSTALL: [
        (1, "Cobaltine — Installation Guide"),
        (2, HUMANS),
        (2, AGENTS),
        (3, GOAL),
        (3, BOUNDS),
        (3, DIRECTORIES),
        (3, S1),
        (3, S2),
        (3, S3),
        (3, S4),
        (3, S5),
        (3, S6),
        (2, QUICK),
    ],
    UPDATE: [
        (1, "Cobaltine — Update Guide"),
        (2, HUMANS),
        (2, AGENTS),
        (3, WORKSPACE),
        (3, GOAL),
        (3, U1),
        (3, U2),
        (3, U3),
        (3, U4),
        (3, U5),
        (3, U6),
    ],
}

# A horizontal rule stands directly before each of these headings, and nowhere else.
RULED = {INSTALL: [AGENTS, QUICK], UPDATE: [AGENTS]}

# The bold lines that open the platform paragraphs, per step.
TW = "Twitter search & posting:"
RD = "Reddit (login is mandatory — no zero-config path):"
XHS = "XiaoHongShu / 小红书（多后端，按环境选）:"
META = "Facebook / Instagram（桌面 OpenCLI）:"
XQ = "雪球 / Xueqiu (股票行情 + 热门帖子):"
XYZ = "小宇宙播客 / Xiaoyuzhou Podcast (Groq Whisper):"
LI = "LinkedIn (可选 — mcp-server-linkedin):"
BOSS = "Boss直聘（桌面专用 — boss-agent-cli + CDP）:"
MODES = "Install modes:"

BOLD_LINES = {
    INSTALL: {S1: [MODES], S4: [TW, RD, XHS, META, XQ, XYZ, LI, BOSS]},
    UPDATE: {},
}

# --- commands ---------------------------------------------------------------------------

# (heading, platform paragraph or None, language, command, fixed trailing comment or None).
# Backslash continuations are joined with one space.
# The upgrades of the update guide: (group comment, package, upgrade by each route that holds it).
UPGRADES = [
    (
        "Python-based CLIs the user already has (upgrade keeps signatures fresh)",
        "twitter-cli",
        {"pipx": "pipx upgrade twitter-cli", "uv": "uv tool upgrade twitter-cli"},
    ),
    (None, "bilibili-cli", {"pipx": "pipx upgrade bilibili-cli", "uv": "uv tool upgrade bilibili-cli"}),
    (
        None,
        "xiaohongshu-cli",
        {"pipx": "pipx upgrade xiaohongshu-cli", "uv": "uv tool upgrade xiaohongshu-cli"},
    ),
    (
        None,
        "yt-dlp",
        {
            "pipx": "pipx install --force 'yt-dlp[default]'",
            "uv": "uv tool install --force 'yt-dlp[default]'",
            "pip": "python3 -m pip install -U 'yt-dlp[default]'",
        },
    ),
    (
        "rdt-cli is pinned to a git source (PyPI lags upstream) — same pin as the code's _RDT_GIT_SOURCE",
        "rdt-cli",
        {"pipx": f"pipx install --force 'git+{RDT_GIT}@{RDT_COMMIT}'"},
    ),
    ("npm-based", "mcporter", {"npm": "npm update -g mcporter"}),
    (None, "@jackwener/opencli", {"npm": "npm update -g @jackwener/opencli"}),
]

# How a route tells that it holds a package: its own list, never a name found on PATH.
HOLDS = {
    "pipx": "pipx list --short | grep -q '^{} '",
    "uv": "uv tool list | grep -q '^{} '",
    "pip": "python3 -m pip show {} >/dev/null 2>&1",
    "npm": "npm ls -g --depth=0 {} >/dev/null",
}


def upgrade_lines() -> list[tuple[str | None, str]]:
    """(group comment of its first line, line) of every upgrade: by its route, errors shown."""
    return [
        (group if n == 0 else None, f"{HOLDS[route].format(package)} && {upgrade}")
        for group, package, routes in UPGRADES
        for n, (route, upgrade) in enumerate(routes.items())
    ]


MAC_CHROME = (
    'open -na "Google Chrome" --args --remote-debugging-address=127.0.0.1 --remote-debugging-port=9222 '
    f'--user-data-dir="$HOME/.boss-chrome-profile" "{BOSS_JOBS}"'
)
# Chrome keeps running: in the background, its output redirected, so that the agent's call returns.
LINUX_CHROME = (
    f'mkdir -p "{TEMP[:-1]}"; google-chrome --remote-debugging-address=127.0.0.1 --remote-debugging-port=9222 '
    f'--user-data-dir="$HOME/.boss-chrome-profile" "{BOSS_JOBS}" >"{TEMP}boss-chrome.log" 2>&1 &'
)
# Start-Process joins its arguments with blanks and quotes none of them: the profile path, which
# holds the user's folder name, carries quotes of its own (escaped with backticks).
WIN_CHROME = (
    "Start-Process chrome.exe -ArgumentList '--remote-debugging-address=127.0.0.1',"
    '\'--remote-debugging-port=9222\',"--user-data-dir=`"$env:USERPROFILE\\.boss-chrome-profile`"",'
    f"'{BOSS_JOBS}'"
)

COMMANDS = {
    INSTALL: [
        (S1, None, "bash", "pipx install cobaltine", None),
        (S1, None, "bash", "cobaltine install --env=auto", "Read-only check (default)"),
        # Each route a block of its own, and the line that needs approval alone after the question.
        (S1, None, "bash", "python3 -m venv ~/.cobaltine-venv", None),
        (S1, None, "bash", "source ~/.cobaltine-venv/bin/activate || exit 1", None),
        (S1, None, "bash", "pip install cobaltine", None),
        (S1, None, "bash", "cobaltine install --env=auto", "Read-only check (default)"),
        (S1, None, "bash", "cobaltine install --env=auto --system", None),
        (S1, None, "powershell", r"py -3 -m venv $env:USERPROFILE\.cobaltine-venv", None),
        # The call operator: a line that opens with the bare path would be an expression, and the
        # environment would never be activated.
        (S1, None, "powershell", r'& "$env:USERPROFILE\.cobaltine-venv\Scripts\Activate.ps1"', None),
        # Where the script did not run, pip would put the package in the system interpreter.
        (
            S1,
            None,
            "powershell",
            r"if ($env:VIRTUAL_ENV -notlike '*\.cobaltine-venv') { throw 'the environment is not active' }",
            None,
        ),
        (S1, None, "powershell", "python -m pip install cobaltine", None),
        (S1, None, "powershell", "cobaltine install --env=auto", None),
        # The install modes and Step 2's choices are lists of lines, none a block to run whole.
        (S3, None, "bash", "cobaltine doctor", None),
        (S4, TW, "bash", "cobaltine configure twitter-cookies", None),
        (S4, TW, "bash", 'export TWITTER_AUTH_TOKEN="..."', None),
        (S4, TW, "bash", 'export TWITTER_CT0="..."', None),
        (S4, TW, "bash", 'twitter search "query" -n 10', None),
        (S4, TW, "bash", "cobaltine configure proxy", None),
        (S4, TW, "bash", 'export HTTP_PROXY="..." HTTPS_PROXY="..."', None),
        (S4, RD, "bash", f"pipx install 'git+{RDT_GIT}@{RDT_COMMIT}'", None),
        (S4, RD, "bash", "cobaltine configure proxy", None),
        (S4, XHS, "bash", "cobaltine install --system --channels opencli", None),
        (S4, XHS, "bash", "opencli doctor", None),
        (S4, XHS, "bash", "cobaltine configure xhs-cookies", None),
        (S4, XHS, "bash", "mcporter config add xiaohongshu http://localhost:18060/mcp --scope home", None),
        (S4, META, "bash", "cobaltine install --system --channels facebook,instagram", None),
        (S4, META, "bash", 'opencli facebook search "query" -f yaml', None),
        (S4, META, "bash", "opencli facebook profile USERNAME -f yaml", None),
        (S4, META, "bash", "opencli facebook groups -f yaml", None),
        (S4, META, "bash", 'opencli instagram search "query" -f yaml', None),
        (S4, META, "bash", "opencli instagram profile nasa -f yaml", None),
        (S4, META, "bash", "opencli instagram user nasa -f yaml", None),
        (S4, XQ, "bash", "cobaltine configure --from-browser chrome --platform xueqiu", None),
        (S4, XYZ, "bash", "cobaltine configure groq-key", None),
        (
            S4,
            XYZ,
            "bash",
            "bash ~/.cobaltine/tools/xiaoyuzhou/transcribe.sh https://www.xiaoyuzhoufm.com/episode/xxxxx",
            None,
        ),
        (
            S4,
            LI,
            "bash",
            "mcporter config add linkedin --command uvx --arg mcp-server-linkedin@latest "
            "--env UV_HTTP_TIMEOUT=300 --scope home",
            None,
        ),
        (S4, LI, "bash", "uvx mcp-server-linkedin@latest --login", None),
        (S4, BOSS, "bash", "cobaltine install --env=local --system --channels=boss", None),
        (S4, BOSS, "bash", MAC_CHROME, None),
        (S4, BOSS, "bash", LINUX_CHROME, None),
        (S4, BOSS, "powershell", WIN_CHROME, None),
        (S4, BOSS, "bash", f"boss --cdp-url {CDP} login --cdp", None),
        (S4, BOSS, "bash", "cobaltine doctor", None),
    ],
    UPDATE: [
        (U1, None, "bash", "cobaltine check-update", None),
        (U2, None, "bash", "pip install --upgrade cobaltine", None),
        (U2, None, "bash", "pipx install --force cobaltine", None),
        (U2, None, "bash", "source ~/.cobaltine-venv/bin/activate || exit 1", None),
        (U2, None, "bash", "pip install --upgrade cobaltine", None),
        *((U3, None, "bash", line, None) for _, line in upgrade_lines()),
        (U3, None, "bash", "cobaltine install --system --channels opencli", None),
        (U5, None, "bash", "cobaltine version", None),
        (U5, None, "bash", "cobaltine doctor", None),
        (U5, None, "bash", "cobaltine skill --install", None),
        (U5, None, "bash", "cobaltine doctor --json", None),
    ],
}

# Where the channel option appears, and how it is spelt: "=" with --env, or a space without.
CHANNEL_OPTIONS = {
    INSTALL: [(S4, XHS, " "), (S4, META, " "), (S4, BOSS, "=")]
    + [(QUICK, None, "=")] * (4 + 3),  # Step 2's table, then the quick reference
    UPDATE: [(U3, None, " ")],
}

# --- tables -----------------------------------------------------------------------------

DIRECTORY_TABLE = (
    ["Purpose", "Directory", "Example"],
    [
        ["Config & tokens", "`~/.cobaltine/`", "`~/.cobaltine/config.json`"],
        ["Upstream tool repos", "`~/.cobaltine/tools/`", "`~/.cobaltine/tools/xiaoyuzhou/`"],
        ["Temporary files", "`/tmp/`", "`/tmp/yt-dlp-output/`"],
        ["Skills", "`~/.openclaw/skills/cobaltine/`", "SKILL.md"],
    ],
)

QUICK_COMMANDS = (
    ["Command", "What it does"],
    [
        ["`cobaltine install --env=auto`", "Read-only dependency and channel check (default)"],
        ["`cobaltine install --env=auto --system`", "Explicitly install/configure core external tools"],
        [
            "`cobaltine install --env=auto --system --channels=twitter,xiaohongshu`",
            "Install approved optional channels",
        ],
        [
            "`cobaltine install --env=local --system --channels=boss`",
            "Install the desktop Boss直聘 strict-CDP backend",
        ],
        [
            "`cobaltine install --env=auto --system --channels=all`",
            "Install everything after explicit approval",
        ],
        ["`cobaltine install --env=auto --safe`", "Compatibility alias for the safe default"],
        ["`cobaltine install --env=auto --dry-run`", "Preview what would be done"],
        ["`cobaltine doctor`", "Show channel status"],
        ["`cobaltine watch`", "Quick health + update check (for scheduled tasks)"],
        ["`cobaltine check-update`", "Check for new versions"],
        [
            "`cobaltine configure twitter-cookies`",
            "通过隐藏输入保存 Twitter Cookie；直接调用仍需显式环境变量",
        ],
        ["`cobaltine configure proxy`", "通过隐藏输入保存代理地址；不是自动解锁开关"],
        ["`cobaltine configure groq-key`", "通过隐藏输入配置小宇宙转录 Key"],
    ],
)

QUICK_TOOLS = (
    ["Platform", "Upstream Tool", "Example"],
    [
        [
            "Twitter/X",
            "`twitter`（备选 `opencli`）",
            'set `TWITTER_AUTH_TOKEN` / `TWITTER_CT0`, then `twitter search "query" -n 10`',
        ],
        ["YouTube", "`yt-dlp`", "`yt-dlp --dump-json URL`"],
        [
            "Bilibili",
            "`bili`（字幕走 `opencli`）",
            '`bili search "query" --type video` / `opencli bilibili subtitle BVxxx`',
        ],
        ["Reddit", "`opencli`（备选 `rdt`）", '`opencli reddit search "query" -f yaml` / `rdt read POST_ID`'],
        ["Facebook", "`opencli`", '`opencli facebook search "query" -f yaml`'],
        ["Instagram", "`opencli`", "`opencli instagram user nasa -f yaml`"],
        ["GitHub", "`gh`", '`gh search repos "query"`'],
        ["Web", "`curl` + Jina", '`curl -s "https://r.jina.ai/URL"`'],
        ["Exa Search", "`mcporter`", '`mcporter call exa.web_search_exa query="..." numResults=5`'],
        ["小红书", "`opencli`（服务器 `mcporter`）", '`opencli xiaohongshu search "query" -f yaml`'],
        ["小宇宙播客", "`transcribe.sh`", "`bash ~/.cobaltine/tools/xiaoyuzhou/transcribe.sh <URL>`"],
        ["LinkedIn", "`mcporter`", '`mcporter call linkedin.get_person_profile linkedin_username="..."`'],
        [
            "Boss直聘",
            "`boss` / Python public API",
            "`cobaltine doctor`（浏览器 wt2 探测；`boss status` 只反映本地 `session.enc`）；搜索和 JD 见 `references/career.md`",
        ],
        # the feed's address as the program's argument (rule Exact values), not inside its text
        ["RSS", "`feedparser`", "`python3 -c 'import sys, feedparser; ...' 'FEED_URL'`"],
    ],
)

# Every table of a guide, in order, with the heading of the section that holds it.
# Step 2: the answer, and the one line that it approves (a table, so that no block runs them all).
CHOICES = (
    ["Answer", "Command"],
    [
        ["Desktop user chose XHS", "`cobaltine install --env=auto --system --channels=opencli,xiaohongshu`"],
        ["Desktop Meta channels", "`cobaltine install --env=auto --system --channels=facebook,instagram`"],
        ["Desktop Boss直聘", "`cobaltine install --env=local --system --channels=boss`"],
        ["User approved everything", "`cobaltine install --env=auto --system --channels=all`"],
    ],
)

TABLES = {
    INSTALL: [(DIRECTORIES, DIRECTORY_TABLE), (S2, CHOICES), (QUICK, QUICK_COMMANDS), (QUICK, QUICK_TOOLS)],
    UPDATE: [],
}

# --- texts ------------------------------------------------------------------------------

BOUNDARIES = [
    "**DO NOT** run commands with `sudo` unless the user explicitly approved.",
    "**DO NOT** modify system files outside `~/.cobaltine/`.",
    "**DO NOT** install packages not listed in this guide.",
    "**DO NOT** disable firewalls, security settings or system protections.",
    "**DO NOT** clone repositories, create files or run commands inside the agent workspace or working directory.",
    "If something requires elevated permissions, **tell the user** what is needed and let them decide.",
]

# What the agent says to the user: each is one whole block-quote paragraph at its place.
PROMPTS = [
    (INSTALL, S4, XYZ, "小宇宙播客转文字已默认安装，只需要一个免费的 Groq API Key。"),
    (
        INSTALL,
        S4,
        LI,
        "LinkedIn 基本内容可通过 Jina Reader 读取。完整功能（Profile 详情、人才与职位搜索）需要 mcp-server-linkedin。",
    ),
    (
        INSTALL,
        S6,
        None,
        "Cobaltine 安装好了。要不要我设一个每天自动检查的任务？它会帮你盯着这些渠道是否正常、有没有新版本。"
        "有问题才会通知你，没问题不打扰。",
    ),
    (
        UPDATE,
        U3,
        None,
        "这次更新引入了 OpenCLI 后端。要装吗？装完只需你在 Chrome 商店点一次『添加扩展』。小红书 OpenCLI "
        "只使用你已有的 Chrome 会话；如果没有现成会话，我不会自动登录，会改用 Cookie-Editor 配置 MCP / 存量工具。",
    ),
]

# Fixed labels and literals that a paragraph at the given place must contain:
# (guide, heading, platform or None, in a block quote?, fragment).
FRAGMENTS = [
    (INSTALL, HUMANS, None, True, "🛡️ **Safe by default:**"),
    (INSTALL, GOAL, None, False, "the selector, installer, health checker and router, never a wrapper"),
    (INSTALL, DIRECTORIES, None, False, "**Why?**"),
    (INSTALL, S1, None, True, "💡 **Windows / Microsoft Store Python alias?**"),
    (INSTALL, S1, None, True, r"`...\AppData\Local\Microsoft\WindowsApps\python3.exe`"),
    (INSTALL, S1, None, False, "Web (Jina Reader), YouTube, GitHub, RSS, Exa Search, V2EX, Bilibili (basic)"),
    (INSTALL, S1, None, True, "💡 **macOS / Homebrew Python 提示 `externally-managed-environment`？**"),
    (INSTALL, S4, None, True, "🔒 **Security tip:**"),
    (INSTALL, S4, None, True, "**dedicated/secondary account**"),
    (INSTALL, S4, None, True, "**Account ban**"),
    (INSTALL, S4, None, True, "**Credential exposure**"),
    (INSTALL, S4, None, True, "🍪 **Cookie / 登录态：**"),
    (
        INSTALL,
        S4,
        None,
        True,
        "[Cookie-Editor](https://chromewebstore.google.com/detail/cookie-editor/"
        "hlkenndednhfkekhgcdicdfddnkalmdm)",
    ),
    (INSTALL, S4, TW, True, "**代理说明（中国大陆等需要翻墙的网络环境）：**"),
    (INSTALL, S4, TW, True, "[troubleshooting.md](troubleshooting.md)"),
    (INSTALL, S4, XHS, False, "「添加至 Chrome」"),
    (INSTALL, S4, XHS, False, "`AUTH_REQUIRED`"),
    (INSTALL, S4, XHS, False, "`--timeout 120000`"),
    (INSTALL, S4, XHS, False, "150MB"),
    (INSTALL, S4, XYZ, False, "7200 秒"),
    (INSTALL, S4, XYZ, False, "15 分钟"),
    (INSTALL, S4, XYZ, False, "Whisper large-v3"),
    (INSTALL, S4, LI, False, "`~/.linkedin-mcp/profile/`"),
    (INSTALL, S4, BOSS, False, "「帮我配 Boss直聘」"),
    (INSTALL, S4, BOSS, False, "`boss status`"),
    (INSTALL, S4, BOSS, False, "`session.enc`"),
    (INSTALL, S4, BOSS, True, f"`--browser-source existing-browser --cdp-url {CDP}`"),
    (INSTALL, S4, BOSS, True, "PR #403–#407"),
    (INSTALL, S4, BOSS, True, f"`{BOSS_COMMIT}`"),
    (
        INSTALL,
        S4,
        BOSS,
        True,
        '`browser_source="existing-browser"`（strict CDP）、`JobItem.lid` 和 `job_card_browser()`',
    ),
    (INSTALL, S6, None, False, '`sessionTarget: "isolated"`'),
    (INSTALL, S6, None, False, '`delivery: "announce"`'),
    (UPDATE, HUMANS, None, False, "Or in English:"),
    (UPDATE, WORKSPACE, None, False, "`/tmp/`"),
    (UPDATE, WORKSPACE, None, False, "`~/.cobaltine/`"),
    (UPDATE, U2, None, False, "`externally-managed-environment` (PEP 668)"),
    (UPDATE, U2, None, False, "`~/.cobaltine-venv`"),
    (UPDATE, U3, None, False, "v1.5.0"),
    (UPDATE, U5, None, False, "`当前后端：…`"),
    (UPDATE, U5, None, False, "`active_backend`"),
]

# The channel offer of the installation guide: (marker, name, what follows the name).
CHANNELS = [
    ("🌟", "OpenCLI", "（桌面推荐） — "),
    ("🐦", "Twitter/X", " — "),
    ("📈", "雪球", " — "),
    ("🎙️", "小宇宙播客", " — "),
    ("📕", "小红书", " — "),
    ("📖", "Reddit", " — "),
    ("📘", "Facebook", " — "),
    ("📷", "Instagram", " — "),
    ("📺", "B站完整版", " — "),
    ("💼", "LinkedIn", " — "),
    ("🎯", "Boss直聘", " — "),
]
CHANNEL_NAMES = [
    "opencli",
    "twitter",
    "xiaoyuzhou",
    "xueqiu",
    "xiaohongshu",
    "reddit",
    "facebook",
    "instagram",
    "bilibili",
    "linkedin",
    "boss",
    "all",
]

TASK = [
    "运行 cobaltine watch 命令。",
    None,  # ours, but keyed to the exact "全部正常"
    "如果输出包含问题（❌ ⚠️）或新版本（🆕），把完整报告发给用户，并建议修复方案。",
    "如果有新版本可用，问用户是否要升级（告诉用户运行：pip install --upgrade cobaltine）。",
]

# Every link, in order.
LINKS = {
    INSTALL: [
        "https://chromewebstore.google.com/detail/cookie-editor/hlkenndednhfkekhgcdicdfddnkalmdm",
        "troubleshooting.md",
        "https://www.webshare.io",
        "https://chromewebstore.google.com/detail/opencli/ildkmabpimmkaediidaifkhjpohdnifk",
        "https://github.com/xpzouying/xiaohongshu-mcp/releases",
        "https://docs.astral.sh/uv/getting-started/installation/",
        "https://github.com/stickerdaniel/linkedin-mcp-server",
        "../SKILL.md",
    ],
    UPDATE: [],
}

# Every address written out anywhere in a guide.
ADDRESSES = {
    INSTALL: {
        "https://chromewebstore.google.com/detail/cookie-editor/hlkenndednhfkekhgcdicdfddnkalmdm",
        "https://chromewebstore.google.com/detail/opencli/ildkmabpimmkaediidaifkhjpohdnifk",
        f"{RDT_GIT}@{RDT_COMMIT}",
        "https://www.webshare.io",
        "https://github.com/xpzouying/xiaohongshu-mcp/releases",
        "http://localhost:18060/mcp",
        "https://console.groq.com",
        "https://www.xiaoyuzhoufm.com/episode/xxxxx",
        "https://docs.astral.sh/uv/getting-started/installation/",
        "https://github.com/stickerdaniel/linkedin-mcp-server",
        BOSS_JOBS,
        CDP,
        "https://r.jina.ai/URL",
    },
    UPDATE: {f"{RDT_GIT}@{RDT_COMMIT}"},
}


# --- the blocks of a guide, each with the platform paragraph it stands under -------------


@dataclass(frozen=True)
class Placed:
    kind: str  # a block's kind, or "bold" for a paragraph that is one bold line ending in a colon
    text: str  # as the block's; a bold line's text without its stars
    lang: str
    heading: str  # the nearest heading above ("" before the first)
    platform: str | None  # the nearest bold line above, within the same heading
    quote: bool  # inside a block quote
    lists: tuple[str, ...]  # enclosing list kinds, outermost first
    item: int  # running number of the top-level list item that holds it (0: none)
    first: bool  # first paragraph of its block quote


PLATFORM_LINE = re.compile(r"\*\*([^*_`\[\]<>\\]+:)\*\*")  # plain text only inside the stars


def placed(text: str) -> list[Placed]:
    """The blocks of a guide, each with the platform paragraph that it stands under."""
    out: list[Placed] = []
    heading, platform, quotes = None, None, set()
    for b in walk(text):
        if b.heading != heading:
            heading, platform = b.heading, None
        kind, shown = b.kind, b.text
        if kind == "para" and not b.within and (bold := PLATFORM_LINE.fullmatch(b.text)):
            kind, shown = "bold", bold[1]
            platform = shown
        first = kind == "para" and b.quote > 0 and b.quote not in quotes
        if kind == "para":
            quotes.add(b.quote)
        out.append(Placed(kind, shown, b.lang, b.heading, platform, b.quote > 0, b.lists, b.item, first))
    return out


@dataclass(frozen=True)
class Command:
    heading: str
    platform: str | None
    lang: str
    text: str  # continuations joined with one space
    comment: str | None  # the trailing comment, aligned after two or more blanks
    lines: int  # physical lines


def commands(text: str) -> list[Command]:
    return [
        Command(b.heading, b.platform, b.lang, line.text, line.comment, line.lines)
        for b in placed(text)
        if b.kind == "fence" and b.lang in ("bash", "powershell")
        for line in joined(b.text)
    ]


def paragraphs(
    key: str, heading: str, platform: str | None = None, quote: bool | None = None
) -> list[Placed]:
    return [
        b
        for b in placed(read(key))
        if b.kind == "para"
        and b.heading == heading
        and (platform is None or b.platform == platform)
        and (quote is None or b.quote == quote)
    ]


def fence_blocks(key: str, heading: str, lang: str) -> list[Placed]:
    return [b for b in placed(read(key)) if b.kind == "fence" and b.heading == heading and b.lang == lang]


# --- form -------------------------------------------------------------------------------


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_outline_and_step_numbering(key):
    text = read(key)
    assert text.startswith(f"# {OUTLINE[key][0][1]}\n")
    assert headings(text) == OUTLINE[key]
    steps = [h for _, h in headings(text) if h.startswith("Step")]
    assert [s.split(": ", 1)[0] for s in steps] == [f"Step {n}" for n in range(1, 7)]


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_horizontal_rules_separate_the_parts(key):
    blocks = placed(read(key))
    after = [blocks[i + 1].text for i, b in enumerate(blocks) if b.kind == "hr"]
    assert after == RULED[key]
    assert all(blocks[i + 1].kind == "heading" for i, b in enumerate(blocks) if b.kind == "hr")


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_bold_platform_lines(key):
    found: dict[str, list[str]] = {}
    for b in placed(read(key)):
        if b.kind == "bold":
            found.setdefault(b.heading, []).append(b.text)
    assert found == BOLD_LINES[key]


# --- the two audiences ------------------------------------------------------------------


def test_install_requests_for_humans():
    paras = paragraphs(INSTALL, HUMANS)
    assert paras[0].text == "Copy this to your AI Agent:" and not paras[0].quote
    plain = fence_blocks(INSTALL, HUMANS, "")
    assert [(f.text, f.quote) for f in plain] == [
        ("帮我安装 Cobaltine：pip install cobaltine && cobaltine install\n", False),
        ("帮我安全检查并安装 Cobaltine：pip install cobaltine && cobaltine install\n", True),
    ]
    # Same command line, different Chinese wording.
    lines = [f.text.split("：", 1) for f in plain]
    assert lines[0][1] == lines[1][1] and lines[0][0] != lines[1][0]
    quoted = [p.text for p in paras if p.quote]
    assert quoted[0].startswith("🛡️ **Safe by default:** `cobaltine install`")
    assert quoted[-1].startswith("`--system`") and "explicitly approve" in quoted[-1]
    assert [b.lang for b in placed(read(INSTALL)) if b.kind == "fence" and b.heading == HUMANS] == ["", ""]


def test_update_requests_for_humans():
    blocks = [b for b in placed(read(UPDATE)) if b.heading == HUMANS and b.kind in ("para", "fence")]
    assert [(b.kind, b.lang, b.text) for b in blocks] == [
        ("para", "", "Copy this to your AI Agent:"),
        ("fence", "", "帮我更新 Cobaltine：pip install --upgrade cobaltine\n"),
        ("para", "", "Or in English:"),
        ("fence", "", "Update Cobaltine: pip install --upgrade cobaltine\n"),
    ]


def test_boundaries_and_directory_rules():
    bullets = [b.text for b in placed(read(INSTALL)) if b.heading == BOUNDS and b.lists]
    assert bullets == BOUNDARIES
    lead = paragraphs(INSTALL, BOUNDS, quote=False)[0]
    assert not lead.lists and lead.text.startswith("When fixing issues")
    rules = paragraphs(INSTALL, DIRECTORIES)
    assert len(rules) == 3 and "agent workspace" in rules[0].text and rules[2].text.startswith("**Why?** ")
    assert f'`"{TEMP}"`' in rules[1].text  # the host's folder for temporary files


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_tables(key):
    got = [(b.heading,) for b in placed(read(key)) if b.kind == "table"]
    assert got == [(h,) for h, _ in TABLES[key]]
    assert [(t.header, t.rows) for t in tables(read(key))] == [(h, r) for _, (h, r) in TABLES[key]]


def test_quick_reference_notes():
    paras = [p.text for p in paragraphs(INSTALL, QUICK)]
    assert len(paras) == 4
    assert "`configure`" in paras[0] and "**User's terminal**" in paras[0]
    assert "[SKILL.md](../SKILL.md)" in paras[1] and "directly" in paras[1]
    assert "`active_backend`" in paras[2] and "`cobaltine doctor --json`" in paras[2]
    assert "RSS" in paras[3] and "`pip install`" in paras[3]
    # The career pointer names the skill-relative path as code, not as a link that would
    # resolve beside this guide.
    assert "references/career.md" in code_spans(read(INSTALL))
    assert all("career.md" not in href for _, href in links(read(INSTALL)))


# --- commands ---------------------------------------------------------------------------


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_every_command_in_its_place(key):
    got = [(c.heading, c.platform, c.lang, c.text) for c in commands(read(key))]
    assert got == [row[:4] for row in COMMANDS[key]]


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_fixed_trailing_comments(key):
    got = commands(read(key))
    for c, (*_, comment) in zip(got, COMMANDS[key], strict=True):
        if comment is not None:
            assert c.comment == comment, c.text
    first = fence_blocks(INSTALL, S1, "bash")[0]
    assert first.text.splitlines()[0] == "# 推荐：pipx（最省心）"


def test_update_upgrade_block():
    (block,) = [f for f in fence_blocks(UPDATE, U3, "bash") if "pipx list" in f.text]
    got, group = [], None
    for line in block.text.splitlines():
        if line.startswith("# "):
            group = line[2:]
        elif line:
            got.append((group, line))
            group = None
    assert got == upgrade_lines()
    assert "2>/dev/null" not in block.text.replace(">/dev/null 2>&1 &&", "")


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_channel_option_spelling(key):
    found = []
    for c in commands(read(key)):
        if "--channels" in c.text:
            form = c.text.split("--channels", 1)[1][0]
            found.append((c.heading, c.platform, form))
            assert ("--env=" in c.text) == (form == "="), c.text
    for t in tables(read(key)):
        for row in t.rows:
            for cell in row:
                if "--channels" in cell:
                    found.append((QUICK, None, cell.split("--channels", 1)[1][0]))
                    assert "--env=" in cell
    assert found == CHANNEL_OPTIONS[key]


def test_rdt_cli_pinned_alike_in_both_guides():
    pins = {}
    for key in GUIDES:
        lines = [c for c in commands(read(key)) if "rdt-cli.git" in c.text]
        assert len(lines) == 1, key
        pins[key] = lines[0].text.split("rdt-cli.git@", 1)[1].split("'", 1)[0]
        (block,) = [b for b in placed(read(key)) if b.kind == "fence" and "rdt-cli.git@" in b.text]
        comments = [ln for ln in block.text.splitlines() if ln.lstrip().startswith("#")]
        assert any("_RDT_GIT_SOURCE" in ln for ln in comments), key
    assert set(pins.values()) == {RDT_COMMIT}


def test_boss_chrome_binds_to_loopback_only():
    boss = [c for c in commands(read(INSTALL)) if c.platform == BOSS]
    launches = [c for c in boss if "--remote-debugging" in c.text]
    assert [(c.lang, c.lines) for c in launches] == [("bash", 3), ("bash", 3), ("powershell", 1)]
    for c in launches:
        assert re.findall(r"--remote-debugging-address=([^\s',\"]+)", c.text) == ["127.0.0.1"]
        assert re.findall(r"--remote-debugging-port=(\d+)", c.text) == ["9222"]
        assert ".boss-chrome-profile" in c.text and BOSS_JOBS in c.text
    text = read(INSTALL)
    cdp_urls = re.findall(r"--cdp-url (\S+?)[`\s]", text)
    assert cdp_urls and set(cdp_urls) == {CDP}
    assert "0.0.0.0" not in text
    boss_spans = [s for s in code_spans(text) if BOSS_COMMIT in s]
    assert boss_spans == [BOSS_COMMIT]


# --- what the agent says ----------------------------------------------------------------


@pytest.mark.parametrize(
    "key,heading,platform,prompt", PROMPTS, ids=[f"{short(k)}:{p[:12]}" for k, _, _, p in PROMPTS]
)
def test_prompts_quoted_whole(key, heading, platform, prompt):
    quoted = [p.text for p in paragraphs(key, heading, platform, quote=True)]
    assert prompt in quoted


def test_each_chrome_launch_in_a_block_of_its_own():
    launches = [
        b.text for b in placed(read(INSTALL)) if b.kind == "fence" and "--remote-debugging-port" in b.text
    ]
    assert [code.count("--remote-debugging-port=") for code in launches] == [1, 1, 1]


@pytest.mark.parametrize(
    "key,heading,platform,in_quote,fragment",
    FRAGMENTS,
    ids=[f"{short(k)}:{f[:24]}" for k, _, _, _, f in FRAGMENTS],
)
def test_fixed_fragments(key, heading, platform, in_quote, fragment):
    texts = [p.text for p in paragraphs(key, heading, platform, quote=in_quote)]
    assert any(fragment in t for t in texts)


def test_channel_offer():
    quoted = [b for b in placed(read(INSTALL)) if b.heading == S2 and b.quote and b.kind == "para"]
    assert (
        quoted[0].first
        and quoted[0].text == "基础渠道装好了！你现在可以让我搜网页、看 YouTube、读 GitHub 等。"
    )
    assert quoted[1].text == "还有这些可选渠道，你需要哪些？"
    items = [b.text for b in quoted if b.lists == ("bullet_list",)]
    assert len(items) == len(CHANNELS)
    for text, (marker, name, after) in zip(items, CHANNELS, strict=True):
        assert text.startswith(f"{marker} **{name}**{after}"), text
        # What the channel needs stands in Chinese parentheses; nothing is stated for LinkedIn.
        assert text.endswith("）") == (name != "LinkedIn"), text
    closing = quoted[-1].text
    assert not quoted[-1].lists
    for example in ("帮我装小红书和 Twitter", "帮我装 Facebook 和 Instagram", "全部装"):
        assert example in closing
    names = [p for p in paragraphs(INSTALL, S2, quote=False) if "`opencli`" in p.text]
    assert len(names) == 1
    assert code_spans(names[0].text) == CHANNEL_NAMES


def test_scheduled_task():
    (task,) = fence_blocks(INSTALL, S6, "")
    lines = task.text.splitlines()
    assert len(lines) == len(TASK)
    for line, want in zip(lines, TASK, strict=True):
        if want is not None:
            assert line == want
    # The silent end is keyed to the exact text, in ASCII double quotes.
    assert '"全部正常"' in lines[1] and "不" in lines[1] and "通知" in lines[1]
    assert not any('"全部正常"' in ln for ln in (lines[0], *lines[2:]))


def test_update_shortcut_leads_to_verify():
    (shortcut,) = [p for p in paragraphs(UPDATE, U1) if "已是最新版本" in p.text]
    assert '"已是最新版本"' in shortcut.text and "Step 5" in shortcut.text
    steps = [h for _, h in headings(read(UPDATE)) if h.startswith("Step 5")]
    assert steps == [U5]


def test_update_report_and_end():
    blocks = [b for b in placed(read(UPDATE)) if b.kind == "para"]
    report = [b for b in blocks if b.heading == U6 and b.lists == ("ordered_list",)]
    assert len({b.item for b in report}) == 4
    assert "`cobaltine version`" in report[0].text and "`doctor`" in report[1].text
    assert "Cookie-Editor" in report[2].text and "`check-update`" in report[3].text
    assert blocks[-1].text == "Done." and not blocks[-1].lists
    assert read(UPDATE).endswith("\n\nDone.\n")


def test_secrets_typed_at_a_silent_prompt_reach_the_host_unseen(tmp_path):
    """The Twitter and proxy variables: the user types each value in their own terminal, where it
    shows nowhere and stays out of the history, and the host started there passes the agent's
    tests of them. The Twitter placeholders are set by the form of the rule **User's terminal**
    (its NAME the placeholder's variable), the proxy by the note's own line."""
    placed_tw = [b for b in placed(read(INSTALL)) if b.heading == S4 and b.platform == TW]
    spans = code_spans("\n".join(b.text for b in placed_tw))
    exported = [
        line.text.split()[1].split("=", 1)[0]
        for b in placed_tw
        if b.kind == "fence" and b.lang == "bash"
        for line in joined(b.text)
        if line.text.startswith("export ") and "TWITTER_" in line.text
    ]
    assert exported == ["TWITTER_AUTH_TOKEN", "TWITTER_CT0"]
    (rule,) = [
        b for b in walk(read(INSTALL)) if b.kind == "para" and b.text.startswith("**User's terminal**")
    ]
    (read_form,) = [s for s in rule.spans if s.startswith("read -rs ") and "NAME" in s]
    (check_form,) = [s for s in rule.spans if s.startswith("test -n ") and "NAME" in s]
    reads = [read_form.replace("NAME", name) for name in exported]
    reads += [s for s in spans if s.startswith("read -rs ")]
    checks = [check_form.replace("NAME", name) for name in exported]
    checks += [s for s in spans if s.startswith("test -n ")]
    assert [r.split()[2] for r in reads] == ["TWITTER_AUTH_TOKEN", "TWITTER_CT0", "HTTPS_PROXY"]
    assert len(checks) == 3
    assert_typed_unseen(reads, " && ".join(checks), tmp_path)


# --- links and addresses ----------------------------------------------------------------


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_links(key):
    # where the relative ones lead is checked for every document (test_runnable.py)
    assert [href for _, href in links(read(key))] == LINKS[key]


@pytest.mark.parametrize("key", GUIDES, ids=short)
def test_addresses(key):
    text = read(key)
    found = set(re.findall(r"https?://[^\s\"'<>()`]+", text))
    assert found == ADDRESSES[key]
    assert not re.search(r"\{[a-z-]+\}", text)  # no unexpanded address token


# --- what the agent's fresh shells make of the guides' lines ------------------------------------


def test_the_proxy_line_keeps_loopback_off_the_proxy():
    """The user's line of the proxy note, run with an address typed at its prompt: both proxy
    variables hold it, and both spellings of the bypass list (tools read one or the other) name
    every loopback form, where the host's own model, the debugging port and local servers are."""
    (line,) = [s for s in code_spans(read(INSTALL)) if s.startswith("read -rs HTTPS_PROXY")]
    address = "http://user:p%40ss@proxy.example:3128"
    done = subprocess.run(
        ["bash", "-c", line + " && env -0"],
        input=address + "\n",
        capture_output=True,
        text=True,
        env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"},
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    exported = dict(item.split("=", 1) for item in done.stdout.split("\0") if "=" in item)
    assert exported["HTTPS_PROXY"] == exported["HTTP_PROXY"] == address
    for name in ("NO_PROXY", "no_proxy"):
        assert {"localhost", "127.0.0.1", "::1"} <= set(exported.get(name, "").split(",")), name


def test_each_upgrade_runs_by_the_route_that_holds_its_tool_and_shows_its_error(tmp_path):
    """Installers that hold every tool and fail every upgrade: each line reaches its own route's
    installer and its error stays on screen; a route that holds nothing is not asked to upgrade."""
    (block,) = [f for f in fence_blocks(UPDATE, U3, "bash") if "pipx list" in f.text]
    folder = tmp_path / "bin"
    folder.mkdir()
    listing = "\n".join(f"{package} 1.0" for _, package, _ in UPGRADES)
    for name in ("pipx", "uv", "npm", "python3"):
        (folder / name).write_text(
            "#!/bin/sh\ncase \"$*\" in list*|'tool list'|ls*|'-m pip show'*) "
            f"printf '%s\\n' '{listing}'; exit 0;; esac\n"
            f'echo "{name} $*: failed" >&2\nexit 1\n'
        )
        (folder / name).chmod(0o755)
    env = {"PATH": f"{folder}:/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C.UTF-8"}
    for line in joined(block.text):
        for held in (True, False):
            script = (
                line.text
                if held
                else f"pipx() {{ :; }}; uv() {{ :; }}; npm() {{ return 1; }}; python3() {{ return 1; }}; {line.text}"
            )
            done = subprocess.run(
                ["bash", "-c", script], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True
            )
            upgrade = line.text.split(" && ", 1)[1]
            shown = [err.rsplit(": failed", 1)[0] for err in done.stderr.splitlines()]
            assert shown == ([" ".join(shlex.split(upgrade))] if held else []), (line.text, done.stderr)


def test_commands_called_by_full_path_run_where_the_path_is_not_set_up(tmp_path):
    """A fresh account's shell: ~/.local/bin not on PATH, no environment activated, and
    commands of the same names elsewhere on PATH. Each full-path form that the guides give, and the
    one-call activation, reaches the program in the user's home."""
    names = ["cobaltine", "rdt", "uvx", "pip", "twitter", "bili", "uv"]
    spans = [
        s
        for key in GUIDES
        for s in code_spans(read(key))
        if s.startswith("source ~/") or (s.startswith("~/") and s.split()[0].rsplit("/", 1)[-1] in names)
    ]
    assert len({s.split()[0] for s in spans}) >= 4, spans
    home = tmp_path / "home"
    elsewhere = stand_ins(tmp_path / "elsewhere", names)
    logs = [stand_ins(home / folder, names) for folder in (".local/bin", ".cobaltine-venv/bin")]
    (home / ".cobaltine-venv/bin/activate").write_text('PATH="$HOME/.cobaltine-venv/bin:$PATH"\n')
    env = {"PATH": f"{tmp_path / 'elsewhere'}:/usr/bin:/bin", "HOME": str(home), "LC_ALL": "C.UTF-8"}
    for span in spans:
        for log in (elsewhere, *logs):
            log.unlink(missing_ok=True)
        done = subprocess.run(["bash", "-c", span], env=env, stdin=subprocess.DEVNULL, capture_output=True)
        assert done.returncode == 0, (span, done.stderr)
        assert not calls(elsewhere), span
        program, *args = shlex.split(span.rsplit("&& ", 1)[-1])
        assert [c.argv for log in logs for c in calls(log)] == [[program.rsplit("/", 1)[-1], *args]], span
