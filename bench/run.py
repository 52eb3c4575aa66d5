"""Every benchmark of tarninfra, printed as one table (run it through scripts/bench).

Each row divides a measurement by another taken side by side in the same run. Both are repeated
in rounds, alternating between them, so that the machine's drift falls on both alike; a row shows
the median of each, the median of the rounds' ratios, and the spread of those ratios (first to
third quartile). Deterministic rows (sizes) have no spread.

    run.py [--build DIR] [--rounds N] [--json FILE]

DIR is the benchmark build tree of scripts/bench (the build step's mirrors, decode_bench,
tablegen); the interpreter that runs this script must have the tarninfra wheel installed.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import json
import os
import pathlib
import platform
import py_compile
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent
PROBE = HERE / "probe.py"
MODULES = ("doctrine", "_assets")


@dataclasses.dataclass
class Row:
    what: str
    against: str
    measured: list[float]
    baseline: list[float]
    unit: str  # "s", "B", "B/s"
    goal: str = ""  # "<= 0.85", ">= 3", or a word for goals that are not a bound
    verdict: str | None = None  # for goals that are not a bound
    note: str = ""

    def ratios(self) -> list[float]:
        return [m / b for m, b in zip(self.measured, self.baseline, strict=True)]

    def ratio(self) -> float:
        return statistics.median(self.ratios())

    def spread(self) -> str:
        ratios = self.ratios()
        if len(ratios) < 4 or max(ratios) == min(ratios):
            return "exact" if len(set(ratios)) == 1 else "-"
        q1, _, q3 = statistics.quantiles(ratios, n=4)
        return f"{q1:.3f}-{q3:.3f}"

    def judged(self) -> str:
        if self.verdict is not None:
            return self.verdict
        if not self.goal:
            return ""
        op, bound = self.goal.split()
        met = self.ratio() <= float(bound) if op == "<=" else self.ratio() >= float(bound)
        return "ok" if met else "MISS"


def quantity(value: float, unit: str) -> str:
    if unit == "s":
        for scale, name in ((1e-9, "ns"), (1e-6, "us"), (1e-3, "ms"), (1.0, "s")):
            if value < scale * 1000 or name == "s":
                return f"{value / scale:.3g} {name}"
    if unit == "B/s":
        return f"{value / 1e9:.3g} GB/s" if value >= 1e9 else f"{value / 1e6:.3g} MB/s"
    if unit == "B":
        return f"{value:,.0f} B" if abs(value) < 10_000 else f"{value / 1024:,.1f} KiB"
    if unit == "n":  # a count
        return f"{value:,.0f}"
    return f"{value:.3g} {unit}"


def median_of(values: list[float], unit: str) -> str:
    return quantity(statistics.median(values), unit)


def probe(mirrors: pathlib.Path, *args: str) -> str:
    result = subprocess.run(
        [sys.executable, "-I", str(PROBE), str(mirrors), *args], capture_output=True, text=True, cwd=REPO
    )
    if result.returncode != 0:
        sys.exit(f"probe {' '.join(args)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


# ---- the pure-Python mirrors ---------------------------------------------------------------------


def prepare_mirrors(build: pathlib.Path) -> pathlib.Path:
    """The mirror package, compiled to .pyc (the environment may forbid writing them on import)."""
    package = build / "generated" / "bench" / "mirror"
    for module in MODULES:
        if not (package / f"{module}.py").exists():
            sys.exit(f"{package / module}.py is missing: build the benchmarks first (scripts/bench)")
    (package / "__init__.py").touch()
    for source in package.glob("*.py"):
        py_compile.compile(
            str(source), doraise=True, invalidation_mode=py_compile.PycInvalidationMode.TIMESTAMP
        )
    return package.parent


def check_mirrors(mirrors: pathlib.Path) -> None:
    """A comparison with a mirror that differs from the module would be void."""
    code = """
import sys
import mirror.doctrine as m, mirror._assets as ma, tarninfra.doctrine as d, tarninfra._assets as a
names = ("SOURCE_TIERS", "QUALITY_BAR", "SECTION_ORDER", "RESEARCH_STREAMS", "SOURCES", "Any")
for name in names:
    assert getattr(m, name) == getattr(d, name), name
assert list(ma.ASSETS.items()) == list(a.ASSETS.items()), "ASSETS"
class Text(str):
    def __str__(self): return "other"
