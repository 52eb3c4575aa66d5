"""Every shell block of every document, run as an agent runs it: one call per block.

A fresh non-interactive bash (standard input at its end, no terminal), a fresh HOME, TMPDIR set,
and a PATH whose first folder holds a recording stand-in for each outside tool. From what the
stand-ins received: an act that needs a person or an approval (sudo, a system install, a login,
configuration, an install or upgrade) comes only from a block of an install or update guide that
the text before it gives to the user or to an approval, and one that needs approval (sudo,
``--system``) stands alone in its block; a research reference's blocks reach none. Temporary
files go to the one folder outside the workspace that the agent host allows without a question.
"""

from __future__ import annotations

import os
import re
import subprocess

import pytest

from documents.sound_forms import TEMP
from documents.support import ASSET_KEYS, REFERENCES, body, calls, joined, read, short, stand_ins, walk

GUIDES = {REFERENCES + "install.md", REFERENCES + "update.md"}

# Outside tools, and the commands for which the host asks before a path outside its folders.
TOOLS = [
    "cobaltine", "mcporter", "gh", "yt-dlp", "bili", "twitter", "opencli", "rdt", "xhs", "pipx", "uv",
    "uvx", "npm", "pip", "pip3", "python", "brew", "apt", "apt-get", "sudo", "curl", "boss", "open",
    "google-chrome", "nohup", "tarn", "ffmpeg", "python3",
]  # fmt: skip
ASKING = ["cat", "mkdir", "rm", "cp", "mv", "touch", "chmod"]
PLACEHOLDERS = {"<run-id>": "1234567890", "<下载的程序>": "xiaohongshu-mcp"}
INSTALLERS = {"pipx", "uv", "pip", "pip3", "npm", "brew", "apt", "apt-get"}

# What the text before a block says when the block is the user's, or runs on their approval.
GIVEN = re.compile(r"User's terminal|approv|同意|授权|says yes|chose|选了|request|asked for")


def act(argv: list[str]) -> str | None:
    """What needs a person or an approval in a stand-in's call, if anything."""
    name, args = argv[0], argv[1:]
    if name in ("python", "python3") and args[:2] == ["-m", "pip"]:
        name, args = "pip", args[2:]
    if name == "sudo":
        return "sudo"
    if "--system" in args:
        return "a system install"
    if any(a in ("login", "--login") for a in args) or name == "rdt":
        return "a login"  # rdt reads the browser's cookies without a saved one
    if name == "cobaltine" and args[:1] == ["configure"]:
        return "configuration"
    if name in INSTALLERS and {"install", "upgrade", "update"} & set(args[:2]):
        return "an install or upgrade"
    return None


def shell_blocks():
    for key in ASSET_KEYS:
        found = walk(body(read(key)))
        for i, b in enumerate(found):
            if b.kind == "fence" and b.lang in ("bash", "sh"):
                lead = found[i - 1].text if i and found[i - 1].kind == "para" else ""
                yield key, b, lead


BLOCKS = list(shell_blocks())


def run_block(code: str, tmp_path) -> tuple[list, str, str]:
    for placeholder, sample in PLACEHOLDERS.items():
        code = code.replace(placeholder, sample)
    workspace, home, tmpdir = tmp_path / "workspace", tmp_path / "home", tmp_path / "T"
    for folder in (workspace, home, tmpdir):
        folder.mkdir()
    log = stand_ins(tmp_path / "bin", TOOLS + ASKING)
    # A virtual environment that the block makes is an empty one, so that what the block runs
    # in it is a stand-in too (a real one would install pip, and pip from the network).
    with open(tmp_path / "bin" / "python3", "a") as python:
        python.write('[ "$1 $2" != "-m venv" ] || { /bin/mkdir -p "$3/bin" && : >"$3/bin/activate"; }\n')
    # Its exit status is no measure: a line for a tool that is not there ends at its test.
    subprocess.run(
        ["bash", "-c", code],
        cwd=workspace,
        env={
            "PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin",
            "HOME": str(home),
            "TMPDIR": f"{tmpdir}/",
            "LC_ALL": "C.UTF-8",
        },
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=30,
    )
    return calls(log), str(workspace), os.path.normpath(f"{tmpdir}/opencode")


@pytest.mark.parametrize(
    ("key", "block", "lead"), BLOCKS, ids=[f"{short(k)}:{n}" for n, (k, _, _) in enumerate(BLOCKS)]
)
def test_a_block_run_as_one_call_asks_for_nothing_it_may_not(key, block, lead, tmp_path):
    made, workspace, allowed = run_block(block.text, tmp_path)
    acts = [(c.argv, act(c.argv)) for c in made if act(c.argv)]
    if acts:
        assert key in GUIDES, f"a research block reaches {acts}"
        assert GIVEN.search(lead), f"{acts} from a block the text before does not give to the user: {lead!r}"
        if any(a in ("sudo", "a system install") for _, a in acts):
            assert len(joined(block.text)) == 1, "a line that needs approval stands alone in its block"
    # Temporary work in the host's folder: /tmp/ elsewhere is a question before each read.
    lines = "\n".join(line.text for line in joined(block.text))
    assert not re.search(r"(?<!\$\{TMPDIR:-)/tmp/", lines), "a temporary path outside the host's folder"
    for c in made:
        assert c.cwd == workspace or c.cwd.startswith(allowed), f"{c.argv[0]} runs in {c.cwd}"
        if c.argv[0] in ASKING:
            paths = [os.path.normpath(a) for a in c.argv[1:] if a.startswith("/")]
            assert all(p.startswith((workspace, allowed)) for p in paths), c.argv


def test_the_blocks_are_found():
    assert len(BLOCKS) > 50 and {short(k) for k, _, _ in BLOCKS} >= {"SKILL.md", "video.md", "install.md"}
    assert TEMP.endswith("/opencode/")
