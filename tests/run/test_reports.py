"""The test run's closing line (scripts/test): counted from the steps' JUnit reports, the same
whatever pytest arguments the run passes on, and a failure where a step that ran left no report.

A small run of real steps: a CTest project of its own, declared with the run's own step function
(tests/run/steps.cmake) and run by its step runner (scripts/inside/step.sh) with real pytest
suites, then closed by scripts/inside/reports.py."""

from __future__ import annotations

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import xml.etree.ElementTree as ET

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

SUITES = {
    "mixed": """
        import pytest

        def test_brief_passes():
            pass

        @pytest.mark.parametrize("n", [1, 2])
        def test_brief_table(n):
            pass

        def test_fails():
            assert False

        @pytest.fixture
        def broken():
            raise RuntimeError("setup fails")

        def test_errors(broken):
            pass

        def test_skips():
            pytest.skip("no stand-in here")

        @pytest.mark.xfail(reason="known")
        def test_xfails():
            assert False
        """,
    "other": """
        import pytest

        def test_passes():
            pass

        def test_skips():
            pytest.skip("another reason")
        """,
}

# The run's pytest arguments -> (passed, failed, skipped) over both suites and the one check, and
# the skips named by reason. -x stops the mixed suite at its first failure; -k brief selects none
# of the other suite.
EVERY_SKIP = ["skipped 1x: another reason", "skipped 1x: known", "skipped 1x: no stand-in here"]
CASES = {
    (): ((5, 2, 3), EVERY_SKIP),
    ("-q",): ((5, 2, 3), EVERY_SKIP),
    ("-k", "brief"): ((4, 0, 0), []),
    ("-x",): ((5, 1, 1), ["skipped 1x: another reason"]),
}


def project(tmp_path: pathlib.Path, steps: str) -> pathlib.Path:
    for name, text in SUITES.items():
        (tmp_path / name).mkdir()
        (tmp_path / name / f"test_{name}.py").write_text(textwrap.dedent(text))
    source = tmp_path / "steps"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(textwrap.dedent(f"""\
            cmake_minimum_required(VERSION 3.26)
            project(run_of_the_test LANGUAGES NONE)
            enable_testing()
            set(TARNINFRA_CHECKOUT {REPO})
            include({REPO}/tests/run/steps.cmake)
            """) + textwrap.dedent(steps))
    build = tmp_path / "build"
    configured = subprocess.run(
        ["cmake", "-G", "Ninja", "-S", source, "-B", build], capture_output=True, text=True, cwd=tmp_path
    )
    assert configured.returncode == 0, configured.stdout + configured.stderr
    return build


def run(tmp_path: pathlib.Path, build: pathlib.Path, args: tuple[str, ...]):
    """The steps, then the closing figures: (ctest's status, the figures' status and lines)."""
    reports, figures = tmp_path / "reports", tmp_path / "figures.txt"
    shutil.rmtree(reports, ignore_errors=True)
    figures.write_text("")
    (tmp_path / "pytest-args").write_bytes(b"".join(arg.encode() + b"\0" for arg in args))
    environment = os.environ | {
        "TARNINFRA_REPORTS": str(reports),
        "TARNINFRA_FIGURES": str(figures),
        "TARNINFRA_PYTEST_ARGS": str(tmp_path / "pytest-args"),
        "TARNINFRA_PYTHON": sys.executable,
    }
    environment.pop("CI", None)
    steps = tmp_path / "steps.xml"
    ran = subprocess.run(
        ["ctest", "--test-dir", build, "-j", "3", "--output-junit", steps],
        capture_output=True,
        text=True,
        env=environment,
    )
    closed = subprocess.run(
        [sys.executable, REPO / "scripts/inside/reports.py", "close", steps, reports, figures],
        capture_output=True,
        text=True,
    )
    assert closed.stderr == ""
    return ran, closed.returncode, closed.stdout.splitlines(), reports


def summed(reports: pathlib.Path) -> tuple[int, int, int]:
    """The sum over every report file, read here on its own: a case fails with a failure or an
    error in it, skips with a skip in it, and passes otherwise."""
    passed = failed = skipped = 0
    for report in reports.glob("*.xml"):
        for case in ET.parse(report).getroot().iter("testcase"):
            tags = {child.tag for child in case}
            if tags & {"failure", "error"}:
                failed += 1
            elif "skipped" in tags:
                skipped += 1
            else:
                passed += 1
    return passed, failed, skipped


