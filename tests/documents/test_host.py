"""The installed documents on the real agent host, driven by a scripted stand-in model.

One non-interactive run of the slash command, as a user starts it, on a fresh account: the
host (its path in TARNINFRA_OPENCODE, installed by scripts/test) reads the tree written from
the installed ``ASSETS``, talks to a stand-in model on loopback (tests/documents/model_standin.py),
and runs a stand-in ``tarn`` that prints its arguments. The stand-in plays the agent's part by
script: it loads the skill, runs ``tarn``, reads standard input, writes the data JSON, starts
three sub-agents in one message and reads back their results. The tests check, from what the
host sent the model and what it did, what a user's run relies on.
"""

from __future__ import annotations

import fnmatch
import json
import os
import pathlib
import re
import subprocess
import threading
import time
import uuid

import pytest

from documents.model_standin import Call, Request, StandIn
from documents.support import AGENT, ASSET_KEYS, SKILL, body, raw, read, stand_ins

COMPANY = "Acme Corp"
RUN_SECONDS = 240  # the whole run, with every sub-agent; it takes seconds
SUB_AGENTS = 3


def host() -> str:
    path = os.environ.get("TARNINFRA_OPENCODE")
    if path == "":
        pytest.skip(
            "no agent host in this run: the full run of scripts/test installs it and runs it "
            "with the release; the quick run uses it once it is installed"
        )
    if not path:
        pytest.fail("TARNINFRA_OPENCODE is not set: run the suite through scripts/test")
    return path


def data_json_folder() -> str:
    """The folder that the agent's step 7 names for the data JSON."""
    folders = [
        s for s in re.findall(r"`([^`]+)`", body(read(AGENT))) if s.startswith("/tmp/") and s.endswith("/")
    ]
    assert len(folders) == 1, folders
    return folders[0]


