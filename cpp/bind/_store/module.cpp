#include <Python.h>

#include <cerrno>
#include <string>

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
        std::string message = "数据文件比记录的形状短: " + e.path() + " 需要 " +
                              std::to_string(e.required()) + " 字节，实际只有 " +
                              std::to_string(e.actual()) + " 字节";
        PyObject *text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                              "surrogateescape");
        if (text) {
            PyErr_SetObject(PyExc_ValueError, text);
            Py_DECREF(text);
        }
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
