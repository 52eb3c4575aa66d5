"""tarninfra._assets: the table of install paths and payloads, its order and encoding, the
module around it, and the build step's refusal of bad input."""

import base64
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tarninfra._assets as assets_module
from tarninfra._assets import ASSETS
from conftest import REPO, run_child, tablegen
from documents.support import ASSET_KEYS as KEYS

DOC = (
    "Embedded install assets for tarn-install.\n\n"
    "Config file payloads (base64). This module is shipped compiled, so the\n"
    "text never appears as readable source in the shipped wheel.\n"
)


def documents():
    return {key: base64.b64decode(payload, validate=True) for key, payload in ASSETS.items()}


def test_the_twelve_entries_in_code_point_order():
    assert type(ASSETS) is dict
    assert list(ASSETS) == KEYS == sorted(KEYS)
    assert all(type(k) is str and type(v) is str for k, v in ASSETS.items())
    assert assets_module.__doc__ == DOC
    assert [k for k in vars(assets_module) if not k.startswith("__")] == ["ASSETS"]


def test_payloads_are_strict_one_line_base64_that_re_encodes_identically():
    for key, payload in ASSETS.items():
        assert payload.isascii() and not any(c.isspace() for c in payload), key
        document = base64.b64decode(payload, validate=True)
        assert base64.b64encode(document).decode() == payload, key
        assert len(payload) == 4 * -(-len(document) // 3)


def test_keys_are_relative_posix_install_paths():
    for key in ASSETS:
        assert "\\" not in key and not key.startswith("/") and key.isascii() and key.endswith(".md")
        assert all(seg not in ("", ".", "..") for seg in key.split("/"))


def test_command_payload_is_interned_like_a_name():
    # Letters and digits only: the table interns it.
    payload = ASSETS["command/nolvane-tarn.md"]
    assert payload.isalnum()
    assert sys.intern("".join([payload[:1], payload[1:]])) is payload


def test_reimport_keeps_the_module_the_table_and_its_changes():
    out = run_child(
        """
        import sys
        import tarninfra._assets as first
        first.ASSETS["extra.md"] = "eA=="
        table = first.ASSETS
        del sys.modules["tarninfra._assets"]
        import tarninfra._assets as again
        print(again is first, again.ASSETS is table, "extra.md" in again.ASSETS)
        """
    ).stdout.split()
    assert out == ["True", "True", "True"]


def test_example_installs_every_document(tmp_path):
    out = subprocess.run(
        [sys.executable, str(REPO / "examples" / "install_assets.py"), str(tmp_path)],
        capture_output=True, text=True, check=True,
    ).stdout
    assert len(out.splitlines()) == 12
    for key, document in documents().items():
        assert (tmp_path / key).read_bytes() == document


@pytest.mark.parametrize("key", ["../escape.md", "/abs.md", "a/../../b.md", "a\\b.md"])
def test_example_refuses_keys_that_leave_the_directory(tmp_path, key):
    sys.path.insert(0, str(REPO / "examples"))
    try:
        import install_assets
    finally:
        sys.path.pop(0)
    with pytest.raises(ValueError, match="refusing install path"):
        install_assets.install(tmp_path / "root", {"ok.md": "eA==", key: "eA=="})
    assert not (tmp_path / "root").exists()


# ---- the build step -------------------------------------------------------------------------


def pack(tmp_path, files):
    root = tmp_path / "assets"
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    constants = tmp_path / "constants.txt"
    constants.write_text("ASSETS dict assets\n")
    return tablegen("--constants", constants, "--assets", root, "--output", tmp_path / "out.h")


GOOD = b"# Title\n\nText.\n"


@pytest.mark.parametrize(
    "name, data, rule",
    [
        ("notes.txt", GOOD, "does not end in .md"),
        ("caf\u00e9.md", GOOD, "is not ASCII"),
        ("a\\b.md", GOOD, "contains a backslash"),
        ("bad.md", b"\xff\xfe# x\n", "is not UTF-8"),
        ("bad.md", b"\xef\xbb\xbf# x\n", "byte-order mark"),
        ("bad.md", b"# x\r\n", "carriage return"),
        ("bad.md", b"# x", "exactly one line feed"),
        ("bad.md", b"# x\n\n", "exactly one line feed"),
        ("bad.md", b"", "exactly one line feed"),
    ],
)
def test_build_step_refuses_bad_documents_naming_file_and_rule(tmp_path, name, data, rule):
    result = pack(tmp_path, {"good.md": GOOD, name: data})
    assert result.returncode != 0
    assert name in result.stderr and rule in result.stderr
    assert not (tmp_path / "out.h").exists()


def test_build_step_packs_good_documents_in_key_order(tmp_path):
    # Keys sort by code point: upper case, then "_", then lower case; not in reversed order,
    # nor case-folded ("_x.md", "a.md", "B/a.md", ...).
    result = pack(tmp_path, {"b/z.md": GOOD, "_x.md": GOOD, "B/a.md": GOOD, "a.md": b"# A\n"})
    assert result.returncode == 0, result.stderr
    header = (tmp_path / "out.h").read_text()
    assert "Generated by tools/tablegen" in header
    texts = dict(re.findall(r"^  (asset_key_\d+) = \d+,  // (.*)$", header, re.M))
    entries = re.findall(r"\{\.key = Constant::(asset_key_\d+), \.value = Constant::asset_payload_\d+\}", header)
    assert [texts[key] for key in entries] == ["B/a.md", "_x.md", "a.md", "b/z.md"]


def test_build_step_rewrites_its_header_only_when_the_text_changes(tmp_path):
    assert pack(tmp_path, {"a.md": GOOD}).returncode == 0
    out = tmp_path / "out.h"
    os.utime(out, (1, 1))
    assert pack(tmp_path, {"a.md": GOOD}).returncode == 0
    assert out.stat().st_mtime == 1
