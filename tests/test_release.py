"""The release (scripts/dist): an sdist and the manylinux wheels for x86_64 and aarch64 built
from it, the first of which this suite runs against; the same bytes from every build of a commit,
wherever they are written; warnings that fail only our own builds, never a user's; the sdist as a
user builds it, offline, on the release and the debug interpreter; and a cross build's generated
headers, the same as a native build's."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest
from conftest import REPO

import tarninfra._assets
import tarninfra.doctrine

# The ELF machine of each wheel's artefacts (e_machine, at offset 18).
MACHINES = {"x86_64": 62, "aarch64": 183}


@pytest.fixture(scope="module")
def release() -> dict[str, pathlib.Path]:
    """The release's files (TARNINFRA_RELEASE) by kind: "sdist" and each wheel's architecture.

    Its tests run once, in the run against it."""
    folder = os.environ.get("TARNINFRA_RELEASE")
    if folder is None:
        pytest.fail("TARNINFRA_RELEASE is not set: run the suite through scripts/test")
    if not folder:
        pytest.skip("the release is tested by the suite against it (suite.release), not by this one")
    files = {}
    for file in pathlib.Path(folder).iterdir():
        kind = next((arch for arch in MACHINES if file.name.endswith(f"_{arch}.whl")), "sdist")
        assert kind not in files, file
        files[kind] = file
    assert sorted(files) == ["aarch64", "sdist", "x86_64"], sorted(files)
    return files


@pytest.mark.parametrize("arch", sorted(MACHINES))
def test_release_has_a_manylinux_wheel_for(release, arch):
    assert release["sdist"].name == "tarninfra-0.1.0.tar.gz"
    with zipfile.ZipFile(release[arch]) as archive:
        tags = {
            line.removeprefix("Tag: ")
            for line in archive.read("tarninfra-0.1.0.dist-info/WHEEL").decode().splitlines()
            if line.startswith("Tag: ")
        }
        assert tags == {f"cp314-cp314-manylinux_2_17_{arch}", f"cp314-cp314-manylinux2014_{arch}"}
        for module in (tarninfra.doctrine, tarninfra._assets):
            # Named for the architecture's interpreter, which imports nothing else.
            name = f"{module.__name__.split('.')[-1]}.cpython-314-{arch}-linux-gnu.so"
            artefact = archive.read(f"tarninfra/{name}")
            assert int.from_bytes(artefact[18:20], "little") == MACHINES[arch], name
            if arch == "x86_64":  # the artefacts this suite imports are the release's own
                assert artefact == pathlib.Path(module.__file__).read_bytes(), name


def dist(*args: str) -> subprocess.CompletedProcess[str]:
    """scripts/dist, as a user runs it, in the environment this suite runs in."""
    environment = os.environ | {"TARNINFRA_ENV": "native"}
    return subprocess.run(
        ["bash", "scripts/dist", *args], cwd=REPO, capture_output=True, text=True, env=environment
    )


def test_two_builds_of_a_commit_are_byte_identical_and_land_in_the_named_folder(release, tmp_path):
    # The whole release command once more, at another time and from other paths, into a folder
    # named by an absolute path outside the checkout, which the build itself does not see.
    out = tmp_path / "elsewhere" / "release"
    run = dist(str(out))
    assert run.returncode == 0, run.stdout + run.stderr
    listed = [line.split() for line in run.stdout.splitlines() if re.fullmatch(r"\s*\d+  \S+", line)]
    written = sorted(out.iterdir())
    assert [(int(size), pathlib.Path(name)) for size, name in listed] == [
        (f.stat().st_size, f) for f in written
    ]
    for first in release.values():
        second = out / first.name
        assert second.exists(), f"the second build made no {first.name}"
        if first.read_bytes() == second.read_bytes():
            continue
        if first.suffix == ".whl":
            with zipfile.ZipFile(first) as a, zipfile.ZipFile(second) as b:
                members = [(i.filename, a.read(i), i.date_time) for i in a.infolist()]
                others = [(i.filename, b.read(i), i.date_time) for i in b.infolist()]
        else:
            with tarfile.open(first) as a, tarfile.open(second) as b:
                members = [(m.name, m.isfile() and a.extractfile(m).read(), m.mtime) for m in a.getmembers()]
                others = [(m.name, m.isfile() and b.extractfile(m).read(), m.mtime) for m in b.getmembers()]
        differing = sorted({m[0] for m in set(members) ^ set(others)})
        pytest.fail(
            f"{first.name} differs between two builds, in: {', '.join(differing) or 'the archive itself'}"
        )


def test_a_folder_that_cannot_be_made_is_refused_before_building(tmp_path):
    (tmp_path / "a-file").write_text("")
    run = dist(str(tmp_path / "a-file" / "release"))
    assert run.returncode != 0
    assert run.stdout == ""  # no build, no listing
    assert f"cannot write the release to {tmp_path / 'a-file' / 'release'}" in run.stderr


@pytest.mark.parametrize("werror", [False, True], ids=["a user's build", "our own CI"])
def test_a_warning_fails_only_our_own_build(release, tmp_path, werror):
    # The sdist as a user gets it, with a warning that every compiler gives for every source
    # (redefining a builtin macro); one translation unit suffices.
    with tarfile.open(release["sdist"]) as sdist:
        sdist.extractall(tmp_path, filter="data")
    source = tmp_path / "tarninfra-0.1.0"
    configure = ["cmake", "-S", source, "-B", tmp_path / "build", "-G", "Ninja", "-DTARNINFRA_MODULES=OFF"]
    configure += ["-DCMAKE_CXX_FLAGS=-D__TIME__=0"] + (["-DTARNINFRA_WERROR=ON"] if werror else [])
    subprocess.run(configure, check=True, capture_output=True)
    build = subprocess.run(
        ["cmake", "--build", tmp_path / "build", "--target", "tarninfra_codec"],
        capture_output=True,
        text=True,
    )
    assert "__TIME__" in build.stdout
    assert (build.returncode != 0) == werror, build.stdout


def readme_offline_build() -> str:
    """The README's commands that build the sdist without an index."""
    readme = (REPO / "README.md").read_text()
    blocks = [
        b for b in re.findall(r"^```sh\n(.*?)^```$", readme, re.M | re.S) if "--no-build-isolation" in b
    ]
    assert len(blocks) == 1, "the README has one block of the offline build's commands"
    return blocks[0]