def closing(lines: list[str]) -> tuple[int, int, int]:
    match = re.fullmatch(r"tests: (\d+) passed, (\d+) failed, (\d+) skipped", lines[-1])
    assert match, lines[-1]
    return tuple(map(int, match.groups()))


SUITE_STEPS = f"""
    tarninfra_step(suite.mixed suite LABELS full TIMEOUT 120 COMMAND {sys.executable} -m pytest ../mixed)
    tarninfra_step(suite.other suite LABELS full TIMEOUT 120 COMMAND {sys.executable} -m pytest ../other)
    tarninfra_step(check.true check LABELS full TIMEOUT 60 COMMAND true)
    tarninfra_step(build.true build LABELS full TIMEOUT 60 COMMAND true)
    """


def test_closing_line_is_the_sum_of_the_reports_whatever_pytest_is_given(tmp_path):
    build = project(tmp_path, SUITE_STEPS.replace("../", f"{tmp_path}/"))
    for args, (expected, skips) in CASES.items():
        ran, status, lines, reports = run(tmp_path, build, args)
        assert sorted(path.name for path in reports.iterdir()) == [
            "build.true.xml",
            "check.true.xml",
            "suite.mixed.xml",
            "suite.other.xml",
        ], ran.stdout
        assert closing(lines) == summed(reports) == expected, (args, lines)
        assert status == 0, lines
        assert (ran.returncode == 0) == (expected[1] == 0), ran.stdout
        assert [line for line in lines if line.startswith("skipped ")] == skips, lines


def test_a_step_that_leaves_no_report_fails_the_run_and_is_named(tmp_path):
    # A suite whose runner was never asked for its report: what it ran would go uncounted.
    steps = SUITE_STEPS.replace("../", f"{tmp_path}/") + (
        f"tarninfra_step(suite.unreported suite LABELS full TIMEOUT 60 COMMAND {sys.executable} -c pass)\n"
    )
    build = project(tmp_path, steps)
    ran, status, lines, reports = run(tmp_path, build, ())
    assert status == 1
    assert any(line.startswith("failed: suite.unreported ran and left no report") for line in lines), lines
    passed, failed, skipped = summed(reports)
    assert closing(lines) == (passed, failed + 1, skipped)


@pytest.mark.parametrize("ci", ["true", None])
def test_a_missing_real_part_fails_in_ci_and_is_skipped_with_its_reason_elsewhere(tmp_path, ci):
    environment = {k: v for k, v in os.environ.items() if k != "CI"} | ({"CI": ci} if ci else {})
    reports = tmp_path / "reports"
    done = subprocess.run(
        ["bash", "scripts/inside/step.sh", "build", "setup.part", "needs", "no-such-program-here"],
        cwd=REPO,
        capture_output=True,
        text=True,
        env=environment | {"TARNINFRA_REPORTS": str(reports), "TARNINFRA_PYTHON": sys.executable},
    )
    if ci:
        assert done.returncode == 1, done.stdout
        assert "no-such-program-here is not installed: in CI every real part runs" in done.stdout
        assert summed(reports) == (0, 1, 0)
    else:
        assert done.returncode == 77, done.stdout
        assert "skipped: no-such-program-here is not installed" in done.stdout.splitlines()
        assert summed(reports) == (0, 0, 1)


def test_a_report_with_raw_bytes_in_a_failure_message_is_counted(tmp_path):
    # GoogleTest writes a failure's message as the test had it, bytes the test fed its code included.
    reports = tmp_path / "reports"
    reports.mkdir()
    (reports / "codec.raw.xml").write_bytes(
        b'<?xml version="1.0"?><testsuites><testsuite name="T"><testcase name="a"/>'
        b'<testcase name="b"><failure message="fed \x01\x02\xff"/></testcase></testsuite></testsuites>'
    )
    steps = tmp_path / "steps.xml"
    steps.write_text('<testsuite><testcase name="codec.raw" status="run"/></testsuite>')
    ran = subprocess.run(
        [sys.executable, REPO / "scripts/inside/reports.py", "close", steps, reports],
        capture_output=True,
        text=True,
    )
    assert ran.stdout.splitlines()[-1:] == ["tests: 1 passed, 1 failed, 0 skipped"], ran.stderr