for stream in [*d.RESEARCH_STREAMS, "", "it's", "{x}", 42, None, True, 1.5, Text("x")]:
    got, want = d.brief(stream), m.brief(stream)
    assert list(got.items()) == list(want.items()) and got["stream"] is stream, stream
"""
    result = subprocess.run(
        [sys.executable, "-I", "-c", f"import sys; sys.path.insert(0, {str(mirrors)!r})\n{code}"],
        capture_output=True,
        text=True,
    )
    if result.returncode != 0:
        sys.exit(f"the pure-Python mirrors differ from the modules:\n{result.stderr}")


# ---- the measurements ----------------------------------------------------------------------------


def brief_rows(mirrors: pathlib.Path, rounds: int) -> list[Row]:
    samples = json.loads(probe(mirrors, "brief", str(rounds)))
    ns = {k: [v * 1e-9 for v in vs] for k, vs in samples.items()}
    return [
        Row("brief per call", "pure-Python brief", ns["native"], ns["python"], "s", "<= 0.85"),
        Row("brief per call", "floor (display, no call)", ns["native"], ns["floor"], "s", "<= 1.10"),
        Row(
            "brief per call",
            "floor, instruction 1 joined",
            ns["native"],
            ns["joined"],
            "s",
            "<= 1.10",
            note="the display with the one new text a call must make",
        ),
    ]


def import_rows(mirrors: pathlib.Path, rounds: int) -> list[Row]:
    probes = [
        (kind, f"{impl}.{module}")
        for module in MODULES
        for kind in ("import", "exec")
        for impl in ("tarninfra", "mirror")
    ]
    probes.append(("import", "mirror.empty"))
    samples: dict[tuple[str, str], list[float]] = {p: [] for p in probes}
    for r in range(rounds):
        shift = r % len(probes)
        for kind, name in probes[shift:] + probes[:shift]:
            samples[kind, name].append(int(probe(mirrors, kind, name)) * 1e-9)
    goals = {"doctrine": "<= 1.00", "_assets": "<= 1.50"}
    floor_goals = {"doctrine": "<= 1.50", "_assets": "<= 2.00"}
    rows = []
    for module in MODULES:
        rows.append(
            Row(
                f"first import, {module}",
                "an empty extension",
                samples["import", f"tarninfra.{module}"],
                samples["import", "mirror.empty"],
                "s",
                floor_goals[module],
            )
        )
        for kind, label in (("import", "first import"), ("exec", "execution alone")):
            rows.append(
                Row(
                    f"{label}, {module}",
                    "pure-Python module (.pyc)",
                    samples[kind, f"tarninfra.{module}"],
                    samples[kind, f"mirror.{module}"],
                    "s",
                    goals[module] if kind == "import" else "",
                )
            )
        if module == "doctrine":
            rows.append(
                Row(
                    "first import, an empty extension",
                    "pure-Python doctrine (.pyc)",
                    samples["import", "mirror.empty"],
                    samples["import", "mirror.doctrine"],
                    "s",
                    note="what loading any extension costs",
                )
            )
    return rows


# The execution slots counted the same way before the work on their cost (commit 2665b57, with
# today's documents): the doctrine's goal is half of it. Counts of instructions are the same on
# every machine with the same interpreter and compiler.
EXECUTION_INSTRUCTIONS_BEFORE = {"doctrine": 102_593, "_assets": 1_071_717}
EXECUTION_INSTRUCTIONS_GOAL = {"doctrine": "<= 0.50", "_assets": ""}


def callgrind(entry: str, command: list[str], **run) -> int:
    """Instructions that callgrind counts in the functions matching ``entry`` over one run of
    ``command`` (``run``: subprocess.run's cwd and env)."""
    with tempfile.TemporaryDirectory() as out:
        result = subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out}/counts",
                "--collect-atstart=no",
                f"--toggle-collect={entry}",
                *command,
            ],
            capture_output=True,
            text=True,
            **run,
        )
        if result.returncode != 0:
            sys.exit(f"callgrind failed:\n{result.stderr[-2000:]}")
        return int(re.search(r"^summary: (\d+)", pathlib.Path(out, "counts").read_text(), re.M).group(1))