class Script:
    """The model's part. The agent (its document is the system prompt) takes ``steps``, one a
    turn; each sub-agent briefs itself with ``tarn streams`` and reports. The sub-agents' first
    requests wait for each other: they pass together only if the host runs them at once."""

    def __init__(self, data_path: str) -> None:
        from tarninfra.doctrine import RESEARCH_STREAMS

        self.streams = list(RESEARCH_STREAMS)[:SUB_AGENTS]
        self.data_path = data_path
        self.barrier = threading.Barrier(SUB_AGENTS, timeout=30)
        self.together: list[bool] = []
        self.steps = [
            [Call("skill", {"name": "tarn-research"})],
            [Call("bash", {"command": f"tarn memory recall '{COMPANY}'", "description": "Recall memory"})],
            [
                Call(
                    "bash",
                    {
                        "command": "if read -r line; then echo 'got a line'; else echo 'end of input'; fi",
                        "timeout": 20000,
                        "description": "Read standard input",
                    },
                )
            ],
            [Call("write", {"filePath": data_path, "content": json.dumps({"company": COMPANY})})],
            [
                Call(
                    "task",
                    {
                        "description": f"Research stream {i}",
                        "subagent_type": "general",
                        "prompt": f"STREAM-{i}: research the stream {s!r} of {COMPANY}.",
                    },
                )
                for i, s in enumerate(self.streams)
            ],
        ]

    def __call__(self, request: Request) -> str | list[Call]:
        agent = body(read(AGENT)).strip()
        sub = re.match(r"STREAM-(\d+):", request.first_user)
        if agent in request.system and not sub:
            if request.turns < len(self.steps):
                return self.steps[request.turns]
            return "Dossier steps done."
        if sub:
            stream = self.streams[int(sub[1])]
            if request.turns == 0:
                try:
                    self.barrier.wait()
                    self.together.append(True)
                except threading.BrokenBarrierError:
                    self.together.append(False)
                return [Call("bash", {"command": f"tarn streams '{stream}'", "description": "Brief"})]
            return f"STREAM-{sub[1]} findings: " + " | ".join(request.results()[-1].split("\n"))
        return "Acme Corp dossier"  # titles and anything else the host asks on the side


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """One run of ``opencode --pure run --command nolvane-tarn "Acme Corp"`` on a fresh account."""
    opencode = host()
    home = tmp_path_factory.mktemp("home")
    workspace = tmp_path_factory.mktemp("workspace")
    config = home / ".config/opencode"
    for key in ASSET_KEYS:
        (config / key).parent.mkdir(parents=True, exist_ok=True)
        (config / key).write_bytes(raw(key))
    stubs = home / "stub-bin"
    stand_ins(stubs, ["tarn"])
    data_path = data_json_folder() + f"tarninfra-test-{uuid.uuid4().hex}-data.json"
    script = Script(data_path)
    with StandIn(script) as model:
        (config / "opencode.json").write_text(
            json.dumps(
                {
                    "$schema": "https://opencode.ai/config.json",
                    "model": "standin/scripted",
                    "small_model": "standin/scripted",
                    "autoupdate": False,
                    "share": "disabled",
                    "snapshot": False,
                    "lsp": False,
                    "formatter": False,
                    "provider": {
                        "standin": {
                            "npm": "@ai-sdk/openai-compatible",
                            "name": "Stand-in",
                            "options": {"baseURL": model.base_url},
                            "models": {"scripted": {"name": "Scripted", "tool_call": True}},
                        }
                    },
                }
            )
        )
        env = {
            "HOME": str(home),
            "PATH": f"{stubs}{os.pathsep}{os.environ['PATH']}",
            "LANG": "C.UTF-8",
            "OPENCODE_DISABLE_MODELS_FETCH": "1",
            "OPENCODE_DISABLE_AUTOUPDATE": "1",
        }
        # Started from the user's terminal, as a user starts it: its commands must not wait on it.
        terminal, user_end = os.openpty()
        started = time.monotonic()
        try:
            done = subprocess.run(
                [opencode, "--pure", "run", "--command", "nolvane-tarn", COMPANY],
                cwd=workspace,
                env=env,
                stdin=user_end,
                capture_output=True,
                text=True,
                timeout=RUN_SECONDS,
            )
            written = pathlib.Path(data_path).read_text() if os.path.exists(data_path) else None
        finally:
            pathlib.Path(data_path).unlink(missing_ok=True)
            os.close(terminal)
            os.close(user_end)
        seconds = time.monotonic() - started
        account = subprocess.run(
            [opencode, "--pure", "debug", "agent", "nolvane-tarn-agent"],
            cwd=workspace,
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert account.returncode == 0, account.stderr
    figures = os.environ.get("TARNINFRA_FIGURES")
    if figures:
        with open(figures, "a") as out:
            out.write(f"agent host: one command run with {SUB_AGENTS} sub-agents in {seconds:.1f}s\n")
    return {
        "done": done,
        "requests": model.requests,
        "script": script,
        "written": written,
        "agent": json.loads(account.stdout),
    }


def agent_requests(run) -> list[Request]:
    agent = body(read(AGENT)).strip()
    return [r for r in run["requests"] if agent in r.system and not r.first_user.startswith("STREAM-")]


def outcome(run) -> str:
    done = run["done"]
    return f"exit {done.returncode}\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}"


def results(run) -> list[str]:
    """The agent's tool results, one a step of the script, as its last request holds them."""
    out = agent_requests(run)[-1].results()
    assert len(out) >= len(run["script"].steps) + SUB_AGENTS - 1, outcome(run)
    return out


def test_the_command_runs_the_agent_with_its_document_and_the_company(run):
    """The agent's system prompt holds its whole document, and its task is the command's, with
    the company; the run ends well."""
    requests = agent_requests(run)
    assert requests, outcome(run)
    assert COMPANY in requests[0].first_user
    assert "Company to research:" in requests[0].first_user
    assert run["done"].returncode == 0, outcome(run)


def test_the_agent_is_offered_the_sub_agent_tool(run):
    offered = agent_requests(run)[0].tools
    for tool in ("task", "todowrite", "skill", "bash", "write"):
        assert tool in offered, (tool, offered)


def test_the_skill_arrives_whole(run):
    assert body(read(SKILL)).strip() in results(run)[0]


def test_bash_runs_the_tarn_stub_without_asking_and_stdin_is_closed(run):
    recall, stdin = results(run)[1:3]
    assert recall.splitlines() == ["memory", "recall", COMPANY], recall
    assert stdin.strip() == "end of input", stdin


def test_the_data_json_folder_is_writable_without_a_question(run):
    assert run["written"] == json.dumps({"company": COMPANY}), outcome(run)


def test_three_sub_agents_run_at_once_and_report_back(run):
    script = run["script"]
    assert script.together == [True] * SUB_AGENTS, outcome(run)
    # Each sub-agent can load the skill first and run commands, as its brief tells it to.
    for request in run["requests"]:
        if request.first_user.startswith("STREAM-"):
            assert {"skill", "bash"} <= set(request.tools), request.tools
    reports = results(run)[len(script.steps) - 1 :]
    for i, stream in enumerate(script.streams):
        assert sum(f"STREAM-{i} findings: streams | {stream}" in r for r in reports) == 1, (stream, reports)


def test_the_host_allows_the_data_json_folder(run):
    """The host's own account of the agent (``opencode debug agent``): writing outside the workspace
    is asked about, which a non-interactive run refuses, except under a few folders, the data
    JSON's among them. The last rule that matches decides."""

    def decision(path: str) -> str:
        rules = [
            r
            for r in run["agent"]["permission"]
            if fnmatch.fnmatchcase("external_directory", r["permission"])
            and fnmatch.fnmatchcase(path, r["pattern"])
        ]
        return rules[-1]["action"]

    assert decision(data_json_folder() + "acme-corp-data.json") == "allow"
    assert decision(str(pathlib.Path.home() / "acme-corp-data.json")) == "ask"
