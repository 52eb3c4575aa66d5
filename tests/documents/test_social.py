"""The social media reference: structure, command lines and the rules its calls must keep."""

from __future__ import annotations

import shlex
import sys
import types

import pytest

from documents.sound_forms import PROSE, carried
from documents.support import (
    REFERENCES,
    blocks,
    code_spans,
    command_lines,
    fences,
    fill,
    headings,
    links,
    parse,
    read,
    run_with_stand_ins,
    sections,
    tables,
)

KEY = REFERENCES + "social.md"
TEXT = read(KEY)

TITLE = "社交媒体 & 社区"
V2EX = "https://www.v2ex.com"
UA = "User-Agent: cobaltine/1.0"
XHS = "小红书 / XiaoHongShu（多后端）"
XHS_A = "后端 A：OpenCLI（桌面首选）"
XHS_B = "后端 B：xiaohongshu-mcp（服务器场景）"
XHS_C = "后端 C：xhs-cli（存量备选，上游 2026-03 起停更）"
XHS_NOTES = "通用注意事项"
TW_AUTH = "认证前置条件"
TW_STABLE = "稳定命令"
TW_UNSTABLE = "可能不稳定的命令"
TW_RETRY = "search 失败时的重试链（按序执行，成功即停）"
TW_NOTES = "重要注意事项"
BILI = "B站 / Bilibili"
PY = "Python 调用示例"
REDDIT = "Reddit（多后端，必须登录态）"
RD_A = "后端 A：OpenCLI（桌面首选，复用浏览器登录态）"
RD_B = "后端 B：rdt-cli（存量/服务器备选，上游 2026-03 起停更）"
PRAW = "高级选项：官方 API + PRAW（仅限已有凭证的用户）"
FACEBOOK = "Facebook（OpenCLI，必须登录态）"
INSTAGRAM = "Instagram（OpenCLI，必须登录态）"

HEADINGS = [
    (1, TITLE),
    (2, XHS),
    (3, XHS_A),
    (3, XHS_B),
    (3, XHS_C),
    (3, XHS_NOTES),
    (2, "Twitter/X (twitter-cli)"),
    (3, TW_AUTH),
    (3, TW_STABLE),
    (3, TW_UNSTABLE),
    (3, TW_RETRY),
    (3, TW_NOTES),
    (2, BILI),
    (2, "V2EX (公开 API)"),
    (3, "热门主题"),
    (3, "节点主题"),
    (3, "主题详情"),
    (3, "主题回复"),
    (3, "用户信息"),
    (3, PY),
    (2, REDDIT),
    (3, RD_A),
    (3, RD_B),
    (3, PRAW),
    (2, FACEBOOK),
    (2, INSTAGRAM),
]

# Every command line of every section, in the order the document gives them.
COMMANDS = {
    XHS_A: [
        'opencli xiaohongshu search "query" -f yaml',
        'opencli xiaohongshu note "NOTE_URL" -f yaml',
        "opencli xiaohongshu comments NOTE_ID -f yaml",
        "opencli xiaohongshu feed -f yaml",
        "opencli xiaohongshu user USER_ID -f yaml",
    ],
    XHS_B: [
        "cobaltine configure xhs-cookies",
        "mcporter call xiaohongshu.check_login_status --timeout 120000",
        'mcporter call xiaohongshu.search_feeds keyword="query" --timeout 120000',
        'mcporter call xiaohongshu.get_feed_detail feed_id="..." xsec_token="..." --timeout 120000',
    ],
    XHS_C: [
        'xhs search "query"',
        "xhs read NOTE_ID_OR_URL",
        "xhs comments NOTE_ID_OR_URL",
        "xhs hot",
        "xhs feed",
    ],
    TW_AUTH: ['export TWITTER_AUTH_TOKEN="..."', 'export TWITTER_CT0="..."'],
    TW_STABLE: [
        "twitter feed -n 20",
        "twitter tweet URL_OR_ID",
        "twitter article URL_OR_ID",
        "twitter user-posts @username -n 20",
        "twitter user @username",
    ],
    TW_UNSTABLE: ['twitter search "query" -n 10', "twitter likes"],
    TW_RETRY: [
        'twitter search "query" -n 10',
        'pipx upgrade twitter-cli && twitter search "query" -n 10',
        'opencli twitter search "query" -f yaml',
    ],
    BILI: [
        'bili search "query" --type video -n 5',
        "bili hot -n 10",
        "bili video BVxxx",
        "opencli bilibili subtitle BVxxx",
    ],
    "热门主题": [f'curl -s "{V2EX}/api/topics/hot.json" -H "{UA}"'],
    "节点主题": [f'curl -s "{V2EX}/api/topics/show.json?node_name=python&page=1" -H "{UA}"'],
    "主题详情": [f'curl -s "{V2EX}/api/topics/show.json?id=TOPIC_ID" -H "{UA}"'],
    "主题回复": [f'curl -s "{V2EX}/api/replies/show.json?topic_id=TOPIC_ID&page=1" -H "{UA}"'],
    "用户信息": [f'curl -s "{V2EX}/api/members/show.json?username=USERNAME" -H "{UA}"'],
    RD_A: [
        'opencli reddit search "query" -f yaml',
        "opencli reddit read POST_ID -f yaml",
        "opencli reddit subreddit LocalLLaMA -f yaml",
        "opencli reddit hot -f yaml",
        "opencli reddit popular -f yaml",
        "opencli reddit subreddit-info LocalLLaMA -f yaml",
    ],
    RD_B: [
        'rdt search "query" --limit 10',
        "rdt read POST_ID",
        "rdt sub python --limit 20",
        "rdt popular --limit 10",
        "rdt all --limit 10",
    ],
    FACEBOOK: [
        'opencli facebook search "query" -f yaml',
        "opencli facebook profile nasa -f yaml",
        "opencli facebook feed --limit 10 -f yaml",
        "opencli facebook groups --limit 20 -f yaml",
    ],
    INSTAGRAM: [
        'opencli instagram search "query" -f yaml',
        "opencli instagram profile nasa -f yaml",
        "opencli instagram user nasa --limit 12 -f yaml",
        "opencli instagram explore --limit 20 -f yaml",
        "opencli instagram saved --limit 20 -f yaml",
    ],
}

