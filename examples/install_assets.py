"""Writes every document of ASSETS under a directory, as the installer does, and lists what
it wrote. A key that would land outside the directory is refused, and nothing is written."""

import base64
import pathlib
import sys

from tarninfra._assets import ASSETS


def target(root: pathlib.Path, key: str) -> pathlib.Path:
    path = pathlib.PurePosixPath(key)
    if (
        path.is_absolute()
        or not path.parts
        or any(part in ("", ".", "..") for part in path.parts)
        or "\\" in key
    ):
        raise ValueError(f"refusing install path {key!r}: it would land outside {root}")
    resolved = (root / path).resolve()
    if not resolved.is_relative_to(root.resolve()):
        raise ValueError(f"refusing install path {key!r}: it would land outside {root}")
    return resolved


def install(root: pathlib.Path, assets: dict[str, str]) -> list[pathlib.Path]:
    plan = [(target(root, key), base64.b64decode(payload, validate=True)) for key, payload in assets.items()]
    for path, document in plan:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(document)
    return [path for path, _ in plan]


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: install_assets.py DIR", file=sys.stderr)
        return 2
    root = pathlib.Path(argv[0])
    if root.exists() and not root.is_dir():
        print(f"{root} is not a directory: give the directory to install into", file=sys.stderr)
        return 1
    try:
        written = install(root, ASSETS)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 1
    for path in written:
        print(f"{path.stat().st_size:7} {path.relative_to(root.resolve())}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
