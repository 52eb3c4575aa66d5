"""The six platform references of the research skill: career, dev, finance, search, video, web.

Each reference is checked against tables of what it must hold: title and summary, the heading
outline with the notable blocks of every section, every command line with the section (and
block quote or list) that holds it, the tables, the addresses, and the characters that a
careless edit or build step tends to change.
"""

from __future__ import annotations

import pathlib
import re
import shlex
import subprocess
import urllib.parse
import uuid
from dataclasses import dataclass

import pytest

from documents.sound_forms import PROSE, TEMP, carried
from documents.support import (
    REFERENCES,
    Block,
    blocks,
    code_spans,
    fences,
    headings,
    joined,
    links,
    parse,
    read,
    run_with_stand_ins,
    single_quoted,
    tables,
    walk,
)

CAREER = REFERENCES + "career.md"
DEV = REFERENCES + "dev.md"
FINANCE = REFERENCES + "finance.md"
SEARCH = REFERENCES + "search.md"
VIDEO = REFERENCES + "video.md"
WEB = REFERENCES + "web.md"
DOCS = [CAREER, DEV, FINANCE, SEARCH, VIDEO, WEB]


# Title, and the summary paragraph when its wording is fixed (None: ours, checked by content).
TITLES = {
    CAREER: ("职场招聘", "LinkedIn。"),
    DEV: ("开发工具", "GitHub CLI"),
    FINANCE: ("金融行情", None),
    SEARCH: ("搜索工具", "Exa AI 搜索引擎。"),
    VIDEO: ("视频/播客", None),
    WEB: ("网页阅读", "通用网页、RSS。"),
}

# What a free-worded summary must name.
SUMMARY_NAMES = {
    FINANCE: ["雪球", "行情", "搜索", "热门", "延迟", "投资建议"],
    VIDEO: ["YouTube", "B站", "小宇宙", "字幕", "转录"],
}

# Headings that other tables name as well.
LI, LI_F = "LinkedIn", "Fallback 方案"
GH = "GitHub (gh CLI)"
FIN_OC = "OpenCLI（桌面已有 Chrome 登录态时优先）"
RETRY_CHAIN = "字幕失败时的重试链（按序执行，拿到实质内容即停）"
YT_WHISPER = "无字幕兜底：Whisper 音频转写"
BILI_CLI = "视频详情/搜索/热门/排行 (bili-cli，只读无需登录)"
BILI_OC = "字幕 (OpenCLI，需要桌面 Chrome)"
BILI_API = "零配置兜底：搜索 API 直连"
XYZ = "转录单集播客（可选 --polish 增强标点）"
PREREQUISITES = "前置要求"
FIN_CHECK = "先检查状态"
EXA = "Exa AI 搜索"
YT_META, YT_SUBS, YT_COMMENTS, YT_SEARCH = "获取视频元数据", "下载字幕", "获取评论", "搜索视频"
XYZ_CHECK = "检查状态"
JINA, READER, RSS = "通用网页 (Jina Reader)", "Web Reader (MCP)", "RSS (feedparser)"
USE_CASE = "p **适用场景**："  # the labelled paragraph that closes each of web.md's sections

