"""The wheel: what it holds, and what its artefacts export."""

import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

import tarninfra
import tarninfra._assets
import tarninfra.doctrine


def test_wheel_holds_the_package_files():
    wheel = os.environ.get("TARNINFRA_WHEEL")
    if not wheel:
        pytest.fail("TARNINFRA_WHEEL is not set: run the suite through scripts/test")
    names = zipfile.ZipFile(wheel).namelist()
    package = sorted(n for n in names if n.startswith("tarninfra/"))
    assert [n for n in package if not n.endswith(".so")] == [
        "tarninfra/__init__.py",
        "tarninfra/_assets.pyi",
        "tarninfra/doctrine.pyi",
        "tarninfra/py.typed",
    ]
    for module in ("doctrine", "_assets"):
        assert any(n.startswith(f"tarninfra/{module}.cpython-314") and n.endswith(".so") for n in package), module


def test_package_imports_nothing():
    code = "import sys; before = set(sys.modules); import tarninfra; print(sorted(set(sys.modules) - before))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['tarninfra']"
    assert tarninfra.__doc__


@pytest.mark.parametrize("module, export", [(tarninfra.doctrine, "PyInit_doctrine"), (tarninfra._assets, "PyInit__assets")])
def test_artefact_exports_only_its_init_function(module, export):
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.split()[1] in "TtDdBbRrVvWw"]
    assert symbols == [export]


@pytest.mark.parametrize("module", [tarninfra.doctrine, tarninfra._assets])
def test_artefact_loads_no_library_beside_the_c_library(module):
    dynamic = subprocess.run(["readelf", "-dW", module.__file__], capture_output=True, text=True, check=True).stdout
    assert re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic) == ["libc.so.6"]


def test_stubs_name_the_public_attributes():
    root = pathlib.Path(tarninfra.__file__).parent
    doctrine_stub = (root / "doctrine.pyi").read_text()
    for name in ("SOURCE_TIERS", "QUALITY_BAR", "SECTION_ORDER", "RESEARCH_STREAMS", "SOURCES", "Any", "def brief"):
        assert name in doctrine_stub
    assert "ASSETS: dict[str, str]" in (root / "_assets.pyi").read_text()
