// Name lists, the store's dtype map and the date-column conversion (its
// formatting in the core library).
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>

#include "prepare.h"
#include "prepare_kernels.h"

namespace kx::prepare {

using namespace nb::literals;

namespace {

// Separators of names inside one text: the full-width comma and semicolon,
// the semicolon and the line feed all count as a comma.
nb::object split_name_text(nb::handle text) {
    nb::str work = steal_str(PyUnicode_FromObject(text.ptr()));
    for (const char *separator : {"\xef\xbc\x8c", "\xef\xbc\x9b", ";", "\n"})
        work = steal_str(PyUnicode_Replace(work.ptr(), nb::str(separator).ptr(), nb::str(",").ptr(), -1));
    PyObject *pieces = PyUnicode_Split(work.ptr(), nb::str(",").ptr(), -1);
    if (!pieces) throw nb::python_error();
    return nb::steal(pieces);
}

nb::list get_component_factor_names() { return parse_name_list(mod("COMPONENT_FACTOR_NAMES")); }

nb::dict build_matrix_dtype(nb::handle component_names) {
    arg_list_or_none(component_names, "component_names");
    nb::dict result = new_dict(mod("BASE_MATRIX_DTYPE"));
    nb::object chosen = component_names.is_none() ? nb::object(get_component_factor_names())
                                                  : nb::borrow(component_names);
    nb::object key_of = mod("component_dataset_key");
    nb::object float_dtype = mod("FLOAT_STORAGE_DTYPE");
    for (nb::handle name : parse_name_list(chosen)) {
        nb::object key = key_of(name);
        if (!result.contains(key)) result[key] = float_dtype;
    }
    return result;
}

}  // namespace

nb::list parse_name_list(nb::handle raw_values) {
    nb::list result;
    if (raw_values.is_none()) return result;
    nb::object items = nb::borrow(raw_values);
    if (PyUnicode_Check(raw_values.ptr())) items = split_name_text(raw_values);
    nb::object iterator = nb::steal(PyObject_GetIter(items.ptr()));
    if (!iterator.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object text = PyUnicode_CheckExact(item.ptr()) ? nb::object(item) : nb::object(nb::str(item));
        // str(item) may be a str subclass whose strip() answers anything:
        // `name = str(item).strip(); if name:` as written in Python.
        nb::object name = text.attr("strip")();
        if (truthy(name)) result.append(name);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return result;
}

namespace {

// Ticks a day of a datetime64 unit that pandas uses, 0 for any other.
int64_t ticks_per_day(nb::handle dtype) {
    nb::object np = mod("np");
    if (!nb::isinstance(dtype, np.attr("dtype")) || !truthy(np.attr("issubdtype")(dtype, np.attr("datetime64"))))
        return 0;
    nb::tuple unit = nb::tuple(np.attr("datetime_data")(dtype));
    if (nb::cast<int64_t>(unit[1]) != 1) return 0;
    const std::string name = nb::cast<std::string>(unit[0]);
    if (name == "s") return 86400LL;
    if (name == "ms") return 86400LL * 1000;
    if (name == "us") return 86400LL * 1000000;
    if (name == "ns") return 86400LL * 1000000000;
    return 0;
}

// The date text of `stamps` (tz-naive datetimes, an array or index) taken at
// `codes` (all of them in order when `codes` is None), as a Series of pandas'
// text dtype on `index` named `name`; None when the dates are of another kind
// (time zones, years outside 1000..9999) and must be formatted by pandas.
nb::object date_texts(nb::handle stamps, nb::handle codes, nb::handle index, nb::handle name) {
    using Int64s = nb::ndarray<const int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    nb::object np = mod("np");
    const int64_t per_day = ticks_per_day(stamps.attr("dtype"));
    if (per_day == 0) return nb::none();
    nb::object ticks = np.attr("ascontiguousarray")(np.attr("asarray")(stamps).attr("view")("int64"));
    Int64s ticks_in = nb::cast<Int64s>(ticks);
    nb::object code_array;
    const int64_t *code_data = nullptr;
    size_t n = ticks_in.shape(0);
    if (!codes.is_none()) {
        code_array = np.attr("ascontiguousarray")(codes, "dtype"_a = "int64");
        Int64s codes_in = nb::cast<Int64s>(code_array);
        code_data = codes_in.data();
        n = codes_in.shape(0);
    }
    nb::object validity = np.attr("empty")((n + 7) / 8, "dtype"_a = "uint8");
    nb::object offsets = np.attr("empty")(n + 1, "dtype"_a = "int64");
    nb::object data = np.attr("empty")(std::max<size_t>(n, 1) * 8, "dtype"_a = "uint8");
    int64_t missing;
    {
        auto valid_out = nb::cast<nb::ndarray<uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(validity);
        auto offsets_out = nb::cast<nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(offsets);
        auto data_out = nb::cast<nb::ndarray<uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(data);
        nb::gil_scoped_release release;
        missing = core::yyyymmdd_texts(ticks_in.data(), ticks_in.shape(0), per_day, code_data, n, valid_out.data(),
                                       offsets_out.data(), reinterpret_cast<char *>(data_out.data()));
    }
    if (missing < 0) return nb::none();
    nb::module_ pa = nb::module_::import_("pyarrow");
    nb::list buffers;
    buffers.append(missing ? pa.attr("py_buffer")(validity) : nb::none());
    buffers.append(pa.attr("py_buffer")(offsets));
    buffers.append(pa.attr("py_buffer")(data));
    nb::object texts = pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), n, buffers,
                                                               "null_count"_a = missing);
    return mod("pd").attr("Series")(texts, "index"_a = index, "name"_a = name, "dtype"_a = "str");
}

bool is_text_series(nb::handle values, nb::handle pd) {
    if (!nb::isinstance(values, pd.attr("Series"))) return false;
    nb::object dtype = values.attr("dtype");
    if (nb::isinstance(dtype, pd.attr("StringDtype"))) return true;
    return truthy(dtype.attr("__eq__")(mod("np").attr("dtype")("O"))) &&
           truthy(pd.attr("api").attr("types").attr("infer_dtype")(values, "skipna"_a = true).attr("__eq__")(
               nb::str("string")));
}

}  // namespace