# Sections whose blocks are packed with aligned trailing comments instead of comment lines.
TRAILING = {XHS_C, RD_B}

# Labels of the block-quote paragraphs that the document fixes, per section and in order.
LABELS = {
    XHS_NOTES: ["**认证边界**", "**xsec_token 限制**", "**频率控制**", "**写操作（发帖/评论/点赞）**"],
    TW_NOTES: ["**安装**", "**认证**", "**IP 风控**", "**OpenCLI 备选**", "**输出格式**"],
    PY: ["**节点列表**"],
}

# Inline code that must stand in a section's prose (notes, paragraphs, list items).
SPANS = {
    XHS: ["cobaltine doctor --json", "active_backend"],
    XHS_A: ["cobaltine configure xhs-cookies"],
    XHS_B: ["--timeout 120000", "check_login_status"],
    XHS_C: ["xhs user", "xhs user-posts", "xhs favorites"],
    XHS_NOTES: ["xsec_token", "feed_id"],
    TW_AUTH: ["cobaltine configure twitter-cookies", "cobaltine doctor", "twitter status"],
    TW_RETRY: ["twitter feed", "twitter user-posts @somebody"],
    TW_NOTES: [
        "pipx install twitter-cli",
        "TWITTER_AUTH_TOKEN",
        "TWITTER_CT0",
        "opencli twitter search/article/user-posts -f yaml",
        "--yaml",
        "--json",
    ],
    PY: [f"{V2EX}/planes"],
    REDDIT: [".json", "cobaltine doctor --json", "active_backend"],
    RD_B: ["pipx install 'git+https://github.com/jackwener/rdt-cli.git'", "rdt login", "doctor", "--yaml"],
    PRAW: ["client_id", "client_secret"],
    FACEBOOK: ["cobaltine doctor --json", "active_backend", "OpenCLI"],
    INSTAGRAM: [
        "cobaltine doctor --json",
        "active_backend",
        "OpenCLI",
        "instagram search",
        "instagram user USERNAME",
        "login required",
    ],
}

# Numbers, versions and names that a section must state, in its prose or its comments.
FACTS = {
    XHS_B: ["150MB", "Cookie-Editor"],
    XHS_C: ["API"],
    XHS_NOTES: ["2-3", "v0.6.x", "406", "Cookie-Editor"],
    TW_UNSTABLE: ["GraphQL", "404", "2024"],
    TW_NOTES: ["v0.8.5", "VPS", "followers/following", "Cookie-Editor"],
    BILI: ["yt-dlp", "412", "bili-cli", "OpenCLI"],
    REDDIT: ["403", "2025-11"],
    RD_B: ["PyPI", "v0.4.2"],
    PRAW: ["2025-11", "100 QPM", "PRAW"],
    FACEBOOK: ["Jina Reader", "Exa", "Graph API", "Facebook Groups"],
    INSTAGRAM: ["instaloader", "401", "429"],
}


# --- helpers -------------------------------------------------------------------------------

SECTIONS = sections(TEXT)


def section_fences(name: str):
    return fences(SECTIONS[name])


def section_commands(name: str, lang: str = "bash") -> list[str]:
    return command_lines(SECTIONS[name], lang)


