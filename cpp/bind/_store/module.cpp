#include <Python.h>

#include <cerrno>
#include <string>

#include "store.h"
#include "store_errors.h"

namespace {

namespace nb = nanobind;

// Core file errors become the interpreter's OSError subclasses (errno and
// file name set); a short data file or a damaged journal a ValueError.
void translate_core_errors(const std::exception_ptr &p, void *) {
    if (!kx::set_store_error(p)) std::rethrow_exception(p);
}

}  // namespace

NB_MODULE(_store, m) {
    kx::store::mod.bind(m);
    for (const char *name : {"json", "os", "pickle", "shutil", "time"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("Iterable") = nb::module_::import_("collections.abc").attr("Iterable");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("pd") = nb::module_::import_("pandas");
    m.attr("logger") = nb::module_::import_("kestrix.logger").attr("logger");

    nb::register_exception_translator(&translate_core_errors);

    kx::store::register_labels(m);
    m.attr("COMPONENT_DATASET_PREFIX") = "component__";
    kx::store::register_store_class(m);
}
