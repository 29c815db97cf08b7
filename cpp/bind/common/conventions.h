// Argument conventions shared by every kestrix extension module.
//
// - Arguments annotated str, bytes, list or dict take exactly that type; a
//   subclass is rejected. None only where the caller allows it.
// - The int rule: an exact int passes unchanged; any other number (bool,
//   float, NumPy integer, ...) goes through the interpreter's int(), so a
//   float is truncated toward zero; anything that is not a number is a
//   TypeError.
// - The float rule: any real number (int and bool included) becomes a
//   double; anything else is a TypeError.
// Every TypeError names the argument.
//
// Binding pattern: take every Python-level argument as nb::handle (or
// nb::object) and declare it with "name"_a.none() so that nanobind lets any
// value through, None included; then check it here, in the order the
// function documents. Without .none() nanobind rejects None itself with a
// TypeError that does not name the argument.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

namespace nb = nanobind;

// Raise TypeError("<name> must be <expected>, not <type of got>").
[[noreturn]] void raise_type_error(const char *name, const char *expected, nb::handle got);

// ---------------------------------------------------------------------------
// Checked use of objects that Python code can supply or replace: a method a
// subclass overrides, a module attribute rebound, a value unpickled from
// metadata, a callback's result. Each behaves as plain Python code would on
// the same object, and a wrong type is a Python exception, never a read of
// memory that is not there. nb::borrow<nb::tuple|list|dict|str|bytes> on such
// an object is not allowed: it does not check the type. Nor is a range-for
// over an nb::list / nb::tuple / nb::dict that Python code can also reach
// while the loop calls back into Python: those iterators fix the size at the
// start and hand out borrowed items, so a callback that shrinks the container
// leaves them reading freed memory. Iterate such a container as an
// nb::object (the interpreter's own iterator, items held), or through
// items_of, as a Python loop would.

// `if value:`; raises what __bool__ / __len__ raise.
bool truthy(nb::handle value);

// `raise instance` (no chained cause); TypeError when it is not an exception
// instance, as `raise` gives.
[[noreturn]] void raise_instance(nb::handle instance);

// `a, b, ... = value`: any iterable of exactly N items (a list unpacks like a
// tuple); TypeError for a non-iterable, ValueError for another count, with
// the interpreter's own messages.
template <std::size_t N>
std::array<nb::object, N> unpack(nb::handle value);

// `for a, b in pairs`: each item of `pairs` unpacked into two, as a list.
std::vector<std::array<nb::object, 2>> unpack_pairs(nb::handle pairs);

// `for key, value in mapping.items()`: any object with items().
std::vector<std::array<nb::object, 2>> items_of(nb::handle mapping);

// `dict(value)`: a new exact dict of a mapping or of key/value pairs.
nb::dict new_dict(nb::handle value);

// The value as T (nb::list, nb::tuple, nb::dict, nb::str, nb::bytes,
// nb::bytearray) where it is an instance of that type, subclasses included;
// else TypeError "<what> must be <type>, not <type of value>".
template <typename T>
T expect(nb::handle value, const char *what);

// nb::cast<T>(value, convert), with a failed cast reported as TypeError
// "<what> must be <expected>, not <type of value>" instead of RuntimeError.
template <typename T>
T cast_or_raise(nb::handle value, const char *what, const char *expected, bool convert = true);

// Exact-type rule. The *_or_none forms return None unchanged.
nb::str arg_str(nb::handle value, const char *name);
nb::object arg_str_or_none(nb::handle value, const char *name);
nb::bytes arg_bytes(nb::handle value, const char *name);
nb::object arg_bytes_or_none(nb::handle value, const char *name);
nb::list arg_list(nb::handle value, const char *name);
nb::object arg_list_or_none(nb::handle value, const char *name);
nb::dict arg_dict(nb::handle value, const char *name);
nb::object arg_dict_or_none(nb::handle value, const char *name);

bool is_exact_str(nb::handle value) noexcept;
// True where value is a str (subclasses too) equal to the ASCII `literal`.
bool text_equals(nb::handle value, const char *literal) noexcept;
bool is_exact_bytes(nb::handle value) noexcept;
bool is_exact_list(nb::handle value) noexcept;
bool is_exact_dict(nb::handle value) noexcept;

// The int rule, as a Python int (no range limit) or as a C++ int64
// (OverflowError when it does not fit).
nb::int_ arg_int(nb::handle value, const char *name);
std::int64_t arg_int64(nb::handle value, const char *name);
nb::object arg_int_or_none(nb::handle value, const char *name);

// The float rule.
double arg_float(nb::handle value, const char *name);
nb::object arg_float_or_none(nb::handle value, const char *name);

// True where value is an instance of numbers.Number / numbers.Real.
bool is_number(nb::handle value);
bool is_real(nb::handle value);

// UTF-8 view of an exact str (raises UnicodeEncodeError for lone surrogates).
// The view lives as long as the str object.
std::string_view utf8_view(nb::handle str);

