"""The compressed constant tables as the artefacts carry them: decoded texts, interning,
and what the shipped files do and do not show."""

import base64
import pathlib
import re
import sys

import pytest
from conftest import LOAD_FROM, run_child, tablegen, variant_artefact

import tarninfra._assets
import tarninfra.doctrine as doctrine

# The decoder's refusal of a damaged table.
DECODER_REFUSAL = "LZSS string data decompression failed"
# Texts the frame hands to the interpreter as plain strings: readable in the artefact.
FRAME_TEXTS = {
    doctrine: [
        "src/tarninfra/doctrine",
        "tarninfra.doctrine",
        "init tarninfra.doctrine",
        "tarninfra.doctrine.brief",
        "Return a self-contained brief for one parallel research stream.",
        "Module 'doctrine' has already been imported. Re-initialisation is not supported.",
        DECODER_REFUSAL,
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
        "research quality doctrine as executable constants.",
    ],
    tarninfra._assets: [
        "src/tarninfra/_assets",
        "init tarninfra._assets",
        "Module '_assets' has already been imported. Re-initialisation is not supported.",
        "Embedded install assets for tarn-install.",
        DECODER_REFUSAL,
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
    texts = [
        "Any",
        "typing",
        "SOURCE_TIERS",
        "QUALITY_BAR",
        "SECTION_ORDER",
        "RESEARCH_STREAMS",
        "SOURCES",
        "__test__",
    ]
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


@pytest.mark.artefact_bytes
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


def test_names_are_interned_and_data_texts_are_not():
    # Names (from the plain count on) are the interpreter's canonical objects; every other
    # text is a plain object of the table's own. Single characters prove nothing here: the
    # interpreter keeps one object per character anyway.
    result = doctrine.brief("x")
    names = [
        *doctrine.QUALITY_BAR,
        *doctrine.SOURCES,
        *doctrine.SECTION_ORDER,
        *result,
        doctrine.brief.__module__,
        *doctrine.brief.__annotations__,
        doctrine.brief.__annotations__["stream"],
    ]
    names += list(vars(doctrine))
    plain = [
        *doctrine.SOURCE_TIERS.values(),
        *doctrine.QUALITY_BAR.values(),
        *doctrine.RESEARCH_STREAMS,
        *(text for texts in doctrine.SOURCES.values() for text in texts),
        *result["instructions"][1:],
        doctrine.brief.__annotations__["return"],
    ]
    names = [n for n in names if len(n) > 1]
    assert names and all(sys._is_interned(n) for n in names), [n for n in names if not sys._is_interned(n)]
    assert all(sys.intern("".join([n[:1], n[1:]])) is n for n in names)
    assert plain and not any(sys._is_interned(t) for t in plain), [t for t in plain if sys._is_interned(t)]
    assets = tarninfra._assets.ASSETS
    assert sys._is_interned(next(k for k in vars(tarninfra._assets) if k == "ASSETS"))
    assert not any(sys._is_interned(k) for k in assets)
    assert [sys._is_interned(v) for v in assets.values()].count(True) == 1  # the command's payload


@pytest.mark.parametrize("module", ["doctrine", "_assets"])
def test_texts_are_the_decoder_s_own_kind_and_every_constant_has_its_hash(module):
    # Each text is what decoding its bytes makes (of the narrowest kind, so of the same size)
    # and carries its hash already, as does the bytes constant: read from the object's own
    # field, in a fresh interpreter, before anything else could hash it. The asset payloads
    # and the location table are values, which no dictionary hashes. (The field follows the
    # object's head and length in the default build, for texts and bytes alike.)
    out = run_child(f"""
        import ctypes, sys
        import tarninfra.{module} as m
        texts = [*m.ASSETS.values(), *m.ASSETS] if hasattr(m, "ASSETS") else [*m.SOURCE_TIERS.values()]
        texts += [*(getattr(m, "QUALITY_BAR", {{}}).values())]
        constants = texts + ([m.brief.__code__.co_linetable] if hasattr(m, "brief") else [])
        cached = [ctypes.c_ssize_t.from_address(id(t) + 3 * ctypes.sizeof(ctypes.c_ssize_t)).value for t in constants]
        print(cached == [hash(t) for t in constants], all(type(t) is str for t in texts),
              [sys.getsizeof(t) for t in texts] == [sys.getsizeof(t.encode().decode()) for t in texts])
        """).stdout.split()
    assert out == ["True", "True", "True"]


def test_constants_are_the_same_where_freed_memory_is_overwritten():
    # The debug allocator (-X dev) overwrites whatever is freed: a constant cut from an image
    # already released would come out otherwise, or fail to decode.
    shown = (
        "repr([vars(d)[name] for name in names] + [d.brief('x'), d.brief.__code__.co_linetable, a.ASSETS])"
    )
    names = ["SOURCE_TIERS", "QUALITY_BAR", "SECTION_ORDER", "RESEARCH_STREAMS", "SOURCES"]
    out = run_child(
        f"""
        import tarninfra.doctrine as d, tarninfra._assets as a
        names = {names!r}
        print({shown})
        """,
        "-X",
        "dev",
    ).stdout
    assert out == eval(shown, {"d": doctrine, "a": tarninfra._assets, "names": names}) + "\n"


def test_multibyte_text_is_cut_by_its_byte_length():
    charts = doctrine.QUALITY_BAR["charts"]
    assert (len(charts), len(charts.encode())) == (97, 99)
    assert [c for c in charts if ord(c) > 127] == ["\u2014"]
    # The text after it decodes whole, so the length field counted bytes.
    assert list(doctrine.QUALITY_BAR) == [
        "triangulation",
        "entity_resolution",
        "recency",
        "contradiction",
        "confidence",
        "negative_findings",
        "charts",
    ]


def test_multibyte_text_s_length_field_counts_its_bytes(tmp_path):
    # The doctrine's table as the build step writes it: the field of the "charts" rule, read
    # at the table's field width from its packed length fields, is 99 (bytes), not 97.
    result = tablegen("--constants", "src/tarninfra/doctrine/constants.txt", "--output", tmp_path / "table.h")
    assert result.returncode == 0, result.stderr
    header = (tmp_path / "table.h").read_text()
    position = int(re.search(r"^  charts_text = (\d+),", header, re.M).group(1))
    width = int(re.search(r"\.text_width = (\d+),", header).group(1))
    packed = bytes(
        int(b, 16)
        for b in re.findall(r"0x([0-9a-f]{2})", header.split("text_lengths[] = {")[1].split("};")[0])
    )
    field = (int.from_bytes(packed, "little") >> (position * width)) & ((1 << width) - 1)
    assert (width, field) == (7, 99)


def test_location_table_is_the_bytes_constant():
    table = doctrine.brief.__code__.co_linetable
    assert type(table) is bytes and len(table) == 46
    assert [(a, c, d) for a, b, c, d in doctrine.brief.__code__.co_positions()] == [
        (67, 0, 18),
        (67, 18, 26),
        (67, 26, 27),
        (69, 4, 5),
        (70, 8, 18),
        (70, 18, 19),
        (71, 8, 20),
        (71, 20, 21),
        (72, 8, 17),
        (72, 17, 18),
        (73, 8, 24),
        (73, 24, 25),
        (74, 12, 33),
        (74, 33, 34),
        (74, 34, 35),
        (75, 12, 13),
        (76, 12, 13),
        (77, 12, 13),
    ]


def test_payloads_are_base64_of_the_files_in_the_tree():
    root = pathlib.Path(__file__).resolve().parents[1] / "assets"
    files = {p.relative_to(root).as_posix(): p.read_bytes() for p in root.rglob("*") if p.is_file()}
    assert {k: base64.b64decode(v, validate=True) for k, v in tarninfra._assets.ASSETS.items()} == files


def damaged_tables():
    """Each damage of tools/damaged_table, whose variant build scripts/test makes, and the error
    that importing it raises, as the tool lists them."""
    result = tablegen("--list", tool="damaged_table")
    assert result.returncode == 0, result.stderr
    return [tuple(line.split("\t")) for line in result.stdout.splitlines()]


DAMAGED_TABLES = damaged_tables()


def test_the_damage_tool_names_each_damage_in_its_usage():
    result = tablegen(tool="damaged_table")
    assert result.returncode == 1
    assert [name for name, _ in DAMAGED_TABLES if f"\n  {name}: " not in result.stderr] == []


def test_the_damages_are_refused_by_the_decoder_or_the_text_decoding():
    # The tool's list and the frame share the refusal's text, so only this pins what it says.
    assert {error for _, error in DAMAGED_TABLES} == {
        f"RuntimeError: {DECODER_REFUSAL}",
        "UnicodeDecodeError",
    }


@pytest.mark.parametrize("variant, error", DAMAGED_TABLES, ids=[variant for variant, _ in DAMAGED_TABLES])
@pytest.mark.parametrize("module", ["doctrine", "_assets"])
def test_a_damaged_table_fails_the_import_without_an_entry(module, variant, error):
    # Under -X dev the debug allocator guards each block's end with bytes that are not UTF-8:
    # a text cut past the image reads them.
    path = variant_artefact(variant, module)
    out = run_child(
        f"""
        import traceback
        for attempt in range(2):
            try:
                load_from({str(path)!r}, "tarninfra.{module}")
            except (RuntimeError, UnicodeDecodeError) as e:
                shown = type(e).__name__ + (f": {{e}}" if type(e) is RuntimeError else "")
                print(shown, [f.filename for f in traceback.extract_tb(e.__traceback__) if f.filename.startswith("src/")])
        """,
        "-X",
        "dev",
        prelude=LOAD_FROM,
    ).stdout.splitlines()
    assert out == [f"{error} []"] * 2


@pytest.mark.parametrize("variant", [variant for variant, _ in DAMAGED_TABLES])
def test_failed_imports_of_a_damaged_table_keep_nothing(variant):
    # The asset module's image is 80 kB: twenty failed imports that kept it would hold 1.6 MB.
    # One small object kept by each shows in the count of the allocator's blocks in use, once
    # the first failures have filled what the interpreter caches. The interpreter's own caches
    # and free lists still move by a few dozen blocks at times, and so does the collector's
    # garbage with its timing: each round ends with a collection, and of five rounds the least
    # counts, which a leak of a block a failure exceeds in every round.
    path = variant_artefact(variant, "_assets")
    out = run_child(
        f"""
        import gc, sys, tracemalloc
        def fail(times):
            for _ in range(times):
                try:
                    load_from({str(path)!r}, "tarninfra._assets")
                except (RuntimeError, UnicodeDecodeError):
                    pass
            gc.collect()
        def grown(times):
            blocks = sys.getallocatedblocks()
            fail(times)
            return sys.getallocatedblocks() - blocks
        fail(23)
        print(min(grown(40) for _ in range(5)))
        tracemalloc.start()
        fail(1)
        before = tracemalloc.get_traced_memory()[0]
        fail(20)
        print(tracemalloc.get_traced_memory()[0] - before)
        """,
        prelude=LOAD_FROM,
    )
    blocks, kept = map(int, out.stdout.split())
    assert blocks < 20 and kept < 40_000
