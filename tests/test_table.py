"""qalvor.render.table: the line count of CSV files of every line-end kind, the
header, column and row choices, the printed messages, and what reaches the
headless engine."""

import os
import random

import numpy as np
import pytest

from qalvor.headless.client import present
from qalvor.render.table import Table

HEADER_MSG = "TypeError: Header should be a integer or None\n"
NAMES_MSG = "TypeError: Names should be a list of strings\n"
USECOLS_MSG = "TypeError: Usecols should be a list of strings or integers exclusively\n"
FIELDS = ("header", "custom_header", "custom_column_int", "custom_column_str", "custom_row")


def csv(tmp_path, data, name="data.csv"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def text_mode_lines(path):
    """What text-mode reading with universal newlines counts (latin-1 reads any byte)."""
    with open(path, encoding="latin-1", newline=None) as f:
        return sum(1 for _ in f)


TEN_ROWS = b"a,b\n" + b"".join(b"%d,%d\n" % (i, i * i) for i in range(10))

LINE_ENDS = [
    ("lf", TEN_ROWS, 10),
    ("lf, no end", TEN_ROWS[:-1], 10),
    ("crlf", TEN_ROWS.replace(b"\n", b"\r\n"), 10),
    ("crlf, no end", TEN_ROWS.replace(b"\n", b"\r\n")[:-2], 10),
    ("cr", TEN_ROWS.replace(b"\n", b"\r"), 10),
    ("cr, no end", TEN_ROWS.replace(b"\n", b"\r")[:-1], 10),
    ("mixed", b"h\nA\r\nB\rC\n\rD", 5),
    ("blank lines", b"h\n\n\r\n\r\n", 3),
    ("lf cr", b"h\n\r", 1),
    ("header only", b"a,b,c\n", 0),
    ("header only, no end", b"a,b,c", 0),
    ("empty", b"", -1),
    ("latin-1", "name,ville\nRen\u00e9,Orl\u00e9ans\n\u00c9lo\u00efse,N\u00eemes".encode("latin-1"), 2),
    ("quoted line break", b'a,b\n"x\ny",2\n', 2),
]


@pytest.mark.parametrize("data, rows", [c[1:] for c in LINE_ENDS], ids=[c[0] for c in LINE_ENDS])
def test_row_count(tmp_path, data, rows):
    path = csv(tmp_path, data)
    table = Table(None, path)
    assert table.num_rows == rows
    assert table.num_rows == text_mode_lines(path) - 1


@pytest.mark.parametrize("split", ["\r|\n", "|\r\n", "\r\n|", "\r|\r", "\n|\n"])
def test_row_count_over_chunk_borders(tmp_path, split):
    # the file is read in chunks of 1 MiB: a line end may straddle two of them
    head, tail = split.split("|")
    filler = b"x" * ((1 << 20) - len(head))
    data = b"h\n" + filler[2:] + head.encode() + tail.encode() + b"last"
    path = csv(tmp_path, data)
    assert Table(None, path).num_rows == text_mode_lines(path) - 1


def test_row_count_of_random_files(tmp_path):
    rng = random.Random(7)
    for i in range(30):
        size = rng.choice([10, 1000, (1 << 20) + rng.randrange(-3, 4), 3 << 20])
        alphabet = bytes(rng.choice(b"\r\n,ab\xe9\x00") for _ in range(64))
        data = bytes(alphabet[rng.randrange(64)] for _ in range(min(size, 2000)))
        data = (data * (size // len(data) + 1))[:size]
        path = csv(tmp_path, data, "r%d.csv" % i)
        assert Table(None, path).num_rows == text_mode_lines(path) - 1, (i, size)


def test_path_is_made_absolute(engine, link, tmp_path, monkeypatch):
    csv(tmp_path, TEN_ROWS, "rel.csv")
    monkeypatch.chdir(tmp_path)
    table = Table(link, "rel.csv")
    expected = os.path.join(str(tmp_path), "rel.csv")
    assert table.abs_path == expected
    assert list(table.proto.filepath) == [expected]
    env = engine.sent(table)
    assert list(env.filepath) == [expected]
    assert env.table.header.value == 0 and env.table.HasField("header")
    assert engine.problems() == []


@pytest.mark.parametrize("kind, error", [("missing", FileNotFoundError), ("folder", IsADirectoryError),
                                         ("empty path", ValueError)])
def test_unreadable_path(tmp_path, kind, error):
    path = {"missing": str(tmp_path / "nope.csv"), "folder": str(tmp_path), "empty path": ""}[kind]
    with pytest.raises(error) as info:
        Table(None, path)
    if kind != "empty path":
        assert info.value.filename == path


def test_no_path(engine, link):
    table = Table(link)
    assert not hasattr(table, "num_rows")
    env = engine.sent(table)
    assert list(env.filepath) == []
    assert {f.name for f, _ in env.table.ListFields()} == {"header"} and env.table.header.value == 0
    with pytest.raises(AttributeError, match="without a file path"):
        table[0]


# --------------------------------------------------------------------------
# subscripts


@pytest.mark.parametrize("item, rows", [
    (5, [5]), (-1, [9]), (slice(None, 4), [0, 1, 2, 3]), (slice(7, None), [7, 8, 9]),
    (slice(None, None, 4), [0, 4, 8]), (slice(2, 6, 2), [2, 4]), ([1, 3], [1, 3]),
    (np.arange(10) % 5 == 0, [0, 5]), (np.int64(3), [3]), (slice(5, 5), []),
])
def test_subscripts(tmp_path, item, rows):
    table = Table(None, csv(tmp_path, TEN_ROWS))
    assert table[item] is None
    assert list(table.proto.table.custom_row) == rows
    assert len(table.proto.filepath) == 2


def test_subscripts_add_up_until_sent(engine, link, tmp_path):
    path = csv(tmp_path, TEN_ROWS)
    table = Table(link, path)
    table[0]
    table[5:7]
    env = engine.sent(table)
    assert list(env.table.custom_row) == [0, 5, 6]
    assert list(env.filepath) == [path] * 3
    assert present(table.proto.table) == set() and list(table.proto.filepath) == []
    # the next send carries no header unless header() is called again; the
    # engine keeps the path it was sent
    table[9]
    env = engine.sent(table)
    assert (env.table.HasField("header"), list(env.table.custom_row)) == (False, [9])
    assert engine.scene()["objects"][0]["filepath"] == [path]


@pytest.mark.parametrize("item, error", [(10, IndexError), (-11, IndexError), (1.5, IndexError)])
def test_bad_subscripts_write_nothing(tmp_path, item, error):
    table = Table(None, csv(tmp_path, TEN_ROWS))
    with pytest.raises(error):
        table[item]
    assert list(table.proto.table.custom_row) == [] and len(table.proto.filepath) == 1


@pytest.mark.parametrize("data", [b"a,b\n", b""], ids=["header only", "empty"])
def test_subscripts_of_a_table_without_rows(tmp_path, data):
    table = Table(None, csv(tmp_path, data))
    with pytest.raises(IndexError):
        table[0]
    table[:3]
    assert list(table.proto.table.custom_row) == [] and len(table.proto.filepath) == 2


# --------------------------------------------------------------------------
# header and columns, with the exact printed messages


@pytest.mark.parametrize("args, header, names, printed", [
    ((), 0, [], ""),
    (("none",), 0, [], ""),
    ((None,), None, [], ""),
    ((3,), 3, [], ""),
    ((2.5, ["a", "b"]), 7, ["a", "b"], HEADER_MSG),
    ((True,), 7, [], HEADER_MSG),
    (([0, 1],), 7, [], HEADER_MSG),
    (("infer", ["a", 1]), 0, [], NAMES_MSG),
    ((4.0, ("x", None)), 7, [], HEADER_MSG + NAMES_MSG),
    ((1, iter(["p", "q"])), 1, ["p", "q"], ""),
])
def test_header(capsys, args, header, names, printed):
    table = Table(None)
    table.header(7)
    assert table.header(*args) is table
    got = table.proto.table
    assert (got.header.value if got.HasField("header") else None) == header
    assert list(got.custom_header) == names
    assert capsys.readouterr().out == printed


def test_header_out_of_range_names_it():
    table = Table(None).header(7)
    with pytest.raises(ValueError, match="Table.header: header"):
        table.header(2 ** 40)
    assert table.proto.table.header.value == 7
    table._clear_data()
    with pytest.raises(ValueError):
        table.header(-2 ** 40)
    assert not table.proto.table.HasField("header")  # a refused value selects nothing


def test_names_add_up(engine, link):
    table = Table(link).header(names=["a"]).header(names=["b", "c"])
    assert list(engine.sent(table).table.custom_header) == ["a", "b", "c"]


@pytest.mark.parametrize("calls, ints, strs, printed", [
    ([[0, 2]], [0, 2], [], ""),
    ([["a", "b"]], [], ["a", "b"], ""),
    ([[0, 2], []], [0, 2], [], ""),
    ([[0, 2], None], [0, 2], [], ""),
    ([["a"], [1], ["b"]], [1], ["a", "b"], ""),
    ([[0, 2], ["a"], [0, "b"]], [], [], USECOLS_MSG),
    ([[1], [True, 2]], [], [], USECOLS_MSG),
    ([[1], [np.int64(2)]], [], [], USECOLS_MSG),
    ([[1.0]], [], [], USECOLS_MSG),
])
def test_column(capsys, calls, ints, strs, printed):
    table = Table(None)
    for usecols in calls:
        assert table.column(usecols) is table
    got = table.proto.table
    assert (list(got.custom_column_int), list(got.custom_column_str)) == (ints, strs)
    assert capsys.readouterr().out == printed


def test_column_out_of_range_writes_nothing():
    table = Table(None).column([1])
    with pytest.raises(ValueError, match=r"usecols\[1\]"):
        table.column([2, 2 ** 31])
    assert list(table.proto.table.custom_column_int) == [1]


def test_everything_reaches_the_engine_then_is_cleared(engine, link, tmp_path):
    path = csv(tmp_path, TEN_ROWS.replace(b"\n", b"\r\n"))
    table = Table(link, path).header(0, names=["x", "y"]).column([0, 1]).column(["x"])
    table[::3]
    env = engine.sent(table)
    got = env.table
    assert (got.header.value, list(got.custom_header), list(got.custom_column_int), list(got.custom_column_str),
            list(got.custom_row)) == (0, ["x", "y"], [0, 1], ["x"], [0, 3, 6, 9])
    assert env.type == "Table"
    assert present(table.proto.table) == set()
    kept = engine.scene()["objects"][0]["payload"]
    assert kept["custom_row"] == [0, 3, 6, 9] and kept["custom_header"] == ["x", "y"]