nb::object series_to_yyyymmdd(nb::handle values) {
    nb::object pd = mod("pd");
    if (is_text_series(values, pd)) {
        // A column of date texts repeats a few distinct dates: parse and
        // format each distinct text once (what pandas' own parse cache does),
        // then spread the texts over the rows.
        nb::tuple factorized = nb::tuple(pd.attr("factorize")(values));
        nb::object parsed = pd.attr("to_datetime")(factorized[1], "errors"_a = "coerce");
        nb::object texts = date_texts(parsed, factorized[0], values.attr("index"), values.attr("name"));
        if (!texts.is_none()) return texts;
    }
    nb::object parsed = pd.attr("to_datetime")(values, "errors"_a = "coerce");
    if (!nb::isinstance(parsed, pd.attr("Series"))) parsed = pd.attr("Series")(parsed);
    nb::object texts = date_texts(parsed, nb::none(), parsed.attr("index"), parsed.attr("name"));
    if (!texts.is_none()) return texts;
    return parsed.attr("dt").attr("strftime")("%Y%m%d");
}

void register_name_functions(nb::module_ &m) {
    def(m,
        {"parse_name_list", {{"raw_values"}}, "list[str]",
         R"doc(A clean list of names from None, a text (split at commas, semicolons and line feeds, full-width
ones included) or any iterable: each item as stripped text, blank ones dropped.)doc"},
        &parse_name_list);
    def(m,
        {"get_component_factor_names", {}, "list[str]", R"doc(A new list of the built-in constituent factor names.)doc"},
        &get_component_factor_names);
    def(m,
        {"build_matrix_dtype", {{"component_names", "list[str] | None", kx::none}}, "dict[str, str]",
         R"doc(The dataset dtype map of a store: the base matrices, then one float64 index-membership matrix
per constituent name (the built-in ones when None).)doc"},
        &build_matrix_dtype);
    def(m,
        {"series_to_yyyymmdd", {{"values"}}, "pd.Series",
         R"doc(Dates (text in any form pandas parses, datetimes, Timestamps) as 8-digit "YYYYMMDD" text; what
does not parse becomes a missing value.)doc"},
        &series_to_yyyymmdd);
}

}  // namespace kx::prepare
