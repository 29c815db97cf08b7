// Functions and methods declared once.
//
// Each Python-visible function is written as one declaration: its name, its
// parameters (name, annotation text, default as a Python literal), its result
// annotation and its docstring. From that one declaration come
//   - the argument binding: positional and keyword arguments, defaults, and the
//     interpreter's own TypeErrors for a missing, repeated or unknown argument;
//   - `__signature__` and `__annotations__` (annotations kept as their text),
//     so that inspect.signature() and help() show the real parameters;
//   - `__nb_signature__`, the declaration text that nanobind's stub generator
//     writes into the .pyi file;
//   - the nanobind function that runs the C++ code, which receives every
//     parameter positionally as an nb::handle (None included) and checks the
//     values itself by the conventions in conventions.h.
// The callable binds like a Python function when it is put into a class
// namespace, so the same declaration serves module functions and methods.
#pragma once

#include "conventions.h"

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kx {

// One parameter. A parameter named "*" is no parameter but the marker after
// which the parameters are keyword-only, as in a Python signature.
struct Param {
    const char *name;
    const char *annotation = nullptr;  // text; nullptr: no annotation (self)
    const char *default_value = nullptr;  // Python literal; nullptr: required
};

struct Declaration {
    const char *name;
    std::vector<Param> params;
    const char *returns = nullptr;  // result annotation text; nullptr: none
    const char *doc = nullptr;
};

// Parameter lists put together (parameters shared by several functions).
inline std::vector<Param> join(std::vector<Param> a, const std::vector<Param> &b, const std::vector<Param> &c = {},
                               const std::vector<Param> &d = {}, const std::vector<Param> &e = {}) {
    for (const auto *part : {&b, &c, &d, &e}) a.insert(a.end(), part->begin(), part->end());
    return a;
}

// The callable for `declaration` whose C++ code is `impl`, a nanobind function
// taking every parameter positionally. `scope` is the class name that
// prefixes the qualified name ("" at module level); `module` the module that
// defines it. A default that is no Python literal (such as np.nan) is
// evaluated in the module's namespace.
nb::object make_function(const Declaration &declaration, nb::object impl, nb::handle module, const char *scope);

namespace detail {

template <typename T>
struct call_traits : call_traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct call_traits<R (*)(A...)> {
    static constexpr std::size_t arity = sizeof...(A);
};
template <typename R, typename C, typename... A>
struct call_traits<R (C::*)(A...) const> {
    static constexpr std::size_t arity = sizeof...(A);
};
template <typename R, typename C, typename... A>
struct call_traits<R (C::*)(A...)> {
    static constexpr std::size_t arity = sizeof...(A);
};

// The parameter names without the keyword-only marker.
std::vector<const char *> parameter_names(const Declaration &declaration);

template <typename Fn, std::size_t... I>
nb::object cpp_impl(Fn &&fn, const char *name, const std::vector<const char *> &names, std::index_sequence<I...>) {
    return nb::cpp_function(std::forward<Fn>(fn), nb::name(name), nb::arg(names[I]).none()...);
}

}  // namespace detail

// The nanobind function behind a declaration: `fn` takes one nb::handle (or
// nb::object) per declared parameter, in the declared order.
template <typename Fn>
nb::object function_impl(const Declaration &declaration, Fn &&fn) {
    using traits = detail::call_traits<std::decay_t<Fn>>;
    std::vector<const char *> names = detail::parameter_names(declaration);
    if (names.size() != traits::arity)
        throw std::logic_error(std::string("declaration of ") + declaration.name +
                               " does not match its C++ function's parameter count");
    return detail::cpp_impl(std::forward<Fn>(fn), declaration.name, names,
                            std::make_index_sequence<traits::arity>());
}

// Module function `declaration.name` of `m`.
template <typename Fn>
nb::object def(nb::module_ &m, const Declaration &declaration, Fn &&fn) {
    nb::object function = make_function(declaration, function_impl(declaration, std::forward<Fn>(fn)), m, "");
    m.attr(declaration.name) = function;
    return function;
}

// A plain Python class built from C++ (made by type(name, bases, namespace),
// so it may derive from Python classes and reads like one written in Python):
// its methods are declared functions put into the namespace in order; make()
// creates the class and stores it in the module.
class ClassBody {
public:
    ClassBody(nb::module_ &module, const char *name) : module_(module), name_(name) {}

    // Instance method; its first parameter is "self".
    template <typename Fn>
    ClassBody &def(const Declaration &declaration, Fn &&fn) {
        namespace_[declaration.name] = declare(declaration, std::forward<Fn>(fn));
        return *this;
    }
    template <typename Fn>
    ClassBody &def_static(const Declaration &declaration, Fn &&fn) {
        add_static(namespace_, declaration.name, declare(declaration, std::forward<Fn>(fn)));
        return *this;
    }
    // Any other class attribute.
    ClassBody &attr(const char *name, nb::handle value) {
        namespace_[name] = value;
        return *this;
    }
    nb::dict &namespace_dict() { return namespace_; }
    const char *name() const { return name_; }
    nb::object make(nb::handle bases, const char *doc) { return make_class(module_, name_, bases, namespace_, doc); }

    // The declared function as this class's member, not yet put into the
    // namespace (for a method that a decorator wraps first).
    template <typename Fn>
    nb::object declare(const Declaration &declaration, Fn &&fn) {
        return make_function(declaration, function_impl(declaration, std::forward<Fn>(fn)), module_, name_);
    }

private:
    nb::module_ &module_;
    const char *name_;
    nb::dict namespace_;
};

}  // namespace kx
