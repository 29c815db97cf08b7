#include <Python.h>

#include <cerrno>

#include "store.h"
#include "store_io.h"

namespace {

namespace nb = nanobind;

// Core file errors become the interpreter's OSError subclasses (errno and
// file name set); a short data file becomes a ValueError that says so.
void translate_core_errors(const std::exception_ptr &p, void *) {
    try {
        std::rethrow_exception(p);
    } catch (const kx::core::FileError &e) {
        errno = e.error();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
    } catch (const kx::core::ShortFileError &e) {
        PyErr_Format(PyExc_ValueError, "数据文件比记录的形状短: %s 需要 %llu 字节，实际只有 %llu 字节",
                     e.path().c_str(), static_cast<unsigned long long>(e.required()),
                     static_cast<unsigned long long>(e.actual()));
    }
}

}  // namespace

NB_MODULE(_store, m) {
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
