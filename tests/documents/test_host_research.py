"""A research run on the real agent host whose sub-agent runs the documents' own commands.

The command's run on a fresh account (tests/documents/test_host.py's machinery): our agent starts
one general-purpose sub-agent, which reads the subtitle files that the video reference's
download wrote and clones a repository by each of the development reference's clone forms; our
agent then finds the report's folder by its document's save-path test. Each is a shell call of
its own, as an agent makes it. The host asks before a path outside the folders it allows, and a
run without a person turns every question into a refusal: the run must see none.
"""

from __future__ import annotations

import re

from documents.model_standin import Call, Request
from documents.support import AGENT, REFERENCES, body, code_spans, command_lines, read
from documents.test_host import COMMAND_NAME, COMPANY, launch, ours, outcome

VIDEO, DEV = REFERENCES + "video.md", REFERENCES + "dev.md"
VIDEO_ID = "dQw4w9WgXcQ"
ASKED = re.compile(r"(?i)rejected permission|permission requested")


def sub_agent_commands() -> list[str]:
    """The video reference's filled read of the subtitle files, and every clone form of dev.md."""
    (read_vtt,) = [s for s in code_spans(read(VIDEO)) if s.startswith("cat ") and ".vtt" in s]
    clones = [line for line in command_lines(read(DEV)) if " clone " in line or line.endswith("--clone")]
    clones += [s for s in code_spans(read(DEV)) if s.endswith("--clone")]
    assert clones, "dev.md gives no clone"
    return [read_vtt, *clones]


def save_path_commands() -> list[str]:
    """The agent's save-path test, for each folder that its closing paragraph lists."""
    (closing,) = [p for p in body(read(AGENT)).split("\n\n") if p.startswith("In the path")]
    spans = code_spans(closing)
    (check,) = [s for s in spans if s.startswith("test ")]
    folders = [s for s in spans if s.startswith(("/", "~/")) and s.endswith("/")]
    return [check.replace("DIR", f) if "DIR" in check else f"{check} {f}" for f in folders]


class Research:
    """Our agent starts one sub-agent, then runs the save-path tests one a turn; the sub-agent
    runs its commands one a turn."""

    def __init__(self) -> None:
        self.sub = sub_agent_commands()
        self.save = save_path_commands()

    def __call__(self, request: Request) -> str | list[Call]:
        if request.first_user.startswith("STREAM-0:"):
            if request.turns < len(self.sub):
                return [Call("bash", {"command": self.sub[request.turns], "description": "Research"})]
            return "STREAM-0 findings: " + " | ".join(request.results())
        if ours(request):
            if request.turns == 0:
                prompt = f"STREAM-0: research the news of {COMPANY}."
                return [Call("task", {"description": "Stream", "subagent_type": "general", "prompt": prompt})]
            if request.turns <= len(self.save):
                command = self.save[request.turns - 1]
                return [Call("bash", {"command": command, "description": "Save path"})]
            return "Dossier steps done."
        return "Acme Corp dossier"


def test_the_documents_commands_run_in_a_research_run_without_a_question(tmp_path):
    tmpdir = tmp_path / "T"
    (tmpdir / "opencode").mkdir(parents=True)
    for lang in ("en", "zh-Hans"):  # what the subtitle download wrote
        (tmpdir / "opencode" / f"{VIDEO_ID}.{lang}.vtt").write_text(f"WEBVTT {lang}\n")
    script = Research()
    done = launch(
        tmp_path / "run",
        script,
        ["--command", COMMAND_NAME, COMPANY],
        {"TMPDIR": f"{tmpdir}/"},
        tools=("tarn", "gh"),
    )
    said = done.done.stdout + done.done.stderr
    assert not ASKED.search(said), outcome({"done": done.done})
    results = [r for q in done.requests if q.first_user.startswith("STREAM-0:") for r in q.results()]
    assert any("WEBVTT en" in r and "WEBVTT zh-Hans" in r for r in results), results
    clones = [c for c in done.tarn if c.argv[0] == "gh"]
    assert len(clones) == len(script.sub) - 1, clones
    assert all(c.cwd.startswith(str(tmpdir)) or c.argv[-1].startswith(str(tmpdir)) for c in clones), clones
    asked = [r for q in done.requests if ours(q) for r in q.results() if ASKED.search(r)]
    assert not asked, asked
