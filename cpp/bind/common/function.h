// Functions and methods declared once.
//
// Each Python-visible function is written as one declaration: its name, its
// parameters (name, annotation text, default as a C++ value), its result
// annotation and its docstring. From that one declaration come
//   - the argument binding: positional and keyword arguments, defaults, and the
//     interpreter's own TypeErrors for a missing, repeated or unknown argument;
//   - `__signature__` and `__annotations__` (annotations kept as their text),
//     so that inspect.signature() and help() show the real parameters;
//   - `__nb_signature__`, the declaration text that nanobind's stub generator
//     writes into the .pyi file;
//   - one argument binding per call: the bound arguments go straight to the
//     C++ function, which takes one nb::handle (or nb::object) per parameter
//     (None included) and checks the values itself by the conventions in
//     conventions.h.
// The callable binds like a Python function when it is put into a class
// namespace, so the same declaration serves module functions and methods.
// Like a builtin it is pickled and copied by its qualified name and can be
// weakly referenced.
#pragma once

#include "conventions.h"

#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kx {

// A parameter's default: a C++ value that becomes a Python object when the
// function is made (kx::none for None; a str from text; numpy_nan through a
// named lookup of numpy.nan).
class Default {
public:
    enum class Kind { None, Bool, Int, Float, Str, Named };
    struct NoneValue {};
    // A module attribute, written `shown` in stubs.
    struct Named {
        const char *module;
        const char *attr;
        const char *shown;
    };
    constexpr Default(NoneValue) : kind_(Kind::None) {}
    constexpr Default(bool value) : kind_(Kind::Bool), int_(value) {}
    constexpr Default(int value) : kind_(Kind::Int), int_(value) {}
    constexpr Default(long long value) : kind_(Kind::Int), int_(value) {}
    constexpr Default(double value) : kind_(Kind::Float), float_(value) {}
    constexpr Default(const char *text) : kind_(Kind::Str), text_(text) {}
    constexpr Default(Named named) : kind_(Kind::Named), named_(named) {}

    nb::object object() const;
    // The default as a stub shows it ("None", "'large'", "np.nan").
    std::string shown() const;

private:
    Kind kind_;
    long long int_ = 0;
    double float_ = 0.0;
    const char *text_ = nullptr;
    Named named_{nullptr, nullptr, nullptr};
};

inline constexpr Default::NoneValue none{};
inline constexpr Default::Named numpy_nan{"numpy", "nan", "np.nan"};

// Marks the first keyword-only parameter (the ones after it are keyword-only
// too), as "*," does in a Python signature.
struct KeywordOnly {};
inline constexpr KeywordOnly kw_only{};

// One parameter: name, annotation text (nullptr: none) and default (none
// given: required).
class Param {
public:
    constexpr Param(const char *name, const char *annotation = nullptr) : name(name), annotation(annotation) {}
    constexpr Param(const char *name, const char *annotation, Default value)
        : name(name), annotation(annotation), default_value(value), has_default(true) {}
    constexpr Param(KeywordOnly, const char *name, const char *annotation = nullptr)
        : name(name), annotation(annotation), starts_keyword_only(true) {}
    constexpr Param(KeywordOnly, const char *name, const char *annotation, Default value)
        : name(name), annotation(annotation), default_value(value), has_default(true), starts_keyword_only(true) {}

    const char *name;
    const char *annotation;
    Default default_value = none;
    bool has_default = false;
    bool starts_keyword_only = false;
};

// Parameter lists put together (parameters shared by several functions):
// join(list, shared, {{"more", "int"}}) with lists written as C arrays.
template <std::size_t N>
struct Params {
    struct Joined {};
    // Not from a braced list, so that a declaration's own list never reads as one.
    Params(Joined, std::array<Param, N> items) : items(std::move(items)) {}
    std::array<Param, N> items;
};

namespace detail {
template <std::size_t N, std::size_t... I>
std::array<Param, N> array_of(const Param *items, std::index_sequence<I...>) {
    return {{items[I]...}};
}
}  // namespace detail

template <std::size_t... N>
Params<(N + ...)> join(const Param (&...parts)[N]) {
    std::vector<Param> all;
    (all.insert(all.end(), parts, parts + N), ...);
    using Joined = Params<(N + ...)>;
    return Joined(typename Joined::Joined(), detail::array_of<(N + ...)>(all.data(), std::make_index_sequence<(N + ...)>()));
}

// A function's declaration: name, its N parameters, result annotation text
// (nullptr: none) and docstring. N is the C++ function's parameter count, so
// a declaration that lists another number of parameters does not compile.
template <std::size_t N>
struct Declaration {
    struct NoList {};  // `{}`: no parameters
    using List = std::conditional_t<N == 0, NoList, const Param (&)[N == 0 ? 1 : N]>;

    Declaration(const char *name, List params, const char *returns = nullptr, const char *doc = nullptr)
        : name(name), params(to_array(params)), returns(returns), doc(doc) {}
    Declaration(const char *name, const Params<N> &params, const char *returns = nullptr, const char *doc = nullptr)
        : name(name), params(params.items), returns(returns), doc(doc) {}

    const char *name;
    std::array<Param, N> params;
    const char *returns;
    const char *doc;

private:
    static std::array<Param, N> to_array(List list) {
        if constexpr (N == 0)
            return {};
        else
            return detail::array_of<N>(list, std::make_index_sequence<N>());
    }
};

template <std::size_t N>
Declaration(const char *, const Param (&)[N], const char * = nullptr, const char * = nullptr) -> Declaration<N>;
template <std::size_t N>
Declaration(const char *, const Params<N> &, const char * = nullptr, const char * = nullptr) -> Declaration<N>;

