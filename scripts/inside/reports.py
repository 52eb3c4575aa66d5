"""The test run's reports (JUnit XML): written for the steps whose runner writes none, and read,
step by step, into the run's closing figures.

    reports.py write REPORT [NAME STATUS MESSAGE]...
        a report of the cases given (STATUS: passed, failed or skipped)
    reports.py figure REPORT TEXT SECONDS
        TEXT with the report's {passed} and {skipped} cases and the step's {seconds}
    reports.py close STEPS REPORTS [FIGURES [LISTING]]
        the figures of a run: STEPS is ctest's report of the steps, REPORTS the folder of the
        steps' own reports (one STEP.xml for every step that ran), FIGURES the file of the
        figures the steps wrote, LISTING ctest's --show-only=json-v1 of the steps (their kinds
        and timeouts); exits 1 where a step that ran left no report
"""

from __future__ import annotations

import collections
import dataclasses
import json
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

# The kinds of step (scripts/inside/step.sh), each also a label of its steps.
KINDS = ("suite", "report", "check", "build")


@dataclasses.dataclass
class Counts:
    passed: int = 0
    failed: int = 0
    skipped: int = 0
    reasons: collections.Counter[str] = dataclasses.field(default_factory=collections.Counter)

    def add(self, other: Counts) -> None:
        self.passed += other.passed
        self.failed += other.failed
        self.skipped += other.skipped
        self.reasons.update(other.reasons)

    def line(self) -> str:
        return f"{self.passed} passed, {self.failed} failed, {self.skipped} skipped"


def outcome(case: ET.Element) -> tuple[str, str]:
    """A test case's outcome and, for a skip, its reason: the same rule for pytest's, ctest's and
    GoogleTest's reports (a failure or an error fails a case once; a skip, a case not run or a
    disabled one is skipped)."""
    if case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
        return "failed", ""
    skip = case.find("skipped")
    if skip is not None:
        return "skipped", skip.get("message") or (skip.text or "").strip() or "no reason given"
    if case.get("status") in ("notrun", "disabled") or case.get("result") == "skipped":
        return "skipped", case.get("status") or "skipped"
    return "passed", ""


def parse(report: pathlib.Path) -> ET.Element:
    """A report's root, read even where a failure's message holds raw bytes that a test fed its
    code (GoogleTest writes them as they are, which leaves its XML ill-formed); a report that
    still cannot be read counts as one failed case."""
    text = report.read_bytes().decode("utf-8", "replace")
    try:
        return ET.fromstring(re.sub(r"[\x00-\x08\x0b\x0c\x0e-\x1f]", "?", text))
    except ET.ParseError as error:
        root = ET.Element("testsuite")
        ET.SubElement(ET.SubElement(root, "testcase", name=report.name), "failure", message=str(error))
        return root


def count(report: pathlib.Path) -> Counts:
    counts = Counts()
    for case in parse(report).iter("testcase"):
        kind, reason = outcome(case)
        setattr(counts, kind, getattr(counts, kind) + 1)
        if reason:
            counts.reasons[reason] += 1
    return counts


def write(report: pathlib.Path, cases: list[tuple[str, str, str]]) -> None:
    suite = ET.Element("testsuite", name=report.stem, tests=str(len(cases)))
    for name, status, message in cases:
        case = ET.SubElement(suite, "testcase", name=name, classname=report.stem)
        if status == "failed":
            ET.SubElement(case, "failure", message=message)
        elif status == "skipped":
            ET.SubElement(case, "skipped", message=message)
        elif status != "passed":
            raise SystemExit(f"reports.py write: {status!r} is not passed, failed or skipped")
    report.parent.mkdir(parents=True, exist_ok=True)
    ET.ElementTree(suite).write(report, encoding="utf-8", xml_declaration=True)


