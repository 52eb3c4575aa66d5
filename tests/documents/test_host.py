"""The installed documents on the real agent host, driven by a scripted stand-in model.

Non-interactive runs, as a user starts them, on a fresh account: the host (its path in
TARNINFRA_OPENCODE, installed by scripts/test) reads the tree written from the installed
``ASSETS``, talks to a stand-in model on loopback (tests/documents/model_standin.py), and runs a
stand-in ``tarn`` that prints its arguments. The stand-in plays the agent's part by script.

- The slash command with a company, with TMPDIR set as macOS sets it: the agent loads the skill,
  runs ``tarn``, reads standard input, asks the shell for the data JSON's folder with the
  document's own line and writes there, starts three sub-agents in one message and reads back
  their results.
- The slash command with no company, and the default agent handing the work over through its
  sub-agent tool: where the document says not to research, the stand-in answers with the
  document's instruction, and the run must end with it and nothing run.

The tests check, from what the host sent the model and what it did, what a user's run relies on.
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
from collections.abc import Callable
from typing import NamedTuple

import pytest

from documents.model_standin import Call, Request, StandIn
from documents.support import AGENT, ASSET_KEYS, COMMAND, SKILL, body, calls, code_spans, raw, read, stand_ins

COMPANY = "Acme Corp"
RUN_SECONDS = 240  # the whole run, with every sub-agent; it takes seconds
SUB_AGENTS = 3
COMMAND_NAME = pathlib.PurePosixPath(COMMAND).stem
AGENT_NAME = pathlib.PurePosixPath(AGENT).stem
SUB_AGENT_TOOL = "task"  # the host's tool that starts a sub-agent


def host() -> str:
    path = os.environ.get("TARNINFRA_OPENCODE")
    if path == "":
        pytest.skip(
            "no agent host in this run: the suite against the release installs and runs it, "
            "the quick run uses it once it is installed"
        )
    if not path:
        pytest.fail("TARNINFRA_OPENCODE is not set: run the suite through scripts/test")
    return path


def data_folder_command() -> str:
    """The agent's line for the data JSON's folder (step 7); a bare folder is printed as it is."""
    (line,) = [s for s in code_spans(body(read(AGENT))) if s.startswith("echo ") and "opencode/" in s]
    return line if " " in line else f"echo {line}"


def data_json_folder(tmpdir: str | None = None) -> str:
    """The folder that the agent's line prints in a shell with ``tmpdir`` as TMPDIR (or none)."""
    env = {"PATH": "/usr/bin:/bin"} | ({"TMPDIR": tmpdir} if tmpdir else {})
    done = subprocess.run(["bash", "-c", data_folder_command()], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def instruction(system: str, names: str = "") -> str | None:
    """The sentence of a system prompt that tells the user which command to run, if it has one
    (and names ``names`` too)."""
    sentences = re.split(r"(?<=\.)\s", system)
    found = [s for s in sentences if f"`/{COMMAND_NAME} " in s and names in s]
    return found[0] if found else None


class Host(NamedTuple):
    done: subprocess.CompletedProcess
    requests: list[Request]
    tarn: list  # the calls that the stand-in tarn received
    env: dict
    workspace: pathlib.Path


def launch(
    tmp: pathlib.Path,
    script: Callable[[Request], object],
    args: list[str],
    env: dict | None = None,
    tools: tuple[str, ...] = ("tarn",),
) -> Host:
    """One ``opencode --pure run ARGS`` on a fresh account under ``tmp``, started from the user's
    terminal as a user starts it, with ``script`` as the model and recording stand-ins for
    ``tools``; ``env`` adds to its environment."""
    opencode = host()
    home, workspace = tmp / "home", tmp / "workspace"
    workspace.mkdir(parents=True)
    config = home / ".config/opencode"
    for key in ASSET_KEYS:
        (config / key).parent.mkdir(parents=True, exist_ok=True)
        (config / key).write_bytes(raw(key))
    stubs = home / "stub-bin"
    log = stand_ins(stubs, tools)
    with StandIn(script) as model:
        (config / "opencode.json").write_text(json.dumps(model.host_config()))
        full_env = {
            "HOME": str(home),
            "PATH": f"{stubs}{os.pathsep}{os.environ['PATH']}",
            "LANG": "C.UTF-8",
            "OPENCODE_DISABLE_MODELS_FETCH": "1",
            "OPENCODE_DISABLE_AUTOUPDATE": "1",
            **(env or {}),
        }
        # Its commands must not wait on the terminal it was started from.
        terminal, user_end = os.openpty()
        try:
            done = subprocess.run(
                [opencode, "--pure", "run", *args],
                cwd=workspace,
                env=full_env,
                stdin=user_end,
                capture_output=True,
                text=True,
                timeout=RUN_SECONDS,
            )
        finally:
            os.close(terminal)
            os.close(user_end)
    return Host(done, model.requests, calls(log), full_env, workspace)


def ours(request: Request) -> bool:
    """Whether the host sent ``request`` for our agent: its system prompt holds the document."""
    return body(read(AGENT)).strip() in request.system


class Script:
    """The model's part in the command's run. The agent (its document is the system prompt) takes
    ``steps``, one a turn, each built from the request; each sub-agent briefs itself with
    ``tarn streams`` and reports. The sub-agents' first requests wait for each other: they pass
    together only if the host runs them at once."""

    def __init__(self) -> None:
        from tarninfra.doctrine import RESEARCH_STREAMS

        self.streams = list(RESEARCH_STREAMS)[:SUB_AGENTS]
        self.barrier = threading.Barrier(SUB_AGENTS, timeout=30)
        self.together: list[bool] = []
        self.data_path: str | None = None
        self.steps: list[Callable[[Request], list[Call]]] = [
            lambda r: [Call("skill", {"name": "tarn-research"})],
            lambda r: [Call("bash", {"command": f"tarn memory recall '{COMPANY}'", "description": "Recall"})],
            lambda r: [
                Call(
                    "bash",
                    {
                        "command": "if read -r line; then echo 'got a line'; else echo 'end of input'; fi",
                        "timeout": 20000,
                        "description": "Read standard input",
                    },
                )
            ],
            lambda r: [Call("bash", {"command": data_folder_command(), "description": "Data folder"})],
            self.write,
            lambda r: [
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

    def write(self, request: Request) -> list[Call]:
        """The data JSON, written into the folder that the shell printed the turn before."""
        folder = request.results()[-1].strip().splitlines()[-1]
        self.data_path = folder + f"tarninfra-test-{uuid.uuid4().hex}-data.json"
        return [Call("write", {"filePath": self.data_path, "content": json.dumps({"company": COMPANY})})]

    def __call__(self, request: Request) -> str | list[Call]:
        sub = re.match(r"STREAM-(\d+):", request.first_user)
        if ours(request) and not sub:
            if request.turns < len(self.steps):
                return self.steps[request.turns](request)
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
    """One run of ``opencode --pure run --command nolvane-tarn "Acme Corp"`` on a fresh account,
    with TMPDIR set to a folder of its own, with a trailing slash as macOS writes it."""
    tmp = tmp_path_factory.mktemp("command")
    tmpdir = tmp_path_factory.mktemp("tmpdir")
    script = Script()
    started = time.monotonic()
    try:
        done = launch(tmp, script, ["--command", COMMAND_NAME, COMPANY], {"TMPDIR": f"{tmpdir}/"})
        path = script.data_path
        written = pathlib.Path(path).read_text() if path and os.path.exists(path) else None
    finally:
        if script.data_path:
            pathlib.Path(script.data_path).unlink(missing_ok=True)
    seconds = time.monotonic() - started
    figures = os.environ.get("TARNINFRA_FIGURES")
    if figures:
        with open(figures, "a") as out:
            out.write(f"agent host: one command run with {SUB_AGENTS} sub-agents in {seconds:.1f}s\n")
    return {
        "done": done.done,
        "requests": done.requests,
        "script": script,
        "written": written,
        "tmpdir": str(tmpdir),
        "env": done.env,
        "workspace": done.workspace,
    }


def agent_requests(run) -> list[Request]:
    return [r for r in run["requests"] if ours(r) and not r.first_user.startswith("STREAM-")]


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
    for tool in (SUB_AGENT_TOOL, "todowrite", "skill", "bash", "write"):
        assert tool in offered, (tool, offered)


def test_the_skill_arrives_whole(run):
    assert body(read(SKILL)).strip() in results(run)[0]


def test_bash_runs_the_tarn_stub_without_asking_and_stdin_is_closed(run):
    recall, stdin = results(run)[1:3]
    assert recall.splitlines() == ["memory", "recall", COMPANY], recall
    assert stdin.strip() == "end of input", stdin


def test_the_data_json_is_written_under_tmpdir_without_a_question(run):
    """The host's shell prints the folder under the TMPDIR that the host was started with, and the
    write there goes through (a question, in a run without a person, is a refusal)."""
    folder = results(run)[3].strip()
    assert os.path.normpath(folder) == os.path.join(run["tmpdir"], "opencode"), folder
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


@pytest.mark.parametrize("tmpdir", [None, "set"], ids=["no TMPDIR", "TMPDIR"])
def test_the_host_allows_the_data_json_folder(run, tmpdir):
    """The host's own account of the agent (``opencode debug agent``), with and without TMPDIR:
    writing outside the workspace is asked about, which a non-interactive run refuses, except under
    a few folders, the one that the agent's line prints among them. The last matching rule decides."""
    env = dict(run["env"])
    env.pop("TMPDIR", None)
    if tmpdir:
        env["TMPDIR"] = run["tmpdir"] + "/"
    account = subprocess.run(
        [host(), "--pure", "debug", "agent", AGENT_NAME],
        cwd=run["workspace"],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert account.returncode == 0, account.stderr
    permission = json.loads(account.stdout)["permission"]

    def decision(path: str) -> str:
        rules = [
            r
            for r in permission
            if fnmatch.fnmatchcase("external_directory", r["permission"])
            and fnmatch.fnmatchcase(os.path.normpath(path), r["pattern"])
        ]
        return rules[-1]["action"]

    assert decision(data_json_folder(env.get("TMPDIR")) + "acme-corp-data.json") == "allow"
    assert decision(str(pathlib.Path(env["HOME"]) / "acme-corp-data.json")) == "ask"


# --- where the agent must not research ----------------------------------------------------------


class Declines:
    """The model's part where the run cannot research: our agent answers with the document's
    instruction when the command gave it no company or the host gave it no sub-agent tool, and
    starts the research otherwise; the default agent hands the company over to ours through that
    tool and passes on what it says."""

    def __init__(self) -> None:
        self.asked: list[Request] = []

    def __call__(self, request: Request) -> str | list[Call]:
        if ours(request):
            self.asked.append(request)
            named = re.search(r"^Company to research: *(\S.*)?$", request.first_user, re.M)
            if named and not named[1]:
                return instruction(request.system) or "Which company should I research?"
            # The document must name the tool whose absence the host shows.
            said = instruction(request.system, f"`{SUB_AGENT_TOOL}`")
            if SUB_AGENT_TOOL not in request.tools and said:
                return said
            if request.turns:
                return "Research started."
            return [Call("bash", {"command": f"tarn memory recall '{COMPANY}'", "description": "Recall"})]
        if request.tools and request.turns == 0:
            prompt = f"Research {COMPANY}."
            return [
                Call(
                    SUB_AGENT_TOOL, {"description": "Dossier", "subagent_type": AGENT_NAME, "prompt": prompt}
                )
            ]
        if request.tools:
            return "Passed on: " + request.results()[-1]
        return "Dossier"


@pytest.fixture(scope="module", params=["no company", "handed over"])
def declined(request, tmp_path_factory):
    """The command with nothing after it, or the default agent with a request for a company."""
    script = Declines()
    args = ["--command", COMMAND_NAME] if request.param == "no company" else [f"Research {COMPANY}"]
    return launch(tmp_path_factory.mktemp("declined"), script, args), script, request.param


def test_a_run_that_cannot_research_ends_with_the_command_to_run(declined):
    """With no company named, and in a session without the sub-agent tool (where the default agent
    starts ours), the run ends with the instruction to run the command, and nothing was run."""
    done, script, case = declined
    assert script.asked, done.done.stderr[-2000:]
    # A sub-agent started through the tool has no such tool itself; the command's run has it.
    assert (SUB_AGENT_TOOL in script.asked[0].tools) == (case == "no company"), script.asked[0].tools
    said = instruction(script.asked[0].system)
    assert said is not None, "the agent's document has no instruction naming the command"
    assert done.done.returncode == 0 and said in done.done.stdout, done.done.stdout[-2000:]
    assert done.tarn == [] and all(not r.results() for r in script.asked)
