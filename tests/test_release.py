"""The release (scripts/dist): an sdist and the manylinux wheel built from it, which this suite
runs against; the same bytes from every build of a commit; warnings that fail only our own
builds, never a user's."""

import os
import pathlib
import subprocess
import tarfile
import zipfile

import pytest

import tarninfra._assets
import tarninfra.doctrine
from conftest import REPO


@pytest.fixture(scope="module")
def release() -> tuple[pathlib.Path, pathlib.Path]:
    """The release's sdist and wheel (TARNINFRA_RELEASE); its tests run once, in the run against it."""
    folder = os.environ.get("TARNINFRA_RELEASE")
    if folder is None:
        pytest.fail("TARNINFRA_RELEASE is not set: run the suite through scripts/test")
    if not folder:
        pytest.skip("the release is tested in scripts/test's run against it, not in this one")
    files = sorted(pathlib.Path(folder).iterdir(), key=lambda f: f.suffix)
    assert [f.suffix for f in files] == [".gz", ".whl"], files
    return files[0], files[1]


def test_release_is_an_sdist_and_the_manylinux_wheel_installed_here(release):
    sdist, wheel = release
    assert sdist.name == "tarninfra-0.1.0.tar.gz"
    with zipfile.ZipFile(wheel) as archive:
        tags = {
            line.removeprefix("Tag: ")
            for line in archive.read("tarninfra-0.1.0.dist-info/WHEEL").decode().splitlines()
            if line.startswith("Tag: ")
        }
        assert tags == {"cp314-cp314-manylinux_2_17_x86_64", "cp314-cp314-manylinux2014_x86_64"}
        # The artefacts this suite imports are the release's own.
        for module in (tarninfra.doctrine, tarninfra._assets):
            name = pathlib.Path(module.__file__).name
            assert archive.read(f"tarninfra/{name}") == pathlib.Path(module.__file__).read_bytes(), name


def test_two_builds_of_a_commit_are_byte_identical(release, tmp_path):
    # The whole release command once more, at another time and from other paths.
    subprocess.run(["bash", "scripts/inside/dist.sh", str(tmp_path)], cwd=REPO, check=True, capture_output=True)
    for first in release:
        second = tmp_path / first.name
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
        pytest.fail(f"{first.name} differs between two builds, in: {', '.join(differing) or 'the archive itself'}")


@pytest.mark.parametrize("werror", [False, True], ids=["a user's build", "our own CI"])
def test_a_warning_fails_only_our_own_build(release, tmp_path, werror):
    # The sdist as a user gets it, with a warning that every compiler gives for every source
    # (redefining a builtin macro); one translation unit suffices.
    with tarfile.open(release[0]) as sdist:
        sdist.extractall(tmp_path, filter="data")
    source = tmp_path / "tarninfra-0.1.0"
    configure = ["cmake", "-S", source, "-B", tmp_path / "build", "-G", "Ninja", "-DTARNINFRA_MODULES=OFF"]
    configure += ["-DCMAKE_CXX_FLAGS=-D__TIME__=0"] + (["-DTARNINFRA_WERROR=ON"] if werror else [])
    subprocess.run(configure, check=True, capture_output=True)
    build = subprocess.run(
        ["cmake", "--build", tmp_path / "build", "--target", "tarninfra_codec"], capture_output=True, text=True
    )
    assert "__TIME__" in build.stdout
    assert (build.returncode != 0) == werror, build.stdout
