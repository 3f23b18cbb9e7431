"""qalvor.array_codec: NPY images identical to numpy.save, grid layout, Bytes."""

import io
import warnings

import numpy as np
import pytest

from qalvor.array_codec import Bytes, grid, np_to_binary


def numpy_image(value):
    buffer = io.BytesIO()
    np.save(buffer, value, allow_pickle=False)
    return buffer.getvalue()


def assert_same_image(value):
    result = np_to_binary(value)
    assert type(result) is io.BytesIO
    assert result.tell() == 0
    image = result.getvalue()
    assert image == numpy_image(value)
    return image


# --------------------------------------------------------------------------
# np_to_binary: byte-identity with numpy.save

DTYPES = [
    "bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
    "float16", "float32", "float64", "longdouble", "complex64", "complex128", "clongdouble",
    ">i2", ">i4", ">i8", ">u2", ">u4", ">f2", ">f4", ">f8", ">c8", ">c16",
    "<i4", "<f8", ">u1", "S3", "S1", "U5", ">U5", "<U1",
]

SHAPES = [(), (0,), (0, 3), (3, 0), (1,), (1, 1), (7,), (2, 3), (2, 3, 4), (3, 1, 2, 1), (1000,),
          (2, 1000)]


def sample(dtype, shape):
    dtype = np.dtype(dtype)
    n = int(np.prod(shape))
    if dtype.kind == "S":
        values = np.array([("x%d" % i).encode()[: dtype.itemsize] for i in range(n)], dtype=dtype)
    elif dtype.kind == "U":
        values = np.array(["\u00e9%d\u4e2d" % i for i in range(n)], dtype=dtype)
    elif dtype.kind == "b":
        values = (np.arange(n) % 3 == 0).astype(dtype)
    elif dtype.kind == "c":
        values = (np.arange(n) + 1j * np.arange(n, 0, -1)).astype(dtype)
    else:
        values = np.arange(n).astype(dtype)
    return values.reshape(shape)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("order", ["C", "F"])
def test_image_matches_numpy_save(dtype, shape, order):
    array = np.asarray(sample(dtype, shape), order=order)
    assert_same_image(array)


def non_contiguous_views():
    base = np.arange(2 * 5 * 6, dtype=np.float64).reshape(2, 5, 6)
    fbase = np.asfortranarray(base)
    strings = np.array(["ab", "cde", "f", "ghij"] * 6, dtype=">U4").reshape(4, 6)
    return {
        "step-1d": np.arange(20, dtype=np.int16)[::3],
        "negative-step": np.arange(10, dtype=np.uint32)[::-1],
        "step-3d": base[:, ::2, 1::2],
        "transpose-3d": base.transpose(1, 0, 2),
        "transpose-2d": base[0].T,
        "fortran-sliced": fbase[:, 1:4, ::2],
        "column": base[1, :, 2],
        "broadcast": np.broadcast_to(np.arange(4, dtype=np.int8), (3, 4)),
        "big-endian-sliced": np.arange(30, dtype=">f8").reshape(5, 6)[::2, ::-1],
        "strings-sliced": strings[::2, 1::2],
        "bytes-transposed": np.array([b"a", b"bb", b"ccc"] * 4, dtype="S3").reshape(3, 4).T[:, ::2],
        "complex-real-part": np.arange(6, dtype=np.complex128).real,
        "unaligned": np.frombuffer(b"\0" + np.arange(12, dtype="<i4").tobytes(), dtype="<i4",
                                   offset=1),
        "unaligned-strided": np.frombuffer(b"\0" + np.arange(12, dtype="<i4").tobytes(),
                                           dtype="<i4", offset=1)[::2],
        "empty-sliced": base[:, 5:, ::2],
        "zero-d-view": base[1, 2, 3, ...],
    }


@pytest.mark.parametrize("name", list(non_contiguous_views()))
def test_views_match_numpy_save(name):
    assert_same_image(non_contiguous_views()[name])


@pytest.mark.parametrize("ndim", range(0, 65))
@pytest.mark.parametrize("lead", [1, 12345678901])
def test_header_padding_for_every_rank(ndim, lead):
    # Header lengths of every residue modulo 64 turn up across the ranks,
    # among them headers that end exactly on the 64-byte boundary.
    if lead == 1 or ndim < 2:
        shape = (1,) * ndim
    else:
        shape = (lead, 0) + (1,) * (ndim - 2)  # no elements, so no memory
    assert_same_image(np.zeros(shape, dtype=np.uint8))


def test_large_dimension_values_in_header():
    big = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(0, 10**15, 3),
                                          strides=(0, 0, 0))
    assert_same_image(big)