# Outline below the title: (level, heading, notable blocks directly in the section, in order).
# Blocks: a fence by its language, "table", "ul<n>"/"ol<n>" for a list of n items, "> <labels>"
# for a block quote by the bold labels (and colons) of its paragraphs, "p <label>" for a labelled paragraph.
OUTLINE = {
    CAREER: [
        (2, LI, ["bash", "> **需要登录**："]),
        (3, LI_F, ["bash"]),
    ],
    DEV: [
        (2, GH, ["bash"]),
        (2, "选择指南", ["table"]),
    ],
    FINANCE: [
        (2, FIN_CHECK, ["bash"]),
        (2, FIN_OC, ["bash"]),
        (2, "验收与失败处理", ["ul3"]),
    ],
    SEARCH: [
        (2, EXA, ["bash"]),
        (3, "使用场景", ["table", "> **代码搜索**："]),
        (3, "特点", ["ul3"]),
        (2, "与其他搜索工具对比", ["table"]),
    ],
    VIDEO: [
        (2, "YouTube (yt-dlp)", []),
        (3, YT_META, ["bash"]),
        (3, YT_SUBS, ["bash"]),
        (3, YT_COMMENTS, ["bash"]),
        (3, YT_SEARCH, ["bash", "> **字幕注意**： / **评论注意**："]),
        (3, RETRY_CHAIN, ["ol4"]),
        (3, YT_WHISPER, ["bash", "> **转写注意**： / **服务商**："]),
        (2, "B站 / Bilibili（bili-cli 为主，OpenCLI 补字幕）", ["> ⚠️ **B站不要用 yt-dlp**："]),
        (3, BILI_CLI, ["bash"]),
        (3, BILI_OC, ["bash"]),
        (3, BILI_API, ["bash", "> **安装 bili-cli**："]),
        (2, "小宇宙播客 / Xiaoyuzhou Podcast", []),
        (3, XYZ, ["bash", "> **关于 --polish**："]),
        (3, PREREQUISITES, ["ol4"]),
        (3, XYZ_CHECK, ["bash", "> **输出位置**："]),
        (2, "选择指南", ["table"]),
    ],
    WEB: [
        (2, JINA, ["bash", USE_CASE]),
        (2, READER, ["bash", USE_CASE]),
        (2, RSS, ["python", USE_CASE]),
        (2, "选择指南", ["table"]),
    ],
}

# Every command of a document, in document order: (where, language, command). "where" is the
# nearest heading, with "/quote" or "/list" when the fence stands in a block quote or a list.
# Backslash continuations are joined with one space; a python block counts as one command.
LI_Q = LI + "/quote"
YT_CHAIN = RETRY_CHAIN + "/list"
PREREQ = PREREQUISITES + "/list"

RSS_PROGRAM = (
    "import sys, feedparser\n"
    "feed = feedparser.parse(sys.argv[1])\n"
    "for entry in feed.entries[:5]:\n"
    '    print(f"{entry.title} — {entry.link}")\n'
)

