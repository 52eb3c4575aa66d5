"""Fixtures shared by the tests of the installed package.

The suite runs in a fresh virtual environment that holds the wheel (scripts/test). Tests that
change process-wide state (the pinned interpreter, the held module, warning filters, failing
allocations) run their case in a child interpreter of their own through ``run_child``.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]


def run_child(
    code: str, *args: str, prelude: str = "", check: bool = True
) -> subprocess.CompletedProcess[str]:
    """Runs ``prelude`` and ``code`` in a new interpreter of this environment; returns what it printed."""
    result = subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(prelude) + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=REPO / "tests",
        timeout=600,
    )
    if check and result.returncode != 0:
        raise AssertionError(f"child failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def tablegen(*args, cwd=REPO, tool="tablegen") -> subprocess.CompletedProcess[str]:
    """Runs the build step of this run (scripts/test builds it) with ``args``; ``tool`` names
    one of the tools beside it instead (damaged_table, python_mirror)."""
    path = os.environ.get("TARNINFRA_TABLEGEN")
    if not path:
        pytest.fail("TARNINFRA_TABLEGEN is not set: run the suite through scripts/test")
    return subprocess.run(
        [pathlib.Path(path).with_name(tool), *map(str, args)], capture_output=True, text=True, cwd=cwd
    )


def mirror_of(tmp_path, constants, template, *extra):
    """The plain Python module that the mirror tool makes of ``constants`` by ``template``, both
    written to ``tmp_path``: (the tool's result, the module's source or None where it failed)."""
    (tmp_path / "constants.txt").write_text(constants)
    (tmp_path / "mirror.py.in").write_text(template)
    result = tablegen(
        "--constants",
        tmp_path / "constants.txt",
        *extra,
        "--template",
        tmp_path / "mirror.py.in",
        "--output",
        tmp_path / "mirror.py",
        tool="python_mirror",
    )
    return result, (tmp_path / "mirror.py").read_text() if result.returncode == 0 else None


def variant_artefact(variant: str, module: str) -> pathlib.Path:
    """The artefact of ``module`` ("doctrine", "_assets") in a variant build of scripts/test."""
    root = os.environ.get("TARNINFRA_VARIANTS")
    if root == "":
        pytest.skip("no variant builds in this run (the quick run, and the suite under emulation)")
    if not root:
        pytest.fail("TARNINFRA_VARIANTS is not set: run the suite through scripts/test")
    found = sorted(pathlib.Path(root, variant).glob(f"{module}.cpython-*.so"))
    assert found, f"no {module} artefact in the {variant} variant build"
    return found[0]


# A child-side helper: load an artefact file as a module of the given name.
LOAD_FROM = """
import importlib.machinery, importlib.util, sys
def load_from(path, name):
    loader = importlib.machinery.ExtensionFileLoader(name, str(path))
    spec = importlib.util.spec_from_file_location(name, str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module
"""


# Tests that cannot hold in one of the run's suites, known by the suite's own environment
# (tests/CMakeLists.txt): marker -> (the variable that the suite sets, the reason).
NOT_IN_SUITE = {
    "artefact_bytes": (
        "TARNINFRA_SANITIZED",
        "about the shipped artefact's bytes, which the sanitizers' instrumentation changes",
    ),
    "failure_sweep": (
        "TARNINFRA_EMULATED",
        "an allocation-failure sweep, a process per failure point: too slow under emulation",
    ),
}


def pytest_configure(config):
    for marker, (variable, reason) in NOT_IN_SUITE.items():
        config.addinivalue_line("markers", f"{marker}: skipped where {variable} is set ({reason})")


def pytest_collection_modifyitems(config, items):
    for item in items:
        for marker, (variable, reason) in NOT_IN_SUITE.items():
            if os.environ.get(variable) and item.get_closest_marker(marker):
                item.add_marker(pytest.mark.skip(reason=reason))