@pytest.mark.parametrize("value", [
    np.float64(2.5), np.float32(-1), np.int8(-3), np.uint64(2**64 - 1), np.bool_(True),
    np.complex64(1 - 2j), np.bytes_(b"abc"), np.str_("h\u00e9"), np.longdouble(1) / 3,
    np.array(7), np.array("text"), 3, 2.5, True, 1 + 2j, [1, 2, 3], [[1.5, 2], [3, 4]],
    (True, False), "plain string", b"raw bytes",
], ids=repr)
def test_scalars_and_array_likes_become_arrays(value):
    image = assert_same_image(value)
    back = np.load(io.BytesIO(image))
    expected = np.asanyarray(value)
    assert back.shape == expected.shape
    assert back.dtype == expected.dtype
    np.testing.assert_array_equal(back, expected)


def quiet_matrix(rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)


@pytest.mark.parametrize("value", [
    np.zeros(3, dtype=[("a", "<i4"), ("b", ">f8", (2,))]),
    np.array([(1, b"xy")], dtype=np.dtype([("n", "u2"), ("s", "S2")], align=True)),
    np.arange(4).astype("datetime64[ms]"),
    np.arange(4).astype("timedelta64[s]")[::2],
    np.zeros(2, dtype="V4"),
    quiet_matrix([[1, 2], [3, 4]]),
    np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0]),
    np.zeros((2, 3), dtype=[("p", "f4", (3,))]).T,
], ids=["structured", "aligned-structured", "datetime", "timedelta-view", "void", "matrix",
        "masked", "structured-transposed"])
def test_other_dtypes_go_through_numpy_save(value):
    assert_same_image(value)


def test_dtype_metadata_is_dropped_like_numpy():
    array = np.zeros(3, dtype=np.dtype(np.float64, metadata={"unit": "m"}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        image = np_to_binary(array).getvalue()
    assert any("metadata" in str(w.message) for w in caught)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert image == numpy_image(array)


@pytest.mark.parametrize("value", [
    np.array([1, "a", None], dtype=object),
    np.empty((0,), dtype=object),
    np.zeros(2, dtype=[("id", "i4"), ("obj", "O")]),
    np.array([{"a": 1}, [2]], dtype=object)[::-1],
    [1, "mixed", object()],
], ids=["objects", "empty-objects", "structured-with-object", "object-view", "list-of-objects"])
def test_object_arrays_raise_value_error(value):
    with pytest.raises(ValueError, match="Python objects"):
        np_to_binary(value)
    with pytest.raises(ValueError):  # numpy refuses them as well
        numpy_image(value)


def test_string_dtype_is_refused_like_numpy():
    array = np.array(["a", "bc"], dtype=np.dtypes.StringDType())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError):
            np_to_binary(array)


def test_ragged_input_raises_numpy_error():
    with pytest.raises(ValueError):
        np_to_binary([[1, 2], [3]])


@pytest.mark.parametrize("dtype", ["float64", ">i4", "U3", "bool", "complex64", "float16"])
@pytest.mark.parametrize("make", [
    lambda a: a,
    lambda a: np.asfortranarray(a),
    lambda a: a[::2, ::-1],
    lambda a: a.T[1:],
], ids=["c", "fortran", "strided", "transposed"])
def test_round_trip_with_np_load(dtype, make):
    array = make(sample(dtype, (6, 5)))
    back = np.load(io.BytesIO(np_to_binary(array).getvalue()))
    assert back.dtype == array.dtype
    assert back.shape == array.shape
    np.testing.assert_array_equal(back, array)


def test_image_is_independent_of_the_source_array():
    array = np.arange(1 << 19, dtype=np.float64)  # 4 MiB: copied without the GIL
    buffer = np_to_binary(array)
    image = buffer.getvalue()
    assert image == numpy_image(array)
    array[:] = -1
    assert buffer.getvalue() == image
    np.testing.assert_array_equal(np.load(buffer), np.arange(1 << 19, dtype=np.float64))


def test_large_non_contiguous_array():
    array = np.arange(3 << 19, dtype=np.int32).reshape(-1, 3)[:, ::2]
    assert_same_image(array)


def test_buffer_behaves_as_ordinary_bytesio():
    buffer = np_to_binary(np.arange(5, dtype=np.uint8))
    image = buffer.getvalue()
    assert buffer.read(6) == b"\x93NUMPY"
    buffer.seek(0, io.SEEK_END)
    buffer.write(b"tail")
    assert buffer.getvalue() == image + b"tail"
    # The earlier value is untouched by the write.
    assert image == numpy_image(np.arange(5, dtype=np.uint8))


# --------------------------------------------------------------------------
# grid


class Item:
    """A scene object stand-in that records what grid does to it."""

    def __init__(self, log, name):
        self.log = log
        self.name = name
        self.pos = None
        self.sent = 0

    def position(self, **kwargs):
        assert sorted(kwargs) == ["x", "y", "z"]
        self.pos = (kwargs["x"], kwargs["y"], kwargs["z"])
        self.log.append(("position", self.name))
        return self

    def update(self, *args, **kwargs):
        assert not args and not kwargs
        self.sent += 1
        self.log.append(("update", self.name))


def make_items(n):
    log = []
    return log, [Item(log, i) for i in range(n)]


def test_grid_defaults_place_and_send_in_order():
    log, items = make_items(5)
    assert grid(items) is None
    assert [it.pos for it in items] == [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, -1, 0), (1, -1, 0)]
    assert [it.sent for it in items] == [1] * 5
    assert log == [(op, i) for i in range(5) for op in ("position", "update")]