COMMANDS = {
    CAREER: [
        (
            LI,
            "bash",
            'mcporter call linkedin.get_person_profile linkedin_username="username" sections="experience,education"',
        ),
        (LI, "bash", 'mcporter call linkedin.search_people keywords="AI engineer" location="Shanghai"'),
        (
            LI,
            "bash",
            'mcporter call linkedin.get_company_profile company_name="openai" sections="posts,jobs"',
        ),
        (
            LI,
            "bash",
            'mcporter call linkedin.search_jobs keywords="software engineer" location="Remote" max_pages=2',
        ),
        (LI_Q, "bash", "uvx mcp-server-linkedin@latest --login"),
        (LI_F, "bash", 'curl -s "https://r.jina.ai/https://linkedin.com/in/username"'),
    ],
    DEV: [
        (GH, "bash", line)
        for line in [
            "gh auth login",
            "gh auth status",
            'gh search repos "query" --sort stars --limit 10',
            'gh search code "query" --language python',
            "gh repo view owner/repo",
            "gh repo clone owner/repo",
            "gh repo create my-repo --private",
            "gh repo fork owner/repo",
            "gh repo fork owner/repo --clone",
            "gh repo sync owner/repo",
            "gh issue list -R owner/repo --state open",
            "gh issue view 123 -R owner/repo",
            'gh issue create -R owner/repo --title "Title" --body "Body"',
            "gh pr list -R owner/repo --state open",
            "gh pr view 123 -R owner/repo",
            'gh pr create -R owner/repo --title "Title" --body "Body"',
            "gh pr checks 123 --repo owner/repo",
            "gh run list --repo owner/repo --limit 10",
            "gh run view <run-id> --repo owner/repo",
            "gh run view <run-id> --repo owner/repo --log-failed",
            "gh workflow list --repo owner/repo",
            "gh release list -R owner/repo",
            "gh release create v1.0.0",
            "gh api /user",
            "gh api repos/owner/repo",
            "gh issue list --repo owner/repo --json number,title --jq '.[] | \"\\(.number): \\(.title)\"'",
        ]
    ],
    FINANCE: [
        (FIN_CHECK, "bash", "cobaltine doctor --json"),
        (FIN_OC, "bash", "opencli xueqiu whoami -f yaml"),
        (FIN_OC, "bash", 'opencli xueqiu search "英伟达" -f yaml'),
        (FIN_OC, "bash", "opencli xueqiu stock NVDA -f yaml"),
        (FIN_OC, "bash", "opencli xueqiu hot -f yaml"),
        (FIN_OC, "bash", "opencli xueqiu hot-stock -f yaml"),
        (FIN_OC, "bash", "opencli xueqiu --help"),
        (FIN_OC, "bash", "cobaltine configure --from-browser chrome --platform xueqiu"),
    ],
    SEARCH: [
        (EXA, "bash", 'mcporter call exa.web_search_exa query="query" numResults=5'),
        (EXA, "bash", 'mcporter call exa.web_search_exa query="library API code example" numResults=5'),
    ],
    VIDEO: [
        (YT_META, "bash", 'yt-dlp --dump-json "URL"'),
        (
            YT_SUBS,
            "bash",
            'yt-dlp --write-sub --write-auto-sub --sub-lang "zh-Hans,zh,en" --skip-download -o "/tmp/%(id)s" "URL"',
        ),
        (YT_SUBS, "bash", "cat /tmp/VIDEO_ID.*.vtt"),
        (
            YT_COMMENTS,
            "bash",
            "yt-dlp --write-comments --skip-download --write-info-json "
            '--extractor-args "youtube:max_comments=20" -o "/tmp/%(id)s" "URL"',
        ),
        (YT_SEARCH, "bash", 'yt-dlp --dump-json "ytsearch5:query"'),
        (YT_CHAIN, "bash", 'opencli youtube transcript "URL" -f yaml'),
        (YT_CHAIN, "bash", 'cobaltine transcribe "URL"'),
        (YT_WHISPER, "bash", 'cobaltine transcribe "https://www.youtube.com/watch?v=VIDEO_ID"'),
        (YT_WHISPER, "bash", "cobaltine transcribe ./local_audio.mp3 -o /tmp/transcript.txt"),
        (YT_WHISPER, "bash", "cobaltine configure groq-key"),
        (YT_WHISPER, "bash", "cobaltine configure openai-key"),
        (BILI_CLI, "bash", "bili video BVxxx"),
        (BILI_CLI, "bash", 'bili search "query" --type video -n 5'),
        (BILI_CLI, "bash", "bili hot -n 10"),
        (BILI_CLI, "bash", "bili rank -n 10"),
        (BILI_CLI, "bash", "bili audio BVxxx"),
        (BILI_OC, "bash", "opencli bilibili subtitle BVxxx"),
        (BILI_OC, "bash", 'opencli bilibili search "query" -f yaml'),
        (BILI_OC, "bash", "opencli bilibili video BVxxx -f yaml"),
        (BILI_API, "bash", 'UA="Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36"'),
        (
            BILI_API,
            "bash",
            f'mkdir -p "{TEMP[:-1]}"',
        ),  # ours: the cookie file's folder, which curl does not make
        (BILI_API, "bash", 'curl -s -c /tmp/bili_ck.txt -o /dev/null -A "$UA" "https://www.bilibili.com/"'),
        (
            BILI_API,
            "bash",
            'curl -s -b /tmp/bili_ck.txt -A "$UA" -e "https://www.bilibili.com/" '
            '"https://api.bilibili.com/x/web-interface/search/all/v2?keyword=QUERY&page=1"',
        ),
        (BILI_API + "/quote", "bash", "pipx install bilibili-cli"),
        (
            XYZ,
            "bash",
            '~/.cobaltine/tools/xiaoyuzhou/transcribe.sh --polish "https://www.xiaoyuzhoufm.com/episode/EPISODE_ID"',
        ),
        (PREREQ, "bash", "brew install ffmpeg"),
        (PREREQ, "bash", "cobaltine configure groq-key"),
        (PREREQ, "bash", "cobaltine install --env=auto --system --channels=xiaoyuzhou"),
        (XYZ_CHECK, "bash", "cobaltine doctor"),
    ],
    WEB: [
        (JINA, "bash", 'curl -s "https://r.jina.ai/URL"'),
        (JINA, "bash", 'curl -s "https://r.jina.ai/https://example.com/article"'),
        (READER, "bash", 'mcporter call web-reader.webReader url="https://example.com"'),
        (READER, "bash", 'mcporter call web-reader.webReader url="https://example.com" retain_images=true'),
        (READER, "bash", 'mcporter call web-reader.webReader url="https://example.com" return_format="text"'),
        (RSS, "python", f"python3 -c '\n{RSS_PROGRAM}' 'FEED_URL'\n"),
    ],
}

