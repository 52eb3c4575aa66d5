"""The Debian archive that scripts/provision builds its roots from: the first one of apt's own
sources (deb822 stanzas, then one-line entries), the security archive and disabled stanzas
aside, unless TARNINFRA_MIRROR names one."""

from __future__ import annotations

import os
import pathlib
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]

SECURITY = """\
Types: deb
URIs: http://security.example/debian-security
Suites: stable-security
Components: main
"""

# (files under the apt folder, the archive a root comes from)
CASES = {
    "deb822, the security stanza first, two addresses": (
        {
            "sources.list.d/debian.sources": SECURITY
            + "\nTypes: deb-src deb\nURIs: http://mirror.example/debian/ http://second.example/debian\n"
            "Suites: stable stable-updates\nComponents: main\n"
        },
        "http://mirror.example/debian",
    ),
    "deb822, a disabled stanza and one of sources only": (
        {
            "sources.list.d/a.sources": "Types: deb\nURIs: http://off.example/debian\nSuites: stable\n"
            "Enabled: no\n\nTypes: deb-src\nURIs: http://src.example/debian\nSuites: stable\n",
            "sources.list": "deb http://line.example/debian stable main\n",
        },
        "http://line.example/debian",
    ),
    "one-line, with options, after a comment and the security line": (
        {
            "sources.list": "# deb http://old.example/debian stable main\n"
            "deb http://security.example/debian-security stable-security main\n"
            "deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://proxy.example:3142/debian stable main\n"
        },
        "http://proxy.example:3142/debian",
    ),
    "no archive at all": ({"sources.list.d/s.sources": SECURITY}, ""),
}


def archive(apt: pathlib.Path, **environment: str) -> str:
    done = subprocess.run(
        ["bash", REPO / "scripts/provision", "archive", apt],
        capture_output=True,
        text=True,
        env={k: v for k, v in os.environ.items() if k != "TARNINFRA_MIRROR"} | environment,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_archive_is_the_first_of_apts_sources(tmp_path, case):
    files, expected = CASES[case]
    (tmp_path / "sources.list.d").mkdir()
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert archive(tmp_path) == expected
    assert (
        archive(tmp_path, TARNINFRA_MIRROR="http://chosen.example/debian/") == "http://chosen.example/debian"
    )
