"""The benchmark table's row arithmetic (bench/run.py): each row's ratio, spread and verdict."""

from __future__ import annotations

import importlib.util
import pathlib
import sys

import pytest

RUN_PY = pathlib.Path(__file__).resolve().parents[1] / "bench" / "run.py"


@pytest.fixture(scope="module")
def run():
    spec = importlib.util.spec_from_file_location("bench_run", RUN_PY)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up by name
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[spec.name]


def row(run, measured, baseline, goal="", verdict=None):
    return run.Row("what", "against", measured, baseline, "s", goal, verdict)


@pytest.mark.parametrize(
    ("measured", "baseline", "ratio"),
    [
        ([1.0, 1.0, 1.0], [2.0, 2.0, 2.0], 0.5),  # this over that, not that over this
        ([1.0, 10.0, 100.0], [1.0, 1.0, 100.0], 1.0),  # the median of the rounds' ratios
        ([3.0, 6.0], [1.0, 2.0], 3.0),
    ],
)
def test_a_rows_ratio_is_the_median_of_its_rounds_this_over_that(run, measured, baseline, ratio):
    assert row(run, measured, baseline).ratio() == pytest.approx(ratio)


@pytest.mark.parametrize(
    ("ratio", "goal", "verdict"),
    [
        (0.5, "<= 1.00", "ok"),
        (0.5, "<= 0.40", "MISS"),
        (1.0, "<= 1.00", "ok"),  # a bound met exactly is met
        (0.5, ">= 0.40", "ok"),
        (0.5, ">= 3", "MISS"),
        (3.0, ">= 3", "ok"),
    ],
)
def test_a_bound_is_judged_by_its_direction(run, ratio, goal, verdict):
    assert row(run, [ratio] * 5, [1.0] * 5, goal).judged() == verdict


def test_a_goal_that_is_no_bound_keeps_its_verdict_and_no_goal_has_none(run):
    assert row(run, [2.0], [1.0], "optimum", "ok").judged() == "ok"
    assert row(run, [2.0], [1.0]).judged() == ""


@pytest.mark.parametrize(
    ("measured", "spread"),
    [
        ([1.0], "exact"),  # a size or a count
        ([1.0, 2.0], "-"),  # too few rounds for quartiles
        ([1.0, 2.0, 3.0, 4.0, 5.0], "1.500-4.500"),
    ],
)
def test_the_spread_is_the_rounds_quartiles(run, measured, spread):
    assert row(run, measured, [1.0] * len(measured)).spread() == spread