// `value.replace([inf, -inf], nan)`: pandas' own replacement of both
// infinities of a Series or DataFrame by NaN.
nb::object infinities_to_nan(nb::handle value);

// `pd.Timestamp.now().isoformat()` through the given pandas module (a
// module's own `pd`, which Python code may rebind): the time stamps of
// metadata and payloads.
nb::object now_isoformat(nb::handle pd);

// A module's own namespace, bound once when the module is made (NB_MODULE)
// and kept for the life of the process as a raw reference, deliberately never
// released (one held by a C++ global would be released after the interpreter
// has gone). Functions look their collaborators up in it at each call, as
// module-level code does, so a name rebound in the module is the one a call
// uses; a missing name is a NameError.
class ModuleNamespace {
public:
    void bind(nb::module_ &module);
    nb::object operator()(const char *name) const;
    nb::object operator()(PyObject *interned_name) const;
    PyObject *dict() const { return dict_; }

private:
    PyObject *dict_ = nullptr;
};

// Import module `module` (cached by the interpreter in sys.modules) and return
// its attribute `attr`.
nb::object import_attr(const char *module, const char *attr);

// Raise `instance` (an exception object) chained to `cause` as `raise instance
// from cause`. Never returns.
[[noreturn]] void raise_from(nb::handle instance, nb::handle cause);

// Raise an exception class of kestrix.exceptions with a message alone.
[[noreturn]] void raise_package_error(const char *class_name, nb::handle message);

// The exit half of a `with` block: calls `exit` (the manager's bound
// __exit__) with the error that left the block, or with three Nones when it
// ended normally, and returns true when the manager swallowed the error. An
// exception raised by `exit` itself carries the block's error as its context.
bool exit_context(nb::handle exit, const nb::python_error *error);

// The C++ exception being handled as a Python error (call inside a catch
// block): a python_error as it is, bad_alloc as MemoryError, any other as
// RuntimeError.
nb::python_error current_python_error();

// The manager's __enter__ / __exit__ looked up on its type, as `with` does,
// and bound to it.
nb::object context_method(nb::handle manager, const char *name);

// `with manager as value: body(value)`. The manager is left on every path out
// of the block; an error it swallows ends the block without an exception.
template <typename Body>
void with_context(nb::handle manager, Body &&body) {
    nb::object exit = context_method(manager, "__exit__");
    nb::object value = context_method(manager, "__enter__")();
    try {
        body(value);
    } catch (nb::python_error &error) {
        if (exit_context(exit, &error)) return;
        throw;
    } catch (...) {
        nb::python_error error = current_python_error();
        if (exit_context(exit, &error)) return;
        throw error;
    }
    exit_context(exit, nullptr);
}

// Plain Python classes whose methods are C++ functions (used where a class must
// derive from a Python class, or should behave like one written in Python).
// `method` turns a function object (nb::cpp_function) into a method that binds
// the instance as its first argument; `make_class` runs
// type(name, bases, namespace) with __module__, __qualname__ and __doc__ set
// and stores the class in `module` under `name`.
nb::object method(nb::handle function);
// Put a function into a class namespace as an instance method / static method.
void add_method(nb::dict namespace_, const char *name, nb::handle function);
void add_static(nb::dict namespace_, const char *name, nb::handle function);
nb::object make_class(nb::module_ &module, const char *name, nb::handle bases, nb::dict namespace_,
                      const char *doc);

// next(iterator) for an object that Python code supplies as an iterator: a
// TypeError as next() gives for anything else, the iterator's own error as
// it is, and an invalid object at its end.
nb::object next_of(nb::handle iterator);

// ------------------------------------------------------ template definitions

namespace detail {
// The next item of an iterator; an invalid object at its end.
nb::object next_item(nb::handle iterator);
nb::object iterator_for_unpack(nb::handle value);
[[noreturn]] void raise_unpack_count(std::size_t expected, std::size_t got);
[[noreturn]] void raise_unpack_too_many(std::size_t expected);
}  // namespace detail

template <std::size_t N>
std::array<nb::object, N> unpack(nb::handle value) {
    nb::object iterator = detail::iterator_for_unpack(value);
    std::array<nb::object, N> items;
    for (std::size_t i = 0; i < N; ++i) {
        items[i] = detail::next_item(iterator);
        if (!items[i].is_valid()) detail::raise_unpack_count(N, i);
    }
    if (detail::next_item(iterator).is_valid()) detail::raise_unpack_too_many(N);
    return items;
}

template <typename T>
T expect(nb::handle value, const char *what) {
    if (!nb::isinstance<T>(value)) raise_type_error(what, T::Name.text, value);
    return nb::borrow<T>(value);
}

template <typename T>
T cast_or_raise(nb::handle value, const char *what, const char *expected, bool convert) {
    try {
        return nb::cast<T>(value, convert);
    } catch (const nb::cast_error &) {
        raise_type_error(what, expected, value);
    }
}

}  // namespace kx
