"""The research skill's entry point: front matter, outline, rules, routing and command blocks."""

from __future__ import annotations

import re
import subprocess

import pytest

from documents.sound_forms import RDT_GATE, TEMP, carried
from documents.standing_rules import RULE_NAMES, references, statements, strong
from documents.support import (
    REFERENCES,
    SKILL,
    assert_typed_unseen,
    blocks,
    code_spans,
    command_lines,
    fences,
    fill,
    front_matter,
    headings,
    links,
    read,
    resolve,
    run_with_stand_ins,
    sections,
    split_front_matter,
    tables,
    walk,
)

KEY = SKILL

CATEGORIES = ["search", "social", "career", "dev", "web", "video", "finance"]

# The description's five paragraphs, as written (two-space indent added on output).
DESCRIPTION = [
    [
        "MUST USE when user wants to 调研/research/搜索/search/查/找/look up anything",
        "on the internet — e.g. 全网调研 X / 帮我调研一下 X / 查一下 X / 搜搜 X /",
        "看看大家怎么评价 X / X 上有什么讨论 / research this topic。",
    ],
    [
        "Also MUST USE when user mentions any platform or shares any URL/链接:",
        "小红书/xiaohongshu/xhs, Twitter/推特/X, B站/bilibili, Reddit, Facebook,",
        "Instagram, V2EX, LinkedIn/领英/招聘/求职/jobs, YouTube, GitHub code search, 小宇宙播客,",
        "雪球/股票行情, RSS feeds, or any web URL.",
    ],
    [
        "15 platforms, multi-backend routing (OpenCLI / per-platform CLIs / APIs).",
        "Zero config for 6 channels. Run `cobaltine doctor --json` to see which",
        "backend serves each platform right now.",
    ],
    [
        "NOT for: 写报告/数据分析/翻译等内容加工（本 skill 只负责从互联网获取内容）；",
        "发帖/评论/点赞等写操作；已有专门 skill 的平台（先用专门 skill）。",
    ],
    [
        "【路由方式】SKILL.md 包含路由表和常用命令，复杂场景需按需阅读对应分类的 references/*.md。",
        "分类：search / social (小红书/推特/B站/V2EX/Reddit/Facebook/Instagram) / career(LinkedIn)"
        " / dev(github) / web(网页/文章/RSS) / video(YouTube/B站/播客) / finance(雪球/股票)。",
    ],
]

TITLE = "Cobaltine — 互联网能力路由器"
STANDING = "常驻规则（全程适用）"
ROUTING_SECTION = "路由表"
ZERO = "零配置快速命令"
LOGIN_SECTION = "需登录态的平台（按 doctor 的 active_backend 选命令）"
DOCTOR = "环境检查"
ADAPTERS = "OpenCLI 适配器发现"
WORKSPACE = "工作区规则"
DOCUMENTS_SECTION = "详细文档"
CONFIGURE = "配置渠道"

HEADINGS = [(1, TITLE)] + [
    (2, h)
    for h in (
        STANDING,
        ROUTING_SECTION,
        ZERO,
        LOGIN_SECTION,
        DOCTOR,
        ADAPTERS,
        WORKSPACE,
        DOCUMENTS_SECTION,
        CONFIGURE,
    )
]

LEAD = "15 平台、多后端。**本 skill 存在时必须用它访问这些平台，不要自己发明方案。**"

# Standing rules: bold title, and the literals the rule fixes.
RULES = [
    (
        "动手前先体检",
        [
            "小红书/Reddit/B站/Twitter/Facebook/Instagram",
            "`cobaltine doctor --json`",
            "`active_backend`",
            "`active_backend: null`",
        ],
    ),
    ("声明你在用什么", ["「使用 cobaltine 的 X 平台 / Y 后端」"]),
    ("失败按 references 里的重试链处理", ["重试链"]),
    ("全网调研类任务", ["Exa", "Twitter/Reddit", "小红书/B站"]),
    (
        "替用户盯版本",
        [
            "`cobaltine check-update`",
            "「Cobaltine 有新版 vX.Y.Z，运行 `pip install --upgrade cobaltine` 即可更新」",
        ],
    ),
    ("记录信源结果", ["Nolvane Tarn", "`~/.config/opencode/agent/memory/sources.md`"]),
]

