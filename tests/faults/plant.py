"""Planted faults: each fault of faults.toml applied, alone, to a copy of the tree, built, and
run against the suites that should catch it, until one does; then the copy is restored. A
maintainer's tool for judging the tests, not part of the test run:

    bash scripts/env python3.14 tests/faults/plant.py [--workers N] [--jobs N] [--only ID...]

It writes build/faults/report.json (every fault, where it is, and what caught it, or that
nothing did) and prints the table. Each worker has a copy of the tree and build trees of its
own under build/faults/, configured when a fault first needs them and rebuilt incrementally;
a fault caught by an earlier suite runs no later one. The suites (SUITES below): the codec's
unit tests; the plain Python suite; the same under the debug allocator; with the variant
builds; on the debug interpreter; under the sanitizers. Their verdicts come from their JUnit
reports. A fault that does not build is reported as such: a fault must build to count.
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
PYTHON = os.environ.get("TARNINFRA_PYTHON", "python3.14")
DEBUG_PYTHON = "python3.14-dbg"
# What the copies leave out: the checkout's builds, releases and history.
NOT_COPIED = {"build", "dist", ".git"}
# Tests that need the release's or a wheel's files, which this tool does not make.
# The codec's tests take seconds; a fault that makes the decoder loop for ever ends there.
CODEC_TIMEOUT = 120
# A Python suite takes a minute or two (ten on the debug interpreter); past that it hangs.
SUITE_TIMEOUT = 900
NEEDS_A_RELEASE = [
    "--deselect",
    "tests/test_packaging.py::test_wheel_holds_the_package_files",
    "--ignore",
    "tests/test_release.py",
]


def damages():
    """The damages of damaged_table, as the checkout's own build lists them (scripts/test)."""
    tool = CHECKOUT / "build" / "cpp" / "damaged_table"
    listed = subprocess.run([tool, "--list"], capture_output=True, text=True, check=True).stdout
    return [line.split("\t")[0] for line in listed.splitlines()]


