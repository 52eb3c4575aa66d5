"""A scripted stand-in for a model provider's OpenAI-compatible chat endpoint, on loopback.

The agent host is pointed at it as a custom provider. Every request is kept, as the host sent
it (system prompt, messages, the tools it offers), and answered by a script: a function from
the request to a reply, which is either text or a list of tool calls. Replies are streamed as
server-sent events when the host asks for a stream. The server answers a bounded number of
requests and then only "stop", so a host that loops cannot keep it busy.
"""

from __future__ import annotations

import http.server
import itertools
import json
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field


@dataclass(frozen=True)
class Call:
    """One tool call of a scripted reply."""

    name: str
    arguments: dict


Reply = str | list[Call]


@dataclass
class Request:
    body: dict
    received: float

    @property
    def messages(self) -> list[dict]:
        return self.body.get("messages", [])

    @property
    def system(self) -> str:
        return "\n".join(text(m) for m in self.messages if m.get("role") == "system")

    @property
    def first_user(self) -> str:
        return next((text(m) for m in self.messages if m.get("role") == "user"), "")

    @property
    def tools(self) -> list[str]:
        return [t["function"]["name"] for t in self.body.get("tools") or []]

    @property
    def turns(self) -> int:
        """How many assistant messages the conversation already has."""
        return sum(m.get("role") == "assistant" for m in self.messages)

    def results(self) -> list[str]:
        """The text of every tool result in the conversation, in order."""
        return [text(m) for m in self.messages if m.get("role") == "tool"]


def text(message: dict) -> str:
    content = message.get("content") or ""
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return content


@dataclass
class StandIn:
    """The server; ``script`` answers each request (called on the request's own thread)."""

    script: Callable[[Request], Reply]
    limit: int = 80
    requests: list[Request] = field(default_factory=list)
    _ids: itertools.count = field(default_factory=itertools.count)

    def __post_init__(self) -> None:
        self._lock = threading.Lock()
        standin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:  # quiet
                pass

            def do_GET(self) -> None:
                self.send_json(404, {"error": {"message": "not here"}})

            def do_POST(self) -> None:
                size = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(size) or b"{}")
                if not self.path.endswith("/chat/completions"):
                    self.send_json(404, {"error": {"message": f"no endpoint {self.path}"}})
                    return
                request = Request(body, time.monotonic())
                with standin._lock:
                    standin.requests.append(request)
                    over = len(standin.requests) > standin.limit
                reply = "stop" if over else standin.script(request)
                chunks = standin.chunks(reply, body.get("model", ""))
                if body.get("stream"):
                    self.send_response(200)
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Cache-Control", "no-cache")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    for chunk in chunks:
                        self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                    self.wfile.write(b"data: [DONE]\n\n")
                    self.wfile.flush()
                    self.close_connection = True
                else:
                    self.send_json(200, standin.whole(reply, body.get("model", "")))

            def send_json(self, status: int, payload: dict) -> None:
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        # Loopback only, on a port of the kernel's choosing.
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self._thread = threading.Thread(
            target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True
        )

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def host_config(self) -> dict:
        """The host's configuration on a fresh account: this stand-in as its only model, and
        nothing that would reach beyond loopback (updates, sharing, language servers)."""
        return {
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
                    "options": {"baseURL": self.base_url},
                    "models": {"scripted": {"name": "Scripted", "tool_call": True}},
                }
            },
        }

    def __enter__(self) -> StandIn:
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()
        self._thread.join(timeout=10)

    def _tool_calls(self, calls: list[Call]) -> list[dict]:
        return [
            {
                "index": i,
                "id": f"call_{next(self._ids)}",
                "type": "function",
                "function": {"name": c.name, "arguments": json.dumps(c.arguments)},
            }
            for i, c in enumerate(calls)
        ]

    def chunks(self, reply: Reply, model: str) -> list[dict]:
        base = {
            "id": "standin",
            "object": "chat.completion.chunk",
            "created": int(time.time()),
            "model": model,
        }
        if isinstance(reply, str):
            delta, finish = {"role": "assistant", "content": reply}, "stop"
        else:
            delta, finish = {"role": "assistant", "tool_calls": self._tool_calls(reply)}, "tool_calls"
        usage = {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20}
        return [
            {**base, "choices": [{"index": 0, "delta": delta, "finish_reason": None}]},
            {**base, "choices": [{"index": 0, "delta": {}, "finish_reason": finish}], "usage": usage},
        ]

    def whole(self, reply: Reply, model: str) -> dict:
        if isinstance(reply, str):
            message, finish = {"role": "assistant", "content": reply}, "stop"
        else:
            message, finish = {
                "role": "assistant",
                "content": None,
                "tool_calls": self._tool_calls(reply),
            }, "tool_calls"
        return {
            "id": "standin",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 10, "total_tokens": 20},
        }