# The groups of dev.md's one block: comment line, then its commands.
DEV_GROUPS = [
    "认证",
    "搜索",
    "仓库",
    "Issues",
    "Pull Requests",
    "Actions / CI",
    "Releases",
    "API",
    "JSON 输出",
]
DEV_GROUP_SIZES = [1, 2, 2, 2, 3, 4, 1, 2, 1]  # the account's writes and the login stand in prose

# Every table of a document, in order: (header, rows).
TABLES = {
    CAREER: [],
    FINANCE: [],
    DEV: [
        (
            ["工具", "来源", "用途"],
            [
                ["gh CLI", "cobaltine", "Git 操作"],
                ["zread", "de-ziz-oriva", "读仓库内容"],
                ["context7", "de-ziz-oriva", "查技术文档"],
            ],
        ),
    ],
    SEARCH: [
        (
            ["场景", "参数"],
            [
                ["网页搜索", '`web_search_exa(query: "...", numResults: 5)`'],
                ["技术/代码资料", '`web_search_exa(query: "框架名 API 示例", numResults: 5)`'],
            ],
        ),
        (
            ["工具", "来源", "适用场景"],
            [
                ["Exa", "cobaltine", "英文/技术/代码搜索"],
                ["智谱搜索", "de-ziz-oriva", "中文搜索"],
                ["GitHub 搜索", "cobaltine (dev.md)", "仓库/代码搜索"],
            ],
        ),
    ],
    VIDEO: [
        (
            ["场景", "推荐工具"],
            [
                ["YouTube 字幕", "yt-dlp；失败时 OpenCLI（最多 3 次）→ cobaltine transcribe"],
                ["B站视频详情/搜索", "bili-cli"],
                ["B站字幕", "opencli bilibili subtitle"],
                ["播客转录", "小宇宙 transcribe.sh"],
                ["无字幕音视频", "cobaltine transcribe（B站音频先用 `bili audio`）"],
            ],
        ),
    ],
    WEB: [
        (
            ["场景", "推荐工具"],
            [
                ["通用网页", "Jina Reader（`curl` + `r.jina.ai`）"],
                ["需要图片/格式控制", "web-reader MCP"],
                ["RSS 订阅", "feedparser"],
            ],
        ),
    ],
}

# Literals that the prose (outside the fences) must carry as code spans.
CODE_SPANS = {
    FINANCE: ["xueqiu.active_backend", "null", "doctor", "opencli xueqiu login", "whoami", "stock", "hot"],
    SEARCH: ["get_code_context_exa", "web_search_exa", "dev.md"],
    VIDEO: [
        ".info.json",
        "comments",
        "--write-comments",
        "active_backend: yt-dlp",
        "yt-dlp --write-sub --write-auto-sub",
        "Caption URL returned empty response",
        "cobaltine transcribe",
        "ytsearch5:",
        "--allow-provider-fallback",
        "bili audio",
        "bili login",
        "https://console.groq.com/keys",
        "/tmp/",
    ],
}