def instructions(
    mirrors: pathlib.Path, name: str, mode: str = "exec", step: str = "_imp_exec_dynamic"
) -> int:
    """Instructions of one run of an extension's import step (the execution slot, or loading and
    the creation slot: `_imp_create_dynamic`), counted by callgrind in a fresh interpreter with a
    fixed hash seed (string hashing decides some dictionary probes)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")} | {"PYTHONHASHSEED": "0"}
    command = [sys.executable, "-s", "-P", str(PROBE), str(mirrors), mode, name]
    return callgrind(f"{step}*", command, cwd=REPO, env=env)


def instruction_rows(mirrors: pathlib.Path) -> list[Row]:
    empty = instructions(mirrors, "mirror.empty", "import", "_imp_create_dynamic")
    rows = []
    for module in MODULES:
        rows.append(
            Row(
                f"instructions, loading and creation, {module}",
                "an empty extension",
                [instructions(mirrors, f"tarninfra.{module}", "import", "_imp_create_dynamic")],
                [empty],
                "n",
                note="the dynamic loader binding symbols, the creation slot",
            )
        )
        rows.append(
            Row(
                f"instructions, execution, {module}",
                "the count before (2665b57)",
                [instructions(mirrors, f"tarninfra.{module}")],
                [EXECUTION_INSTRUCTIONS_BEFORE[module]],
                "n",
                EXECUTION_INSTRUCTIONS_GOAL[module],
            )
        )
    return rows


def decode_bench(build: pathlib.Path, *args: str) -> str:
    result = subprocess.run([str(build / "decode_bench"), *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"decode_bench {' '.join(args)} failed:\n{result.stderr}")
    return result.stdout


@dataclasses.dataclass
class DecodeRuns:
    """decode_bench's runs: output bytes per second by run name and repetition, and each run's
    counters (the trade-off's block sizes and tokens)."""

    speed: dict[str, dict[int, float]]
    counters: dict[str, dict[str, float]]


def decode_runs(build: pathlib.Path, rounds: int) -> DecodeRuns:
    output = decode_bench(
        build,
        "--benchmark_format=json",
        f"--benchmark_repetitions={rounds}",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_min_time=0.05s",
    )
    runs = DecodeRuns({}, {})
    for b in json.loads(output)["benchmarks"]:
        if b["run_type"] == "iteration":
            if "error_occurred" in b:
                sys.exit(f"decode_bench {b['run_name']}: {b.get('error_message')}")
            runs.speed.setdefault(b["run_name"], {})[b["repetition_index"]] = b["bytes_per_second"]
            runs.counters[b["run_name"]] = b
    return runs


def paired(runs: dict[int, float], other: dict[int, float]) -> tuple[list[float], list[float]]:
    reps = sorted(runs)
    return [runs[i] for i in reps], [other[i] for i in reps]


def decode_rows(runs: DecodeRuns) -> list[Row]:
    rows = []
    for module in MODULES:
        comparisons = (
            ("decode", "inflate", "zlib inflate, level 9", ">= 3" if module == "_assets" else ""),
            ("decode", "lz4", "LZ4 safe decoder, HC level 12", ">= 0.8" if module == "_assets" else ""),
            ("decode", "copy", "plain copy of the image", ""),
            (
                "decode_alternating",
                "lz4_alternating",
                "LZ4, two blocks alternating",
                ">= 0.7" if module == "_assets" else "",
            ),
        )
        for ours, other, label, goal in comparisons:
            what = "decoding the table" if ours == "decode" else "decoding, two blocks alternating"
            measured, baseline = paired(runs.speed[f"{ours}/{module}"], runs.speed[f"{other}/{module}"])
            rows.append(Row(f"{what}, {module}", label, measured, baseline, "B/s", goal))
    return rows


def trade_off_lambdas(runs: DecodeRuns) -> list[str]:
    """The lambdas of decode_bench's trade-off, as it names them, ascending."""
    prefix = "trade_off_alternating/_assets/"
    return sorted((n[len(prefix) :] for n in runs.speed if n.startswith(prefix)), key=float)


# Where callgrind counts one decode: each decoder's entry point.
DECODE_ENTRY = {"lzss": "tarninfra::lzss::decode(*", "lz4": "LZ4_decompress_safe*"}


def decode_instructions(build: pathlib.Path, block: str, decoder: str) -> int:
    """Instructions of one decode of a block file (decode_bench --cold), counted by callgrind."""
    return callgrind(DECODE_ENTRY[decoder], [str(build / "decode_bench"), "--cold", decoder, block])


def cold_samples(
    build: pathlib.Path, rounds: int, lambdas: list[str]
) -> tuple[dict[tuple[str, str], list[float]], dict[tuple[str, str], int]]:
    """One decode per fresh process, the block freshly mapped and flushed from the caches, the
    output's pages present but flushed too: the decoder as a first import meets it, with its
    branch predictors and caches cold. Both decoders and both modules take turns, and with them
    the asset table's block at each point of the trade-off. Output bytes per second, by (block,
    decoder); and the instructions of one decode of each, by callgrind."""
    samples: dict[tuple[str, str], list[float]] = {}
    with tempfile.TemporaryDirectory() as blocks:
        decode_bench(build, "--write-blocks", blocks)
        probes = [(module, decoder) for module in MODULES for decoder in ("lzss", "lz4")]
        probes += [(f"_assets.lambda-{lam}", "lzss") for lam in lambdas]
        counts = {(b, d): decode_instructions(build, f"{blocks}/{b}.{d}", d) for b, d in probes}
        for r in range(rounds):
            shift = r % len(probes)
            for block, decoder in probes[shift:] + probes[:shift]:
                ns, size = (
                    int(x)
                    for x in decode_bench(build, "--cold", decoder, f"{blocks}/{block}.{decoder}").split()
                )
                samples.setdefault((block, decoder), []).append(size / (ns * 1e-9))
    return samples, counts


def cold_decode_rows(
    samples: dict[tuple[str, str], list[float]], counts: dict[tuple[str, str], int]
) -> list[Row]:
    rows = []
    for module in MODULES:
        rows.append(
            Row(
                f"decoding the table cold, {module}",
                "LZ4 cold, HC level 12",
                samples[module, "lzss"],
                samples[module, "lz4"],
                "B/s",
                ">= 0.6" if module == "_assets" else "",
            )
        )
        rows.append(
            Row(
                f"instructions, one decode, {module}",
                "LZ4's of the same image",
                [counts[module, "lzss"]],
                [counts[module, "lz4"]],
                "n",
                "<= 1.22" if module == "_assets" else "",
            )
        )
    return rows


# The trade-off's bound on the block: at most this much above the smallest the format allows.
TRADE_OFF_SIZE_BOUND = 0.03


def trade_off_table(
    runs: DecodeRuns,
    cold: dict[tuple[str, str], list[float]],
    counts: dict[tuple[str, str], int],
    chosen: float,
) -> str:
    """The asset table's parse at each lambda: its block against the smallest, the instructions
    of one decode, its decoding two blocks alternating and cold against LZ4's, each ratio the
    median of the rounds'. Marks the
    table's own lambda, the smallest block, and the fastest alternating point within the bound
    (the point the table's lambda should be)."""
    lambdas = trade_off_lambdas(runs)
    smallest = runs.counters[f"trade_off_alternating/_assets/{lambdas[0]}"]["block_bytes"]
    points = []
    for lam in lambdas:
        name = f"trade_off_alternating/_assets/{lam}"
        counters = runs.counters[name]
        alternating = Row("", "", *paired(runs.speed[name], runs.speed["lz4_alternating/_assets"]), "B/s")
        cold_row = Row("", "", cold[f"_assets.lambda-{lam}", "lzss"], cold["_assets", "lz4"], "B/s")
        points.append((lam, counters, alternating, cold_row))
    # Of the points within the bound, the smallest block among those within a hundredth of the
    # fastest: the rounds' spread is about that wide.
    within = [p for p in points if p[1]["block_bytes"] <= smallest * (1 + TRADE_OFF_SIZE_BOUND)]
    best = max(p[2].ratio() for p in within)
    fastest = next(p[0] for p in within if p[2].ratio() >= best * 0.99)
    header = (
        "lambda (B/ns)",
        "block",
        "above smallest",
        "references",
        "literals",
        "instructions",
        "alternating",
        "of LZ4",
        "spread",
        "cold",
        "of LZ4",
        "spread",
        "",
    )
    lines = [header]
    for lam, counters, alternating, cold_row in points:
        marks = []
        if float(lam) == chosen:
            marks.append("chosen: the table's")
        if lam == lambdas[0]:
            marks.append("smallest block")
        if lam == fastest:
            marks.append(f"fastest within {TRADE_OFF_SIZE_BOUND:.0%}")
        lines.append(
            (
                lam,
                f"{counters['block_bytes']:,.0f} B",
                f"{counters['block_bytes'] / smallest - 1:.2%}",
                f"{counters['references']:,.0f}",
                f"{counters['literals']:,.0f}",
                f"{counts[f'_assets.lambda-{lam}', 'lzss']:,}",
                median_of(alternating.measured, "B/s"),
                f"{alternating.ratio():.3f}",
                alternating.spread(),
                median_of(cold_row.measured, "B/s"),
                f"{cold_row.ratio():.3f}",
                cold_row.spread(),
                ", ".join(marks),
            )
        )
    lz4 = f"LZ4: one decode {counts['_assets', 'lz4']:,} instructions"
    return aligned(lines, right=set(range(1, 12))) + "\n" + lz4


def token_costs(build: pathlib.Path) -> str:
    fit = json.loads(decode_bench(build, "--token-costs"))
    parts = [
        f"{name} {fit[name][0] / 1000:.2f} ns"
        for name in ("literal", "near", "middle", "far", "long_copy", "move")
    ]
    return (
        "decode costs fitted now (median of 7 fits over random blocks): "
        + ", ".join(parts)
        + f"; residual {fit['relative_residual'][0]:.1%}"
    )


# What each artefact may bind at load (the interpreter loads extensions with every symbol bound
# at once, about 0.6 us a symbol on the machine of the study behind these goals).
SYMBOL_BUDGET = {"doctrine": 60, "_assets": 40}


def bound_symbols(artefact: str) -> tuple[list[str], list[str]]:
    """The undefined entries of the artefact's dynamic symbol table: the interpreter's (Py, _Py)
    and the others (the C library's), each name once."""
    result = subprocess.run(["nm", "-D", "--undefined-only", artefact], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"nm failed on {artefact}:\n{result.stderr}")
    names = {line.split()[-1].split("@")[0] for line in result.stdout.splitlines() if line.strip()}
    interpreter = sorted(n for n in names if n.startswith(("Py", "_Py")))
    return interpreter, sorted(names - set(interpreter))


def symbol_rows() -> list[Row]:
    rows = []
    for module in MODULES:
        artefact = importlib.util.find_spec(f"tarninfra.{module}").origin
        interpreter, others = bound_symbols(artefact)
        rows.append(
            Row(
                f"symbols bound at load, {module}",
                f"budget of {SYMBOL_BUDGET[module]}",
                [len(interpreter)],
                [SYMBOL_BUDGET[module]],
                "n",
                "<= 1.00",
                note=f"interpreter's; and {len(others)} of the C library",
            )
        )
    return rows


def build_step_rows(build: pathlib.Path, rounds: int, found: dict[str, object]) -> list[Row]:
    rows = []
    with tempfile.TemporaryDirectory() as out:
        for module in MODULES:
            command = [str(build / "tablegen"), "--constants", f"src/tarninfra/{module}/constants.txt"]
            if module == "_assets":
                command += ["--assets", "assets"]
            command += ["--output", f"{out}/{module}.h", "--report", f"{out}/{module}.json"]
            times = []
            for _ in range(rounds):
                t0 = time.perf_counter()
                result = subprocess.run(command, capture_output=True, text=True, cwd=REPO)
                times.append(time.perf_counter() - t0)
                if result.returncode != 0:
                    sys.exit(f"tablegen failed:\n{result.stderr}")
            report = json.loads(pathlib.Path(out, f"{module}.json").read_text())
            found["lambda"] = float(report["lambda"])
            image, block, smallest, greedy = (
                float(report[key]) for key in ("image", "block", "size_optimal_block", "greedy_block")
            )
            rows += [
                Row(f"block, {module}", "its image", [block], [image], "B"),
                Row(
                    f"block, {module}",
                    "smallest block (lambda 0)",
                    [block],
                    [smallest],
                    "B",
                    f"<= {1 + TRADE_OFF_SIZE_BOUND:.2f}",
                    note=f"lambda {report['lambda']:g}",
                ),
                Row(
                    f"smallest block, {module}",
                    "greedy parse's block",
                    [smallest],
                    [greedy],
                    "B",
                    "optimum",
                    "ok",
                    f"{1 - smallest / greedy:.1%} smaller than greedy",
                ),
                Row(f"build step, {module}", "budget of 1 s", times, [1.0] * len(times), "s", "<= 1.00"),
            ]
    return rows


def memory_rows(mirrors: pathlib.Path, rounds: int) -> list[Row]:
    samples: dict[tuple[str, str, str], list[float]] = {}
    for _ in range(rounds):
        for module in MODULES:
            for impl in ("tarninfra", "mirror"):
                name = f"{impl}.{module}"
                measured = json.loads(probe(mirrors, "memory", name))
                measured["traced"] = int(probe(mirrors, "traced", name))
                for key, value in measured.items():
                    samples.setdefault((key, module, impl), []).append(float(value))
    rows = []
    for module in MODULES:
        for key, label in (
            ("allocator", "allocators' bytes in use"),
            ("traced", "tracemalloc peak"),
            ("resident", "resident set peak"),
        ):
            rows.append(
                Row(
                    f"memory, {module}: {label}",
                    "pure-Python module (.pyc)",
                    samples[key, module, "tarninfra"],
                    samples[key, module, "mirror"],
                    "B",
                )
            )
    return rows


# ---- the table -----------------------------------------------------------------------------------


def aligned(lines: list[tuple[str, ...]], right: set[int]) -> str:
    """Columns padded to their widest cell, a rule under the header line."""
    widths = [max(len(line[k]) for line in lines) for k in range(len(lines[0]))]
    out = []
    for n, line in enumerate(lines):
        cells = [
            c.rjust(w) if k in right else c.ljust(w)
            for k, (c, w) in enumerate(zip(line, widths, strict=True))
        ]
        out.append("  ".join(cells).rstrip())
        if n == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def table(rows: list[Row]) -> str:
    header = ("measured", "against", "this", "that", "ratio", "spread", "goal", "")
    lines = [header]
    for row in rows:
        lines.append(
            (
                row.what,
                row.against,
                median_of(row.measured, row.unit),
                median_of(row.baseline, row.unit),
                f"{row.ratio():.3f}",
                row.spread(),
                row.goal,
                " ".join(x for x in (row.judged(), row.note) if x),
            )
        )
    return aligned(lines, right={2, 3, 4})


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build" / "bench")
    parser.add_argument("--rounds", type=int, default=21, help="rounds of the timed rows (default 21)")
    parser.add_argument("--json", type=pathlib.Path, help="also write every sample to this file")
    args = parser.parse_args()
    build = args.build.resolve()
    rounds = max(args.rounds, 4)

    mirrors = prepare_mirrors(build)
    check_mirrors(mirrors)
    found: dict[str, object] = {}

    def decoding() -> list[Row]:
        found["runs"] = decode_runs(build, rounds)
        return decode_rows(found["runs"])

    def decoding_cold() -> list[Row]:
        found["cold"], found["counts"] = cold_samples(build, 3 * rounds, trade_off_lambdas(found["runs"]))
        return cold_decode_rows(found["cold"], found["counts"])

    rows = []
    for title, measure in (
        ("brief", lambda: brief_rows(mirrors, 5 * rounds)),
        ("imports", lambda: import_rows(mirrors, rounds)),
        ("instructions", lambda: instruction_rows(mirrors)),
        ("decoding", decoding),
        ("decoding cold", decoding_cold),
        ("symbols", symbol_rows),
        ("build step", lambda: build_step_rows(build, max(rounds // 3, 3), found)),
        ("memory", lambda: memory_rows(mirrors, max(rounds // 4, 3))),
    ):
        print(f"== measuring: {title}", file=sys.stderr, flush=True)
        rows += measure()
    print("== measuring: decode costs", file=sys.stderr, flush=True)
    costs = token_costs(build)

    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(
        f"tarninfra benchmarks: Python {platform.python_version()}, {platform.machine()}, "
        f"{os.cpu_count()} CPUs, load {load:.2f}; {rounds} rounds"
    )
    print(table(rows))
    print()
    print(
        "trade-off of the asset table's parse: block bytes plus lambda bytes a nanosecond of "
        "decoding (two blocks alternating, and cold, against LZ4's)"
    )
    print(trade_off_table(found["runs"], found["cold"], found["counts"], found["lambda"]))
    print(costs)
    if args.json:
        args.json.write_text(json.dumps([dataclasses.asdict(r) for r in rows], indent=1))


if __name__ == "__main__":
    main()
