# shellcheck shell=bash
# The benchmarks: the wheel in a fresh environment (built in a tree of its own,
# so that a test run beside it is not disturbed), the benchmark tree (the build
# step with its pure-Python mirrors, the decoder benchmark), then the table.
source scripts/inside/common.sh

step "building the wheel"
wheel=$(build_wheel build/bench-package)
fresh_venv build/bench-venv "$wheel"

step "building the benchmarks"
cmake_build build/bench CMAKE_BUILD_TYPE=Release TARNINFRA_MODULES=OFF TARNINFRA_BENCH=ON

step "measuring"
build/bench-venv/bin/python bench/run.py --build build/bench "$@"
