"""stream_decode against the local data service: batches in order, bad streams."""

import contextlib
import pickle
import subprocess
import sys

import httpx
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kestrix._download as download
from arrow_streams import CHUNK_SIZES, factor_batch, factor_stream, ipc_stream, slices, stream_route
from kestrix._download import _StreamReader, stream_decode
from kestrix._http import API_PREFIX
from kestrix.exceptions import KestrixError, NetworkError

PATH = API_PREFIX + "/factors/stream"


@pytest.fixture
def responses(http):
    """Every response the client receives, to check that it was closed."""
    seen = []
    http._client.event_hooks = {"response": [seen.append]}
    return seen


def _assert_frames_match(frames, batches):
    assert len(frames) == len(batches)
    for frame, batch in zip(frames, batches):
        assert frame.equals(batch.to_pandas())


@pytest.mark.parametrize("framing", ["length", "chunked"])
@pytest.mark.parametrize("chunk", CHUNK_SIZES)
def test_one_frame_per_batch_in_stream_order(service, http, responses, framing, chunk):
    # Small messages for tiny slices; batches of several MiB where slices are large.
    sizes = [40, 0, 25, 1] if chunk < 1024 else [150_000, 0, 90_000, 1]
    stream = factor_stream(sizes)
    service.route("POST", PATH, stream_route(stream.data, framing=framing, chunk=chunk))

    frames, schema = stream_decode(http, PATH, {"factor": ["pe_ttm"]})

    assert schema == stream.schema
    _assert_frames_match(frames, stream.batches)
    assert [len(f) for f in frames] == sizes
    assert service.requests_to("POST", PATH)[0].body == b'{"factor":["pe_ttm"]}'
    assert [r.is_closed for r in responses] == [True]


def test_schema_only_stream_gives_no_frames_and_the_schema(service, http):
    schema = pa.schema([("date", pa.string()), ("ukey", pa.string()), ("close", pa.float64())])
    service.route("POST", PATH, stream_route(ipc_stream(schema).data))
    assert stream_decode(http, PATH, {}) == ([], schema)


def test_empty_body_is_a_cut_answer_and_closes_the_response(service, http, responses):
    service.route("POST", PATH, stream_route(b""))
    with pytest.raises(NetworkError) as caught:
        stream_decode(http, PATH, {})
    assert str(caught.value) == "数据流不完整: 应答在 Arrow 结束标记之前中断 (已收到 0 字节)"
    assert isinstance(caught.value.cause, pa.ArrowInvalid) and caught.value.__cause__ is caught.value.cause
    assert [r.is_closed for r in responses] == [True]


