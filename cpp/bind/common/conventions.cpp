/*
 * Gives C++ bindings the behaviour of Python statements and argument checks on top of the C API.
 * The argument checkers share one TypeError builder, and failures are passed on by setting the
 * interpreter's error indicator and then throwing nb::python_error, which picks that error up. The
 * unpacking helpers, the raise helpers and the with-block helpers build on each other in the same
 * way. ModuleNamespace holds the one piece of lasting state, a module dict that has to be bound
 * before the first lookup.
 */
#include "conventions.h"

#include <Python.h>

#include <exception>
#include <limits>
#include <new>

namespace kx {

namespace {

// For classes defined in Python this is the bare class name, while static extension types usually
// carry their module too, such as datetime.date.
std::string type_name_of(nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    return tp->tp_name ? std::string(tp->tp_name) : std::string("object");
}

bool isinstance_of(nb::handle value, const char *module, const char *cls) {
    nb::object type = import_attr(module, cls);
    int rc = PyObject_IsInstance(value.ptr(), type.ptr());
    // A negative result means the check itself raised, for example in a custom __instancecheck__,
    // and must not be read as false.
    if (rc < 0) throw nb::python_error();
    return rc == 1;
}

}  // namespace

void raise_type_error(const char *name, const char *expected, nb::handle got) {
    std::string message = std::string(name) + " must be " + expected + ", not " + type_name_of(got);
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw nb::python_error();
}

bool truthy(nb::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw nb::python_error();
    return truth == 1;
}

void raise_instance(nb::handle instance) {
    if (!PyExceptionInstance_Check(instance.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw nb::python_error();
    }
    // PyErr_SetObject also records an exception that Python is currently handling as the context
    // of the new one, as a raise statement does.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(instance.ptr())), instance.ptr());
    throw nb::python_error();
}

nb::object next_of(nb::handle iterator) {
    // PyIter_Next expects a real iterator, so the type is checked before the shared helper is
    // called. A list, for instance, is iterable but is refused here.
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an iterator", Py_TYPE(iterator.ptr())->tp_name);
        throw nb::python_error();
    }
    return detail::next_item(iterator);
}

namespace detail {

nb::object next_item(nb::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells the
    // two apart. At a normal end the null becomes the invalid object that callers test for.
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

nb::object iterator_for_unpack(nb::handle value) {
    // Checked ahead of PyObject_GetIter so that the message has the wording of a failed unpacking.
    // Objects without tp_iter still pass if they support the sequence protocol, since the
    // interpreter can iterate those by index.
    if (!Py_TYPE(value.ptr())->tp_iter && !PySequence_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) throw nb::python_error();
    return nb::steal(iterator);
}

// The second number is how many items arrived before the iterator ended: unpacking a one-item
// tuple into two reports expected 2, got 1.
void raise_unpack_count(std::size_t expected, std::size_t got) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", expected, got);
    throw nb::python_error();
}

void raise_unpack_too_many(std::size_t expected) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", expected);
    throw nb::python_error();
}

}  // namespace detail

std::vector<std::array<nb::object, 2>> unpack_pairs(nb::handle pairs) {
    std::vector<std::array<nb::object, 2>> out;
    // The pairs are stored as owning references, so they stay alive even if the source container
    // is changed later. One item of the wrong length raises and discards the whole result.
    for (nb::handle pair : pairs) out.push_back(unpack<2>(pair));
    return out;
}

std::vector<std::array<nb::object, 2>> items_of(nb::handle mapping) {
    return unpack_pairs(mapping.attr("items")());
}

nb::dict new_dict(nb::handle value) {
    // Calls the dict type itself, so a dict subclass also comes back as an exact dict. The copy is
    // shallow: the values are shared with the source.
    PyObject *copy = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), value.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal<nb::dict>(copy);
}

bool is_exact_str(nb::handle value) noexcept { return PyUnicode_CheckExact(value.ptr()); }
bool text_equals(nb::handle value, const char *literal) noexcept {
    // The type test must come first, because the comparison requires a str. The comparison raises
    // no Python error, which lets this function be noexcept.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), literal) == 0;
}
bool is_exact_bytes(nb::handle value) noexcept { return PyBytes_CheckExact(value.ptr()); }
bool is_exact_list(nb::handle value) noexcept { return PyList_CheckExact(value.ptr()); }
bool is_exact_dict(nb::handle value) noexcept { return PyDict_CheckExact(value.ptr()); }

nb::str arg_str(nb::handle value, const char *name) {
    // None fails the exact test as well, so it is reported as a wrong type here; only the or_none
    // form lets it through.
    if (!is_exact_str(value)) raise_type_error(name, "str", value);
    return nb::borrow<nb::str>(value);
}

