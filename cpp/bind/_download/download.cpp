// kestrix._download: decodes the Arrow IPC stream of one streamed POST into
// pandas DataFrames while the body arrives.
//
// `_StreamReader` is a real subclass of io.RawIOBase (built with type() so that
// isinstance and the inherited file protocol hold) that hands the response's
// byte chunks to pyarrow's IPC stream reader. It pulls a chunk only when the
// current read needs more bytes, so it holds at most the bytes of that read
// plus the surplus of one chunk. `stream_decode` converts every record batch
// to a DataFrame as soon as pyarrow has read it (after a full validation, so
// that a corrupt stream raises instead of crashing the conversion).
#include "conventions.h"
#include "function.h"
#include "list_offsets.h"

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::module_ this_module() { return nb::module_::import_("kestrix._download"); }

// The pending bytes of a reader; anything but a bytearray there is refused
// before its memory is touched.
nb::object buffer_of(nb::handle self) {
    nb::object buffer = self.attr("_buffer");
    if (!PyByteArray_Check(buffer.ptr())) kx::raise_type_error("_buffer", "bytearray", buffer);
    return buffer;
}

// Size argument of `read`: negative means "to the end"; a value beyond int64
// cannot be satisfied by any stream and reads to the end as well.
std::int64_t read_size(nb::handle n) {
    nb::int_ value = kx::arg_int(n, "n");
    int overflow = 0;
    long long size = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (size == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return -1;
    return size;
}

void append_bytes(nb::handle buffer, const char *data, Py_ssize_t length) {
    if (length <= 0) return;
    Py_ssize_t old_size = PyByteArray_GET_SIZE(buffer.ptr());
    // Fails with BufferError (and touches nothing) while the buffer is
    // exported, e.g. when a chunk is the buffer itself.
    if (PyByteArray_Resize(buffer.ptr(), old_size + length) != 0) throw nb::python_error();
    std::memcpy(PyByteArray_AS_STRING(buffer.ptr()) + old_size, data, static_cast<size_t>(length));
}

void append_chunk(nb::handle buffer, nb::handle chunk) {
    Py_buffer view;
    if (PyObject_GetBuffer(chunk.ptr(), &view, PyBUF_SIMPLE) != 0) {
        // Not a contiguous bytes-like object: bytearray.extend decides.
        PyErr_Clear();
        int truth = PyObject_IsTrue(chunk.ptr());
        if (truth < 0) throw nb::python_error();
        if (truth) buffer.attr("extend")(chunk);
        return;
    }
    try {
        append_bytes(buffer, static_cast<const char *>(view.buf), view.len);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
}

// The reader class itself, for super() in its initialiser (the module
// attribute may be rebound), and its own `_pull_one` function, to tell when a
// subclass or an instance replaced it. Strong references kept for the life of
// the process; raw pointers so that no destructor runs after shutdown.
PyObject *stream_reader_class = nullptr;
PyObject *own_pull_one = nullptr;

void reader_init(nb::handle self, nb::handle chunks) {
    nb::object super = nb::borrow(reinterpret_cast<PyObject *>(&PySuper_Type));
    super(nb::handle(stream_reader_class), self).attr("__init__")();
    self.attr("_chunks") = chunks;
    PyObject *buffer = PyByteArray_FromStringAndSize(nullptr, 0);
    if (!buffer) throw nb::python_error();
    self.attr("_buffer") = nb::steal(buffer);
}

// next(self._chunks); an invalid object when the iterator is exhausted.
nb::object next_chunk(nb::handle self) {
    return kx::next_of(self.attr("_chunks"));
}

bool pull_one(nb::handle self) {
    nb::object chunk = next_chunk(self);
    if (!chunk.is_valid()) return false;
    append_chunk(buffer_of(self), chunk);
    return true;
}

bool call_pull(nb::handle self) {
    nb::object pulled = self.attr("_pull_one")();
    int truth = PyObject_IsTrue(pulled.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

bool pulls_are_own(nb::handle self) {
    nb::object bound = self.attr("_pull_one");
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own_pull_one &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// A read that has to pull, with the reader's own pull rule: the chunks that
// arrive are kept as they are and each byte is copied once, into the result
// or (the surplus of the last chunk) into the buffer, instead of growing the
// buffer chunk by chunk. Between reads the state is the same as with the
// plain rule; a pull that raises leaves every chunk pulled so far in the buffer.
nb::bytes gather_read(nb::handle self, Py_ssize_t size) {
    std::vector<nb::object> pending;
    Py_ssize_t total = PyByteArray_GET_SIZE(buffer_of(self).ptr());
    try {
        while (total < size) {
            nb::object chunk = next_chunk(self);
            if (!chunk.is_valid()) break;
            if (!PyBytes_CheckExact(chunk.ptr())) {
                PyObject *copy = PyBytes_FromObject(chunk.ptr());
                if (!copy) throw nb::python_error();
                chunk = nb::steal(copy);
            }
            if (PyBytes_GET_SIZE(chunk.ptr()) == 0) continue;
            total += PyBytes_GET_SIZE(chunk.ptr());
            pending.push_back(std::move(chunk));
        }
    } catch (...) {
        nb::object buffer = buffer_of(self);
        for (const nb::object &chunk : pending)
            append_bytes(buffer, PyBytes_AS_STRING(chunk.ptr()), PyBytes_GET_SIZE(chunk.ptr()));
        throw;
    }

    // The upstream iterator may have touched the buffer: take its state now.
    nb::object buffer = buffer_of(self);
    Py_ssize_t held = PyByteArray_GET_SIZE(buffer.ptr());
    Py_ssize_t available = held;
    for (const nb::object &chunk : pending) available += PyBytes_GET_SIZE(chunk.ptr());
    Py_ssize_t take = available < size ? available : size;

    PyObject *raw = PyBytes_FromStringAndSize(nullptr, take);
    if (!raw) throw nb::python_error();
    nb::bytes result = nb::steal<nb::bytes>(raw);
    char *out = PyBytes_AS_STRING(raw);
    Py_ssize_t from_buffer = held < take ? held : take;
    std::memcpy(out, PyByteArray_AS_STRING(buffer.ptr()), static_cast<size_t>(from_buffer));
    if (from_buffer > 0 && PySequence_DelSlice(buffer.ptr(), 0, from_buffer) != 0) throw nb::python_error();
    Py_ssize_t filled = from_buffer;
    for (const nb::object &chunk : pending) {
        const char *data = PyBytes_AS_STRING(chunk.ptr());
        Py_ssize_t length = PyBytes_GET_SIZE(chunk.ptr());
        Py_ssize_t used = take - filled < length ? take - filled : length;
        std::memcpy(out + filled, data, static_cast<size_t>(used));
        filled += used;
        append_bytes(buffer, data + used, length - used);
    }
    return result;
}

nb::bytes reader_read(nb::handle self, nb::handle n) {
    std::int64_t requested = read_size(n);
    Py_ssize_t size = requested < 0 || requested > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(requested);
    if (PyByteArray_GET_SIZE(buffer_of(self).ptr()) < size && pulls_are_own(self)) return gather_read(self, size);
    // The plain rule: pull through the instance until n bytes are held.
    while (PyByteArray_GET_SIZE(buffer_of(self).ptr()) < size) {
        if (!call_pull(self)) break;
    }
    nb::object buffer = buffer_of(self);
    Py_ssize_t held = PyByteArray_GET_SIZE(buffer.ptr());
    Py_ssize_t take = held < size ? held : size;
    nb::bytes front(PyByteArray_AS_STRING(buffer.ptr()), static_cast<size_t>(take));
    // Deleting a prefix of a bytearray moves its start; nothing is copied.
    if (take > 0 && PySequence_DelSlice(buffer.ptr(), 0, take) != 0) throw nb::python_error();
    return front;
}

nb::object reader_readall(nb::handle self) {
    nb::object result = self.attr("read")(-1);
    if (!result.is_none() && !kx::is_exact_bytes(result)) kx::raise_type_error("read() result", "bytes", result);
    return result;
}

Py_ssize_t reader_readinto(nb::handle self, nb::handle b) {
    Py_ssize_t length = PyObject_Size(b.ptr());
    if (length < 0) throw nb::python_error();
    nb::object data = self.attr("read")(length);
    Py_ssize_t count = PyObject_Size(data.ptr());
    if (count < 0) throw nb::python_error();
    if (PySequence_SetSlice(b.ptr(), 0, count, data.ptr()) != 0) throw nb::python_error();
    return count;
}

bool yes(nb::handle) { return true; }
bool no(nb::handle) { return false; }

// pyarrow's array classes that the list bounds check walks through, and the
// error it raises. Taken from the pyarrow module itself and matched exactly,
// so that the raw addresses read come from pyarrow's own objects.
struct NestedKinds {
    nb::object list, map, large_list, fixed_size_list, struct_, dictionary, buffer, invalid;

    explicit NestedKinds(nb::handle pa)
        : list(pa.attr("ListArray")), map(pa.attr("MapArray")), large_list(pa.attr("LargeListArray")),
          fixed_size_list(pa.attr("FixedSizeListArray")), struct_(pa.attr("StructArray")),
          dictionary(pa.attr("DictionaryArray")), buffer(pa.attr("Buffer")), invalid(pa.attr("ArrowInvalid")) {}
};

bool is_a(nb::handle object, nb::handle cls) { return object.type().is(cls); }

std::int64_t length_of(nb::handle array) {
    Py_ssize_t length = PyObject_Length(array.ptr());
    if (length < 0) throw nb::python_error();
    return length;
}

// Raises ArrowInvalid unless every list, large list, map and fixed-size list
// inside `array` (a validated column of a batch) keeps its slice inside its
// offsets buffer and its offsets inside its values.
void check_list_bounds(nb::handle array, const NestedKinds &kinds, nb::handle column) {
    bool large = is_a(array, kinds.large_list);
    bool fixed = !large && is_a(array, kinds.fixed_size_list);
    if (large || fixed || is_a(array, kinds.list) || is_a(array, kinds.map)) {
        // `values` is the whole child, without the list's own offset applied.
        nb::object values = array.attr("values");
        std::int64_t offset = nb::cast<std::int64_t>(array.attr("offset"));
        std::int64_t length = length_of(array);
        std::int64_t child_length = length_of(values);
        bool fits;
        if (fixed) {
            std::int64_t size = nb::cast<std::int64_t>(array.attr("type").attr("list_size"));
            fits = size == 0 || (offset <= child_length / size && length <= child_length / size - offset);
        } else {
            nb::object offsets = array.attr("buffers")()[1];
            fits = is_a(offsets, kinds.buffer) &&
                   kx::core::list_offsets_fit(reinterpret_cast<const void *>(nb::cast<std::uintptr_t>(offsets.attr("address"))),
                                              nb::cast<std::int64_t>(offsets.attr("size")), large ? 8 : 4, offset,
                                              length, child_length);
        }
        if (!fits) {
            PyErr_Format(kinds.invalid.ptr(), "column '%S': list offsets lie outside their buffer or their values",
                         column.ptr());
            throw nb::python_error();
        }
        check_list_bounds(values, kinds, column);
    } else if (is_a(array, kinds.struct_)) {
        std::int64_t fields = nb::cast<std::int64_t>(array.attr("type").attr("num_fields"));
        for (std::int64_t i = 0; i < fields; ++i) check_list_bounds(array.attr("field")(i), kinds, column);
    } else if (is_a(array, kinds.dictionary)) {
        check_list_bounds(array.attr("dictionary"), kinds, column);
    }
}

// Indices of the schema's columns that can hold a list array somewhere
// (nested or dictionary-encoded types); the others need no walk.
std::vector<Py_ssize_t> nested_columns(nb::handle schema, nb::handle pa) {
    nb::object types = pa.attr("types");
    nb::object is_nested = types.attr("is_nested"), is_dictionary = types.attr("is_dictionary");
    std::vector<Py_ssize_t> columns;
    Py_ssize_t count = length_of(schema);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object type = schema.attr("field")(i).attr("type");
        if (nb::cast<bool>(is_nested(type)) || nb::cast<bool>(is_dictionary(type))) columns.push_back(i);
    }
    return columns;
}

// The upstream chunks of one decoding, watched on their way to the reader:
// whether they ran out (the IPC reader wanted bytes after the body's last
// one) or raised, and how many bytes they gave.
struct WatchedChunks {
    nb::object upstream;
    bool ended = false;
    bool failed = false;
    long long received = 0;

    nb::object next() {
        if (!upstream.is_valid()) throw nb::stop_iteration();  // cleared by the collector
        nb::object chunk;
        try {
            chunk = kx::next_of(upstream);
        } catch (nb::python_error &) {
            failed = true;
            throw;
        }
        if (!chunk.is_valid()) {
            ended = true;
            throw nb::stop_iteration();
        }
        if (PyBytes_Check(chunk.ptr())) received += PyBytes_GET_SIZE(chunk.ptr());
        return chunk;
    }
};

// The upstream iterator may lead back to this object (an iterator that keeps
// what it is read through): the collector has to see it.
int watched_chunks_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (nb::inst_ready(self)) Py_VISIT(nb::inst_ptr<WatchedChunks>(self)->upstream.ptr());
    return 0;
}

int watched_chunks_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<WatchedChunks>(self)->upstream = nb::object();
    return 0;
}

PyType_Slot watched_chunks_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(watched_chunks_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(watched_chunks_clear)},
    {0, nullptr},
};

void read_batches(nb::handle chunks, nb::list &frames, nb::object &schema) {
    nb::module_ module = this_module();
    nb::object reader = module.attr("_StreamReader")(chunks);
    nb::object batches = module.attr("ipc").attr("open_stream")(reader);
    schema = batches.attr("schema");
    nb::module_ pa = nb::module_::import_("pyarrow");
    NestedKinds kinds(pa);
    std::vector<Py_ssize_t> nested = nested_columns(schema, pa);
    nb::object names = schema.attr("names");
    nb::object read_next = batches.attr("read_next_batch");
    for (;;) {
        PyObject *batch = PyObject_CallNoArgs(read_next.ptr());
        if (!batch) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw nb::python_error();
            PyErr_Clear();
            break;
        }
        nb::object record_batch = nb::steal(batch);
        if (record_batch.is_none()) break;
        // The IPC reader checks buffer sizes only; offsets or dictionary
        // indices that point outside their buffers would make to_pandas read
        // out of bounds, so each batch is checked in full before converting.
        record_batch.attr("validate")("full"_a = true);
        // Full validation leaves the offsets of zero-length lists unchecked;
        // to_pandas reads them and aborts the process when they point outside.
        for (Py_ssize_t i : nested) check_list_bounds(record_batch.attr("column")(i), kinds, names[i]);
        frames.append(record_batch.attr("to_pandas")());
    }
}