def _cut_points():
    stream = factor_stream([30, 20, 10])
    inside = [stream.message_ends[0] // 2, stream.message_ends[1] + 5, stream.message_ends[2] - 1]
    return stream, inside, stream.message_ends[:-1]


STREAM, INSIDE, BETWEEN = _cut_points()


@pytest.mark.parametrize("framing", ["length", "chunked"])
@pytest.mark.parametrize("cut_at", INSIDE + BETWEEN, ids=[f"inside{i}" for i in INSIDE] + [f"between{i}" for i in BETWEEN])
def test_a_body_cut_short_raises_network_error(service, http, responses, framing, cut_at):
    # Cut exactly between two messages, pyarrow alone would see a valid shorter
    # stream: the HTTP framing has to report the missing bytes.
    if cut_at in BETWEEN:
        assert ipc.open_stream(STREAM.data[:cut_at]).read_all().num_rows < 60
    service.route("POST", PATH, stream_route(STREAM.data, framing=framing, chunk=7, cut_at=cut_at))
    with pytest.raises(NetworkError) as caught:
        stream_decode(http, PATH, {})
    assert isinstance(caught.value.cause, httpx.RemoteProtocolError)
    assert caught.value.__cause__ is caught.value.cause
    assert [r.is_closed for r in responses] == [True]


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_reset_while_batches_arrive_raises_network_error(service, http, framing):
    stream = factor_stream([200_000, 200_000, 200_000])
    reset_at = stream.message_ends[2] + 1000
    service.route("POST", PATH, stream_route(stream.data, framing=framing, reset_at=reset_at))
    with pytest.raises(NetworkError) as caught:
        stream_decode(http, PATH, {})
    assert isinstance(caught.value.cause, (httpx.ReadError, httpx.RemoteProtocolError))


def test_an_error_status_raises_before_any_decoding(service, http):
    service.route("POST", PATH, lambda request, reply: reply.json({"code": "X", "message": "bad"}, 500))
    with pytest.raises(KestrixError) as caught:
        stream_decode(http, PATH, {})
    assert caught.value.status_code == 500


@pytest.mark.parametrize(
    "body",
    [b"\x00", b"\xff\xff\xff\xff\x10\x00\x00\x00garbage!garbage!", np.random.default_rng(7).bytes(100_000)],
    ids=["one-byte", "bad-metadata", "random"],
)
def test_garbage_raises_without_crashing(service, http, body):
    service.route("POST", PATH, stream_route(body, chunk=7))
    with pytest.raises(NetworkError) as caught:
        stream_decode(http, PATH, {})
    assert isinstance(caught.value.cause, (pa.ArrowException, OSError)) and caught.value.__cause__ is caught.value.cause


def test_offsets_out_of_bounds_raise_instead_of_crashing_the_conversion(service, http):
    # Buffer sizes are consistent, so the IPC reader accepts the batch; the
    # middle offset points far outside the string data.
    offsets = pa.py_buffer(np.array([0, 1 << 30, 1], dtype=np.int32).tobytes())
    bad = pa.Array.from_buffers(pa.string(), 2, [None, offsets, pa.py_buffer(b"x")])
    batch = pa.record_batch([bad], names=["ukey"])
    service.route("POST", PATH, stream_route(ipc_stream(batch.schema, [batch]).data))
    with pytest.raises(NetworkError, match="^数据流无法解码 \\(Content-Type: application/vnd.apache.arrow.stream, ") as caught:
        stream_decode(http, PATH, {})
    assert isinstance(caught.value.cause, pa.ArrowInvalid)


@pytest.mark.parametrize(
    "args, name",
    [((type("Path", (str,), {})(PATH), {}), "api_path"), ((PATH, type("Body", (dict,), {})()), "body"), ((PATH, None), "body")],
)
def test_subclass_arguments_are_rejected_before_sending(service, http, args, name):
    with pytest.raises(TypeError, match=name):
        stream_decode(http, *args)
    assert service.count() == 0


def test_adapter_holds_one_chunk_plus_the_current_read(service, http, monkeypatch):
    stream = factor_stream([100_000] * 8)
    service.route("POST", PATH, stream_route(stream.data))
    held = []

    class Watched(_StreamReader):
        def _pull_one(self):
            pulled = super()._pull_one()
            held.append(len(self._buffer) - self.wanted)
            return pulled

        def read(self, n=-1):
            self.wanted = n
            return super().read(n)

    monkeypatch.setattr(download, "_StreamReader", Watched)
    frames, _ = stream_decode(http, PATH, {})
    assert sum(map(len, frames)) == 800_000
    # A pull happens only while fewer than n bytes are held, so afterwards at
    # most one chunk of the HTTP client (64 KiB) lies beyond the read.
    assert len(held) > 100 and max(held) <= 64 * 1024


class _BodyOnly:
    """stream_decode needs only stream_post_iter of its client: a body in slices."""

    def __init__(self, body, chunk):
        self._slices = slices(body, chunk)

    @contextlib.contextmanager
    def stream_post_iter(self, path, body):
        yield iter(self._slices)


def _varied_stream():
    """Strings, a list column and a dictionary column, in two batches."""
    batches = [
        factor_batch(20, start)
        .append_column("codes", pa.array([[i, i + 1] for i in range(20)], pa.list_(pa.int32())))
        .append_column("board", pa.array(["main", "gem"] * 10).dictionary_encode())
        for start in (0, 20)
    ]
    return ipc_stream(batches[0].schema, batches).data


_VALID = _varied_stream()


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.integers(0, len(_VALID) - 1), st.integers(0, 255)), min_size=1, max_size=4),
       st.sampled_from([1, 7, 4096]))
def test_corrupted_streams_raise_or_decode_but_never_crash(flips, chunk):
    body = bytearray(_VALID)
    for position, value in flips:
        body[position] = value
    try:
        frames, _ = stream_decode(_BodyOnly(bytes(body), chunk), PATH, {})
    except NetworkError as error:
        assert isinstance(error.__cause__, Exception) and error.__cause__ is error.cause
        return
    assert all(isinstance(frame, pd.DataFrame) for frame in frames)