nb::object arg_str_or_none(nb::handle value, const char *name) {
    if (value.is_none()) return nb::none();
    if (!is_exact_str(value)) raise_type_error(name, "str or None", value);
    return nb::borrow(value);
}

nb::bytes arg_bytes(nb::handle value, const char *name) {
    if (!is_exact_bytes(value)) raise_type_error(name, "bytes", value);
    return nb::borrow<nb::bytes>(value);
}

nb::object arg_bytes_or_none(nb::handle value, const char *name) {
    if (value.is_none()) return nb::none();
    if (!is_exact_bytes(value)) raise_type_error(name, "bytes or None", value);
    return nb::borrow(value);
}

nb::list arg_list(nb::handle value, const char *name) {
    if (!is_exact_list(value)) raise_type_error(name, "list", value);
    return nb::borrow<nb::list>(value);
}

nb::object arg_list_or_none(nb::handle value, const char *name) {
    if (value.is_none()) return nb::none();
    if (!is_exact_list(value)) raise_type_error(name, "list or None", value);
    return nb::borrow(value);
}

nb::dict arg_dict(nb::handle value, const char *name) {
    if (!is_exact_dict(value)) raise_type_error(name, "dict", value);
    return nb::borrow<nb::dict>(value);
}

nb::object arg_dict_or_none(nb::handle value, const char *name) {
    if (value.is_none()) return nb::none();
    if (!is_exact_dict(value)) raise_type_error(name, "dict or None", value);
    return nb::borrow(value);
}

bool is_number(nb::handle value) {
    // Fast paths for the common built-in numbers; everything else asks the
    // numbers ABCs (NumPy scalars, Decimal, Fraction register there).
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    // Settles the common non-numbers early, without importing numbers or running an ABC check.
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return false;
    return isinstance_of(value, "numbers", "Number");
}

