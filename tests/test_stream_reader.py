"""The file-like chunk reader that feeds pyarrow's IPC stream reader."""

import io

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrix._download import _StreamReader


class Upstream:
    """An iterator over byte chunks that counts how often it was pulled."""

    def __init__(self, chunks):
        self._chunks = list(chunks)
        self.pulls = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.pulls += 1
        if not self._chunks:
            raise StopIteration
        return self._chunks.pop(0)


class PlainPulls(_StreamReader):
    """A subclass with its own ``_pull_one``: reads then pull through the instance."""

    def _pull_one(self):
        return super()._pull_one()


@pytest.fixture(params=[_StreamReader, PlainPulls], ids=["own-pulls", "overridden-pulls"])
def reader_class(request):
    return request.param


def test_is_a_raw_io_with_the_inherited_file_protocol():
    reader = _StreamReader(iter([b"abc"]))
    assert isinstance(reader, io.RawIOBase)
    assert (reader.readable(), reader.writable(), reader.seekable()) == (True, False, False)
    with reader as same:
        assert same is reader and not reader.closed
    assert reader.closed


def test_reads_across_an_empty_chunk_then_only_empty_bytes(reader_class):
    reader = reader_class(iter([b"ab", b"", b"cde"]))
    assert reader.read(4) == b"abcd"
    assert reader.read(4) == b"e"
    assert reader.read(4) == b""
    assert reader.read() == b""


def test_read_zero_pulls_nothing_even_before_the_first_chunk(reader_class):
    upstream = Upstream([b"abc"])
    reader = reader_class(upstream)
    assert reader.read(0) == b""
    assert upstream.pulls == 0


def test_a_read_pulls_only_until_it_has_n_bytes(reader_class):
    upstream = Upstream([b"ab", b"cd", b"ef"])
    reader = reader_class(upstream)
    assert reader.read(3) == b"abc"
    assert upstream.pulls == 2
    assert reader._buffer == bytearray(b"d")
    assert reader.read(1) == b"d"
    assert upstream.pulls == 2


@pytest.mark.parametrize("drain", [lambda r: r.read(), lambda r: r.read(-7), lambda r: r.readall()])
def test_negative_read_and_readall_return_everything_left(reader_class, drain):
    reader = reader_class(iter([b"abc", b"", b"def"]))
    assert reader.read(2) == b"ab"
    assert drain(reader) == b"cdef"
    assert reader._buffer == bytearray()
    assert reader.read(5) == b""


@pytest.mark.parametrize("n, expected", [(2.9, b"ab"), (True, b"a"), (np.int64(3), b"abc"), (10**30, b"abcd")])
def test_other_numbers_go_through_int(reader_class, n, expected):
    assert reader_class(iter([b"ab", b"cd"])).read(n) == expected


@pytest.mark.parametrize("n", [None, "3", b"3", [3]])
def test_non_numbers_are_rejected_naming_n(n):
    with pytest.raises(TypeError, match=r"\bn\b"):
        _StreamReader(iter([b"abc"])).read(n)


def test_readinto_leaves_the_tail_of_the_buffer_alone(reader_class):
    reader = reader_class(iter([b"a", b"bc"]))
    target = bytearray(b"vwxyz")
    assert reader.readinto(target) == 3
    assert target == bytearray(b"abcyz")
    assert reader.readinto(target) == 0
    assert reader.readinto(bytearray()) == 0
    assert target == bytearray(b"abcyz")


def test_readinto_and_readall_go_through_the_instance_read():
    class Recording(_StreamReader):
        def __init__(self, chunks):
            super().__init__(chunks)
            self.asked = []

        def read(self, n=-1):
            self.asked.append(n)
            return super().read(n)

    reader = Recording(iter([b"abcdef"]))
    reader.readinto(memoryview(bytearray(2)))
    reader.readall()
    assert reader.asked == [2, -1]


def test_readall_refuses_a_read_that_returns_no_bytes():
    class Texty(_StreamReader):
        def read(self, n=-1):
            return "text"

    with pytest.raises(TypeError):
        Texty(iter([])).readall()


def test_a_failed_pull_keeps_what_was_pulled_and_a_non_iterator_is_refused(reader_class):
    def failing():
        yield b"ab"
        yield b"cd"
        raise ConnectionResetError("gone")

    reader = reader_class(failing())
    assert reader.read(1) == b"a"
    with pytest.raises(ConnectionResetError):
        reader.read(10)
    assert reader._buffer == bytearray(b"bcd")
    with pytest.raises(TypeError, match="not an iterator"):
        reader_class([b"abc"]).read(1)


def test_bytes_like_chunks_are_taken_as_extend_takes_them(reader_class):
    reader = reader_class(iter([bytearray(b"ab"), memoryview(b"cd"), [101, 102], b"g"]))
    assert reader.read(5) == b"abcde"
    assert reader._buffer == bytearray(b"f")
    assert reader.read() == b"fg"


class _NoTruth:
    """Not bytes-like, and asking for its truth raises."""

    def __bool__(self):
        raise ZeroDivisionError("no truth")


def test_a_chunk_whose_truth_raises_surfaces_that_error():
    # Only the pull through the instance tests a chunk's truth.
    reader = PlainPulls(iter([b"ab", _NoTruth(), b"c"]))
    with pytest.raises(ZeroDivisionError, match="no truth"):
        reader.read(5)
    assert reader._buffer == bytearray(b"ab")


def test_a_replaced_buffer_is_refused_instead_of_touched():
    reader = _StreamReader(iter([b"abc"]))
    reader._buffer = b"xyz"
    with pytest.raises(TypeError, match="_buffer"):
        reader.read(1)


def _stream_bytes(table, max_rows):
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, table.schema) as writer:
        for batch in table.to_batches(max_chunksize=max_rows):
            writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def test_buffer_holds_at_most_one_chunk_plus_the_current_read(reader_class):
    table = pa.table({"value": np.arange(200_000, dtype="float64"), "ukey": [f"{i:06d}" for i in range(200_000)]})
    data = _stream_bytes(table, 10_000)
    chunk = 4096
    seen = []

    class Watched(reader_class):
        def read(self, n=-1):
            out = super().read(n)
            seen.append((len(self._buffer) + len(out), n))
            return out

    reader = Watched(iter([data[i : i + chunk] for i in range(0, len(data), chunk)]))
    assert ipc.open_stream(reader).read_all().equals(table)
    assert seen and all(0 <= n and held <= n + chunk for held, n in seen)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=2048), st.integers(min_value=1, max_value=64))
def test_garbage_never_crashes_the_reader(garbage, chunk):
    reader = _StreamReader(iter([garbage[i : i + chunk] for i in range(0, len(garbage), chunk)]))
    try:
        for _ in ipc.open_stream(reader):
            pass
    except (pa.ArrowException, OSError, ValueError, TypeError):
        pass