def section_quote_paragraphs(name: str) -> list[str]:
    return blocks(SECTIONS[name], "blockquote")


def section_spans(name: str) -> list[str]:
    return code_spans(SECTIONS[name])


def section_text(name: str) -> str:
    """Paragraph, list and note text of the section, with the comments of its blocks."""
    return "\n".join(t.content for t in parse(SECTIONS[name]) if t.type in ("inline", "fence"))


def all_bash_lines() -> list[str]:
    return command_lines(TEXT, "bash")


# --- outline ---------------------------------------------------------------------


def test_title_summary_and_headings():
    assert TEXT.split("\n", 1)[0] == "# " + TITLE
    assert headings(TEXT) == HEADINGS
    first = next(t for t in parse(SECTIONS[TITLE]) if t.type == "inline")
    assert first.content == "小红书、Twitter/X、B站、V2EX、Reddit、Facebook、Instagram。"
    assert tables(TEXT) == []


def test_no_unexpanded_address_tokens():
    for token in ("{v2ex}", "{rdt-git}"):
        assert token not in TEXT


# --- command lines -------------------------------------------------------------------------


@pytest.mark.parametrize("section", COMMANDS)
def test_section_commands(section):
    found = section_fences(section)
    assert found and {f.lang for f in found} == {"bash"}
    assert section_commands(section) == [c for c in map(carried, COMMANDS[section]) if c is not PROSE]


def test_no_command_outside_the_listed_sections():
    listed = [carried(line) for section in COMMANDS for line in COMMANDS[section]]
    assert sorted(all_bash_lines()) == sorted(line for line in listed if line is not PROSE)


def test_prescribed_lines_moved_out_of_the_blocks_stand_in_the_prose():
    moved = [line for lines in COMMANDS.values() for line in lines if carried(line) is PROSE]
    spans = code_spans(TEXT)
    assert moved and [line for line in moved if not any(line in span for span in spans)] == []


@pytest.mark.parametrize(
    "fence", [f for f in fences(TEXT) if f.lang == "bash"], ids=lambda f: f"line{f.line}"
)
def test_every_command_is_commented_in_chinese(fence):
    lines = fence.lines
    trailing = [line for line in lines if "  #" in line and not line.lstrip().startswith("#")]
    for i, line in enumerate(lines):
        s = line.strip()
        if not s or s.startswith("#"):
            continue
        if trailing:
            assert "  #" in line, f"no trailing comment: {line!r}"
        else:
            assert i and lines[i - 1].lstrip().startswith("# "), f"no comment line before {line!r}"
    comments = [line.split("#", 1)[1] for line in lines if "#" in line]
    assert comments and all(any("\u4e00" <= ch <= "\u9fff" for ch in c) for c in comments)
    assert len({line.index("  #") for line in trailing}) <= 1, "trailing comments not aligned"


@pytest.mark.parametrize("section", sorted(TRAILING))
def test_packed_blocks_use_trailing_comments(section):
    (fence,) = section_fences(section)
    assert all("  # " in line for line in fence.lines if line.strip())


def test_xiaohongshu_mcp_calls_carry_the_timeout():
    calls = [line for line in all_bash_lines() if shlex.split(line)[:2] == ["mcporter", "call"]]
    xhs = [line for line in calls if shlex.split(line)[2].startswith("xiaohongshu.")]
    assert [shlex.split(line)[2] for line in xhs] == [
        "xiaohongshu.check_login_status",
        "xiaohongshu.search_feeds",
        "xiaohongshu.get_feed_detail",
    ]
    for line in xhs:
        argv = shlex.split(line)
        assert "--timeout" in argv and argv[argv.index("--timeout") + 1] == "120000", line


def test_v2ex_calls_send_the_user_agent():
    calls = [line for line in all_bash_lines() if "v2ex.com" in line]
    assert len(calls) == 5
    for line in calls:
        argv = shlex.split(line)
        assert argv[:2] == ["curl", "-s"] and argv[2].startswith(V2EX + "/api/"), line
        assert "-H" in argv and argv[argv.index("-H") + 1] == UA, line


def test_retry_chain_is_four_ordered_steps():
    toks = parse(SECTIONS[TW_RETRY])
    assert toks[0].type == "ordered_list_open"
    items = [t for t in toks if t.type == "list_item_open" and t.level == toks[0].level + 1]
    assert [t.info for t in items] == ["1", "2", "3", "4"]
    assert toks[-1].type == "ordered_list_close"


def test_rdt_cli_installs_unpinned_from_upstream():
    installs = [s for s in code_spans(TEXT) + all_bash_lines() if "rdt-cli" in s and "install" in s]
    assert len(installs) == 1
    assert shlex.split(installs[0]) == ["pipx", "install", "git+https://github.com/jackwener/rdt-cli.git"]
    assert "rdt-cli.git@" not in TEXT