// The headers that came with the chunks (stream_post_iter hands them out
// beside the body), or None.
nb::object headers_of(nb::handle chunks) { return nb::getattr(chunks, "headers", nb::none()); }

nb::object header_of(nb::handle headers, const char *name) {
    if (headers.is_none()) return nb::none();
    return headers.attr("get")(name);
}

std::int64_t rows_of(const nb::list &frames) {
    std::int64_t rows = 0;
    for (nb::handle frame : frames) rows += length_of(frame);
    return rows;
}

[[noreturn]] void raise_network_error(nb::handle message, nb::handle cause) {
    nb::object instance = kx::import_attr("kestrix.exceptions", "NetworkError")(message, "cause"_a = cause);
    if (cause.is_none()) kx::raise_instance(instance);
    kx::raise_from(instance, cause);
}

nb::str cut_message(const WatchedChunks &watched) {
    return nb::str("数据流不完整: 应答在 Arrow 结束标记之前中断 (已收到 {} 字节)").format(watched.received);
}

// A streamed answer is data only when it is whole: its end-of-stream marker
// came, and the rows match an "X-Row-Count" that it announced. The IPC reader
// also stops, without an error, where the body stops between two messages (a
// connection that closes to end the body, a Content-Length that ends there),
// which HTTP cannot tell from a whole body; it reads exactly the bytes of each
// message, so it wants more only when the marker did not come. Every failure
// to decode is the package's NetworkError, chained to what failed; an error
// of the chunks themselves goes on unchanged (the streamed request maps its
// network errors).
void decode_batches(nb::handle chunks, nb::list &frames, nb::object &schema) {
    nb::object watched_object = nb::cast(WatchedChunks{nb::borrow(chunks)});
    const WatchedChunks &watched = nb::cast<const WatchedChunks &>(watched_object);
    try {
        read_batches(watched_object, frames, schema);
    } catch (nb::python_error &error) {
        if (watched.failed || !error.matches(PyExc_Exception)) throw;
        // Memory that ran out for a sound answer is no fault of the answer;
        // pyarrow's own ArrowMemoryError comes from sizes a corrupt stream gives.
        if (error.matches(PyExc_MemoryError) && !error.matches(this_module().attr("pa").attr("ArrowException"))) throw;
        if (watched.ended) raise_network_error(cut_message(watched), error.value());
        nb::str message = nb::str("数据流无法解码 (Content-Type: {}, 已收到 {} 字节): {}: {}")
                              .format(header_of(headers_of(chunks), "Content-Type"), watched.received,
                                      nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(error.value().ptr()))).attr("__name__"),
                                      nb::str(error.value()));
        raise_network_error(message, error.value());
    }
    if (watched.ended) raise_network_error(cut_message(watched), nb::none());

    nb::object announced = header_of(headers_of(chunks), "X-Row-Count");
    if (announced.is_none() || nb::len(announced.attr("strip")()) == 0) return;
    std::int64_t rows = rows_of(frames);
    PyObject *number = PyNumber_Long(announced.ptr());
    bool matches = number && PyLong_AsLongLong(number) == rows && !PyErr_Occurred();
    Py_XDECREF(number);
    PyErr_Clear();
    if (!matches) {
        raise_network_error(
            nb::str("数据流不完整: 应答的 X-Row-Count 为 {},收到 {} 行").format(announced, rows), nb::none());
    }
}

