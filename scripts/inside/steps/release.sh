# shellcheck shell=bash
# release.sh DIR VENV: the release (scripts/dist) in DIR, its wheel for this machine installed in
# a fresh VENV.
bash scripts/inside/dist.sh "$1"
fresh_venv "$2" "$(ls "$1"/tarninfra-*_"$(uname -m)".whl)"