@pytest.mark.parametrize("error, raised", [(MemoryError, MemoryError), (pa.ArrowMemoryError, NetworkError)])
def test_memory_that_runs_out_is_not_blamed_on_the_answer(monkeypatch, error, raised):
    # pyarrow's ArrowMemoryError comes from the sizes a corrupt stream names;
    # a plain MemoryError is the machine's and passes as it is.
    class Starved(_StreamReader):
        def read(self, n=-1):
            raise error("no memory")

    monkeypatch.setattr(download, "_StreamReader", Starved)
    with pytest.raises(raised) as caught:
        stream_decode(_BodyOnly(_VALID, 7), PATH, {})
    assert type(caught.value) is raised


def _offsets(*values, dtype=np.int32):
    return pa.py_buffer(np.array(values, dtype=dtype).tobytes())


def _empty_list_past_its_values(typ=pa.list_(pa.int32()), dtype=np.int32, at=8):
    return pa.Array.from_buffers(typ, 0, [None, _offsets(at, dtype=dtype)], children=[pa.array([], typ.value_type)])


# Arrays that pyarrow's full validation accepts and whose conversion to pandas
# aborts the process (or reads outside a buffer).
_BAD_LISTS = {
    "empty list, offset past its values": _empty_list_past_its_values(),
    "empty list, negative offset": _empty_list_past_its_values(at=-4),
    "empty large list": _empty_list_past_its_values(pa.large_list(pa.int32()), np.int64),
    "one row of an empty inner list": pa.Array.from_buffers(
        pa.list_(pa.list_(pa.int32())), 1, [None, _offsets(0, 0)], children=[_empty_list_past_its_values()]),
    "empty map": pa.Array.from_buffers(
        pa.map_(pa.int32(), pa.int32()), 0, [None, _offsets(3)],
        children=[pa.array([], pa.struct([pa.field("key", pa.int32(), nullable=False), ("value", pa.int32())]))]),
    "inside a struct": pa.StructArray.from_arrays([_empty_list_past_its_values()], names=["codes"]),
}

_DECODE_IN_A_CHILD = r"""
import contextlib, pickle, sys
from kestrix._download import stream_decode

class Body:
    def __init__(self, data):
        self.data = data

    @contextlib.contextmanager
    def stream_post_iter(self, path, body):
        yield iter([self.data])

for data in pickle.load(sys.stdin.buffer):
    try:
        stream_decode(Body(data), "/x", {})
        print("decoded", flush=True)
    except Exception as error:
        print(type(error).__name__ + ":" + type(error.__cause__).__name__, flush=True)
"""


def test_list_offsets_outside_their_buffer_or_values_raise_network_error_from_arrow_invalid():
    # In a child process: a conversion that is not stopped aborts the interpreter.
    bodies = [ipc_stream(b.schema, [b]).data for b in (pa.record_batch([a], names=["codes"]) for a in _BAD_LISTS.values())]
    child = subprocess.run([sys.executable, "-c", _DECODE_IN_A_CHILD], input=pickle.dumps(bodies),
                           capture_output=True, timeout=120)
    assert child.returncode == 0, child.stderr.decode()[-2000:]
    assert dict(zip(_BAD_LISTS, child.stdout.decode().split())) == dict.fromkeys(_BAD_LISTS, "NetworkError:ArrowInvalid")


@pytest.mark.parametrize(
    "column",
    [
        pa.array([], pa.list_(pa.int32())),
        pa.array([[1], [2, 3], [], None, [4]], pa.list_(pa.int32())).slice(1, 3),
        pa.array([[[]], [], None, [[1, 2], []]], pa.list_(pa.list_(pa.int32()))),
        pa.array([[1, 2], None], pa.large_list(pa.int32())),
        pa.array([[(1, 2)], [], None], pa.map_(pa.int32(), pa.int32())),
        pa.array([[1, 2], None, [3, 4]], pa.list_(pa.int32(), 2)).slice(1),
        pa.array([{"codes": [1]}, {"codes": []}, None], pa.struct([("codes", pa.list_(pa.int32()))])),
    ],
    ids=["empty", "sliced", "nested", "large", "map", "fixed", "struct"],
)
def test_valid_list_columns_decode(column):
    batches = [pa.record_batch([column], names=["codes"])] * 2
    frames, _ = stream_decode(_BodyOnly(ipc_stream(batches[0].schema, batches).data, 7), PATH, {})
    # Back to Arrow for the comparison: frames of nested values hold arrays.
    assert [pa.RecordBatch.from_pandas(f, schema=batches[0].schema, preserve_index=False) for f in frames] == batches