# Scheme and host of every address a document writes out.
ADDRESSES = {
    CAREER: {"https://r.jina.ai", "https://linkedin.com"},
    DEV: set(),
    FINANCE: set(),
    SEARCH: set(),
    VIDEO: {
        "https://www.youtube.com",
        "https://console.groq.com",
        "https://www.bilibili.com",
        "https://api.bilibili.com",
        "https://www.xiaoyuzhoufm.com",
    },
    WEB: {"https://r.jina.ai", "https://example.com"},
}

# Commands continued over several lines, as their fences lay them out (the command table joins
# the lines with one blank).
LAYOUT = [
    (
        VIDEO,
        "yt-dlp --write-comments --skip-download --write-info-json \\\n"
        '  --extractor-args "youtube:max_comments=20" \\\n'
        '  -o "/tmp/%(id)s" "URL"\n',
    ),
    (
        VIDEO,
        'curl -s -b /tmp/bili_ck.txt -A "$UA" -e "https://www.bilibili.com/" \\\n'
        '  "https://api.bilibili.com/x/web-interface/search/all/v2?keyword=QUERY&page=1"\n',
    ),
]

ADDRESS_TOKENS = (
    "jina-reader",
    "linkedin",
    "example",
    "youtube",
    "bilibili",
    "bilibili-api",
    "xiaoyuzhou",
    "groq-console",
)


# --- the outline and the commands, read from the walk over the document ---------------------


@dataclass(frozen=True)
class Command:
    where: str
    lang: str
    text: str


def _label(paragraph: str) -> str | None:
    """The bold label that opens a paragraph ("**X**" or "⚠️ **X**") with the colon that follows it."""
    head = paragraph[3:] if paragraph.startswith("⚠️ ") else paragraph
    if not head.startswith("**"):
        return None
    end = head.find("**", 2)
    if end < 0 or head[end + 2 : end + 3] not in ("：", ":"):
        return None
    return paragraph[: len(paragraph) - len(head) + end + 3]


def _summary(group: list[Block]) -> str:
    """A block quote by the labels of its paragraphs, a list by its kind and number of items."""
    if group[0].within[0] == "blockquote":
        labels = [_label(b.text) for b in group if b.kind == "para"]
        assert all(labels), f"block-quote paragraph without a bold label and colon: {group}"
        return "> " + " / ".join(labels)
    return ("ul" if group[0].within[0] == "bullet_list" else "ol") + str(len({b.item for b in group}))


def outline(text: str) -> list[tuple[int, str, list[str]]]:
    """(level, heading, notable blocks directly under it) of every heading, in order."""
    out: list[tuple[int, str, list[str]]] = []
    every = walk(text)
    for b in every:
        if b.kind == "heading":
            out.append((b.level, b.heading, []))
        elif b.group:
            group = [x for x in every if x.group == b.group]
            if b is group[0]:
                out[-1][2].append(_summary(group))
        elif b.kind in ("fence", "table"):
            out[-1][2].append(b.lang if b.kind == "fence" else "table")
        elif b.kind == "para" and b.level > 1 and (label := _label(b.text)):
            out[-1][2].append("p " + label)
    return out


def commands(text: str) -> list[Command]:
    """Every command, with the heading above it ("/quote" or "/list" added when its fence stands
    in one); a python fence is one command, its leading comment lines left out."""
    out = []
    for b in walk(text):
        if b.kind != "fence":
            continue
        where = b.heading + ({"blockquote": "/quote"}.get(b.within[0], "/list") if b.within else "")
        if b.lang == "python":
            lines = b.text.splitlines()
            while lines and lines[0].startswith("#"):
                lines.pop(0)
            out.append(Command(where, b.lang, "\n".join(lines) + "\n"))
        else:
            out.extend(Command(where, b.lang, line.text) for line in joined(b.text))
    return out


def list_items(text: str, heading: str) -> list[str]:
    """The paragraphs inside lists under ``heading``, in order."""
    return [
        b.text
        for b in walk(text)
        if b.heading == heading and b.kind == "para" and b.lists and b.within[0] != "blockquote"
    ]


# --- tests ---------------------------------------------------------------------------------


