// Streamed POSTs: the chunk-iterator context (stream_post_iter) and the
// write-to-file form (stream_post, _stream_post_once). Neither ever retries:
// a streamed query consumes quota and carries a one-time nonce.
#include "http.h"

namespace kx::http {

using namespace nb::literals;

namespace {

// An open streamed response: the httpx context that owns it and the response.
struct OpenStream {
    nb::object context;
    nb::object response;
};

OpenStream open_stream(nb::handle self, nb::handle path, nb::handle body_bytes, nb::handle headers) {
    nb::object context =
        client_of_this_process(self).attr("stream")("POST", path, "content"_a = body_bytes, "headers"_a = headers);
    nb::object response = context.attr("__enter__")();
    return OpenStream{std::move(context), std::move(response)};
}

void close_stream(OpenStream &stream) {
    if (!stream.context.is_valid()) return;
    nb::object context = std::move(stream.context);
    stream.response = nb::object();
    context.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// For a redirect or a status of 400 or above: read the whole body, close the
// response and raise the mapped exception (no chained cause). For a body in a
// content coding that cannot be decoded: close and raise NetworkError.
// Otherwise do nothing.
void raise_for_unusable_answer(nb::handle self, OpenStream &stream) {
    if (status_of(stream.response) < 300) {
        try {
            raise_for_undecodable_encoding(stream.response, kStreamFailurePrefix);
        } catch (...) {
            close_stream(stream);
            throw;
        }
        return;
    }
    nb::object mapped;
    try {
        stream.response.attr("read")();
        mapped = self.attr("_map_status_error")(stream.response);
    } catch (...) {
        close_stream(stream);
        throw;
    }
    close_stream(stream);
    raise_instance(mapped);
}

// The exception a generator's throw(typ, val, tb) raises: an instance
// stands alone; a class is called with no argument (val None), taken as is
// (val already an instance of it), called with *val (a tuple) or with val.
// tb, when given, becomes the exception's traceback.
nb::object exception_to_throw(nb::handle typ, nb::handle val, nb::handle tb) {
    if (!tb.is_none() && !PyTraceBack_Check(tb.ptr())) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        throw nb::python_error();
    }
    nb::object value;
    if (PyExceptionClass_Check(typ.ptr())) {
        if (val.is_none()) {
            value = typ();
        } else {
            int is_instance = PyObject_IsInstance(val.ptr(), typ.ptr());
            if (is_instance < 0) throw nb::python_error();
            if (is_instance)
                value = nb::borrow(val);
            else if (PyTuple_Check(val.ptr())) {
                PyObject *made = PyObject_Call(typ.ptr(), val.ptr(), nullptr);
                if (!made) throw nb::python_error();
                value = nb::steal(made);
            } else
                value = typ(val);
        }
        if (!PyExceptionInstance_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                         typ.ptr(), Py_TYPE(value.ptr())->tp_name);
            throw nb::python_error();
        }
    } else if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw nb::python_error();
        }
        value = nb::borrow(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!tb.is_none() && PyException_SetTraceback(value.ptr(), tb.ptr()) != 0) throw nb::python_error();
    return value;
}

// The chunk iterator that stream_post_iter hands out (`_ResponseChunks`, a
// plain Python class, so that the collector and the interpreter's shutdown
// treat it as any iterator): the body's byte chunks, and the answer's headers
// beside them, so that a reader of the body can check it against what they
// announce, such as "X-Row-Count".
void response_chunks_init(nb::handle self, nb::handle chunks, nb::handle headers) {
    self.attr("_chunks") = chunks;
    self.attr("headers") = headers;
}

nb::object response_chunks_iter(nb::handle self) { return nb::borrow(self); }

nb::object response_chunks_next(nb::handle self) {
    nb::object chunk = kx::next_of(self.attr("_chunks"));
    if (!chunk.is_valid()) throw nb::stop_iteration();
    return chunk;
}

// The generator behind stream_post_iter, written as an object that speaks the
// generator protocol contextlib.contextmanager drives: the first next() sends
// the request and yields the chunk iterator; the second next() (the caller's
// block ended) or throw() (the caller's block raised) closes the response.
struct StreamGenerator {
    enum State { kCreated, kYielded, kFinished };

    nb::object client;
    nb::object path;
    nb::object json_body;
    State state = kCreated;
    OpenStream stream;

    StreamGenerator(nb::object client, nb::object path, nb::object json_body)
        : client(std::move(client)), path(std::move(path)), json_body(std::move(json_body)) {}

    StreamGenerator(const StreamGenerator &) = delete;
    StreamGenerator &operator=(const StreamGenerator &) = delete;

    ~StreamGenerator() {
        // Dropped without being finished (a context entered and abandoned):
        // release the connection as a collected generator would.
        if (!stream.context.is_valid()) return;
        try {
            close_stream(stream);
        } catch (nb::python_error &error) {
            error.discard_as_unraisable("closing an abandoned streamed response");
        } catch (...) {
        }
    }

