// The store lock of one call (store_io.h), for every module that reads or
// writes a store: the store itself and the builder's extended store.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <unistd.h>

#include "store_errors.h"
#include "store_io.h"

namespace kx {

// The limit of a wait for another process on behalf of `store`: its
// `lock_timeout` (seconds, an int or a float; inf waits without a limit),
// ended early when a signal handler raises (Ctrl-C raises
// KeyboardInterrupt). Built right before the wait it limits.
inline core::WaitLimit wait_limit(nanobind::handle store) {
    namespace nb = nanobind;
    nb::object value = nb::getattr(store, "lock_timeout");
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()))) {
        PyErr_Format(PyExc_TypeError, "lock_timeout must be a number of seconds (int or float), not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (std::isnan(seconds) || seconds < 0) {
        PyErr_Format(PyExc_ValueError, "lock_timeout must be a number of seconds, not negative: %R", value.ptr());
        throw nb::python_error();
    }
    core::WaitLimit limit;
    // Beyond a year is as good as no limit, and stays inside the clock's range.
    if (seconds < 3.2e7)
        limit.deadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
    limit.check = [] {
        nb::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) throw core::WaitInterrupted();
    };
    return limit;
}

// A reader's or a writer's hold on a store directory for one call, dropped
// when the object goes. A thread that holds that directory already (a writer
// calling load_metadata, a load calling an overriding _load_matrix) takes
// nothing again: the holders are kept in the thread's state dict, which every
// module of the package sees, with the process id, so that a forked child
// takes its own lock rather than trust its parent's. Nothing is held when no
// directory is at the path; the call then meets the missing metadata as
// before. The waits are those of `store` (wait_limit).
class StoreGuard {
public:
    enum class Mode { read, write };

    StoreGuard(nanobind::handle store, nanobind::handle store_dir, Mode mode) {
        namespace nb = nanobind;
        nb::object path = nb::module_::import_("os").attr("fsencode")(store_dir);
        if (!PyBytes_Check(path.ptr())) throw nb::type_error("os.fsencode() did not return bytes");
        auto lock = std::make_unique<core::StoreDirLock>(
            std::string(PyBytes_AS_STRING(path.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr()))));
        if (!run([&] { return lock->open(); })) return;
        nb::object key = nb::make_tuple(lock->device(), lock->inode());
        nb::dict held = holders();
        nb::object pid = nb::int_(static_cast<long>(::getpid()));
        nb::object entry = held.contains(key) ? nb::object(held[key]) : nb::none();
        if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2 &&
            nb::handle(PyTuple_GET_ITEM(entry.ptr(), 1)).equal(pid)) {
            writing_ = PyTuple_GET_ITEM(entry.ptr(), 0) == Py_True;
            if (mode == Mode::write && !writing_) raise_nested(store_dir);
            return;
        }
        core::WaitLimit limit = wait_limit(store);
        run([&] {
            if (mode == Mode::read)
                core::lock_for_reading(*lock, limit);
            else
                lock->lock_exclusive(limit);
            return true;
        });
        if (!lock->is_open()) return;
        key_ = nb::make_tuple(lock->device(), lock->inode());
        writing_ = mode == Mode::write;
        held[key_] = nb::make_tuple(nb::bool_(writing_), pid);
        lock_ = std::move(lock);
    }

    ~StoreGuard() {
        if (key_.is_valid()) {
            nanobind::error_scope keep;  // an error on its way out stays set
            PyObject *held = holders_or_null();
            if (held && PyDict_DelItem(held, key_.ptr()) != 0) PyErr_Clear();
            if (!held) PyErr_Clear();
        }
        if (lock_) {
            PyThreadState *state = PyEval_SaveThread();
            lock_.reset();
            PyEval_RestoreThread(state);
        }
    }

    StoreGuard(const StoreGuard &) = delete;
    StoreGuard &operator=(const StoreGuard &) = delete;

    // True when this thread holds the writer's lock of the directory (by
    // this guard or an enclosing one).
    bool writing() const noexcept { return writing_; }

    // A write asked for by a thread that is itself in the middle of a load
    // of the same store (an overriding _load_matrix that writes): waiting
    // would wait for itself. BlockingIOError naming the store directory.
    [[noreturn]] static void raise_nested(nanobind::handle store_dir) {
        namespace nb = nanobind;
        nb::object error = nb::handle(PyExc_BlockingIOError)(
            EWOULDBLOCK, "本线程正在读取该存储目录，读取结束前不能修改它", nb::str(store_dir));
        PyErr_SetObject(PyExc_BlockingIOError, error.ptr());
        throw nb::python_error();
    }

private:
    // The work without the GIL; core errors raised as Python ones.
    template <typename Work>
    static bool run(Work work) {
        bool result;
        try {
            nanobind::gil_scoped_release release;
            result = work();
        } catch (...) {
            if (!set_store_error(std::current_exception())) throw;
            throw nanobind::python_error();
        }
        return result;
    }

    static PyObject *holders_or_null() {
        PyObject *state = PyThreadState_GetDict();
        if (!state) return nullptr;
        PyObject *held = PyDict_GetItemString(state, "kestrix.store_locks");
        if (held && !PyDict_Check(held)) {
            PyErr_SetString(PyExc_TypeError, "the thread's store lock record is not a dict");
            return nullptr;
        }
        if (held || PyErr_Occurred()) return held;
        held = PyDict_New();
        if (!held) return nullptr;
        int rc = PyDict_SetItemString(state, "kestrix.store_locks", held);
        Py_DECREF(held);
        return rc == 0 ? held : nullptr;
    }

    static nanobind::dict holders() {
        PyObject *held = holders_or_null();
        if (!held) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no thread state for the store lock");
            throw nanobind::python_error();
        }
        return nanobind::borrow<nanobind::dict>(held);
    }

    std::unique_ptr<core::StoreDirLock> lock_;
    nanobind::object key_;
    bool writing_ = false;
};

}  // namespace kx
