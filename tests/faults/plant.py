"""Planted faults: each fault of faults.toml applied, alone, to a copy of the tree, and the test
run's steps that should catch it run there, until one does; then the copy is restored. A
maintainer's tool for judging the tests, whose --check (each fault still applies) is a step of
the run:

    bash scripts/env python3.14 tests/faults/plant.py [--workers N] [--jobs N] [--only ID...]

It writes build/faults/report.json (every fault, where it is, and what caught it, or that
nothing did) and prints the table. Each worker has a copy of the tree with the run's steps
(tests/CMakeLists.txt) configured in it, their builds under the worker's folder, rebuilt
incrementally; a fault's `suites` are steps of the run, by name, run through CTest with the
builds they need, and a fault caught by an earlier one runs no later one. The verdicts come
from the steps' JUnit reports. A fault that does not build is reported as such: a fault must
build to count.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import pathlib
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import tomllib
import xml.etree.ElementTree as ElementTree

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
WORK = CHECKOUT / "build" / "faults"  # --work changes it
# What the copies leave out: the checkout's builds, releases and history.
NOT_COPIED = {"build", "dist", ".git"}
# A step and the builds it needs take minutes (the release and a suite on the debug
# interpreter the most); past this, a fault made something hang.
STEP_TIMEOUT = 3600
# The run's settings in the copies: a hung test fails in minutes, and the fuzzers' short run
# finds a slip in the decoder.
SETTINGS = ["TARNINFRA_TEST_TIMEOUT=300", "TARNINFRA_FUZZ_SECONDS=30"]


class Worker:
    """A copy of the tree, the run's steps configured in it, and their builds."""

    def __init__(self, number, jobs):
        self.root = WORK / f"w{number}"
        self.tree = self.root / "tree"
        self.run_dir = self.root / "run"
        self.jobs = jobs
        if self.tree.exists():
            shutil.rmtree(self.tree)
        # Copied as new files, not with the checkout's times: a build tree of an earlier run,
        # which may hold objects of a fault that run had planted, then rebuilds them.
        shutil.copytree(
            CHECKOUT,
            self.tree,
            ignore=lambda d, names: NOT_COPIED if d == str(CHECKOUT) else (),
            copy_function=shutil.copy,
        )

    def run(self, command, log, timeout=STEP_TIMEOUT, **options):
        with open(log, "a") as out:
            out.write(f"$ {' '.join(map(str, command))}\n")
            out.flush()
            try:
                return subprocess.run(
                    command, stdout=out, stderr=subprocess.STDOUT, timeout=timeout, **options
                ).returncode
            except subprocess.TimeoutExpired:
                return "timeout"

    def step(self, name, log, reports):
        """Runs the step `name` of the copy's run, and the builds it needs, through CTest; returns
        ctest's status and its report of the steps that ran."""
        # Configured for every step, so that a fault in the run's own declarations is met.
        settings = [f"-D{s}" for s in [f"TARNINFRA_BUILD={self.root / 'build'}", *SETTINGS]]
        if self.run(["cmake", "-S", self.tree / "tests", "-B", self.run_dir, "-G", "Ninja", *settings], log):
            return "configure", {}
        shutil.rmtree(reports, ignore_errors=True)
        reports.mkdir(parents=True)
        # -x: a suite stops at its first failure, which is all a verdict needs.
        (self.root / "pytest-args").write_bytes(b"-x\0")
        environment = {k: v for k, v in os.environ.items() if k != "CI"} | {
            "TARNINFRA_REPORTS": str(reports),
            "TARNINFRA_FIGURES": str(self.root / "figures.txt"),
            "TARNINFRA_PYTEST_ARGS": str(self.root / "pytest-args"),
            "TARNINFRA_JOBS": str(self.jobs),
        }
        steps = reports / "steps.xml"
        status = self.run(
            [
                "ctest",
                "--test-dir",
                self.run_dir,
                "-R",
                f"^{re.escape(name)}$",
                "--output-on-failure",
                "--output-junit",
                steps,
            ],
            log,
            env=environment,
        )
        try:
            ran = {case.get("name"): case.get("status") for case in ElementTree.parse(steps).iter("testcase")}
        except OSError, ElementTree.ParseError:
            ran = {}
        return status, ran


def failures_of(report):
    """The failed tests of a JUnit report (pytest's or GoogleTest's), by name."""
    try:
        # A failure's message may hold the bytes that a test fed its code, raw.
        text = pathlib.Path(report).read_bytes().decode("utf-8", "replace")
        root = ElementTree.fromstring(re.sub(r"[\x00-\x08\x0b\x0c\x0e-\x1f]", "?", text))
    except OSError, ElementTree.ParseError:
        return None
    failed = []
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(f"{case.get('classname')}::{case.get('name')}")
    return failed


def build_refusal(log):
    """What in our own build refused the fault, from its log: the build step (its check of the
    block it made, or of the shipped constants it read), or a compiler warning (warnings are
    errors in our builds); None for anything else, which is a fault that does not build, not
    one that is caught."""
    text = log.read_text(errors="replace")
    for line in text.splitlines():
        if line.startswith("tablegen: "):  # its check of its block, or of the shipped constants
            return line
        if "error:" in line and "[-Werror" in line:
            return "compiler: " + line.split("error:", 1)[1].strip()
    return None


def default_suites(file):
    """The steps of the run that should catch a fault in `file`, cheapest first: the codec's
    and the build step's own tests before the Python suites for the codec and the build step."""
    if (
        file.startswith("tools/")
        or file.startswith("src/frame/lzss_")
        or file == "src/frame/constant_table.h"
    ):
        return ["codec.cpp", "suite.quick", "suite.release", "codec.sanitize", "suite.sanitize"]
    return [
        "suite.quick",
        "suite.debug-allocator",
        "suite.release",
        "suite.debug-interpreter",
        "suite.sanitize",
    ]


