// Code shared by the query-service modules (_factor, _composite_bars,
// _stock, _quota): each service is a plain Python class that keeps the
// HttpClient it is given as `_http`, builds its path from the API_PREFIX that
// its module imported, and looks its module's names up at call time.
#pragma once

#include "conventions.h"
#include "function.h"

#include <Python.h>

namespace kx::services {

namespace nb = nanobind;

// Module-body imports: every service module binds API_PREFIX and HttpClient;
// the two streamed services also Any, pandas as pd, stream_decode, DateLike and
// normalize_date.
inline void import_client_names(nb::module_ &module) {
    nb::module_ http = nb::module_::import_("kestrix._http");
    module.attr("API_PREFIX") = http.attr("API_PREFIX");
    module.attr("HttpClient") = http.attr("HttpClient");
}

inline void import_stream_names(nb::module_ &module) {
    module.attr("Any") = import_attr("typing", "Any");
    module.attr("pd") = nb::module_::import_("pandas");
    module.attr("stream_decode") = import_attr("kestrix._download", "stream_decode");
    import_client_names(module);
    nb::module_ dates = nb::module_::import_("kestrix.dates");
    module.attr("DateLike") = dates.attr("DateLike");
    module.attr("normalize_date") = dates.attr("normalize_date");
}

// One name or a sequence of names as a new list: None stays None, text (a
// str subclass too) becomes a one-element list, anything else list(value)
// (whose TypeError names what is not iterable).
inline nb::object to_str_list(nb::handle value) {
    if (value.is_none()) return nb::none();
    if (PyUnicode_Check(value.ptr())) {
        nb::list one;
        one.append(value);
        return one;
    }
    PyObject *items = PySequence_List(value.ptr());
    if (!items) throw nb::python_error();
    return nb::steal(items);
}

// The module's own `_to_str_list` (each streamed service module has one).
inline void register_to_str_list(nb::module_ &module, const char *doc) {
    def(module, {"_to_str_list", {{"value", "str | list[str] | None"}}, "list[str] | None", doc}, &to_str_list);
}

// Request-body members: a name list only when it is non-empty, a date only
// when it is not None (so an empty text or 0 counts as set).
inline void put_names(nb::dict &body, const char *key, nb::handle names) {
    if (truthy(names)) body[key] = names;
}

inline void put_date(nb::dict &body, const char *key, nb::handle date, nb::module_ &module) {
    if (!date.is_none()) body[key] = module.attr("normalize_date")(date);
}

// Body of a streamed query: two name lists, then the two dates, in this order
// (JSON keeps it), each only when set.
inline nb::dict query_body(nb::module_ &module, const char *first_key, nb::handle first_names,
                           const char *second_key, nb::handle second_names, nb::handle start_date,
                           nb::handle end_date) {
    nb::dict body;
    put_names(body, first_key, first_names);
    put_names(body, second_key, second_names);
    put_date(body, "start_date", start_date, module);
    put_date(body, "end_date", end_date, module);
    return body;
}

// API_PREFIX (as the module imported it) followed by the resource path.
inline nb::object resource_path(nb::module_ &module, const char *resource) {
    return module.attr("API_PREFIX") + nb::str(resource);
}

inline void keep_client(nb::handle self, nb::handle http) { self.attr("_http") = http; }

// The body of a service class, holding its constructor.
inline ClassBody service_class(nb::module_ &module, const char *name) {
    ClassBody cls(module, name);
    cls.def({"__init__", {{"self"}, {"http", "HttpClient"}}, "None",
             R"doc(Keep the HttpClient that every request of this service goes through.)doc"},
            &keep_client);
    return cls;
}

// One signed GET of a resource; the client hands back the unwrapped data.
inline nb::object get_resource(nb::handle self, nb::module_ &module, const char *resource) {
    return self.attr("_http").attr("get")(resource_path(module, resource));
}

// The JSON name of the kind of a decoded value; nullptr for a value that no
// JSON decoder gives.
inline const char *json_kind(nb::handle value) {
    if (value.is_none()) return "null";
    if (PyBool_Check(value.ptr())) return "boolean";
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return "number";
    if (PyUnicode_Check(value.ptr())) return "string";
    if (PyList_Check(value.ptr())) return "array";
    if (PyDict_Check(value.ptr())) return "object";
    return nullptr;
}

// A JSON answer that decoded but is not what the call reads: KestrixError
// naming what was expected and what came (its kind and the start of its text).
[[noreturn]] inline void raise_unexpected_answer(const char *expected, nb::handle got) {
    const char *kind = json_kind(got);
    nb::str message = nb::str("服务端应答格式不符: 应为{},实际为 {}").format(expected, kind ? kind : Py_TYPE(got.ptr())->tp_name);
    if (kind) {
        nb::str shown = nb::repr(got);
        Py_ssize_t length = PyUnicode_GET_LENGTH(shown.ptr());
        nb::object head = nb::steal(PyUnicode_Substring(shown.ptr(), 0, length < 80 ? length : 80));
        if (!head.is_valid()) throw nb::python_error();
        message = nb::str("{} {}{}").format(message, head, length > 80 ? "..." : "");
    }
    raise_instance(import_attr("kestrix.exceptions", "KestrixError")(message));
}

// The list inside a JSON answer: the answer itself when it is a list (or a
// list subclass), else data.get("items", data.get(other_key, [])) with both
// lookups made every time. Anything else is not a listing: KestrixError.
inline nb::object listed_items(nb::handle data, const char *other_key) {
    if (PyList_Check(data.ptr())) return nb::borrow(data);
    if (!PyDict_Check(data.ptr())) raise_unexpected_answer("列表或含 items 的对象", data);
    nb::object get = data.attr("get");
    nb::object fallback = get(other_key, nb::list());
    nb::object items = get("items", fallback);
    if (!PyList_Check(items.ptr())) raise_unexpected_answer("列表 (items)", items);
    return items;
}

// Decode one streamed query: the record batches as DataFrames and the schema.
inline std::pair<nb::object, nb::object> stream_query(nb::handle self, nb::module_ &module, const char *resource,
                                                      nb::dict &body) {
    auto [frames, schema] =
        unpack<2>(module.attr("stream_decode")(self.attr("_http"), resource_path(module, resource), body));
    return {frames, schema};
}

// The frames of a query with a fresh row index from 0 over all of them.
inline nb::object concat_frames(nb::module_ &module, nb::handle frames) {
    using namespace nb::literals;
    return module.attr("pd").attr("concat")(frames, "ignore_index"_a = true);
}

}  // namespace kx::services
