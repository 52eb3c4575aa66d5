"""What the reliability tests share: their child processes, which run on the interpreter of
the run (scripts/test runs the suite on the release interpreter, on the debug interpreter and
under the sanitizers), and the figures a run reports."""

from __future__ import annotations

import os
import sys

import pytest
from conftest import run_child

DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
# The suite of the run that these figures come from (tests/run/steps.cmake names it).
RUN = os.environ.get("TARNINFRA_SUITE") or ("debug" if DEBUG_INTERPRETER else "release")

debug_only = pytest.mark.skipif(
    not DEBUG_INTERPRETER, reason="reference totals: the debug interpreter's suite"
)

# Child code imports the child-side helpers (sweep.py) from this folder.
CHILD_PRELUDE = "import sys; sys.path.insert(0, 'reliability')\n"


def run(code: str, *args: str, check: bool = True):
    return run_child(code, *args, prelude=CHILD_PRELUDE, check=check)


def report(line: str) -> None:
    """A figure of this run: shown with -s, and collected for the summary of scripts/test."""
    line = f"[{RUN}] {line}"
    print(line)
    path = os.environ.get("TARNINFRA_FIGURES")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(line + "\n")