@pytest.mark.parametrize("kwargs, index, expected", [
    (dict(reverse_y=False), 3, (0, 1, 0)),
    (dict(origin=(1, 2, 3), cell_width=0.5, cell_height=2), 4, (1.5, 0, 3)),
    (dict(num_columns=-2), 3, (1, -1, 0)),
    (dict(num_columns=2.7), 2, (0, -1, 0)),
    (dict(num_columns=1, cell_height=3), 4, (0, -12, 0)),
    (dict(num_columns=10**30), 4, (4, 0, 0)),
    (dict(num_columns="4"), 4, (0, -1, 0)),
    (dict(origin=[0.5, -1.5, 2.0], cell_width=2, cell_height=0.25, reverse_y=False), 4,
     (2.5, -1.25, 2.0)),
])
def test_grid_positions(kwargs, index, expected):
    _, items = make_items(5)
    grid(items, **kwargs)
    assert items[index].pos == expected
    assert all(isinstance(c, type(e)) for c, e in zip(items[index].pos, expected))


def test_grid_without_update_sends_nothing():
    log, items = make_items(4)
    grid(items, do_update=False)
    assert all(it.sent == 0 for it in items)
    assert [op for op, _ in log] == ["position"] * 4
    assert items[3].pos == (0, -1, 0)


@pytest.mark.parametrize("num_columns", [0, 0.5, -0.9, False])
def test_grid_rejects_column_counts_below_one(num_columns):
    log, items = make_items(3)
    with pytest.raises(Exception) as info:
        grid(items, num_columns=num_columns)
    assert type(info.value) is Exception
    assert str(info.value) == "Parameter `num_columns` needs to be a positive non-zero integer"
    assert log == []


@pytest.mark.parametrize("num_columns, error", [
    (float("nan"), ValueError), (float("inf"), OverflowError), ("three", ValueError),
    (None, TypeError),
])
def test_grid_column_count_that_int_rejects(num_columns, error):
    log, items = make_items(2)
    with pytest.raises(error):
        grid(items, num_columns=num_columns)
    assert log == []


def test_grid_empty_items_does_nothing():
    assert grid([]) is None
    assert grid() is None
    assert grid((), num_columns=0.5 + 1) is None


def test_grid_error_of_an_item_leaves_earlier_items_placed_and_sent():
    log, items = make_items(3)

    def broken_update():
        raise RuntimeError("link down")

    items[1].update = broken_update
    with pytest.raises(RuntimeError, match="link down"):
        grid(items)
    assert items[0].pos == (0, 0, 0) and items[0].sent == 1
    assert items[1].pos == (1, 0, 0)
    assert items[2].pos is None


def test_grid_accepts_any_indexable_sequence():
    log, items = make_items(4)
    grid(tuple(items), num_columns=2, cell_width=3)
    assert [it.pos for it in items] == [(0, 0, 0), (3, 0, 0), (0, -1, 0), (3, -1, 0)]


# --------------------------------------------------------------------------
# Bytes


def test_bytes_len_is_the_number_of_bytes_held_at_any_position():
    buffer = Bytes(b"0123456789")
    assert isinstance(buffer, io.BytesIO)
    for position in (0, 4, 10, 25):
        buffer.seek(position)
        assert len(buffer) == 10
    buffer.seek(0, io.SEEK_END)
    buffer.write(b"abc")
    assert len(buffer) == 13
    assert buffer.tell() == 13


def test_bytes_empty_and_truncated():
    buffer = Bytes()
    assert len(buffer) == 0
    assert not buffer  # len() 0 makes it false, as for any sized object
    buffer.write(b"xyz")
    buffer.truncate(1)
    assert len(buffer) == 1


def test_bytes_subclass_and_closed():
    assert Bytes.__module__ == "qalvor.array_codec"
    assert Bytes.__name__ == "Bytes"
    buffer = Bytes(b"abc")
    buffer.close()
    with pytest.raises(ValueError):
        len(buffer)