# The whole run's script (scripts/inside/test.sh) on a small project of its own: a suite with
# failures, a check that fails, a report cut short, a test that hangs and a step that does.
BROKEN_STEPS = f"""
    set(TARNINFRA_TEST_TIMEOUT 3)
    tarninfra_suite(suite.mixed LABELS full TIMEOUT 120 PYTHON {sys.executable} PYTEST ../mixed)
    tarninfra_suite(suite.hangs LABELS full TIMEOUT 120 PYTHON {sys.executable} PYTEST ../hangs)
    tarninfra_suite(suite.figure LABELS full TIMEOUT 120 PYTHON {sys.executable} PYTEST ../figure)
    tarninfra_step(check.false check LABELS full TIMEOUT 60 COMMAND false)
    tarninfra_step(codec.truncated report LABELS full TIMEOUT 60 COMMAND {sys.executable} ../truncate.py)
    tarninfra_step(build.stalls build LABELS full TIMEOUT 3 COMMAND sleep 60)
    tarninfra_step(build.quick build LABELS quick-only TIMEOUT 60 COMMAND false)
    """

# A report that ends in the middle of a case, as a runner killed while writing it leaves it.
TRUNCATE = """
    import os
    with open(os.environ["TARNINFRA_REPORT"], "w") as out:
        out.write('<testsuite><testcase name="a"/><testcase name="c"')
    """

# A figure of the suite, as the reliability tests report theirs.
FIGURE = f"""
    import sys
    sys.path[:0] = ["{REPO / 'tests' / 'reliability'}", "{REPO / 'tests'}"]
    import harness

    def test_reports_a_figure():
        harness.report("one figure")
    """

HANGS = """
    import time

    def test_hangs():
        time.sleep(60)

    def test_after_the_hang():
        pass
    """


def run_test_sh(tmp_path, steps: str, *args: str) -> subprocess.CompletedProcess[str]:
    """scripts/inside/test.sh [ARGS] on the project of `steps`, as scripts/test runs it."""
    project(tmp_path, steps.replace("../", f"{tmp_path}/"))
    (tmp_path / "hangs").mkdir()
    (tmp_path / "hangs" / "test_hangs.py").write_text(textwrap.dedent(HANGS))
    (tmp_path / "truncate.py").write_text(textwrap.dedent(TRUNCATE))
    (tmp_path / "figure").mkdir()
    (tmp_path / "figure" / "test_figure.py").write_text(textwrap.dedent(FIGURE))
    environment = {k: v for k, v in os.environ.items() if k != "CI"} | {
        "TARNINFRA_RUN_SOURCE": str(tmp_path / "steps"),
        "TARNINFRA_RUN_BUILD": str(tmp_path / "run"),
        "TARNINFRA_RUN_REPORTS": str(tmp_path / "reports"),
        "TARNINFRA_PYTHON": sys.executable,
        "TARNINFRA_PROGRESS": "1",
    }
    return subprocess.run(
        ["bash", "scripts/inside/test.sh", *args],
        cwd=REPO,
        capture_output=True,
        text=True,
        env=environment,
        timeout=300,
    )


def test_a_run_with_failures_exits_non_zero_and_counts_each_of_them(tmp_path):
    done = run_test_sh(tmp_path, BROKEN_STEPS)
    lines = done.stdout.splitlines()
    assert done.returncode != 0, done.stdout
    # mixed: 2 failed; hangs: the hung test alone; the check; the truncated report; and the stalled
    # step, which left no report.
    passed, failed, skipped = summed_readable(tmp_path / "reports")
    assert closing(lines) == (passed, failed + 1, skipped) == (5, 6, 2), lines
    # Each suite's figures under its own name.
    assert "[figure] one figure" in lines, lines
    steps = {
        line.split()[0]: line.split(None, 1)[1] for line in lines if line.startswith(("suite.", "check."))
    }
    assert steps["check.false"].startswith("0 passed, 1 failed"), lines
    assert steps["suite.hangs"].startswith("1 passed, 1 failed"), lines
    assert "failed: build.stalls timed out after 3s and left no report" in lines, lines
    assert not any("build.quick" in line for line in lines), "a quick-only step ran in the whole run"
    # The hung test is named in the suite's report, with the rest of its suite.
    hung = ET.parse(tmp_path / "reports" / "suite.hangs.xml").getroot()
    assert [c.get("name") for c in hung.iter("testcase") if c.find("failure") is not None] == ["test_hangs"]
    # A line a second (TARNINFRA_PROGRESS) while the hung test waits for its limit.
    progress = [
        line
        for line in lines
        if re.fullmatch(r"== \[\d+:\d\d\] running: .*suite\.hangs \(\d+:\d\d\).*", line)
    ]
    assert len(progress) >= 2, lines