// What make_function reads of a declaration.
struct DeclarationView {
    const char *name;
    const Param *params;
    std::size_t count;
    const char *returns;
    const char *doc;

    template <std::size_t N>
    DeclarationView(const Declaration<N> &d)
        : name(d.name), params(d.params.data()), count(N), returns(d.returns), doc(d.doc) {}
};

namespace detail {

// The C++ function behind a declaration, type-erased: `call` runs `fn` with
// the bound arguments (one borrowed object per declared parameter, in the
// declared order) and returns a new reference, or nullptr with a Python error
// set. `destroy` frees `fn`.
struct Target {
    PyObject *(*call)(const void *fn, PyObject *const *args) noexcept;
    void *fn;
    void (*destroy)(void *fn) noexcept;
};

template <typename T>
struct call_traits : call_traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct call_traits<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename C, typename... A>
struct call_traits<R (C::*)(A...) const> : call_traits<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct call_traits<R (C::*)(A...)> : call_traits<R (*)(A...)> {};

// Parameters are handles or objects: the C++ code checks each value itself
// by the conventions of conventions.h, so no typed conversion happens here.
template <typename A>
struct bound_arg {
    static_assert(std::is_same_v<A, nb::handle> || std::is_same_v<A, nb::object>,
                  "a declared function takes nb::handle or nb::object parameters");
    static A from(PyObject *value) { return nb::borrow<A>(value); }
};
template <>
struct bound_arg<nb::handle> {
    static nb::handle from(PyObject *value) { return value; }
};

// Sets the Python error of the C++ exception being handled: a python_error
// is restored, anything else goes through nanobind's translators (its own
// and those a module registered), as a nanobind function would.
void set_error_of_current_exception() noexcept;

template <typename Fn, typename R, typename... A, std::size_t... I>
PyObject *call_with(const void *fn, PyObject *const *args, std::tuple<A...> *, std::index_sequence<I...>) noexcept {
    const Fn &f = *static_cast<const Fn *>(fn);
    try {
        if constexpr (std::is_void_v<R>) {
            f(bound_arg<std::decay_t<A>>::from(args[I])...);
            return Py_NewRef(Py_None);
        } else if constexpr (std::is_base_of_v<nb::object, R>) {
            return f(bound_arg<std::decay_t<A>>::from(args[I])...).release().ptr();
        } else {
            return nb::cast(f(bound_arg<std::decay_t<A>>::from(args[I])...), nb::rv_policy::move).release().ptr();
        }
    } catch (...) {
        set_error_of_current_exception();
        return nullptr;
    }
}

template <typename Fn>
PyObject *call(const void *fn, PyObject *const *args) noexcept {
    using traits = call_traits<Fn>;
    using arg_tuple = typename traits::args;
    return call_with<Fn, typename traits::result>(fn, args, static_cast<arg_tuple *>(nullptr),
                                                  std::make_index_sequence<std::tuple_size_v<arg_tuple>>());
}

template <typename Fn>
void destroy(void *fn) noexcept {
    delete static_cast<Fn *>(fn);
}

template <typename Fn>
inline constexpr std::size_t arity = std::tuple_size_v<typename call_traits<std::decay_t<Fn>>::args>;

template <typename Fn>
Target target_of(Fn &&fn) {
    using F = std::decay_t<Fn>;
    return Target{&call<F>, new F(std::forward<Fn>(fn)), &destroy<F>};
}

// One overload of an overloaded C++ function: the one that takes N handles
// and returns an object (the declaration's N picks it, no cast needed).
template <std::size_t N, typename = std::make_index_sequence<N>>
struct Overload;
template <std::size_t N, std::size_t... I>
struct Overload<N, std::index_sequence<I...>> {
    template <std::size_t>
    using handle = nb::handle;
    using pointer = nb::object (*)(handle<I>...);
    Overload(pointer fn) : fn(fn) {}
    pointer fn;
};

}  // namespace detail

// The callable for `declaration` whose C++ code is `target`. `scope` is the
// class name that prefixes the qualified name ("" at module level); `module`
// the module that defines it.
nb::object make_function(DeclarationView declaration, detail::Target target, nb::handle module, const char *scope);

// Module function `declaration.name` of `m`. The declaration's parameter
// count is the C++ function's; for an overloaded C++ function write
// kx::Declaration{...} so that its count picks the overload.
template <typename Fn>
nb::object def(nb::module_ &m, const Declaration<detail::arity<Fn>> &declaration, Fn &&fn) {
    nb::object function = make_function(declaration, detail::target_of(std::forward<Fn>(fn)), m, "");
    m.attr(declaration.name) = function;
    return function;
}
template <std::size_t N>
nb::object def(nb::module_ &m, const Declaration<N> &declaration, detail::Overload<N> fn) {
    return def(m, declaration, fn.fn);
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
    ClassBody &def(const Declaration<detail::arity<Fn>> &declaration, Fn &&fn) {
        namespace_[declaration.name] = declare(declaration, std::forward<Fn>(fn));
        return *this;
    }
    template <typename Fn>
    ClassBody &def_static(const Declaration<detail::arity<Fn>> &declaration, Fn &&fn) {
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
    nb::object declare(const Declaration<detail::arity<Fn>> &declaration, Fn &&fn) {
        return make_function(declaration, detail::target_of(std::forward<Fn>(fn)), module_, name_);
    }

private:
    nb::module_ &module_;
    const char *name_;
    nb::dict namespace_;
};

}  // namespace kx
