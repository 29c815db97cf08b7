// Name lists, the store's dtype map and the date-column conversion.
#include "prepare.h"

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
    nb::dict result = nb::steal<nb::dict>(PyDict_Copy(mod("BASE_MATRIX_DTYPE").ptr()));
    if (!result.is_valid()) throw nb::python_error();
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
        nb::str text = PyUnicode_CheckExact(item.ptr()) ? nb::borrow<nb::str>(item)
                                                        : steal_str(PyObject_Str(item.ptr()));
        nb::str name = nb::borrow<nb::str>(text.attr("strip")());
        if (PyUnicode_GET_LENGTH(name.ptr()) > 0) result.append(name);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return result;
}

nb::object series_to_yyyymmdd(nb::handle values) {
    nb::object pd = mod("pd");
    nb::object parsed = pd.attr("to_datetime")(values, "errors"_a = "coerce");
    if (!nb::isinstance(parsed, pd.attr("Series"))) parsed = pd.attr("Series")(parsed);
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
        {"build_matrix_dtype", {{"component_names", "list[str] | None", "None"}}, "dict[str, str]",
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
