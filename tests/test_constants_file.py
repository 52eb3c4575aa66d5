"""A module's constants file as the build step reads it: texts written once, the containers
declared beside them, location tables, and the messages that say how to mend a file."""

import json
import opcode
import re

import pytest
from conftest import mirror_of, tablegen


def build(tmp_path, constants, *extra, name="constants.txt"):
    (tmp_path / name).write_text(constants)
    return tablegen("--constants", tmp_path / name, *extra, "--output", tmp_path / "out.h")


@pytest.mark.parametrize(
    "constants, message",
    [
        ('a "x"\nb "x"\n', "constants.txt:2: this text is already written at"),
        ('L list\n    a "x"\n    b "x"\n', "constants.txt:3: this text is already written at"),
        ('    a "x"\n', "constants.txt:1: an indented line belongs to no container"),
        ('D dict\n    a "x"\n', "constants.txt:2: a dictionary's item is <key> : <value>"),
        ("L list\n    missing\n", "constants.txt:2: 'missing' is no text of the module"),
        ('D dict\n    k "k": list at nowhere\n', "constants.txt:2: 'nowhere' is not a line defined above"),
        (
            'D dict\n    k "k": list\n',
            "constants.txt:2: a nested list says where it is built: list at <line>",
        ),
        ('L list\n    a "a"\n      b "b"\n', "constants.txt:3: this item is indented unlike"),
        ("L list\n", "constants.txt:1: container 'l' holds no items"),
        (
            'l line 1 "x"\nD dict\n    a "a": list at l\n        x "x"\n    b "b": c "c"\n',
            "constants.txt:2: the values of 'd' are all texts or all lists",
        ),
        ('L list\n    a "a"\nL list\n    b "b"\n', "constants.txt:3: symbol 'l' is already defined"),
        ("A dict assets\n", "constants.txt:1: 'a' holds the asset tree, but no tree was given (--assets)"),
        ('L list\n    a "a" b\n', "constants.txt:2: unexpected 'b'"),
        ('Tier "x"\n', "constants.txt:1: symbol 'Tier' must be a lower-case C++ identifier"),
        ('Tiers list\n    a "a"\n', "constants.txt:1: 'Tiers' names no container"),
        ('a "x\\n"\n', 'constants.txt:1: only \\" and \\\\ are escapes'),
        ('l list\n    a "a"\nl list\n    b "b"\n', "constants.txt:3: container 'l' is already defined"),
        (
            'l line 1 "x"\nw locations l l:0-1\nL list\n    w\n',
            "constants.txt:4: 'w' is a bytes constant; a container holds texts",
        ),
        (
            'l line 1 "x"\nw locations l l:0-4x\n',
            "constants.txt:2: a location is LINE:COLUMN-END_COLUMN, found 'l:0-4x'",
        ),
        ('a line 1 "x"\nb line 1 "y"\n', "constants.txt:2: line 1 is already 'a' (one name per line)"),
        ('l line 1 "x" y\n', "constants.txt:1: unexpected 'y' after the text"),
        (
            'l line 1 "x"\nw locations l l: 0-1\n',
            "constants.txt:2: a location is LINE:COLUMN-END_COLUMN, found 'l:'",
        ),
        ('"x"\n', "constants.txt:1: a definition starts with its symbol"),
        ("module a.b\nmodule c.d\n", "constants.txt:2: the module is already named at"),
        ("module ab\n", "constants.txt:1: a module line is module <package>.<name>"),
        ("module a..b\n", "constants.txt:1: a module line is module <package>.<name>"),
        ("module a.b\\c\n", "constants.txt:1: a module line is module <package>.<name>"),
        ("module a.b name\n", "constants.txt:1: a module line is module <package>.<name>"),
        ("module a.b size s\n", "constants.txt:1: a module line is module <package>.<name>"),
    ],
)
def test_faults_name_their_line_and_how_to_write_it(tmp_path, constants, message):
    result = build(tmp_path, constants)
    assert result.returncode == 1
    assert message in result.stderr
    assert not (tmp_path / "out.h").exists()


def test_each_text_is_written_once_whatever_the_file_is_called(tmp_path):
    result = build(tmp_path, 'a "x"\nb "x"\n', name="c.list")
    assert result.returncode == 1
    assert "c.list:2: this text is already written at" in result.stderr


def test_documents_of_the_asset_tree_may_share_a_text(tmp_path):
    # Two identical documents, one of them the same text as a name of the file: one constant,
    # interned as the file marks it.
    root = tmp_path / "assets"
    root.mkdir()
    for name in ("a.md", "b.md"):
        (root / name).write_text("# Same\n")
    result = build(tmp_path, 'same name "IyBTYW1lCg=="\nASSETS dict assets\n', "--assets", root)
    assert result.returncode == 0, result.stderr
    header = (tmp_path / "out.h").read_text()
    named = dict(re.findall(r"^  (\w+) = (\d+),  // IyBTYW1lCg==$", header, re.M))
    assert sorted(named) == ["asset_payload_0", "asset_payload_1", "same"]
    assert len(set(named.values())) == 1 and int(named["same"]) >= plain_count(tmp_path)


