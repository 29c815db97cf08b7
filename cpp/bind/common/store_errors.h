// Errors of the store's file layer (store_io.h) as Python exceptions, for every
// module that calls it: the store itself and the builder's extended store.
#pragma once

#include <Python.h>

#include <cerrno>
#include <exception>
#include <string>

#include "store_io.h"

namespace kx {

namespace store_errors_detail {

inline void set_error(PyObject *type, const std::string &message) {
    PyObject *text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "surrogateescape");
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
}

inline PyObject *decode_path(const std::string &path) {
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

}  // namespace store_errors_detail

// Sets the Python error for a core exception and returns true; returns false
// (setting nothing) for any other exception. File errors become OSError with
// errno and file name (so FileNotFoundError, BlockingIOError, ... where one
// fits); a refused symbolic link says so; a short data file and a damaged
// journal become ValueError.
inline bool set_store_error(const std::exception_ptr &p) {
    using namespace store_errors_detail;
    try {
        std::rethrow_exception(p);
    } catch (const core::FileError &e) {
        if (e.error() == ELOOP) {
            PyObject *name = decode_path(e.path());
            if (name) {
                PyObject *error = PyObject_CallFunction(PyExc_OSError, "isO", ELOOP,
                                                        "数据文件是符号链接，拒绝跟随", name);
                Py_DECREF(name);
                if (error) {
                    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
                    Py_DECREF(error);
                }
            }
        } else {
            errno = e.error();
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
        }
        return true;
    } catch (const core::ShortFileError &e) {
        set_error(PyExc_ValueError, "数据文件比记录的形状短: " + e.path() + " 需要 " +
                                        std::to_string(e.required()) + " 字节，实际只有 " +
                                        std::to_string(e.actual()) + " 字节");
        return true;
    } catch (const core::JournalError &e) {
        set_error(PyExc_ValueError, "存储目录中的撤销日志已损坏，无法恢复: " + e.path());
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace kx
