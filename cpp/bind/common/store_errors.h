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

// OSError(errno, message, path): the interpreter picks the subclass that
// fits the errno (BlockingIOError, PermissionError, ...).
inline void set_os_error(int error, const char *message, const std::string &path) {
    PyObject *name = decode_path(path);
    if (!name) return;
    PyObject *exc = PyObject_CallFunction(PyExc_OSError, "isO", error, message, name);
    Py_DECREF(name);
    if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
    }
}

}  // namespace store_errors_detail

// Sets the Python error for a core exception and returns true; returns false
// (setting nothing) for any other exception. File errors become OSError with
// errno and file name (so FileNotFoundError, BlockingIOError, ... where one
// fits); a refused symbolic link, a busy store and an unfinished change (or
// package update) that this process cannot undo (or finish) say so; a short
// data file, a damaged journal, a file that is not a regular one and a
// hard-linked file to be written in place become ValueError.
inline bool set_store_error(const std::exception_ptr &p) {
    using namespace store_errors_detail;
    try {
        std::rethrow_exception(p);
    } catch (const core::FileError &e) {
        if (e.error() == ELOOP) {
            set_os_error(ELOOP, "数据文件是符号链接，拒绝跟随", e.path());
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
    } catch (const core::NotRegularFileError &e) {
        set_error(PyExc_ValueError, "存储目录中的文件不是普通文件，拒绝打开: " + e.path());
        return true;
    } catch (const core::LinkedFileError &e) {
        set_error(PyExc_ValueError, "文件还有其他硬链接，拒绝就地修改: " + e.path());
        return true;
    } catch (const core::WaitInterrupted &) {
        // A signal handler raised during the wait: its error is set already.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "store lock wait interrupted");
        return true;
    } catch (const core::LockTimeoutError &e) {
        set_os_error(ETIMEDOUT, "等待其他进程释放存储目录超时（可调 lock_timeout 秒数）", e.path());
        return true;
    } catch (const core::DirectoryAccessError &e) {
        set_os_error(EACCES, "没有存储目录的读权限，无法加锁读写；需要对该目录有读权限", e.path());
        return true;
    } catch (const core::StoreBusyError &e) {
        set_os_error(EWOULDBLOCK, "另一个进程正在修改该存储目录", e.path());
        return true;
    } catch (const core::UnfinishedChangeError &e) {
        set_os_error(e.error(),
                     "存储目录中有一次被中断、尚未撤销的修改（见撤销日志），本进程没有足够的权限来撤销它；"
                     "请用有写权限的进程加载一次该存储，或运行一次写入",
                     e.path());
        return true;
    } catch (const core::UnfinishedUpdateError &e) {
        set_os_error(e.error(),
                     "存储目录中有一次被中断、尚未完成的数据包更新，本进程没有足够的权限来完成它；"
                     "请用有写权限的进程加载一次该存储，或运行一次写入",
                     e.path());
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace kx