ROUTING_HEADER = ["用户意图", "分类", "详细文档"]
ROUTING = [
    ("网页搜索/代码搜索", "search"),
    ("小红书/推特/B站/V2EX/Reddit/Facebook/Instagram", "social"),
    ("招聘/职位/LinkedIn", "career"),
    ("GitHub/代码", "dev"),
    ("网页/文章/RSS", "web"),
    ("YouTube/B站/播客字幕", "video"),
    ("雪球/股票行情", "finance"),
]

ZERO_CONFIG = [
    ("Exa 网页搜索", 'mcporter call exa.web_search_exa query="query" numResults=5'),
    ("通用网页阅读", 'curl -s "https://r.jina.ai/URL"'),
    ("GitHub 搜索", 'gh search repos "query" --sort stars --limit 10'),
    (
        "YouTube 字幕（注意：B站不要用 yt-dlp，失败重试链见 video.md）",
        'yt-dlp --write-sub --write-auto-sub --skip-download -o "/tmp/%(id)s" "URL"',
    ),
    ("V2EX 热门", 'curl -s "https://www.v2ex.com/api/topics/hot.json" -H "User-Agent: cobaltine/1.0"'),
    ("B站搜索（bili-cli，无需登录）", 'bili search "query" --type video -n 5'),
]

# Login block: (group comment, [(command, trailing comment or None), ...]).
LOGIN = [
    (
        "Twitter 搜索（twitter-cli 首选；失败重试链见 social.md）",
        [
            ('twitter search "query" -n 10', None),
        ],
    ),
    (
        "Reddit（无零配置路径：OpenCLI 或 rdt-cli，必须登录态）",
        [
            ('opencli reddit search "query" -f yaml', "桌面"),
            ('rdt search "query" --limit 10', "存量/服务器"),
        ],
    ),
    (
        "小红书（桌面首选 OpenCLI）",
        [
            ('opencli xiaohongshu search "query" -f yaml', None),
        ],
    ),
    (
        "Facebook / Instagram（桌面 OpenCLI，复用浏览器登录态）",
        [
            ('opencli facebook search "query" -f yaml', None),
            ("opencli facebook groups -f yaml", None),
            ('opencli instagram search "query" -f yaml', "搜用户"),
            ("opencli instagram user USERNAME -f yaml", "读指定用户最近帖子"),
        ],
    ),
]

# Login notes: label, and the names and literals the note must carry.
LOGIN_NOTES = [
    (
        "Twitter 注意：",
        [
            "`cobaltine configure twitter-cookies`",
            "`doctor`",
            "`twitter status`",
            "`twitter`",
            "`TWITTER_AUTH_TOKEN`",
            "`TWITTER_CT0`",
        ],
    ),
    ("小红书注意：", ["Cobaltine", "OpenCLI", "Chrome", "Cookie-Editor", "xiaohongshu-mcp", "存量工具"]),
]

DOCUMENTS = [
    ("搜索工具", "references/search.md", "Exa AI 搜索"),
    (
        "社交媒体",
        "references/social.md",
        "小红书, Twitter, B站, V2EX, Reddit, Facebook, Instagram（多后端/登录态命令组）",
    ),
    ("职场招聘", "references/career.md", "LinkedIn"),
    ("开发工具", "references/dev.md", "GitHub CLI"),
    ("网页阅读", "references/web.md", "Jina Reader, RSS"),
    ("视频播客", "references/video.md", "YouTube, B站, 小宇宙"),
    ("金融行情", "references/finance.md", "雪球股票行情、搜索、热门内容"),
]

ADDRESSES = ["https://r.jina.ai", "https://www.v2ex.com"]


# --- helpers over the parsed document -------------------------------------------------------


def paragraphs(text: str) -> list[str]:
    """Inline source of the top-level paragraphs (not inside lists, quotes or tables)."""
    return [b.text for b in walk(text) if b.kind == "para" and not b.within]


@pytest.fixture(scope="module")
def doc() -> str:
    return read(KEY)


