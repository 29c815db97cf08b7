/*
 * Defines the module's shared namespace `mod`, the small pandas and numpy helpers declared in
 * prepare.h, and the module body. The helpers fetch np, pd and NetworkError through `mod` when
 * called, so they work only once the body has bound it and set those attributes. The body
 * therefore binds `mod` first, then sets imports, then constants built on those imports, and
 * registers functions and classes last. Failed C API calls are turned into nanobind's
 * python_error.
 */
#include <nanobind/ndarray.h>

#include "prepare.h"

namespace kx::prepare {

using namespace nb::literals;

kx::ModuleNamespace mod;

// An invalid handle counts as no rows, like None. A failing len() raises instead of passing for an
// empty matrix.
bool has_rows(nb::handle matrix) {
    if (!matrix.is_valid() || matrix.is_none()) return false;
    Py_ssize_t n = PyObject_Length(matrix.ptr());
    if (n < 0) throw nb::python_error();
    return n > 0;
}

nb::object empty_matrix() { return mod("pd").attr("DataFrame")(); }

// The C API returns a borrowed reference and gives null both for an absent key and for a failure
// such as an unhashable key, so the pending error tells the two apart. A stored None looks the
// same as an absent key.
nb::object dict_get(nb::handle mapping, nb::handle key) {
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

bool is_network_error(nb::python_error &error) { return error.matches(mod("NetworkError")); }

nb::object float_values(nb::handle frame) {
    nb::object np = mod("np");
    return frame.attr("to_numpy")("dtype"_a = np.attr("float64"), "na_value"_a = np.attr("nan"));
}

// The cells are uninitialised memory, so the caller must write each of them before the array is
// read.
nb::object new_float_array(size_t rows, size_t cols, const char *order) {
    nb::object np = mod("np");
    return np.attr("empty")(nb::make_tuple(rows, cols), "dtype"_a = np.attr("float64"), "order"_a = order);
}

// With copy=False the frame may share memory with `values`, so the array should not be reused for
// other data afterwards.
nb::object frame_like(nb::handle values, nb::handle like) {
    return mod("pd").attr("DataFrame")(values, "index"_a = like.attr("index"), "columns"_a = like.attr("columns"),
                                       "copy"_a = false);
}

}  // namespace kx::prepare

namespace {

namespace nb = nanobind;
using namespace nb::literals;

nb::list names(std::initializer_list<const char *> items) {
    nb::list out;
    for (const char *item : items) out.append(nb::str(item));
    return out;
}

}  // namespace

NB_MODULE(_prepare, m) {
    kx::prepare::mod.bind(m);
    // Imports, in the order the module depends on them.
    m.attr("pickle") = nb::module_::import_("pickle");
    m.attr("Path") = kx::import_attr("pathlib", "Path");
    m.attr("Union") = kx::import_attr("typing", "Union");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("NetworkError") = kx::import_attr("kestrix.exceptions", "NetworkError");
    m.attr("get_instance") = kx::import_attr("kestrix.singleton", "get_instance");
    nb::module_ store = nb::module_::import_("kestrix.backtest._store");
    // Copied onto this module so that `mod(...)` finds them; the store class takes its base from
    // here.
    for (const char *name :
         {"BinaryPreparedDataStoreBase", "clean_matrix", "component_dataset_key", "normalize_yyyymmdd"})
        m.attr(name) = store.attr(name);

    // Constants.
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    m.attr("PathLike") = m.attr("Union")[nb::make_tuple(str_type, m.attr("Path"))];
    m.attr("FLOAT_STORAGE_DTYPE") = "float64";
    m.attr("BOOL_STORAGE_DTYPE") = "bool";
    m.attr("TAIL_RELOAD_ROWS") = 2;
    m.attr("PREPARED_DATA_VERSION") = 1;
    m.attr("COMPONENT_FACTOR_NAMES") =
        names({"rq_index_components_new_000300.XSHG", "rq_index_components_new_000905.XSHG",
               "rq_index_components_new_000852.XSHG", "rq_index_components_new_399303.XSHE",
               "rq_index_components_new_932000.INDX"});
    nb::dict benchmarks;
    benchmarks["000852"] = "000852.XSHG";
    benchmarks["000300"] = "000300.XSHG";
    benchmarks["000905"] = "000905.XSHG";
    m.attr("BENCHMARK_INDEX_CODES") = benchmarks;
    nb::list required = names({"rq_industry_exposure_new", "limit_down", "limit_up", "Close", "Open",
                               "tick_vwap_price_935_1005", "tick_vwap_price_925_1000"});
    nb::list optional = names({"split_coefficient_to", "rq_get_dividend", "rq_is_suspended"});
    m.attr("REQUIRED_FACTOR_NAMES") = required;
    m.attr("OPTIONAL_FACTOR_NAMES") = optional;
    m.attr("BUILD_INPUT_NAMES") = required + optional;
    // Insertion order matters: build_matrix_dtype copies this dict and appends the component keys
    // after these twelve, and store_load walks the resulting map in order.
    nb::dict dtypes;
    for (const char *key : {"industry_matrix", "close_price", "open_price", "close_price_valid", "prev_close",
                            "buy_price", "sell_price", "rq_get_split", "rq_get_dividend"})
        dtypes[key] = m.attr("FLOAT_STORAGE_DTYPE");
    dtypes["can_buy_stock"] = m.attr("BOOL_STORAGE_DTYPE");
    dtypes["cant_sell_stock"] = m.attr("BOOL_STORAGE_DTYPE");
    dtypes["forward_return_rank_cache"] = m.attr("FLOAT_STORAGE_DTYPE");
    m.attr("BASE_MATRIX_DTYPE") = dtypes;

    // Functions and classes, in this order.
    kx::prepare::register_name_functions(m);
    kx::prepare::register_window_functions(m);
    kx::prepare::register_store_class(m);
    kx::prepare::register_builder_class(m);
}