// Narrower than is_number: Decimal and complex count as Number but not as Real. A Decimal is
// therefore accepted by arg_int and refused by arg_float.
bool is_real(nb::handle value) {
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    if (value.is_none() || PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return false;
    return isinstance_of(value, "numbers", "Real");
}

nb::int_ arg_int(nb::handle value, const char *name) {
    // The test is exact, so a bool goes on to the conversion and True becomes a plain 1. A float
    // such as 2.9 becomes 2, and -2.9 becomes -2.
    if (PyLong_CheckExact(value.ptr())) return nb::borrow<nb::int_>(value);
    if (!is_number(value)) raise_type_error(name, "int", value);
    PyObject *converted = PyNumber_Long(value.ptr());
    // Being a number does not guarantee a conversion: NaN raises ValueError and infinity
    // OverflowError, and both are passed on.
    if (!converted) throw nb::python_error();
    return nb::steal<nb::int_>(converted);
}

std::int64_t arg_int64(nb::handle value, const char *name) {
    nb::int_ as_int = arg_int(value, name);
    long long result = PyLong_AsLongLong(as_int.ptr());
    // -1 is also a valid result, so it means failure only when an error is set.
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return static_cast<std::int64_t>(result);
}

nb::object arg_int_or_none(nb::handle value, const char *name) {
    if (value.is_none()) return nb::none();
    return arg_int(value, name);
}

double arg_float(nb::handle value, const char *name) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (!is_real(value)) raise_type_error(name, "float", value);
    double result = PyFloat_AsDouble(value.ptr());
    // As with the integer form, -1.0 alone is no failure. An int too large for a double, such as
    // 10**400, ends here as OverflowError.
    if (result == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

nb::object arg_float_or_none(nb::handle value, const char *name) {
    if (value.is_none()) return nb::none();
    return nb::float_(arg_float(value, name));
}

std::string_view utf8_view(nb::handle str) {
    Py_ssize_t size = 0;
    // The encoded buffer is cached inside the str object, which is why the view depends on that
    // object's life. Taking the size from the call keeps embedded null characters in the view.
    const char *data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw nb::python_error();
    return std::string_view(data, static_cast<size_t>(size));
}

// Must run before any lookup, because dict_ starts out null and the call operators do not test it.
void ModuleNamespace::bind(nb::module_ &module) { dict_ = nb::borrow(module.attr("__dict__")).release().ptr(); }

nb::object ModuleNamespace::operator()(PyObject *name) const {
    PyObject *value = PyDict_GetItemWithError(dict_, name);  // borrowed
    if (value) return nb::borrow(value);
    // A missing key leaves no error set, so NameError is raised here; an error from the lookup
    // itself is kept. Builtins are not searched, unlike a global name in Python code.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw nb::python_error();
}

// The temporary str lives until the call returns. Callers that already hold a name object can use
// the other overload and avoid building one for each lookup.
nb::object ModuleNamespace::operator()(const char *name) const { return (*this)(nb::str(name).ptr()); }

nb::object infinities_to_nan(nb::handle value) {
    nb::list infinities;
    infinities.append(nb::float_(std::numeric_limits<double>::infinity()));
    infinities.append(nb::float_(-std::numeric_limits<double>::infinity()));
    return value.attr("replace")(infinities, nb::float_(std::numeric_limits<double>::quiet_NaN()));
}

nb::object now_isoformat(nb::handle pd) { return pd.attr("Timestamp").attr("now")().attr("isoformat")(); }

nb::object import_attr(const char *module, const char *attr) {
    return nb::module_::import_(module).attr(attr);
}

// None is refused as a cause, so this cannot express raise ... from None.
void raise_from(nb::handle instance, nb::handle cause) {
    // PyException_SetCause assumes an exception instance; check, as `raise` does.
    if (!PyExceptionInstance_Check(instance.ptr()) || !PyExceptionInstance_Check(cause.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw nb::python_error();
    }
    // PyException_SetCause steals a reference and also sets __suppress_context__.
    PyException_SetCause(instance.ptr(), nb::borrow(cause).release().ptr());
    raise_instance(instance);
}

void raise_package_error(const char *class_name, nb::handle message) {
    // Goes through raise_instance, so an attribute that does not produce an exception ends in a
    // TypeError.
    raise_instance(import_attr("kestrix.exceptions", class_name)(message));
}

nb::python_error current_python_error() {
    try {
        // Rethrows the exception in flight to sort it by type. With none in flight, a bare throw
        // terminates the process.
        throw;
    } catch (nb::python_error &e) {
        // Moving empties the exception still in flight, so the caller must go on with the returned
        // object and not rethrow the old one, as with_context does.
        return std::move(e);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    // Takes over the error set by one of the branches above and clears the indicator.
    return nb::python_error();
}

nb::object context_method(nb::handle manager, const char *name) {
    // Looked up on the type, so an attribute of the same name set on the instance is ignored. The
    // function found there is not bound yet, hence the explicit binding below.
    nb::object function = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr()))).attr(name);
    PyObject *bound = PyMethod_New(function.ptr(), manager.ptr());
    if (!bound) throw nb::python_error();
    return nb::steal(bound);
}

bool exit_context(nb::handle exit, const nb::python_error *error) {
    if (!error) {
        // With no error to swallow, the manager's return value has no effect and is dropped.
        exit(nb::none(), nb::none(), nb::none());
        return false;
    }
    nb::object traceback = error->traceback();
    nb::object result;
    try {
        // An error that has no traceback is passed with None in that position.
        result = exit(error->type(), error->value(), traceback.is_valid() ? nb::handle(traceback) : nb::none());
    } catch (nb::python_error &raised) {
        // A manager may raise the very error it was given; making that error its own context would
        // create a cycle.
        if (!raised.value().is(error->value())) {
            // PyException_SetContext steals a reference.
            PyException_SetContext(raised.value().ptr(), nb::borrow(error->value()).release().ptr());
        }
        throw;
    }
    // A manager that returns None gives false here, which tells with_context to rethrow the
    // block's error.
    return truthy(result);
}

nb::object method(nb::handle function) {
    // The wrapper binds when read through an instance; read through the class, it gives back the
    // plain function.
    PyObject *bound = PyInstanceMethod_New(function.ptr());
    if (!bound) throw nb::python_error();
    return nb::steal(bound);
}

void add_method(nb::dict namespace_, const char *name, nb::handle function) {
    namespace_[name] = method(function);
}

void add_static(nb::dict namespace_, const char *name, nb::handle function) {
    PyObject *wrapped = PyStaticMethod_New(function.ptr());
    if (!wrapped) throw nb::python_error();
    namespace_[name] = nb::steal(wrapped);
}

nb::object make_class(nb::module_ &module, const char *name, nb::handle bases, nb::dict namespace_,
                      const char *doc) {
    // These three entries are written into the caller's own dict and replace any already there.
    // type() copies the namespace, so later changes to that dict do not reach the class.
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = nb::str(name);
    namespace_["__doc__"] = nb::str(doc);
    nb::object type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    // bases must be a tuple, even for a single base, because type() accepts nothing else.
    nb::object cls = type(nb::str(name), bases, namespace_);
    module.attr(name) = cls;
    return cls;
}

}  // namespace kx