@pytest.fixture(scope="module")
def body(doc) -> str:
    return split_front_matter(doc)[1]


@pytest.fixture(scope="module")
def parts(body) -> dict[str, str]:
    return sections(body)


# --- front matter ---------------------------------------------------------------------------


def test_front_matter_values(doc):
    fm = front_matter(doc)
    assert list(fm) == ["name", "description", "metadata"]
    assert fm["name"] == "tarn-research"
    assert fm["description"] == "".join(" ".join(p) + "\n" for p in DESCRIPTION)
    assert fm["description"].count("\n") == 5
    assert fm["metadata"] == {"homepage": None}


def test_front_matter_raw_lines(doc):
    raw, _ = split_front_matter(doc)
    expected = ["name: tarn-research", "description: >"]
    for n, para in enumerate(DESCRIPTION):
        if n:
            expected.append("")
        expected += ["  " + line for line in para]
    # the bare key, two spaces in and one space after, with no value
    expected += ["metadata:", "  homepage: "]
    assert raw.split("\n") == expected + [""]


# --- outline and prose anchors --------------------------------------------------------------


def test_headings(body):
    assert headings(body) == HEADINGS


def test_lead_line(parts):
    # then the lead-in of the four rules (below), which every later section refers to by name
    assert paragraphs(parts[TITLE])[0] == LEAD


def test_bold_texts_render(body):
    # every bold phrase must come out as strong emphasis, next to full-width punctuation too
    assert [s for s in strong(body) if s not in RULE_NAMES] == (
        ["本 skill 存在时必须用它访问这些平台，不要自己发明方案。"]
        + [title for title, _ in RULES]
        + [label for label, _ in LOGIN_NOTES]
        + ["不要在 agent workspace 创建文件。"]
    )


def test_standing_rules(parts):
    section = parts[STANDING]
    items = blocks(section, "ordered_list")
    assert len(items) == len(RULES)
    for item, (title, literals) in zip(items, RULES, strict=True):
        assert item.startswith(f"**{title}**："), item
        for lit in literals:
            assert lit in item, (title, lit)


# --- routing table and categories ----------------------------------------------------------


def test_routing_table(parts):
    (table,) = tables(parts[ROUTING_SECTION])
    assert table.header == ROUTING_HEADER
    assert table.rows == [
        [intent, f"`{cat}`", f"[references/{cat}.md](references/{cat}.md)"] for intent, cat in ROUTING
    ]


def test_categories_agree(doc, parts):
    fm = front_matter(doc)
    # the routing paragraph folds into one line; its categories follow "分类："
    _, sep, listed = fm["description"].splitlines()[-1].partition(" 分类：")
    assert sep
    from_description = [re.match(r"[a-z]+", p).group() for p in listed.split(" / ")]
    from_table = [row[1].strip("`") for row in tables(parts[ROUTING_SECTION])[0].rows]
    from_list = [
        target.removeprefix("references/").removesuffix(".md")
        for _, target in links(parts[DOCUMENTS_SECTION])
    ]
    assert from_description == from_table == from_list == CATEGORIES


# --- command blocks ------------------------------------------------------------------------


def test_zero_config_block(parts):
    (fence,) = fences(parts[ZERO])
    assert fence.lang == "bash"
    groups = [f"# {label}\n{carried(command)}\n" for label, command in ZERO_CONFIG]
    assert fence.body == "\n".join(groups)


def test_login_notes(parts):
    section = parts[LOGIN_SECTION]
    notes = paragraphs(section)
    assert len(notes) == len(LOGIN_NOTES)
    for note, (label, literals) in zip(notes, LOGIN_NOTES, strict=True):
        assert note.startswith(f"**{label}**"), note
        for lit in literals:
            assert lit in note, (label, lit)
    # both notes come before the block
    assert section.index("```") > section.index(LOGIN_NOTES[-1][0])


