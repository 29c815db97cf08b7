// kestrix.backtest._store: the prepared-data store. Label and date helpers
// (labels.cpp), the store class with its metadata, writers and loads
// (store_base.cpp), the tail update (tail.cpp), the module body (module.cpp).
// File bytes are moved by the core library (store_io.h).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conventions.h"
#include "function.h"
#include "store_io.h"
#include "store_swap.h"

namespace kx::store {

namespace nb = nanobind;

// The module's own attribute `name`, looked up at each call: the module body
// binds json, os, pickle, shutil, time, Path, np, pd and logger there.
// The module's own names, looked up at each call.
extern kx::ModuleNamespace mod;

// Label and date helpers (the module-level functions).
nb::object normalize_yyyymmdd(nb::handle date_value);
nb::object normalize_date_index(nb::handle index);
nb::object normalize_columns(nb::handle columns);
nb::object clean_matrix(nb::handle matrix, nb::handle dtype);
// clean_matrix that also hands out the cleaned column labels as a list of
// text, saving the caller a second pass over them.
nb::object clean_matrix_with_columns(nb::handle matrix, nb::handle dtype, nb::list *columns_out);
// Fast forms for labels that need no parsing. str_column_texts: the
// normalised texts of a "str" Index of column labels and whether they repeat
// (false, setting nothing, for another kind of Index). plain_date_texts: the
// normalised texts of row labels when each is eight digits once normalised
// (false otherwise: those need normalize_date_index).
bool str_column_texts(nb::handle columns, nb::list *texts, bool *repeats);
bool plain_date_texts(nb::handle index, nb::list *texts);
nb::object date_slice(nb::handle index, nb::handle start_date, nb::handle end_date);
nb::str safe_path_part(nb::handle value);
nb::str component_dataset_key(nb::handle component_name);
void register_labels(nb::module_ &m);

// The elements of an iterable as a new list (a pandas Index through tolist()).
nb::list elements_of(nb::handle iterable);

// str(value); an exact str is taken as it is.
nb::str text_of(nb::handle value);

// Text of a label as the store keeps it: an exact str, else TypeError naming
// `what`.
nb::str label_text(nb::handle label, const char *what);

// A dataset as its info record describes it, checked before any byte of its
// file is touched: the file is a plain name inside the store directory, the
// dtype holds no object references, the shape is two non-negative ints that
// agree with the label lists.
struct Dataset {
    nb::object path;  // store_dir / info["file"]
    std::string fs_path;
    nb::object dtype;  // numpy dtype
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::uint64_t itemsize = 0;
    std::uint64_t nbytes = 0;
};
Dataset describe_dataset(nb::handle self, nb::handle info);

// A held buffer-protocol view of an array; released on every path out.
struct Buffer {
    Py_buffer view{};
    Buffer(nb::handle array, int flags) {
        if (PyObject_GetBuffer(array.ptr(), &view, flags) != 0) throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    // The array came from a library call through a module name that Python
    // code may rebind: before a kernel reads or writes `bytes` bytes of it,
    // make sure it holds exactly that many (ValueError otherwise).
    void require(std::uint64_t bytes, const char *what) const {
        if (view.len < 0 || static_cast<std::uint64_t>(view.len) != bytes) {
            PyErr_Format(PyExc_ValueError, "%s holds %zd bytes, expected %llu", what, view.len,
                         static_cast<unsigned long long>(bytes));
            throw nb::python_error();
        }
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

[[noreturn]] void raise_value_error(nb::handle message);

// payload["data"]["benchmark_dict"], or None when either key is missing (the
// writer then raises that KeyError at its own step).
nb::object benchmark_dict_or_none(nb::handle payload);
// A benchmark's dataset key ("benchmark_" and its safe name) and data file.
nb::str benchmark_key(nb::handle name);
nb::str benchmark_file(nb::handle name);

// File system helpers shared by the writers.
// fs_path and int(time.time() * 1000), through the module's own os and time.
inline std::string fs_path(nb::handle path) { return kx::fs_path(path, &mod); }
inline nb::object time_stamp_ms() { return kx::time_stamp_ms(&mod); }
nb::object now_text();       // pd.Timestamp.now().isoformat()
// Write `data` (bytes) to a temporary file beside `target`, fsync it, rename
// it over `target` and fsync the directory; waits on behalf of `store`
// (its lock_timeout).
void replace_file_bytes(nb::handle store, nb::handle target, nb::handle data);
// pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
nb::object pickle_bytes(nb::handle obj);
// The UTF-8 bytes of manifest.json for `metadata`, from self._manifest_payload.
nb::object manifest_bytes(nb::handle self, nb::handle metadata);

// Recovery before a store is read or written: a store set aside by a full
// write that was cut short is put back, and an unfinished change is rolled
// back or finished (store_io.h). The caller holds the writers' lock.
void recover_store(nb::handle self);

// The start of a change to a live store: recovery, the metadata read with
// self.load_metadata(), leftovers of killed writers removed (and the manifest
// written again when one of them was a manifest). Returns the metadata.
nb::object open_for_change(nb::handle self);

// Publish a change to a live store as one step (core::commit_store_change):
// `metadata` pickled into "metadata.pkl" and, when self._write_manifest is
// the store's own, the manifest beside it; an overriding _write_manifest is
// called once the metadata is in place.
void publish_change(nb::handle self, nb::handle metadata, core::StoreChange &change);

// True when `self.<name>` is the store base class's own method (not an
// override), so that a caller may run it directly with shared state.
bool calls_base_method(nb::handle self, const char *name);

// Equal label lists of several datasets are kept as one list object: the
// metadata then pickles each distinct list once, and later loads and updates
// read it once. Lists are only ever replaced, never changed in place.
class SharedLists {
public:
    nb::object share(nb::handle labels);

private:
    std::vector<nb::object> lists_;
};

// Pauses the interpreter's cyclic garbage collector while many acyclic
// objects (label lists of the metadata) are built; restores it on every path.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    int was_enabled_;
};

// Tail update methods, created for the class namespace.
// Class-body builders of BinaryPreparedDataStoreBase that live with the tail update.
void register_missing_value(ClassBody &cls);
void register_tail_methods(ClassBody &cls);

// The class; methods in their documented order.
void register_store_class(nb::module_ &m);

}  // namespace kx::store