def declared(show_only: pathlib.Path | None) -> dict[str, tuple[str, float]]:
    """Each step's kind and timeout, from ctest's --show-only=json-v1 listing of the run."""
    if not show_only or not show_only.is_file():
        return {}
    steps = {}
    for test in json.loads(show_only.read_text(encoding="utf-8")).get("tests", []):
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        kinds = [label for label in properties.get("LABELS", []) if label in KINDS]
        steps[test["name"]] = (kinds[0] if kinds else "", float(properties.get("TIMEOUT") or 0))
    return steps


def figure_lines(lines: list[str]) -> list[str]:
    """The figures, one line per subject (the text before its first ": "): the values that the
    suites reported for it, each once, under the names of the suites that reported it."""
    subjects: dict[str, dict[str, list[str]]] = {}
    for line in lines:
        match = re.fullmatch(r"\[([^\]]+)\] (.*)", line)
        label, text = match.groups() if match else ("", line)
        subject, _, value = text.partition(": ")
        subjects.setdefault(subject, {}).setdefault(value, []).append(label)
    shown = []
    for subject, values in subjects.items():
        parts = [
            (f"[{', '.join(labels)}] " if any(labels) else "", value) for value, labels in values.items()
        ]
        if len(parts) == 1:
            shown.append(
                f"{parts[0][0]}{subject}: {parts[0][1]}" if parts[0][1] else f"{parts[0][0]}{subject}"
            )
        else:
            shown.append(f"{subject}: " + "; ".join(f"{labels}{value}" for labels, value in parts))
    return shown


def close(
    steps: pathlib.Path, reports: pathlib.Path, figures: pathlib.Path | None = None, show_only=None
) -> int:
    """Prints the figures and the closing line; returns the exit status the figures call for."""
    kinds = declared(show_only)
    total = Counts()
    listed, quiet, missing, not_run = [], [], [], []
    for step in ET.parse(steps).getroot().iter("testcase"):
        name = step.get("name")
        seconds = float(step.get("time") or 0)
        skip = step.find("skipped")
        if step.get("status") == "notrun" and (skip is None or skip.get("message") != "SKIP_RETURN_CODE=77"):
            not_run.append(f"{name} ({skip.get('message') if skip is not None else 'not run'})")
            continue
        report = reports / f"{name}.xml"
        if not report.is_file():
            kind, timeout = kinds.get(name, ("", 0))
            if timeout and seconds >= timeout - 1:
                missing.append(f"{name} timed out after {seconds:.0f}s and left no report")
            else:
                missing.append(f"{name} ran and left no report ({report})")
            continue
        counts = count(report)
        total.add(counts)
        if kinds.get(name, ("",))[0] in ("check", "build") and not counts.failed and not counts.skipped:
            quiet.append(name)
        elif counts.passed + counts.failed + counts.skipped:
            listed.append((name, counts, seconds))
    lines = figures.read_text(encoding="utf-8").splitlines() if figures and figures.is_file() else []
    print("== figures of this run")
    for line in figure_lines(lines):
        print(line)
    width = max((len(name) for name, _, _ in listed), default=0)
    for name, counts, seconds in listed:
        print(f"{name:<{width}}  {counts.line()} in {seconds:.0f}s")
    if quiet:
        print(f"{len(quiet)} checks and builds passed")
    for reason, times in sorted(total.reasons.items(), key=lambda item: (-item[1], item[0])):
        print(f"skipped {times}x: {reason}")
    for name in not_run:
        print(f"not run: {name}")
    for text in missing:
        # A step that ran without a report is a run whose count would leave it out.
        print(f"failed: {text}")
        total.failed += 1
    print(f"tests: {total.line()}")
    return 1 if missing else 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["write"] and len(argv) >= 2 and (len(argv) - 2) % 3 == 0:
        cases = [tuple(argv[i : i + 3]) for i in range(2, len(argv), 3)]
        write(pathlib.Path(argv[1]), cases)
        return 0
    if argv[:1] == ["figure"] and len(argv) == 4:
        counts = count(pathlib.Path(argv[1]))
        print(argv[2].format(passed=counts.passed, skipped=counts.skipped, seconds=argv[3]))
        return 0
    if argv[:1] == ["close"] and len(argv) in (3, 4, 5):
        return close(*map(pathlib.Path, argv[1:]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