def test_login_block(parts):
    (fence,) = fences(parts[LOGIN_SECTION])
    assert fence.lang == "bash"
    groups = fence.body.rstrip("\n").split("\n\n")
    assert len(groups) == len(LOGIN)
    columns = set()
    for group, (comment, commands) in zip(groups, LOGIN, strict=True):
        head, *lines = group.split("\n")
        assert head == f"# {comment}"
        assert len(lines) == len(commands)
        for line, (command, trailing) in zip(lines, commands, strict=True):
            command = carried(command)
            if trailing is None:
                assert line == command
            else:
                cmd, sep, note = line.partition("#")
                assert (cmd.rstrip(), note) == (command, f" {trailing}")
                assert cmd.endswith("  "), line
                if not cmd.startswith(RDT_GATE):  # a gated line runs past the column
                    columns.add(len(cmd))
    assert len(columns) == 1, "trailing comments share one column"
    # the shared reader cuts the aligned comments and keeps the bare commands
    assert command_lines(parts[LOGIN_SECTION]) == [
        carried(command) for _, commands in LOGIN for command, _ in commands
    ]


def test_doctor_block(parts):
    (fence,) = fences(parts[DOCTOR])
    assert (fence.lang, fence.body) == (
        "bash",
        "# 检查可用 channel 与每个平台当前激活的后端\ncobaltine doctor --json\n",
    )


def test_all_commands_in_order(body):
    assert command_lines(body) == (
        [carried(command) for _, command in ZERO_CONFIG]
        + [carried(command) for _, commands in LOGIN for command, _ in commands]
        + ["cobaltine doctor --json"]
    )


# --- adapter discovery, workspace, documents, channel configuration ---------------------------


def test_adapter_discovery(parts):
    section = parts[ADAPTERS]
    assert len(paragraphs(section)) == 1
    assert code_spans(section) == ["opencli list", "opencli <平台> --help"]


def test_workspace_rule(parts):
    section = parts[WORKSPACE]
    (para,) = paragraphs(section)
    assert para.startswith("**不要在 agent workspace 创建文件。**")
    assert code_spans(section)[:2] == ["/tmp/", "~/.cobaltine/"]
    assert f'"{TEMP}"' in code_spans(section)  # the host's own folder under it


def test_detailed_documents(parts):
    section = parts[DOCUMENTS_SECTION]
    assert paragraphs(section) == ["根据用户需求，阅读对应的详细文档："]
    assert blocks(section, "bullet_list") == [
        f"[{label}]({target}) — {description}" for label, target, description in DOCUMENTS
    ]


def test_configure_channels(parts):
    section = parts[CONFIGURE]
    first, second = paragraphs(section)
    assert "**User's terminal**" in first  # how the user supplies what the last line asks for
    assert links(section) == [("references/install.md", "references/install.md")]
    assert "[references/install.md](references/install.md)" in first
    assert second == "用户只需提供 cookies，其他配置由 agent 完成。"


# --- links and addresses -------------------------------------------------------------------


def test_install_guide_linked_once_and_update_guide_never(body):
    # that every link resolves to a carried document is checked for all of them (test_runnable.py)
    targets = [resolve(KEY, href) for _, href in links(body)]
    install, update = REFERENCES + "install.md", REFERENCES + "update.md"
    assert targets.count(install) == 1
    assert update not in targets
    # the update guide is installed but never named, not even as text
    assert "update.md" not in body


def test_only_the_two_addresses(doc):
    # front matter included; the memory path, /tmp/ and ~/.cobaltine/ are paths, not addresses
    found = re.findall(r"https?://[^\s\"'`)>]*", doc)
    assert found == ["https://r.jina.ai/URL", "https://www.v2ex.com/api/topics/hot.json"]
    assert all(any(f.startswith(a + "/") for a in ADDRESSES) for f in found)


# --- the standing rules, and what they make the agent's shell and the user's terminal do -------


# Sections whose commands rely on a rule: values in the quick commands, credentials in the login
# notes, a missing toolkit in the environment check.
RELIES_ON = {ZERO: "Exact values", LOGIN_SECTION: "User's terminal", DOCTOR: "No installs in research"}