def plant(worker, fault):
    """Applies `fault` to the worker's tree, runs its steps in order until one fails, and
    restores the tree; returns the fault's result."""
    path = worker.tree / fault["file"]
    original = path.read_text()
    found = original.count(fault["find"])
    if found != 1:
        return {"caught_by": None, "problem": f"the text to replace occurs {found} times"}
    log = worker.root / "logs" / f"{fault['id']}.log"
    log.parent.mkdir(parents=True, exist_ok=True)
    log.unlink(missing_ok=True)
    path.write_text(original.replace(fault["find"], fault["replace"]))
    result = {"caught_by": None, "ran": []}
    try:
        for suite in fault["suites"]:
            reports = worker.root / "reports" / fault["id"] / suite
            started = time.monotonic()
            status, ran = worker.step(suite, log, reports)
            result["ran"].append([suite, round(time.monotonic() - started)])
            if status == 0:
                continue
            if status == "configure":
                refused = next((line for line in log.read_text().splitlines() if "CMake Error" in line), "")
                result["caught_by"] = {"suite": "configure", "tests": [refused.strip() or "the run's steps"]}
                return result
            # A build it needed failed: refused by our own build (a catch), or not built at all.
            builds = [name for name, outcome in ran.items() if name != suite and outcome == "fail"]
            if builds:
                refused = build_refusal(log)
                if refused:
                    result["caught_by"] = {"suite": "build", "tests": [refused]}
                else:
                    result["problem"] = f"does not build: {builds[0]} (see {log.relative_to(CHECKOUT)})"
                return result
            failed = failures_of(reports / f"{suite}.xml") or []
            if status == "timeout":
                failed = ["timed out (a test that does not end)"]
            elif ran.get(suite) != "fail":
                result["problem"] = f"{suite} did not run ({ran.get(suite)}; see {log.relative_to(CHECKOUT)})"
                return result
            elif not failed:
                failed = [f"{suite} failed, no test reported"]
            result["caught_by"] = {"suite": suite, "tests": failed[:3]}
            return result
        return result
    finally:
        path.write_text(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=2, help="build jobs per worker (TARNINFRA_JOBS)")
    parser.add_argument("--only", nargs="*", help="the ids of the faults to plant")
    parser.add_argument("--faults", default=pathlib.Path(__file__).with_name("faults.toml"))
    parser.add_argument("--check", action="store_true", help="only check that each fault applies")
    parser.add_argument(
        "--work", type=pathlib.Path, help="the folder of the copies and results (build/faults)"
    )
    parser.add_argument(
        "--resume",
        action="store_true",
        help="keep the results of an earlier run (results.jsonl) for its faults",
    )
    args = parser.parse_args()
    global WORK
    WORK = (args.work or WORK).resolve()
    faults = tomllib.loads(pathlib.Path(args.faults).read_text())["fault"]
    ids = [f["id"] for f in faults]
    assert len(set(ids)) == len(ids), "fault ids must be distinct"
    for fault in faults:
        fault.setdefault("suites", default_suites(fault["file"]))
    if args.only:
        faults = [f for f in faults if f["id"] in args.only]
    if args.check:
        wrong = [
            f"{f['id']}: occurs {count} times"
            for f in faults
            if (count := (CHECKOUT / f["file"]).read_text().count(f["find"])) != 1
            or f["find"] == f["replace"]
        ]
        print("\n".join(wrong) or f"{len(faults)} faults, each applies once")
        return 1 if wrong else 0
    WORK.mkdir(parents=True, exist_ok=True)
    # Each result as it comes, so that a run cut short can be resumed.
    journal = WORK / "results.jsonl"
    results, lock = {}, threading.Lock()
    if args.resume and journal.exists():
        for line in journal.read_text().splitlines():
            done = json.loads(line)
            results[done.pop("id")] = done
    else:
        journal.write_text("")
    known = {f["id"] for f in faults}
    results = {k: v for k, v in results.items() if k in known}
    pending = queue.Queue()
    for fault in faults:
        if fault["id"] not in results:
            pending.put(fault)

    def work(number):
        worker = Worker(number, args.jobs)
        while True:
            try:
                fault = pending.get_nowait()
            except queue.Empty:
                return
            result = plant(worker, fault)
            with lock:
                results[fault["id"]] = result
                with open(journal, "a") as out:
                    out.write(json.dumps({"id": fault["id"], **result}, ensure_ascii=False) + "\n")
                caught = result["caught_by"]
                shown = (
                    f"{caught['suite']}: {caught['tests'][0]}"
                    if caught
                    else result.get("problem", "SURVIVED")
                )
                print(f"[{len(results)}/{len(faults)}] {fault['id']}: {shown}", flush=True)

    with concurrent.futures.ThreadPoolExecutor(args.workers) as pool:
        for future in [pool.submit(work, n) for n in range(min(args.workers, pending.qsize()))]:
            future.result()
    table = [{**{k: f[k] for k in ("id", "file", "function", "what")}, **results[f["id"]]} for f in faults]
    (WORK / "report.json").write_text(json.dumps(table, indent=1, ensure_ascii=False) + "\n")
    print("\n| fault | where | caught by |\n|---|---|---|")
    for row in table:
        caught = row["caught_by"]
        shown = (
            f"{caught['suite']}: `{caught['tests'][0]}`"
            if caught
            else f"**{row.get('problem', 'survived')}**"
        )
        print(f"| {row['what']} | `{row['file']}` `{row['function']}` | {shown} |")
    return 1 if any(not row["caught_by"] for row in table) else 0


if __name__ == "__main__":
    sys.exit(main())
