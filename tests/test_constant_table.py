"""The compressed constant tables as the artefacts carry them: decoded texts, interning,
and what the shipped files do and do not show."""

import base64
import pathlib
import sys

import pytest

import tarninfra._assets
import tarninfra.doctrine as doctrine
from conftest import LOAD_FROM, run_child, variant_artefact

# Texts the frame hands to the interpreter as plain strings: readable in the artefact.
FRAME_TEXTS = {
    doctrine: [
        "src/tarninfra/doctrine",
        "tarninfra.doctrine",
        "init tarninfra.doctrine",
        "tarninfra.doctrine.brief",
        "Return a self-contained brief for one parallel research stream.",
        "Module 'doctrine' has already been imported. Re-initialisation is not supported.",
        "LZSS string data decompression failed",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
        "research quality doctrine as executable constants.",
    ],
    tarninfra._assets: [
        "src/tarninfra/_assets",
        "init tarninfra._assets",
        "Module '_assets' has already been imported. Re-initialisation is not supported.",
        "Embedded install assets for tarn-install.",
        "LZSS string data decompression failed",
    ],
}


def table_texts(module):
    """Every text and bytes constant of the module's table, as reached from its attributes."""
    if module is tarninfra._assets:
        texts = ["ASSETS", "__test__"]
        for key, payload in module.ASSETS.items():
            texts += [key, payload]
        return texts
    d = module
    texts = ["Any", "typing", "SOURCE_TIERS", "QUALITY_BAR", "SECTION_ORDER", "RESEARCH_STREAMS", "SOURCES", "__test__"]
    for mapping in (d.SOURCE_TIERS, d.QUALITY_BAR):
        for key, value in mapping.items():
            texts += [key, value]
    texts += d.SECTION_ORDER + d.RESEARCH_STREAMS
    for key, values in d.SOURCES.items():
        texts += [key, *values]
    result = d.brief("")
    texts += list(result) + result["instructions"][1:]
    texts += list(d.brief.__annotations__) + list(d.brief.__annotations__.values())
    return texts


@pytest.mark.parametrize("module", FRAME_TEXTS, ids=lambda m: m.__name__)
def test_no_table_text_stands_whole_in_the_artefact(module):
    artefact = pathlib.Path(module.__file__).read_bytes()
    frame_texts = [t.encode() for t in FRAME_TEXTS[module] + [module.__doc__]]
    for text in frame_texts:
        assert text in artefact, text
    hidden = [t.encode() for t in table_texts(module) if len(t.encode()) >= 9]
    hidden.append(module.brief.__code__.co_linetable if module is doctrine else b"")
    shown = [t for t in hidden if len(t) >= 9 and t in artefact and not any(t in f for f in frame_texts)]
    assert shown == []


def test_interned_positions_are_the_canonical_objects():
    for name in [doctrine.SECTION_ORDER[0], *doctrine.SOURCE_TIERS, *doctrine.QUALITY_BAR, *doctrine.SOURCES]:
        assert sys.intern("".join([name[:1], name[1:]])) is name
    assert sys.intern("".join(["tarninfra.", "doctrine"])) is doctrine.brief.__module__
    assert sys.intern("stream") is next(iter(doctrine.brief("x")))


def test_multibyte_text_is_cut_by_its_byte_length():
    charts = doctrine.QUALITY_BAR["charts"]
    assert (len(charts), len(charts.encode())) == (97, 99)
    assert [c for c in charts if ord(c) > 127] == ["\u2014"]
    # The text after it decodes whole, so the length field counted bytes.
    assert list(doctrine.QUALITY_BAR) == [
        "triangulation", "entity_resolution", "recency", "contradiction", "confidence", "negative_findings", "charts",
    ]


def test_location_table_is_the_bytes_constant():
    table = doctrine.brief.__code__.co_linetable
    assert type(table) is bytes and len(table) == 46
    assert [(a, c, d) for a, b, c, d in doctrine.brief.__code__.co_positions()] == [
        (67, 0, 18), (67, 18, 26), (67, 26, 27), (69, 4, 5), (70, 8, 18), (70, 18, 19), (71, 8, 20), (71, 20, 21),
        (72, 8, 17), (72, 17, 18), (73, 8, 24), (73, 24, 25), (74, 12, 33), (74, 33, 34), (74, 34, 35),
        (75, 12, 13), (76, 12, 13), (77, 12, 13),
    ]


def test_payloads_are_base64_of_the_files_in_the_tree():
    root = pathlib.Path(__file__).resolve().parents[1] / "assets"
    files = {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    assert {k: base64.b64decode(v, validate=True) for k, v in tarninfra._assets.ASSETS.items()} == files


@pytest.mark.parametrize("module", ["doctrine", "_assets"])
def test_damaged_block_fails_the_import_without_an_entry(module):
    path = variant_artefact("damaged-table", module)
    out = run_child(
        f"""
        import traceback
        for attempt in range(2):
            try:
                load_from({str(path)!r}, "tarninfra.{module}")
            except RuntimeError as e:
                print(e, [f.filename for f in traceback.extract_tb(e.__traceback__) if f.filename.startswith("src/")])
        """,
        prelude=LOAD_FROM,
    ).stdout.splitlines()
    assert out == ["LZSS string data decompression failed []"] * 2