def test_standing_rules_are_stated_once_and_referred_to_by_name(body, parts):
    """Each rule is one item of the list under the title, before every section that refers to it,
    opening with its bold name; the other sections refer to it by that name, among them every step
    that relies on it."""
    stated = statements(body)
    assert {name: len(found) for name, found in stated.items()} == {name: 1 for name in RULE_NAMES}
    for name, (statement,) in stated.items():
        assert statement.startswith(f"**{name}**："), statement
        assert statement in blocks(parts[TITLE], "bullet_list")
    for heading, name in RELIES_ON.items():
        assert name in [n for n, _ in references(parts[heading])], (heading, name)


def rule(name: str) -> str:
    (statement,) = statements(read(KEY))[name]
    return statement


def test_quoting_rule_and_its_worked_example(tmp_path):
    spans = code_spans(rule("Exact values"))
    assert "'\\''" in spans, "the rule spells the apostrophe"
    (example,) = [s for s in spans if s.startswith("mcporter call ")]
    # the example is the first zero-config command, filled by the rule
    value = "McDonald's revenue $394.3B"
    filled, words = fill(ZERO_CONFIG[0][1], "query", value)
    assert example == filled
    assert [c.argv for c in run_with_stand_ins(example, ["mcporter"], tmp_path)] == [words]
    assert f"query={value}" in words


def secret_lines(text: str) -> tuple[list[str], str]:
    """The ``read -rs`` lines of ``text`` that the user types a secret at, and the agent's check."""
    spans = code_spans(text)
    reads = [s for s in spans if s.startswith("read -rs ")]
    (check,) = [s for s in spans if s.startswith("test -n ")]
    return reads, check


def test_secrets_typed_at_a_silent_prompt_reach_the_host(parts, tmp_path):
    """The rule's own lines keep what the user types off the screen and out of the history, for
    each variable of the Twitter note, which refers to the rule by name."""
    (general,), check = secret_lines(rule("User's terminal"))
    assert_typed_unseen([general], check, tmp_path / "rule")
    note = paragraphs(parts[LOGIN_SECTION])[0]
    assert "**User's terminal**" in note
    names = [s for s in code_spans(note) if s.startswith("TWITTER_")]
    assert names == ["TWITTER_AUTH_TOKEN", "TWITTER_CT0"], names
    reads = [general.replace("NAME", name) for name in names]
    checks = " && ".join(check.replace("NAME", name) for name in names)
    assert_typed_unseen(reads, checks, tmp_path / "twitter")


def test_update_sentence_for_pipx_is_the_update_guide_s_command(parts):
    """Where the toolkit came from pipx, the sentence names the reinstall that the update guide runs."""
    (item,) = [i for i in blocks(parts[STANDING], "ordered_list") if i.startswith("**替用户盯版本**")]
    (pipx,) = [s for s in code_spans(item) if s.startswith("pipx ") and "cobaltine" in s.split()[-1:]]
    guide = read(REFERENCES + "update.md")
    assert pipx in command_lines(guide) + code_spans(guide), pipx


def test_examples_run_on_the_toolkit_s_interpreter(parts, tmp_path):
    """The toolkit's launcher names its interpreter on its first line; the documented command
    hands the example to that interpreter, through pipx's link as well, never to python3."""
    (head,) = [s for p in paragraphs(parts[DOCTOR]) for s in code_spans(p) if s.endswith("<<'EOF'")]
    venv = tmp_path / "venvs" / "cobaltine" / "bin"
    venv.mkdir(parents=True)
    got = tmp_path / "got"
    for python, name in ((venv / "python", "toolkit"), (tmp_path / "python3", "system")):
        python.write_text(f'#!/bin/sh\n{{ echo {name} "$@"; cat; }} >{got}\n')
        python.chmod(0o755)
    (venv / "cobaltine").write_text(f"#!{venv / 'python'}\nimport sys\n")
    (venv / "cobaltine").chmod(0o755)
    links = tmp_path / ".local" / "bin"
    links.mkdir(parents=True)
    (links / "cobaltine").symlink_to(venv / "cobaltine")
    example = "print('example')\n"
    done = subprocess.run(
        ["bash", "-c", f"{head}\n{example}EOF\n"],
        capture_output=True,
        text=True,
        env={"PATH": f"{links}:{tmp_path}:/usr/bin:/bin"},
    )
    assert done.returncode == 0, done.stderr
    assert got.read_text() == "toolkit -\n" + example
