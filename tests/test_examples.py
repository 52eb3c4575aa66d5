"""The examples (examples/), the outside consumers, each run as its user runs it: the doctrine
as `tarn doctrine` prints it, `tarn streams`, the typed hand-off of a stream, and the install of
every asset. (Their typing is checked with the stubs, in test_typing.py.)"""

import base64
import json
import subprocess
import sys

import pytest
from conftest import REPO

from tarninfra._assets import ASSETS
from tarninfra.doctrine import QUALITY_BAR, RESEARCH_STREAMS, SECTION_ORDER, SOURCE_TIERS, SOURCES, brief


def example(name, *args, check=True):
    return subprocess.run(
        [sys.executable, str(REPO / "examples" / name), *map(str, args)],
        capture_output=True,
        text=True,
        check=check,
    )


def test_doctrine_example_prints_tiers_rules_and_sections():
    out = example("tarn_doctrine.py").stdout
    assert out.splitlines() == [
        "SOURCE TIERS",
        *(f"  {tier}  {kinds}" for tier, kinds in SOURCE_TIERS.items()),
        "",
        "QUALITY BAR",
        *(f"  {rule}: {text}" for rule, text in QUALITY_BAR.items()),
        "",
        "SECTION ORDER",
        *(f"  {number:2}. {section}" for number, section in enumerate(SECTION_ORDER, 1)),
    ]


def test_streams_example_lists_and_briefs():
    assert example("tarn_streams.py").stdout.splitlines() == [
        f"{n}. {s}" for n, s in enumerate(RESEARCH_STREAMS, 1)
    ]
    stream = RESEARCH_STREAMS[1]
    assert json.loads(example("tarn_streams.py", stream).stdout) == brief(stream)


def test_typed_consumer_hands_off_a_stream():
    stream = RESEARCH_STREAMS[1]
    out = example("tarn_handoff.py", stream).stdout
    assert out.startswith(f"# {stream}\n- {brief(stream)['instructions'][0]}\n")
    assert f"\n  D  {SOURCE_TIERS['D']}\n" in out and f"\n  charts: {QUALITY_BAR['charts']}\n" in out
    assert out.endswith(f"Screen against: {', '.join(SOURCES['screen'])}\n")
    refused = example("tarn_handoff.py", "Weather", check=False)
    assert refused.returncode == 2 and RESEARCH_STREAMS[-1] in refused.stderr


def test_install_example_writes_every_document(tmp_path):
    out = example("install_assets.py", tmp_path).stdout
    assert len(out.splitlines()) == len(ASSETS)
    for key, payload in ASSETS.items():
        assert (tmp_path / key).read_bytes() == base64.b64decode(payload, validate=True)


def test_install_example_refuses_a_file_as_its_directory(tmp_path):
    (tmp_path / "file").write_text("kept\n")
    refused = example("install_assets.py", tmp_path / "file", check=False)
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr == f"{tmp_path / 'file'} is not a directory: give the directory to install into\n"
    assert (tmp_path / "file").read_text() == "kept\n"


@pytest.mark.parametrize("key", ["../escape.md", "/abs.md", "a/../../b.md", "a\\b.md"])
def test_install_example_refuses_keys_that_leave_the_directory(tmp_path, key):
    sys.path.insert(0, str(REPO / "examples"))
    try:
        import install_assets
    finally:
        sys.path.pop(0)
    with pytest.raises(ValueError, match="refusing install path"):
        install_assets.install(tmp_path / "root", {"ok.md": "eA==", key: "eA=="})
    assert not (tmp_path / "root").exists()