def test_the_module_line_gives_its_identity_and_the_texts_it_names(tmp_path):
    # Written once, the dotted name gives the frame's names and the source path; `name` and `path`
    # make the two texts the body uses, the name interned as a name.
    result = build(tmp_path, 'other "x y"\nmodule pkg.mod name mod_name path mod_path\n')
    assert result.returncode == 0, result.stderr
    header = (tmp_path / "out.h").read_text()
    identity = dict(re.findall(r'^inline constexpr char (\w+)\[\] = "(.*)";$', header, re.M))
    assert identity == {
        "short_name": "mod",
        "dotted_name": "pkg.mod",
        "source_path": "src/pkg/mod",
        "body_name": "init pkg.mod",
    }
    texts = {text: position for position, text in positions_of(tmp_path)}
    assert sorted(texts) == ["pkg.mod", "src/pkg/mod", "x y"]
    assert texts["pkg.mod"] >= plain_count(tmp_path) > texts["src/pkg/mod"]


def positions_of(tmp_path):
    """The (position, text shown) of each constant of the header that the build wrote."""
    header = (tmp_path / "out.h").read_text()
    return [(int(p), text) for p, text in re.findall(r"^  \w+ = (\d+),  // (.*)$", header, re.M)]


def plain_count(tmp_path):
    return int(re.search(r"\.plain_count = (\d+),", (tmp_path / "out.h").read_text()).group(1))


def test_texts_in_table_order_with_names_marked_where_they_are_written(tmp_path):
    # Plain texts first, by code point (not by signed bytes), then names: identifier-like
    # texts, and those marked so; a comment ends any line, right after a word too.
    constants = (
        'top name "x.y"  # a name\nL list\n    item name "p.q"  # an item marked\n    plain "r.s"\n'
        '    top# the name above, by its symbol\nlate "\u00e9 \u00e9"\nearly "z z"\ndigit "9lives"\n'
    )
    result = build(tmp_path, constants)
    assert result.returncode == 0, result.stderr
    order = [text for _, text in sorted(positions_of(tmp_path))]
    plain = plain_count(tmp_path)
    assert order[:plain] == ["9lives", "r.s", "z z", "\u00e9 \u00e9"]
    assert sorted(order[plain:]) == ["L", "p.q", "x.y"]
    # The header records which are ASCII, for the decoder to make them so.
    ascii = re.search(r"ascii\[\] = \{(.*?)\};", (tmp_path / "out.h").read_text(), re.S).group(1).split(",")
    assert [flag.strip() == "true" for flag in ascii if flag.strip()] == [text.isascii() for text in order]


def test_a_location_table_in_every_form_reads_back_in_the_interpreter(tmp_path):
    # The short form, the one-line form and the long form (a wide column range, a line far
    # below, a line above), as the interpreter reads a code object's location table; the
    # short form's last column and the first beyond it.
    constants = (
        'first line 1 "a"\nnext line 2 "b"\nfar line 40 "c"\n'
        "where locations first first:0-4 next:10-20 next:3-130 far:200-260 first:5-6 first:79-81 first:80-82\n"
    )
    result, source = mirror_of(tmp_path, constants, "TABLE = ${where}\n")
    assert result.returncode == 0, result.stderr
    namespace = {}
    exec(source, namespace)
    expected = [(1, 1, 0, 4), (2, 2, 10, 20), (2, 2, 3, 130), (40, 40, 200, 260), (1, 1, 5, 6)]
    expected += [(1, 1, 79, 81), (1, 1, 80, 82)]
    code = compile("pass", "where", "exec").replace(
        co_code=bytes([opcode.opmap["NOP"], 0] * len(expected)),
        co_firstlineno=1,
        co_linetable=namespace["TABLE"],
    )
    assert list(code.co_positions()) == expected


def test_the_header_shows_every_text_in_comments_that_end_with_their_line(tmp_path):
    # A comment cut inside a character would leave the header no longer UTF-8; one ending in a
    # backslash would go on into the next line, and take the next position with it.
    result = build(tmp_path, f'cut "{"a" * 39}\u00e9 after"\nback "ends in \\\\"\n')
    assert result.returncode == 0, result.stderr
    lines = (tmp_path / "out.h").read_bytes().decode("utf-8").splitlines()
    assert [line for line in lines if line.endswith("\\")] == []


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--output", "OUT", "--constants"], "--constants needs a value"),
        (["--constants", "CONSTANTS"], "usage: tablegen"),
        (
            ["--constants", "CONSTANTS", "--output", "OUT", "--namespace", "a::"],
            "--namespace takes a C++ namespace",
        ),
    ],
    ids=["a-value-missing", "no-output", "an-empty-namespace-part"],
)
def test_the_build_step_s_options_are_checked(tmp_path, arguments, message):
    (tmp_path / "constants.txt").write_text('a "x"\n')
    places = {"OUT": tmp_path / "out.h", "CONSTANTS": tmp_path / "constants.txt"}
    result = tablegen(*[places.get(argument, argument) for argument in arguments])
    assert result.returncode == 1 and message in result.stderr
    assert not (tmp_path / "out.h").exists()


def test_the_report_counts_the_table_as_its_header_does(tmp_path):
    result = build(
        tmp_path, 'a "x y"\nb "name"\nw line 1 "w"\nl locations w w:0-1\n', "--report", tmp_path / "r.json"
    )
    assert result.returncode == 0, result.stderr
    report = json.loads((tmp_path / "r.json").read_text())
    header = (tmp_path / "out.h").read_text()
    fields = {k: int(v) for k, v in re.findall(r"\.(\w+) = (\d+),", header)}
    assert (
        report["texts"],
        report["plain"],
        report["bytes_constants"],
        report["image"],
        report["block"],
    ) == (
        fields["text_count"],
        fields["plain_count"],
        fields["bytes_count"],
        fields["output_size"],
        fields["input_size"],
    )
