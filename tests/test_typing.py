"""The stubs against the installed artefacts (mypy's stubtest, with no allowlist), and the
examples as a typed consumer checks them (mypy --strict, through the installed stubs)."""

import subprocess
import sys

from conftest import REPO


def mypy(tmp_path, *args: str) -> subprocess.CompletedProcess[str]:
    # From an empty directory, so that only the installed package is found and mypy's cache
    # stays out of the checkout.
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )


def test_stubtest_finds_nothing(tmp_path):
    result = mypy(tmp_path, "mypy.stubtest", "tarninfra")
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_mypy_strict(tmp_path):
    examples = sorted(str(path) for path in (REPO / "examples").glob("*.py"))
    result = mypy(tmp_path, "mypy", "--strict", *examples)
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"no issues found in {len(examples)} source files" in result.stdout