@pytest.mark.parametrize("key", DOCS)
def test_title_and_summary(key):
    text = read(key)
    title, summary = TITLES[key]
    first, second, _ = text.split("\n", 2)
    assert first == "# " + title and second == ""
    toks = parse(text)
    types = [t.type for t in toks[:7]]
    assert types == [
        "heading_open",
        "inline",
        "heading_close",
        "paragraph_open",
        "inline",
        "paragraph_close",
        "heading_open",
    ], "the title, one summary paragraph, then the first section"
    assert toks[6].tag == "h2"
    got = toks[4].content
    if summary is not None:
        assert got == summary
    for name in SUMMARY_NAMES.get(key, []):
        assert name in got, name


@pytest.mark.parametrize("key", DOCS)
def test_outline(key):
    text = read(key)
    assert headings(text) == [(1, TITLES[key][0])] + [(lvl, h) for lvl, h, _ in OUTLINE[key]]
    got = outline(text)[1:]
    assert got == OUTLINE[key]


@pytest.mark.parametrize("key", DOCS)
def test_commands(key):
    got = [(c.where, c.lang, c.text) for c in commands(read(key))]
    expected = [(where, lang, carried(line)) for where, lang, line in COMMANDS[key]]
    assert got == [(where, lang, line) for where, lang, line in expected if line is not PROSE]


@pytest.mark.parametrize("key", DOCS)
def test_prescribed_lines_moved_out_of_the_blocks_stand_in_the_prose(key):
    spans = set(code_spans(read(key)))
    moved = [line for _, _, line in COMMANDS[key] if carried(line) is PROSE]
    assert [line for line in moved if not any(line in span for span in spans)] == []


@pytest.mark.parametrize("key", DOCS)
def test_every_fenced_group_is_commented(key):
    """Fences are tagged bash or python; every group of lines (between empty lines) opens with
    a comment line, or each of its commands carries an aligned trailing comment; and the shell
    words of every command split cleanly (balanced quotes, joined continuations)."""
    for f in fences(read(key)):
        assert f.lang in ("bash", "python"), f.lang
        for group in f.body.strip("\n").split("\n\n"):
            lines = group.splitlines()
            if lines[0].startswith("# "):
                continue
            starts = [ln for n, ln in enumerate(lines) if not (n and lines[n - 1].endswith("\\"))]
            assert all("  # " in ln for ln in starts), f"commands without their comment: {group!r}"
    for c in commands(read(key)):
        shlex.split(c.text)


def test_dev_groups_and_repo_options():
    (fence,) = fences(read(DEV))
    groups = [g.splitlines() for g in fence.body.strip("\n").split("\n\n")]
    assert [g[0] for g in groups] == ["# " + name for name in DEV_GROUPS]
    assert [len(g) - 1 for g in groups] == DEV_GROUP_SIZES
    assert all(not line.startswith("#") for g in groups for line in g[1:])
    # The short option goes with issue, pr list/view/create and release list; the long one elsewhere.
    for cmd in (c.text for c in commands(read(DEV))):
        words = shlex.split(cmd)
        if "-R" in words:
            assert words[1] in ("issue", "pr", "release") and words[2] in ("list", "view", "create"), cmd
            assert "--repo" not in words
        elif "owner/repo" in words and words[1] in ("issue", "pr", "run", "workflow"):
            assert words[words.index("owner/repo") - 1] == "--repo", cmd
    json_cmd = shlex.split(commands(read(DEV))[-1].text)
    assert json_cmd[json_cmd.index("--jq") + 1] == '.[] | "\\(.number): \\(.title)"'


def test_rss_program_compiles_and_prints_title_dash_link():
    (cmd,) = [c for c in commands(read(WEB)) if c.lang == "python"]
    argv = shlex.split(cmd.text)
    assert argv[:2] == ["python3", "-c"] and argv[3:] == ["FEED_URL"]
    compile(argv[2], "<rss>", "exec")
    assert argv[2] == "\n" + RSS_PROGRAM