nb::tuple stream_decode(nb::handle http, nb::handle api_path, nb::handle body) {
    kx::arg_str(api_path, "api_path");
    kx::arg_dict(body, "body");
    nb::list frames;
    nb::object schema = nb::none();

    // with http.stream_post_iter(api_path, body) as chunks: ...
    kx::with_context(http.attr("stream_post_iter")(api_path, body),
                     [&](nb::handle chunks) { decode_batches(chunks, frames, schema); });
    return nb::make_tuple(frames, schema);
}

}  // namespace

NB_MODULE(_download, m) {
    nb::object io = nb::module_::import_("io");
    m.attr("io") = io;
    m.attr("Iterator") = kx::import_attr("collections.abc", "Iterator");
    m.attr("Any") = kx::import_attr("typing", "Any");
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("pa") = nb::module_::import_("pyarrow");
    m.attr("ipc") = nb::module_::import_("pyarrow.ipc");
    m.attr("HttpClient") = kx::import_attr("kestrix._http", "HttpClient");

    nb::class_<WatchedChunks>(m, "_WatchedChunks",
                              "The chunks of one decoding, noting whether they ran out or raised.",
                              nb::type_slots(watched_chunks_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &WatchedChunks::next);

    kx::ClassBody reader(m, "_StreamReader");
    reader.def({"__init__", {{"self"}, {"chunks", "Iterator[bytes]"}}, "None",
                R"doc(Read the byte chunks of `chunks` as one forward-only binary stream.)doc"},
               &reader_init);
    nb::object pull = reader.declare({"_pull_one", {{"self"}}, "bool",
                                      R"doc(Pull one more upstream chunk into the buffer; False at the end.)doc"},
                                     &pull_one);
    own_pull_one = nb::object(pull).release().ptr();
    reader.attr("_pull_one", pull);
    reader.def({"read", {{"self"}, {"n", "int", -1}}, "bytes",
                R"doc(Return at most n bytes (all remaining bytes for a negative n).)doc"},
               &reader_read);
    reader.def({"readall", {{"self"}}, "bytes", R"doc(Return all remaining bytes.)doc"}, &reader_readall);
    reader.def({"readinto", {{"self"}, {"b"}}, "int",
                R"doc(Read into the front of the writable buffer b; return the count.)doc"},
               &reader_readinto);
    reader.def({"readable", {{"self"}}, "bool", R"doc(True: the stream can be read.)doc"}, &yes);
    reader.def({"writable", {{"self"}}, "bool", R"doc(False: the stream cannot be written.)doc"}, &no);
    reader.def({"seekable", {{"self"}}, "bool", R"doc(False: the stream only goes forward.)doc"}, &no);
    stream_reader_class = reader.make(nb::make_tuple(io.attr("RawIOBase")),
                                      "Forward-only binary file over an iterator of byte chunks.")
                              .release()
                              .ptr();

    kx::def(m,
            {"stream_decode",
             {{"http", "HttpClient"}, {"api_path", "str"}, {"body", "dict[str, Any]"}},
             "tuple[list[pd.DataFrame], pa.Schema | None]",
             R"doc(POST body to api_path and decode the Arrow IPC answer stream as it arrives.

Returns one DataFrame per record batch, in stream order, and the stream's schema (None when the
stream holds no schema). Only a whole stream is data: one that ends before its end-of-stream
marker, or whose rows differ from the "X-Row-Count" the answer announced, raises NetworkError, and
so does one that cannot be decoded (each batch is checked in full before it is converted, so a
corrupt stream raises instead of crashing); nothing partial is returned.)doc"},
            &stream_decode);
}
