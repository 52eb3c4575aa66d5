# shellcheck shell=bash
# black and ruff over the Python code (their settings in pyproject.toml).
sources=(tests bench examples python scripts/inside)
black --check -q "${sources[@]}" || { black --diff -q "${sources[@]}" | head -n 60; exit 1; }
ruff check -q "${sources[@]}"