def test_web_sections_end_with_use_case():
    for heading in (JINA, "Web Reader (MCP)", "RSS (feedparser)"):
        assert dict((h, b) for _, h, b in outline(read(WEB)))[heading][-1] == USE_CASE, heading


@pytest.mark.parametrize("key", DOCS)
def test_tables(key):
    assert [(t.header, t.rows) for t in tables(read(key))] == TABLES[key]


def test_retry_bound_is_three_in_chain_and_guide():
    text = read(VIDEO)
    chain = list_items(text, RETRY_CHAIN)
    assert len(chain) == 4
    assert "`yt-dlp --write-sub --write-auto-sub`" in chain[0]
    assert "`Caption URL returned empty response`" in chain[2] and "最多重试 3 次" in chain[2]
    assert not any(re.search(r"[0-9０-９]+ 次", item) for item in chain[:2] + chain[3:])
    guide = tables(text)[-1]
    assert guide.rows[0][0] == "YouTube 字幕" and "（最多 3 次）" in guide.rows[0][1]


def test_prerequisites_and_finance_bullets():
    prereq = list_items(read(VIDEO), PREREQUISITES)
    assert len(prereq) == 4
    assert "`https://console.groq.com/keys`" in prereq[1]
    assert "授权" in prereq[3]
    bullets = blocks(read(FINANCE), "bullet_list")
    assert len(bullets) == 3
    assert "HTTP 400" in bullets[1]
    assert "`whoami`" in bullets[2] and "`stock`" in bullets[2] and "`hot`" in bullets[2]


@pytest.mark.parametrize("key", CODE_SPANS)
def test_code_spans_in_prose(key):
    spans = set(code_spans(read(key)))
    missing = [s for s in CODE_SPANS[key] if s not in spans]
    assert not missing


@pytest.mark.parametrize("key", DOCS)
def test_links_and_addresses(key):
    text = read(key)
    assert links(text) == []  # the references point nowhere; search.md names dev.md in code only
    assert {m.group(0) for m in re.finditer(r"https?://[A-Za-z0-9.-]+", text)} == ADDRESSES[key]
    for token in ADDRESS_TOKENS:
        assert "{" + token + "}" not in text


@pytest.mark.parametrize(("key", "lines"), LAYOUT)
def test_continued_commands_keep_their_layout(key, lines):
    lines = "\n".join(carried(line) for line in lines.split("\n"))
    assert any(lines in f.body for f in fences(read(key)) if f.lang == "bash")


# --- what the agent runs of dev.md, and what it leaves to the user ---------------------------


def test_dev_account_writes_wait_for_the_user_s_request():
    """The writes to the user's account stand in one paragraph of their own, none in the block."""
    toks = parse(read(DEV))
    (note,) = [
        toks[i + 1].content
        for i, t in enumerate(toks)
        if t.type == "paragraph_open" and "gh repo create" in toks[i + 1].content
    ]
    writes = {" ".join(shlex.split(s.rsplit("&& ", 1)[-1])[:3]) for s in code_spans(note)}
    assert {"gh repo create", "gh repo fork", "gh repo sync", "gh issue create", "gh pr create"} <= writes
    assert "明确要求" in note
    assert not [c.text for c in commands(read(DEV)) if shlex.split(c.text)[2] in ("create", "fork", "sync")]


# --- values in a glob and in a query, as the agent's shell fills them --------------------------

AWKWARD_IDS = ["dQw4w9WgXcQ", "a b", "$x`id`", "it's", "*?[", "-rf"]