class Worker:
    """A copy of the tree and its build trees."""

    def __init__(self, number, jobs):
        self.root = WORK / f"w{number}"
        self.tree = self.root / "tree"
        self.jobs = jobs
        self.configured = set()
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

    def run(self, command, log, timeout=900, **options):
        with open(log, "a") as out:
            out.write(f"$ {' '.join(map(str, command))}\n")
            out.flush()
            try:
                return subprocess.run(
                    command, stdout=out, stderr=subprocess.STDOUT, timeout=timeout, **options
                ).returncode
            except subprocess.TimeoutExpired:
                return "timeout"

    def build(self, name, log, target=None):
        """Builds the tree `name` of BUILDS (or only its `target`); True when it built."""
        directory = self.root / name
        if name not in self.configured:
            settings = BUILDS[name](self)
            status = self.run(
                ["cmake", "-S", self.tree, "-B", directory, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"]
                + [f"-D{s}" for s in ["TARNINFRA_WERROR=ON", *settings]],
                log,
            )
            if status != 0:
                return False
            self.configured.add(name)
        targets = ["--target", target] if target else []
        if self.run(["cmake", "--build", directory, "-j", str(self.jobs), *targets], log) != 0:
            return False
        if name in SITES and not target:
            site = self.root / f"site-{name}" / "tarninfra"
            shutil.rmtree(site.parent, ignore_errors=True)
            shutil.copytree(self.tree / "python" / "tarninfra", site)
            for artefact in directory.glob("*.so"):
                shutil.copy(artefact, site)
        return True


BUILDS = {
    # The modules, the build step and the codec's unit tests, as the quick run builds them.
    "release": lambda w: [
        "TARNINFRA_TESTS=ON",
        f"Python_EXECUTABLE={shutil.which(PYTHON)}",
    ],
    # Both modules once more per variant of scripts/test, by the release tree's build step.
    "variants": lambda w: [
        f"TARNINFRA_TABLEGEN={w.root / 'release' / 'tablegen'}",
        f"TARNINFRA_VARIANTS={';'.join(['expects-3.13', *damages()])}",
        f"Python_EXECUTABLE={shutil.which(PYTHON)}",
    ],
    "debug": lambda w: [
        f"TARNINFRA_TABLEGEN={w.root / 'release' / 'tablegen'}",
        f"Python_EXECUTABLE={shutil.which(DEBUG_PYTHON)}",
        "CMAKE_CXX_FLAGS_RELEASE=-O2",
    ],
    "sanitize": lambda w: [
        "CMAKE_CXX_COMPILER=g++",
        "TARNINFRA_SANITIZE=address,undefined",
        "CMAKE_CXX_FLAGS_RELEASE=-O2",
        "TARNINFRA_TESTS=ON",
        f"Python_EXECUTABLE={shutil.which(PYTHON)}",
    ],
}
SITES = {"release", "debug", "sanitize"}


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


def python_suite(worker, fault_log, report, site, python, *pytest_args, env=()):
    environment = dict(os.environ)
    environment.update(
        PYTHONPATH=str(worker.root / f"site-{site}"),
        TARNINFRA_TABLEGEN=str(worker.root / "release" / "tablegen"),
        TARNINFRA_VARIANTS="",
        TARNINFRA_RELEASE="",
        TARNINFRA_OPENCODE="",
        TARNINFRA_FIGURES="",
    )
    environment.update(env)
    command = [python, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", f"--junitxml={report}"]
    return worker.run(
        command + NEEDS_A_RELEASE + list(pytest_args),
        fault_log,
        timeout=SUITE_TIMEOUT,
        cwd=worker.tree,
        env=environment,
    )


def codec(worker, log, report):
    if not worker.build("release", log, target="codec_tests"):
        return "build"
    return worker.run(
        [worker.root / "release" / "codec_tests", f"--gtest_output=xml:{report}"], log, timeout=CODEC_TIMEOUT
    )


def quick(worker, log, report):
    if not worker.build("release", log):
        return "build"
    return python_suite(worker, log, report, "release", CHECKOUT / "build" / "test-venv" / "bin" / "python")


def malloc_debug(worker, log, report):
    if not worker.build("release", log):
        return "build"
    venv_python = CHECKOUT / "build" / "test-venv" / "bin" / "python"
    return python_suite(worker, log, report, "release", venv_python, env={"PYTHONMALLOC": "debug"})


def variants(worker, log, report):
    if not (worker.build("release", log) and worker.build("variants", log)):
        return "build"
    venv_python = CHECKOUT / "build" / "test-venv" / "bin" / "python"
    variant_dir = str(worker.root / "variants" / "variants")
    return python_suite(
        worker,
        log,
        report,
        "release",
        venv_python,
        "tests/test_constant_table.py",
        "tests/test_frame.py",
        env={"TARNINFRA_VARIANTS": variant_dir},
    )


def debug(worker, log, report):
    if not (worker.build("release", log) and worker.build("debug", log)):
        return "build"
    return python_suite(worker, log, report, "debug", shutil.which(DEBUG_PYTHON))


def sanitize(worker, log, report):
    if not worker.build("sanitize", log):
        return "build"
    status = worker.run(
        [worker.root / "sanitize" / "codec_tests", f"--gtest_output=xml:{report}"],
        log,
        timeout=4 * CODEC_TIMEOUT,
    )
    if status != 0:
        return status
    asan = subprocess.run(["g++", "-print-file-name=libasan.so"], capture_output=True, text=True).stdout
    return python_suite(
        worker,
        log,
        report,
        "sanitize",
        CHECKOUT / "build" / "test-venv" / "bin" / "python",
        "--deselect",
        "tests/test_constant_table.py::test_no_table_text_stands_whole_in_the_artefact",
        "--deselect",
        "tests/test_packaging.py::test_artefact_loads_no_library_beside_the_c_library",
        env={
            "LD_PRELOAD": asan.strip(),
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
            "PYTHONMALLOC": "malloc",
            "TARNINFRA_SANITIZED": "1",
            "TARNINFRA_TABLEGEN": str(worker.root / "sanitize" / "tablegen"),
        },
    )


SUITES = {
    "codec": codec,
    "quick": quick,
    "malloc-debug": malloc_debug,
    "variants": variants,
    "debug": debug,
    "sanitize": sanitize,
}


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
    """The suites that should catch a fault in `file`, cheapest first: the codec's and the
    build step's own tests before the Python suite for the codec and the build step."""
    if (
        file.startswith("tools/")
        or file.startswith("src/frame/lzss_")
        or file == "src/frame/constant_table.h"
    ):
        return ["codec", "quick", "variants", "sanitize"]
    return ["quick", "malloc-debug", "variants", "debug", "sanitize"]


def plant(worker, fault):
    """Applies `fault` to the worker's tree, runs its suites in order until one fails, and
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
            report = worker.root / "logs" / f"{fault['id']}.{suite}.xml"
            report.unlink(missing_ok=True)
            started = time.monotonic()
            status = SUITES[suite](worker, log, report)
            result["ran"].append([suite, round(time.monotonic() - started)])
            if status == "build":
                refused = build_refusal(log)
                if refused:
                    result["caught_by"] = {"suite": "build", "tests": [refused]}
                else:
                    result["problem"] = f"does not build (see {log.relative_to(CHECKOUT)})"
                return result
            if status == 0:
                continue
            failed = failures_of(report) or []
            if status == "timeout":
                failed = ["timed out (a test that does not end)"]
            elif not failed:
                failed = [f"exit status {status}, no test reported"]
            result["caught_by"] = {"suite": suite, "tests": failed[:3]}
            return result
        return result
    finally:
        path.write_text(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=2, help="build jobs per worker")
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
