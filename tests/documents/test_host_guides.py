"""Lines of the installation guide on the real agent host, driven by a scripted stand-in model.

Each test starts the host (its path in TARNINFRA_OPENCODE) non-interactively on a fresh account,
pointed at a stand-in model on loopback (tests/documents/model_standin.py), and has the model run
what the guide gives: the Linux launch of the dedicated Chrome through the host's shell tool, and
a whole run under the proxy variables exported the way the guide's proxy note has the user do it.
"""

from __future__ import annotations

import http.server
import json
import os
import pathlib
import shlex
import subprocess
import threading

from documents.model_standin import Call, Request, StandIn
from documents.support import REFERENCES, code_spans, fences, read
from documents.test_host import host

INSTALL = REFERENCES + "install.md"
RUN_SECONDS = 240  # a bound for a run that takes seconds
SHELL_TIMEOUT_MS = 20000  # the shell call's own limit: a held call is killed at it


def configure(home: pathlib.Path, model: StandIn) -> dict[str, str]:
    """A fresh account whose host uses ``model``; the environment to start the host with."""
    config = home / ".config/opencode"
    config.mkdir(parents=True)
    (config / "opencode.json").write_text(json.dumps(model.host_config()))
    return {
        "HOME": str(home),
        "PATH": os.environ["PATH"],
        "LANG": "C.UTF-8",
        "OPENCODE_DISABLE_MODELS_FETCH": "1",
        "OPENCODE_DISABLE_AUTOUPDATE": "1",
    }


def run_host(env: dict[str, str], workspace: pathlib.Path, prompt: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [host(), "--pure", "run", prompt],
        cwd=workspace,
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=RUN_SECONDS,
    )


def outcome(done: subprocess.CompletedProcess) -> str:
    return f"exit {done.returncode}\n{done.stdout[-2000:]}\n{done.stderr[-4000:]}"


# --- the dedicated Chrome, started on Linux as the guide writes it ---------------------------------


def linux_launch() -> str:
    (block,) = [f.body for f in fences(read(INSTALL)) if f.lang == "bash" and "google-chrome " in f.body]
    return block


class Launch:
    """The model's part: one shell call with the guide's block, then, once its result is back,
    a look at whether the program it started still runs."""

    def __init__(self, command: str, pidfile: pathlib.Path) -> None:
        self.command, self.pidfile = command, pidfile
        self.result: str | None = None
        self.alive: bool | None = None

    def __call__(self, request: Request) -> str | list[Call]:
        if "bash" not in request.tools:
            return "Chrome launch"  # a title, asked on the side
        if request.turns == 0:
            return [
                Call(
                    "bash",
                    {"command": self.command, "timeout": SHELL_TIMEOUT_MS, "description": "Start Chrome"},
                )
            ]
        if self.result is None:
            self.result = request.results()[-1]
            self.alive = running(self.pidfile)
        return "Chrome is up."


def running(pidfile: pathlib.Path) -> bool:
    try:
        os.kill(int(pidfile.read_text()), 0)
    except OSError, ValueError:
        return False
    return True


def test_a_background_launch_returns_at_once_and_outlives_the_call(tmp_path):
    """The host's shell tool holds a call for as long as anything started in it holds its output,
    and at the call's limit kills all of it. Launched as the guide writes it, the call comes back
    while Chrome (a stand-in that runs on) is still up."""
    home, workspace, bin_dir = tmp_path / "home", tmp_path / "workspace", tmp_path / "bin"
    for folder in (home, workspace, bin_dir):
        folder.mkdir()
    pidfile = tmp_path / "chrome.pid"
    chrome = bin_dir / "google-chrome"
    chrome.write_text(
        f"#!/bin/sh\necho $$ >{shlex.quote(str(pidfile))}\necho DevTools listening\nexec sleep 300\n"
    )
    chrome.chmod(0o755)
    script = Launch(linux_launch(), pidfile)
    try:
        with StandIn(script) as model:
            env = configure(home, model)
            env["PATH"] = f"{bin_dir}{os.pathsep}{env['PATH']}"
            done = run_host(env, workspace, "Start the dedicated Chrome for Boss直聘.")
        assert script.result is not None, outcome(done)
        assert script.alive, f"Chrome did not outlive the call:\n{script.result}"
        assert "DevTools listening" not in script.result, script.result  # its output went to the log
        assert done.returncode == 0, outcome(done)
    finally:
        if running(pidfile):
            os.kill(int(pidfile.read_text()), 9)


# --- a run under the proxy variables of the guide ----------------------------------------------------


class Proxy:
    """A proxy on loopback that forwards nothing: it keeps every request line it is sent and
    answers 502, as a proxy does that cannot reach the address asked for."""

    def __init__(self) -> None:
        self.seen: list[str] = []
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args) -> None:
                pass

            def refuse(self) -> None:
                proxy.seen.append(self.requestline)
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True

            do_GET = do_POST = do_CONNECT = do_HEAD = do_PUT = refuse

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True
        )

    @property
    def address(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self) -> Proxy:
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()


def exported_by_the_guide(address: str) -> dict[str, str]:
    """What the user's terminal holds after the proxy note's line, with ``address`` typed at its
    prompt: the variables that it exports, which the host started there inherits."""
    (line,) = [s for s in code_spans(read(INSTALL)) if s.startswith("read -rs HTTPS_PROXY")]
    done = subprocess.run(
        ["env", "-i", "PATH=/usr/bin:/bin", "bash", "-c", line + " && env -0"],
        input=address + "\n",
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    exported = dict(item.split("=", 1) for item in done.stdout.split("\0") if "=" in item)
    return {k: v for k, v in exported.items() if k.lower() in ("http_proxy", "https_proxy", "no_proxy")}


def test_the_host_reaches_its_loopback_model_under_the_guides_proxy(tmp_path):
    """The host's own traffic takes the proxy variables too. Exported as the guide says, they leave
    the model on loopback reachable: the run gets its answer, and the proxy sees none of it."""
    home, workspace = tmp_path / "home", tmp_path / "workspace"
    for folder in (home, workspace):
        folder.mkdir()
    with Proxy() as proxy, StandIn(lambda request: "Hello from the stand-in.") as model:
        exported = exported_by_the_guide(proxy.address)
        assert exported.get("HTTPS_PROXY") == proxy.address, exported
        env = {**configure(home, model), **exported}
        done = run_host(env, workspace, "Say hello.")
    to_model = [line for line in proxy.seen if "127.0.0.1" in line or "localhost" in line]
    assert not to_model, to_model
    assert model.requests, outcome(done)
    assert "Hello from the stand-in." in done.stdout, outcome(done)