def test_a_video_id_quoted_alone_keeps_the_subtitle_glob(tmp_path):
    """The filled read of the subtitle files: only the ID is quoted, so the glob still finds the
    file of every language, and nothing else, whatever the ID holds."""
    (span,) = [s for s in code_spans(read(VIDEO)) if s.startswith(f'cat "{TEMP}"\'')]
    example = span.split("'")[1]
    assert span.replace(f"'{example}'", "VIDEO_ID") in [
        line.text for f in fences(read(VIDEO)) for line in joined(f.body)
    ]
    folder = tmp_path / "T" / "opencode"
    folder.mkdir(parents=True)
    for n, value in enumerate(AWKWARD_IDS):
        video = f"tarninfra-{uuid.uuid4().hex}-{value}"
        made = {f"{folder}/{video}.{lang}.vtt": f"{n} {lang}\n" for lang in ("en", "zh-Hans")}
        made[f"{folder}/{video}-other.en.vtt"] = "not this video\n"
        try:
            for path, content in made.items():
                pathlib.Path(path).write_text(content)
            done = subprocess.run(
                ["bash", "-c", span.replace(f"'{example}'", single_quoted(video))],
                capture_output=True,
                text=True,
                cwd=tmp_path,
                env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "TMPDIR": f"{tmp_path}/T/"},
            )
            assert done.returncode == 0, (value, done.stderr)
            assert sorted(done.stdout.splitlines()) == [f"{n} en", f"{n} zh-Hans"], value
        finally:
            for path in made:
                pathlib.Path(path).unlink(missing_ok=True)


def query_sent(argv: list[str]) -> dict[str, list[str]]:
    """The query of the GET request that curl makes of ``argv`` with -G: its address's own query,
    then each --data part, and each --data-urlencode part NAME=CONTENT with CONTENT percent-encoded
    (all but letters, digits and -._~), joined by "&" (curl's manual)."""
    parts, address, args = [], None, iter(argv[1:])
    for arg in args:
        if arg in ("--data", "-d"):
            parts.append(next(args))
        elif arg == "--data-urlencode":
            name, _, content = next(args).partition("=")
            parts.append(f"{name}={urllib.parse.quote(content, safe='-._~')}")
        elif arg in ("-b", "-c", "-A", "-e", "-o"):
            next(args)
        elif not arg.startswith("-"):
            address = arg
    assert "-G" in argv and address, argv
    query = "&".join([q for q in [urllib.parse.urlsplit(address).query] if q] + parts)
    return urllib.parse.parse_qs(query, keep_blank_values=True)


QUERIES = ["AT&T", "Johnson & Johnson", "100%", "中文 搜索", "a=b", "$394.3B", "McDonald's", "#1"]


def test_a_search_word_reaches_the_bilibili_api_whole(tmp_path):
    """The filled form of the direct search-API call: curl encodes the word, so the API gets it
    whole (written into the address, ``AT&T`` would arrive as ``AT``, and a blank breaks the call)."""
    (span,) = [s for s in code_spans(read(VIDEO)) if "--data-urlencode" in s]
    (example,) = re.findall(r"'keyword=[^']*'", span)
    fence = "\n".join(f.body for f in fences(read(VIDEO)) if "search/all/v2" in f.body)
    fence = fence.replace("${TMPDIR:-/tmp}", "/tmp")  # as the stand-ins' shell, without TMPDIR, expands it
    for value in QUERIES:
        line = span.replace(example, single_quoted(f"keyword={value}"))
        (call,) = run_with_stand_ins(f'UA="Mozilla/5.0"\n{line}', ["curl"], tmp_path / "bin")
        sent = query_sent(call.argv)
        assert sent == {"keyword": [value], "page": ["1"]}, (value, sent)
        # the same cookies, user agent and referrer as the block's call
        for option in ("-b", "-A", "-e"):
            assert call.argv[call.argv.index(option) + 1] in fence.replace('"$UA"', "Mozilla/5.0"), option


def test_a_feed_address_reaches_the_rss_program_whole(tmp_path):
    """The address is the program's own argument, so that a ``$``, a quote or an ``&`` in it
    arrives as it is, and the program's text stays the same for every address."""
    (cmd,) = [c for c in commands(read(WEB)) if c.lang == "python"]
    for value in ["https://example.com/feed?a=1&b=$HOME", "https://example.com/it's/rss", "`id`"]:
        line = cmd.text.replace("'FEED_URL'", single_quoted(value))
        (call,) = run_with_stand_ins(line, ["python3"], tmp_path / "bin")
        assert call.argv[1:] == ["-c", "\n" + RSS_PROGRAM, value], value
