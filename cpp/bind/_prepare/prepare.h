// kestrix.backtest._prepare: the prepared-data builder. Name lists and the
// module body (module.cpp), the builder class (builder.cpp), the derived
// matrices (derive.cpp), the incremental write window (window.cpp) and the
// store with index-membership matrices (store.cpp). Loops over raw matrices
// run in the core library (prepare_kernels.h).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "conventions.h"
#include "function.h"

namespace kx::prepare {

namespace nb = nanobind;

// The module's own attribute `name`, looked up at each call: the module body
// binds pickle, Path, Union, np, pd, NetworkError, get_instance and the store's
// helpers there, beside its constants, functions and classes.
// The module's own names, looked up at each call.
extern kx::ModuleNamespace mod;

// A new reference to a str from a C API call (raises what the call set).
inline nb::str steal_str(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

// A matrix "has rows": not None and of length above 0.
bool has_rows(nb::handle matrix);

// A new DataFrame without rows and columns: a factor without data.
nb::object empty_matrix();

// mapping.get(key) for an exact dict, None when absent.
nb::object dict_get(nb::handle mapping, nb::handle key);

// True when the pending Python error held by `error` is a NetworkError of the
// package.
bool is_network_error(nb::python_error &error);

// A matrix's values as a numpy float64 array (a view where they already are
// float64, missing values as NaN), and a new empty rows x cols float64 array
// in the given order ("C" row-major, "F" column-major).
nb::object float_values(nb::handle frame);
nb::object new_float_array(size_t rows, size_t cols, const char *order);

// A new DataFrame over `values` with the labels of `like`.
nb::object frame_like(nb::handle values, nb::handle like);

// Call a builder method through the instance, so that an override is used.
template <typename... Args>
nb::object call_method(nb::handle self, const char *name, Args &&...args) {
    return self.attr(name)(std::forward<Args>(args)...);
}


// Module-level functions.
nb::list parse_name_list(nb::handle raw_values);
nb::object series_to_yyyymmdd(nb::handle values);
void register_name_functions(nb::module_ &m);
void register_window_functions(nb::module_ &m);

// Classes.
void register_store_class(nb::module_ &m);
void register_builder_class(nb::module_ &m);

// The twelve derived matrices of a build (builder method _build_from_matrices).
nb::dict build_from_matrices(nb::handle self, nb::handle source);
// The index-membership mask of one factor matrix.
nb::object membership_mask(nb::handle matrix);

}  // namespace kx::prepare
