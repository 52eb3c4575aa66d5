"""Where a carried document departs from the command lines its description prescribes, and why.

Each entry maps a prescribed line to the line that the document carries in its place, or to
``PROSE``: the literal stands as a code span of the document's prose, outside every block an
agent runs as one call. The oracles of the tests map their prescribed lines through ``carried``.
"""

from __future__ import annotations

# The one folder outside the workspace that the agent host lets every agent use without a question.
TEMP = "${TMPDIR:-/tmp}/opencode/"
PROSE = None
# Every rdt line runs only where the toolkit's doctor reports a saved cookie: rdt reads the
# browser's cookies otherwise, rdt status included.
RDT_GATE = 'cobaltine doctor --json | grep -q \'"active_backend": *"rdt-cli"\' && '
RDT_PIN = "git+https://github.com/jackwener/rdt-cli.git@5e4fb3720d5c174e976cd425ccc3b879d52cac66"

SOUND: dict[str, str | None] = {
    # Temporary files in the host's folder: a read, cd or mkdir elsewhere is a question.
    '-o "/tmp/%(id)s" "URL"': f'-o "{TEMP}%(id)s" "URL"',
    "cat /tmp/VIDEO_ID.*.vtt": f'cat "{TEMP}"VIDEO_ID.*.vtt',
    "cobaltine transcribe ./local_audio.mp3 -o /tmp/transcript.txt": (
        f'cobaltine transcribe ./local_audio.mp3 -o "{TEMP}transcript.txt"'
    ),
    "curl -s -c /tmp/bili_ck.txt": f'curl -s -c "{TEMP}bili_ck.txt"',
    "curl -s -b /tmp/bili_ck.txt": f'curl -s -b "{TEMP}bili_ck.txt"',
    "gh repo clone owner/repo": f'gh repo clone owner/repo "{TEMP}repo"',
    # Logins, configuration and installs are the user's, never part of a research block.
    "gh auth login": PROSE,
    "uvx mcp-server-linkedin@latest --login": PROSE,
    "cobaltine configure --from-browser chrome --platform xueqiu": PROSE,
    "cobaltine configure groq-key": PROSE,
    "cobaltine configure openai-key": PROSE,
    "cobaltine configure xhs-cookies": PROSE,
    "pipx install bilibili-cli": PROSE,
    "brew install ffmpeg": PROSE,
    "cobaltine install --env=auto --system --channels=xiaoyuzhou": PROSE,
    'pipx upgrade twitter-cli && twitter search "query" -n 10': PROSE,
    "rdt login": PROSE,
    # Writes to the user's account run one a call, on the user's explicit request.
    "gh repo create my-repo --private": PROSE,
    "gh repo fork owner/repo": PROSE,
    "gh repo fork owner/repo --clone": PROSE,
    "gh repo sync owner/repo": PROSE,
    'gh issue create -R owner/repo --title "Title" --body "Body"': PROSE,
    'gh pr create -R owner/repo --title "Title" --body "Body"': PROSE,
    "gh release create v1.0.0": PROSE,
}


def carried(line: str) -> str | None:
    """The line that a document carries for the prescribed ``line``: itself, its sound form, or
    ``PROSE``; an rdt line behind its gate."""
    if line in SOUND:
        return SOUND[line]
    for old, new in SOUND.items():
        if new is not PROSE and old in line:
            line = line.replace(old, new)
    if line.startswith("rdt "):
        return RDT_GATE + line
    return line