    nb::object start() {
        state = kFinished;
        nb::bytes body = compact_json(json_body);
        nb::object headers = client.attr("_build_headers")("POST", path, body, nb::none());
        try {
            stream = open_stream(client, path, body, headers);
            raise_for_unusable_answer(client, stream);
            nb::object chunks = stream.response.attr("iter_bytes")("chunk_size"_a = mod("STREAM_CHUNK_SIZE"));
            nb::object handed = mod("_ResponseChunks")(chunks, stream.response.attr("headers"));
            state = kYielded;
            return handed;
        } catch (nb::python_error &error) {
            close_stream(stream);
            if (is_network_error(error)) raise_network_error(error, kStreamFailurePrefix);
            throw;
        }
    }

    // Close the response; a network failure while closing is reported like one
    // during the caller's block.
    void finish() {
        state = kFinished;
        try {
            close_stream(stream);
        } catch (nb::python_error &error) {
            if (is_network_error(error)) raise_network_error(error, kStreamFailurePrefix);
            throw;
        }
    }

    nb::object next() {
        if (state == kCreated) return start();
        if (state == kYielded) finish();
        throw nb::stop_iteration();
    }

    // throw(exc) and throw(typ[, val[, tb]]), with the checks and the
    // instantiation a generator object applies (contextlib on 3.11 passes
    // the three-argument form).
    nb::object throw_(nb::handle typ, nb::handle val, nb::handle tb) {
        nb::object value = exception_to_throw(typ, val, tb);
        if (state == kYielded) finish();
        state = kFinished;
        // A StopIteration thrown in comes out as RuntimeError, as from any
        // generator: contextlib then gives the caller's exception back with its
        // own traceback, one that does not hold this context alive.
        if (PyErr_GivenExceptionMatches(value.ptr(), PyExc_StopIteration))
            kx::raise_from(nb::handle(PyExc_RuntimeError)("generator raised StopIteration"), value);
        nb::python_error error = [&] {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), value.ptr());
            return nb::python_error();
        }();
        if (is_network_error(error)) raise_network_error(error, kStreamFailurePrefix);
        throw std::move(error);
    }

    void close() {
        if (state == kYielded) finish();
        state = kFinished;
    }

    // Every Python object held, for the cycle collector: a context kept on the
    // client it came from (or reachable from the request body) forms a cycle
    // through this object, which only the collector can free.
    template <typename Visit> int visit_members(Visit &&visit) const {
        for (const nb::object *member : {&client, &path, &json_body, &stream.context, &stream.response})
            if (int result = visit(member->ptr())) return result;
        return 0;
    }

    // Drops every reference. A response still open is left to the httpx
    // context that owns it: the collector finalizes that context with the rest
    // of the cycle, which closes the response.
    void clear() {
        stream.response = nb::object();
        stream.context = nb::object();
        json_body = nb::object();
        path = nb::object();
        client = nb::object();
    }
};

int stream_generator_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<StreamGenerator>(self)->visit_members([&](PyObject *member) {
        Py_VISIT(member);
        return 0;
    });
}

int stream_generator_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<StreamGenerator>(self)->clear();
    return 0;
}

PyType_Slot stream_generator_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(stream_generator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(stream_generator_clear)},
    {0, nullptr},
};

nb::object stream_post_iter(nb::handle self, nb::handle path, nb::handle json_body) {
    kx::arg_str(path, "path");
    kx::arg_dict(json_body, "json_body");
    return nb::cast(new StreamGenerator(nb::borrow(self), nb::borrow(path), nb::borrow(json_body)),
                    nb::rv_policy::take_ownership);
}

nb::object parse_size_header(nb::handle headers, const char *name) {
    nb::object value = headers.attr("get")(name, "0");
    if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0) return nb::int_(0);
    PyObject *number = PyNumber_Long(value.ptr());
    if (!number) throw nb::python_error();
    return nb::steal(number);
}

void unlink_quietly_missing(nb::handle out_file) { out_file.attr("unlink")("missing_ok"_a = true); }