def summed_readable(reports: pathlib.Path) -> tuple[int, int, int]:
    """summed() over the reports that parse, the truncated one counted as one failed case."""
    truncated = reports / "codec.truncated.xml"
    text = truncated.read_text()
    truncated.unlink()
    try:
        passed, failed, skipped = summed(reports)
    finally:
        truncated.write_text(text)
    return passed, failed + 1, skipped


def test_the_whole_run_lists_every_step_but_the_quick_runs_own(tmp_path):
    """The steps of tests/ as `ctest -N -L full` lists them: every one but those of the quick run
    alone; and a step declared outside the whole run is refused."""
    build = tmp_path / "run"
    configured = subprocess.run(
        ["cmake", "-G", "Ninja", "-S", REPO / "tests", "-B", build], capture_output=True, text=True
    )
    assert configured.returncode == 0, configured.stdout + configured.stderr

    shown = subprocess.run(
        ["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True, check=True
    )
    labels = {
        test["name"]: {label for p in test["properties"] if p["name"] == "LABELS" for label in p["value"]}
        for test in json.loads(shown.stdout)["tests"]
    }

    def listed(label: str) -> set[str]:
        return {name for name, its in labels.items() if label in its}

    every, full, quick_only = set(labels), listed("full"), listed("quick-only")
    assert quick_only == {"build.quick", "suite.quick"}
    assert full == every - quick_only
    assert {name.split(".")[0] for name in full} >= {
        "check",
        "build",
        "codec",
        "suite",
        "run",
        "setup",
        "fuzz",
    }
    refused = tmp_path / "refused"
    refused.mkdir()
    (refused / "CMakeLists.txt").write_text(
        f"cmake_minimum_required(VERSION 3.26)\nproject(r LANGUAGES NONE)\nenable_testing()\n"
        f"set(TARNINFRA_CHECKOUT {REPO})\ninclude({REPO}/tests/run/steps.cmake)\n"
        "tarninfra_step(suite.lost suite LABELS quick TIMEOUT 60 COMMAND true)\n"
    )
    done = subprocess.run(
        ["cmake", "-G", "Ninja", "-S", refused, "-B", refused / "b"], capture_output=True, text=True
    )
    assert done.returncode != 0
    assert "tarninfra_step(suite.lost): every step is in the whole run" in done.stderr


def test_a_failing_suite_alone_fails_the_run(tmp_path):
    # Every step leaves its report: only ctest's own status says that the run failed.
    done = run_test_sh(tmp_path, SUITE_STEPS)
    assert closing(done.stdout.splitlines()) == (5, 2, 3), done.stdout
    assert done.returncode != 0, done.stdout


def test_the_figures_give_each_subject_one_line_and_each_value_once(tmp_path):
    reports = tmp_path / "reports"
    reports.mkdir()
    steps = tmp_path / "steps.xml"
    steps.write_text("<testsuite/>")
    figures = tmp_path / "figures.txt"
    figures.write_text(
        "[release] sweep, import: 187 failure points\n"
        "[clang] sweep, import: 187 failure points\n"
        "[sanitize] sweep, import: 184 failure points\n"
        "[release] sweep, brief: 355 failure points\n"
        "fuzzing: 10 executions\n"
    )
    closed = subprocess.run(
        [sys.executable, REPO / "scripts/inside/reports.py", "close", steps, reports, figures],
        capture_output=True,
        text=True,
    )
    assert closed.stdout.splitlines() == [
        "== figures of this run",
        "sweep, import: [release, clang] 187 failure points; [sanitize] 184 failure points",
        "[release] sweep, brief: 355 failure points",
        "fuzzing: 10 executions",
        "tests: 0 passed, 0 failed, 0 skipped",
    ], closed.stderr
