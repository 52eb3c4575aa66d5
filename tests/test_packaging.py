"""The wheel: what it holds, and what its artefacts export."""

import ast
import builtins
import importlib
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest
from conftest import REPO

import tarninfra
import tarninfra._assets
import tarninfra.doctrine


def test_wheel_holds_the_package_files():
    wheel = os.environ.get("TARNINFRA_WHEEL")
    if not wheel:
        pytest.fail("TARNINFRA_WHEEL is not set: run the suite through scripts/test")
    names = [n for n in zipfile.ZipFile(wheel).namelist() if not n.endswith("/")]  # no directory entries
    package = sorted(n for n in names if n.startswith("tarninfra/"))
    assert [n for n in package if not n.endswith(".so")] == [
        "tarninfra/__init__.py",
        "tarninfra/_assets.pyi",
        "tarninfra/doctrine.pyi",
        "tarninfra/py.typed",
    ]
    for module in ("doctrine", "_assets"):
        assert any(
            n.startswith(f"tarninfra/{module}.cpython-314") and n.endswith(".so") for n in package
        ), module
    # Its description is the package's own page, not the developer's README.
    (metadata,) = [n for n in names if n.endswith(".dist-info/METADATA")]
    fields, description = zipfile.ZipFile(wheel).read(metadata).decode().split("\n\n", 1)
    assert "Description-Content-Type: text/markdown" in fields.splitlines()
    assert description.strip() == (REPO / "python" / "README.md").read_text(encoding="utf-8").strip()


def test_package_imports_nothing():
    code = "import sys; before = set(sys.modules); import tarninfra; print(sorted(set(sys.modules) - before))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['tarninfra']"
    assert tarninfra.__doc__


@pytest.mark.parametrize(
    "module, export", [(tarninfra.doctrine, "PyInit_doctrine"), (tarninfra._assets, "PyInit__assets")]
)
def test_artefact_exports_only_its_init_function(module, export):
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.split()[1] in "TtDdBbRrVvWw"]
    assert symbols == [export]


@pytest.mark.artefact_bytes
@pytest.mark.parametrize("module", [tarninfra.doctrine, tarninfra._assets])
def test_artefact_loads_no_library_beside_the_c_library(module):
    dynamic = subprocess.run(
        ["readelf", "-dW", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic) == ["libc.so.6"]


def conforms(value, annotation: ast.expr) -> bool:
    """Whether a live value has the type that a stub annotation spells (Any, a built-in type, list, dict)."""
    match annotation:
        case ast.Name(id="Any"):
            return True
        case ast.Name(id=name) if isinstance(getattr(builtins, name, None), type):
            return type(value) is getattr(builtins, name)
        case ast.Subscript(value=ast.Name(id="list"), slice=item):
            return type(value) is list and all(conforms(v, item) for v in value)
        case ast.Subscript(value=ast.Name(id="dict"), slice=ast.Tuple(elts=[key, item])):
            return type(value) is dict and all(
                conforms(k, key) and conforms(v, item) for k, v in value.items()
            )
    raise AssertionError(f"no check for the annotation {ast.unparse(annotation)}")


@pytest.mark.parametrize("module", [tarninfra.doctrine, tarninfra._assets], ids=["doctrine", "_assets"])
def test_stub_declares_each_attribute_as_the_module_has_it(module):
    stub = ast.parse(
        pathlib.Path(module.__file__).with_name(module.__name__.split(".")[-1] + ".pyi").read_text()
    )
    declared = set()
    for node in stub.body:
        match node:
            case ast.AnnAssign(target=ast.Name(id=name), annotation=annotation, value=None):
                assert conforms(getattr(module, name), annotation), f"{name} is no {ast.unparse(annotation)}"
            case ast.ImportFrom(module=source, names=names):
                # Only "import X as X" re-exports a name from a stub.
                exported = [alias.name for alias in names if alias.asname == alias.name]
                for name in exported:
                    assert getattr(module, name) is getattr(importlib.import_module(source), name), name
                declared.update(exported)
                continue
            case ast.FunctionDef(name=name, args=args, returns=returns):
                function = getattr(module, name)
                annotations = {
                    a.arg: ast.unparse(a.annotation) for a in args.posonlyargs + args.args + args.kwonlyargs
                }
                assert annotations | {"return": ast.unparse(returns)} == function.__annotations__, name
                assert ast.get_docstring(node) == function.__doc__, name
            case ast.Expr(value=ast.Constant(value=str())):
                continue
            case _:
                raise AssertionError(f"unexpected in the stub: {ast.unparse(node)}")
        declared.add(name)
    public = {name for name in vars(module) if not name.startswith("__")} | {"__test__"}
    assert declared == public