// Write every non-empty chunk of the response body to out_file as it arrives.
void write_body(nb::handle response, nb::handle out_file) {
    nb::object file = out_file.attr("open")("wb");
    try {
        nb::object write = file.attr("write");
        nb::object chunks = response.attr("iter_bytes")("chunk_size"_a = mod("STREAM_CHUNK_SIZE"));
        nb::object iterator = nb::steal(PyObject_GetIter(chunks.ptr()));
        if (!iterator.is_valid()) throw nb::python_error();
        while (PyObject *chunk = PyIter_Next(iterator.ptr())) {
            nb::object owned = nb::steal(chunk);
            Py_ssize_t size = PyObject_Length(chunk);
            if (size < 0) throw nb::python_error();
            if (size > 0) write(owned);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

nb::dict stream_post_once(nb::handle self, nb::handle path, nb::handle body_bytes, nb::handle headers,
                          nb::handle out_file) {
    kx::arg_str(path, "path");
    kx::arg_bytes(body_bytes, "body_bytes");
    kx::arg_dict(headers, "headers");
    // On every way out but success the file goes, also one that stood there
    // before the call.
    try {
        OpenStream stream = open_stream(self, path, body_bytes, headers);
        nb::object estimated, row_count;
        try {
            raise_for_unusable_answer(self, stream);
            nb::object response_headers = stream.response.attr("headers");
            estimated = parse_size_header(response_headers, kHeaderEstimatedBytes);
            row_count = parse_size_header(response_headers, kHeaderRowCount);
            write_body(stream.response, out_file);
        } catch (...) {
            close_stream(stream);
            throw;
        }
        close_stream(stream);
        nb::object actual = out_file.attr("stat")().attr("st_size");
        nb::dict result;
        result["estimated_bytes"] = estimated;
        result["row_count"] = row_count;
        result["actual_bytes"] = actual;
        return result;
    } catch (...) {
        unlink_quietly_missing(out_file);
        throw;
    }
}

nb::object stream_post(nb::handle self, nb::handle path, nb::handle json_body, nb::handle out_file) {
    kx::arg_str(path, "path");
    kx::arg_dict(json_body, "json_body");
    nb::bytes body = compact_json(json_body);
    nb::object headers = self.attr("_build_headers")("POST", path, body, nb::none());
    try {
        return self.attr("_stream_post_once")(path, body, headers, out_file);
    } catch (nb::python_error &error) {
        if (!is_network_error(error)) throw;
        unlink_quietly_missing(out_file);
        raise_network_error(error, kStreamFailurePrefix);
    }
}

}  // namespace

void register_stream_methods(nb::module_ &m, kx::ClassBody &cls) {
    nb::class_<StreamGenerator>(m, "_StreamPostGenerator",
                                "Generator behind stream_post_iter: sends the POST on the first next() and closes "
                                "the response when the context ends.",
                                nb::type_slots(stream_generator_slots))
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &StreamGenerator::next)
        .def("send", [](StreamGenerator &g, nb::handle) { return g.next(); }, "value"_a.none())
        .def("throw", &StreamGenerator::throw_, "typ"_a.none(), "val"_a.none() = nb::none(), "tb"_a.none() = nb::none(),
             nb::sig("def throw(self, typ, val=None, tb=None, /)"))
        .def("close", &StreamGenerator::close);

    kx::ClassBody chunks(m, "_ResponseChunks");
    chunks.def({"__init__", {{"self"}, {"chunks", "Iterator[bytes]"}, {"headers", "httpx.Headers"}}, "None",
                R"doc(Hand out the chunks of `chunks`; `headers` are the answer's.)doc"},
               &response_chunks_init);
    chunks.def({"__iter__", {{"self"}}, "_ResponseChunks", R"doc(The iterator itself.)doc"}, &response_chunks_iter);
    chunks.def({"__next__", {{"self"}}, "bytes", R"doc(The next chunk of the body.)doc"}, &response_chunks_next);
    chunks.make(nb::tuple(), "The byte chunks of a streamed answer's body, with the answer's headers.");

    cls.def({"stream_post",
             {{"self"}, {"path", "str"}, {"json_body", "dict[str, Any]"}, {"out_file", "Path"}},
             "dict[str, int]",
             R"doc(Send one signed streamed POST (never retried) and write its body to out_file as it arrives.

Returns {"estimated_bytes", "row_count"} as the service announced them (headers X-Estimated-Bytes and
X-Row-Count) and "actual_bytes" as written. On any failure out_file is removed.)doc"},
            &stream_post);
    // A generator function made a context manager, as the decorator does.
    nb::object generator = cls.declare(
        {"stream_post_iter",
         {{"self"}, {"path", "str"}, {"json_body", "dict[str, Any]"}},
         "Iterator[Iterator[bytes]]",
         R"doc(Context manager of one signed streamed POST (never retried).

Entering it sends the request and gives an iterator over the body's byte chunks, whose `headers`
are the answer's; leaving it closes the response. A redirect is not followed: it raises
KestrixError with its status and Location, as a status of 400 or above raises its mapped error.)doc"},
        &stream_post_iter);
    cls.attr("stream_post_iter", nb::module_::import_("contextlib").attr("contextmanager")(generator));
    cls.def({"_stream_post_once",
             {{"self"}, {"path", "str"}, {"body_bytes", "bytes"}, {"headers", "dict[str, str]"}, {"out_file", "Path"}},
             "dict[str, int]",
             R"doc(One streamed POST into out_file with body and headers already built.)doc"},
            &stream_post_once);
}

}  // namespace kx::http