# --- the Python example --------------------------------------------------------------------


def test_python_example(monkeypatch, capsys):
    (fence,) = [f for f in fences(TEXT) if f.lang == "python"]
    assert section_fences(PY) and section_fences(PY)[0].body == fence.body
    assert fence.lines[0] == "from cobaltine.channels.v2ex import V2EXChannel"
    assert [line for line in fence.lines if line.startswith("#")] == [
        "# 获取热门帖子",
        "# 获取节点帖子",
        "# 获取帖子详情 + 回复",
        "# 获取用户信息",
    ]

    calls = []

    class V2EXChannel:
        def get_hot_topics(self, **kw):
            calls.append(("get_hot_topics", (), kw))
            return [
                {"node_title": "Python", "title": "异步", "replies": 3},
                {"node_title": "问与答", "title": "求助", "replies": 0},
            ]

        def get_node_topics(self, *a, **kw):
            calls.append(("get_node_topics", a, kw))
            return []

        def get_topic(self, *a, **kw):
            calls.append(("get_topic", a, kw))
            return {"title": "异步", "author": "someone", "replies": 3}

        def get_user(self, *a, **kw):
            calls.append(("get_user", a, kw))
            return {}

    module = types.ModuleType("cobaltine.channels.v2ex")
    module.V2EXChannel = V2EXChannel
    for name in ("cobaltine", "cobaltine.channels"):
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    monkeypatch.setitem(sys.modules, "cobaltine.channels.v2ex", module)

    exec(compile(fence.body, "social.md", "exec"), {})

    assert capsys.readouterr().out.splitlines() == [
        "[Python] 异步 (3 回复)",
        "[问与答] 求助 (0 回复)",
        "异步 — someone",
    ]
    assert calls[:3] == [
        ("get_hot_topics", (), {"limit": 10}),
        ("get_node_topics", ("python",), {"limit": 5}),
        ("get_topic", (1234567,), {}),
    ]
    ((name, args, kw),) = calls[3:]
    assert name == "get_user" and not kw and len(args) == 1 and isinstance(args[0], str) and args[0]


# --- notes, prose and links ----------------------------------------------------------------


def test_every_note_opens_with_a_bold_label():
    for name in SECTIONS:
        for para in section_quote_paragraphs(name):
            head = para.removeprefix("⚠️ ")
            label, colon, _ = head[2:].partition("**：")
            assert head.startswith("**") and label and colon, f"{name}: {para[:30]!r}"


@pytest.mark.parametrize("section", LABELS)
def test_labelled_notes(section):
    paras = section_quote_paragraphs(section)
    assert [p.split("：", 1)[0] for p in paras] == LABELS[section]


def test_bilibili_warning_and_pointer():
    toks = parse(SECTIONS[BILI])
    assert toks[0].type == "blockquote_open", "the warning opens the section"
    paras = section_quote_paragraphs(BILI)
    assert paras[0].startswith("⚠️ **") and "yt-dlp" in paras[0] and "412" in paras[0]
    assert toks[-1].type == "blockquote_close", "the pointer closes the section"
    assert "[references/video.md](video.md)" in paras[-1]
    assert ("references/video.md", "video.md") in links(TEXT)


@pytest.mark.parametrize("section", SPANS)
def test_code_in_prose(section):
    spans = section_spans(section)
    missing = [s for s in SPANS[section] if s not in spans]
    assert not missing


@pytest.mark.parametrize("section", FACTS)
def test_facts_stated(section):
    text = section_text(section)
    missing = [s for s in FACTS[section] if s not in text]
    assert not missing


# --- values and secrets, as the agent's shell and the user's terminal run them --------------


def test_cashtag_searches_reach_twitter_unchanged(tmp_path):
    examples = [s for s in section_spans(TW_UNSTABLE) if "search '" in s]
    assert len(examples) == 2
    # each is a search command of the document, filled by the quoting rule
    filled = dict(
        fill(line, "query", "$NVDA earnings")
        for line in all_bash_lines()
        if "twitter search" in line and "&&" not in line
    )
    for example in examples:
        words = filled[example]
        assert [c.argv for c in run_with_stand_ins(example, [words[0]], tmp_path)] == [words]
        assert "$NVDA earnings" in words


def test_twitter_placeholders_are_not_the_agents_to_run():
    """The variables are the user's to set, by the skill's rule that the section names."""
    assert "**User's terminal**" in section_text(TW_AUTH)
    # the placeholder lines say that they are not the agent's to run
    assert all("agent 不运行" in line for line in section_fences(TW_AUTH)[0].lines if line.startswith("#"))