# What a user's build must give: the doctrine's outputs on the release interpreter, and on the
# debug interpreter reference totals that stay flat over briefs of a text, of another object and
# of no argument at all (built without Py_DEBUG, the last two drift by one a call).
CHECKS = {
    "python3.14": """
import base64, hashlib, json, tarninfra._assets as a, tarninfra.doctrine as d
print(json.dumps([d.brief("Leadership & Board"), d.SOURCES, d.SECTION_ORDER,
                  hashlib.sha256(json.dumps(a.ASSETS).encode()).hexdigest()]))
""",
    "python3.14d": """
import sys, tarninfra.doctrine as d
def drift(call):
    for _ in range(100):
        call()
    before = sys.gettotalrefcount()
    for _ in range(10_000):
        call()
    return sys.gettotalrefcount() - before
def refused():
    try:
        d.brief()
    except TypeError:
        pass
print(d.__file__, drift(lambda: d.brief("Leadership & Board")), drift(lambda: d.brief(42)), drift(refused))
""",
}


@pytest.mark.parametrize("interpreter", sorted(CHECKS))
def test_a_user_builds_the_sdist_offline_as_the_readme_says(release, tmp_path, interpreter):
    if not shutil.which(interpreter):
        pytest.fail(f"{interpreter} is not installed (scripts/packages.txt)")
    shutil.copy(release["sdist"], tmp_path)
    commands = readme_offline_build().replace("python3.14 ", f"{interpreter} ")
    environment = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "LANG": "C.UTF-8"}
    build = subprocess.run(
        ["unshare", "--net", "bash", "-euxc", commands],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=environment,
    )
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    check = subprocess.run(
        [tmp_path / "venv" / "bin" / "python", "-c", CHECKS[interpreter]],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    if interpreter == "python3.14":
        ours = subprocess.run(
            [sys.executable, "-c", CHECKS[interpreter]], capture_output=True, text=True, check=True
        )
        assert check == ours.stdout
    else:
        artefact, *drifts = check.split()
        assert pathlib.Path(artefact).name == "doctrine.cpython-314d-x86_64-linux-gnu.so"
        assert all(
            abs(int(drift)) < 100 for drift in drifts
        ), f"reference totals over 10,000 briefs: {drifts}"


@pytest.mark.parametrize("tablegen", ["built natively on the side", "given by TARNINFRA_TABLEGEN"])
def test_a_cross_build_generates_the_native_builds_headers(release, tmp_path, tablegen):
    headers = ["generated/doctrine/doctrine_constants.h", "generated/_assets/assets_constants.h"]

    def build(name: str, *options: str) -> list[bytes]:
        folder = tmp_path / name
        configure = ["cmake", "-S", REPO, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", *options]
        subprocess.run(configure, check=True, capture_output=True)
        made = subprocess.run(
            ["cmake", "--build", folder, "--target", *headers], capture_output=True, text=True
        )
        assert made.returncode == 0, made.stdout
        return [(folder / header).read_bytes() for header in headers]

    native = build("native", f"-DPython_EXECUTABLE={shutil.which('python3.14')}")
    cross = [f"-DCMAKE_TOOLCHAIN_FILE={REPO / 'scripts/inside/aarch64-linux-gnu.cmake'}"]
    if tablegen == "given by TARNINFRA_TABLEGEN":
        # This run's build step, behind a script that counts its runs.
        given = tmp_path / "tablegen"
        given.write_text(f'#!/bin/sh\necho >>"$0.runs"\nexec {os.environ["TARNINFRA_TABLEGEN"]} "$@"\n')
        given.chmod(0o755)
        cross.append(f"-DTARNINFRA_TABLEGEN={given}")
    assert build("aarch64", *cross) == native
    if tablegen == "given by TARNINFRA_TABLEGEN":
        assert (tmp_path / "tablegen.runs").read_text() == "\n" * len(headers)
