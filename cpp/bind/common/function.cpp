// The callable behind every declared function (see function.h): a small type
// with vectorcall that binds the arguments by the declaration, as the
// interpreter binds a Python function's, and calls the C++ function with all
// of them in order.
#include "function.h"

#include <Python.h>
#include <structmember.h>

#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace kx {

namespace {

struct FunctionData {
    detail::Target target{};
    std::vector<nb::object> names;     // interned parameter names
    std::vector<nb::object> defaults;  // an empty object: required
    std::vector<PyObject *> default_ptrs;  // the same, borrowed; nullptr: required
    std::vector<nb::object> annotations;  // str, or an empty object: none
    std::size_t positional = 0;  // parameters before the keyword-only marker
    nb::object name, qualname, module, doc, annotation_dict, stub, signature;
    nb::object returns;  // str, or an empty object: none

    FunctionData() = default;
    FunctionData(const FunctionData &) = delete;
    FunctionData &operator=(const FunctionData &) = delete;
    ~FunctionData() {
        if (target.fn) target.destroy(target.fn);
    }
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionData *data;
    PyObject *dict;  // per-function attributes, __module__ among them
    PyObject *weakrefs;
};

FunctionData &data_of(PyObject *self) { return *reinterpret_cast<FunctionObject *>(self)->data; }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists names.
std::string name_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

PyObject *raise_missing(const FunctionData &s, PyObject *const *slots) {
    std::vector<std::string> positional, keyword;
    for (std::size_t i = 0; i < s.names.size(); ++i) {
        if (slots[i] || s.defaults[i].is_valid()) continue;
        // The names are the declaration's own interned str objects.
        const char *name = PyUnicode_AsUTF8(s.names[i].ptr());
        if (!name) return nullptr;
        (i < s.positional ? positional : keyword).push_back(name);
    }
    const std::vector<std::string> &missing = positional.empty() ? keyword : positional;
    const char *kind = positional.empty() ? "keyword-only" : "positional";
    PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %s", s.qualname.ptr(), missing.size(),
                 kind, missing.size() == 1 ? "" : "s", name_list(missing).c_str());
    return nullptr;
}

// The interpreter's message for too many positional arguments; keyword-only
// arguments already bound by keyword are counted as it counts them.
PyObject *raise_too_many(const FunctionData &s, Py_ssize_t given, PyObject *const *slots) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < s.positional; ++i)
        if (!s.defaults[i].is_valid()) ++required;
    std::size_t keyword_given = 0;
    for (std::size_t i = s.positional; i < s.names.size(); ++i)
        if (slots[i]) ++keyword_given;
    std::string takes = required == s.positional
                            ? std::to_string(s.positional)
                            : "from " + std::to_string(required) + " to " + std::to_string(s.positional);
    bool plural = required != s.positional || s.positional != 1;
    std::string keyword_part;
    if (keyword_given)
        keyword_part = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                       std::to_string(keyword_given) + " keyword-only argument" + (keyword_given != 1 ? "s" : "") +
                       ")";
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", s.qualname.ptr(),
                 takes.c_str(), plural ? "s" : "", given, keyword_part.c_str(),
                 given == 1 && !keyword_given ? "was" : "were");
    return nullptr;
}

PyObject *raise_unexpected(const FunctionData &s, PyObject *key) {
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 on the interpreter names the closest parameter.
    try {
        nb::list candidates;
        for (const nb::object &name : s.names) candidates.append(name);
        nb::object suggestion = import_attr("_suggestions", "_generate_suggestions")(candidates, nb::handle(key));
        if (!suggestion.is_none()) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                         s.qualname.ptr(), key, suggestion.ptr());
            return nullptr;
        }
    } catch (nb::python_error &error) {
        error.restore();
        return nullptr;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", s.qualname.ptr(), key);
    return nullptr;
}

// The parameter `key` names; -1: none; -2: a Python error is set.
Py_ssize_t find_keyword(const FunctionData &s, PyObject *key) {
    for (std::size_t i = 0; i < s.names.size(); ++i)
        if (s.names[i].ptr() == key) return static_cast<Py_ssize_t>(i);
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", s.qualname.ptr());
        return -2;
    }
    for (std::size_t i = 0; i < s.names.size(); ++i)
        if (PyUnicode_Compare(s.names[i].ptr(), key) == 0) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Binds the arguments in the interpreter's own order (positional ones, then
// keywords, then the positional count, then missing arguments and defaults),
// so every failure gives the exception a Python function of the same
// signature gives, and calls the C++ function with them.
PyObject *bind_and_call(const FunctionData &s, PyObject *const *args, std::size_t nargs, PyObject *kwnames) {
    std::size_t count = s.names.size();
    PyObject *small[16];
    std::unique_ptr<PyObject *[]> large;
    PyObject **slots = small;
    if (count > 16) {
        large.reset(new PyObject *[count]);
        slots = large.get();
    }
    std::size_t copied = nargs < s.positional ? nargs : s.positional;
    for (std::size_t i = 0; i < copied; ++i) slots[i] = args[i];
    for (std::size_t i = copied; i < count; ++i) slots[i] = nullptr;

    if (kwnames) {
        Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t index = find_keyword(s, key);
            if (index == -2) return nullptr;
            if (index == -1) return raise_unexpected(s, key);
            if (slots[index]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", s.qualname.ptr(), key);
                return nullptr;
            }
            slots[index] = args[nargs + static_cast<std::size_t>(k)];
        }
    }
    if (nargs > s.positional) return raise_too_many(s, static_cast<Py_ssize_t>(nargs), slots);
    bool missing = false;
    for (std::size_t i = nargs; i < count; ++i) {
        if (slots[i]) continue;
        if (s.defaults[i].is_valid())
            slots[i] = s.defaults[i].ptr();
        else
            missing = true;
    }
    if (missing) return raise_missing(s, slots);
    return s.target.call(s.target.fn, slots);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const FunctionData &s = data_of(self);
    std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    std::size_t count = s.names.size();
    if (!kwnames && nargs <= s.positional) {
        // Every parameter given positionally: the arguments are already bound.
        if (nargs == count) return s.target.call(s.target.fn, args);
        // Positional arguments and defaults only.
        PyObject *slots[16];
        if (count <= 16) {
            if (nargs) std::memcpy(slots, args, nargs * sizeof(PyObject *));
            bool missing = false;
            for (std::size_t i = nargs; i < count; ++i) {
                slots[i] = s.default_ptrs[i];
                missing = missing || !slots[i];
            }
            if (missing) return raise_missing(s, slots);
            return s.target.call(s.target.fn, slots);
        }
    }
    return bind_and_call(s, args, nargs, kwnames);
}

// Put into a class, the function binds the instance as a Python function does.
PyObject *function_get(PyObject *self, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// The attribute dict may hold anything a user puts there, a cycle back to the
// function included, so the collector sees it.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<FunctionObject *>(self)->dict);
    return 0;
}

int function_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<FunctionObject *>(self)->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    auto *function = reinterpret_cast<FunctionObject *>(self);
    PyObject_GC_UnTrack(self);
    if (function->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(function->dict);
    delete function->data;
    type->tp_free(self);
    Py_DECREF(type);
}

// Pickled and copied by reference, as builtins are: by the qualified name that
// the module `__module__` names resolves (Class.method included).
PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(data_of(self).qualname.ptr()); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *function_repr(PyObject *self) { return PyUnicode_FromFormat("<function %U>", data_of(self).qualname.ptr()); }

PyObject *get_signature(PyObject *self, void *) {
    FunctionData &s = data_of(self);
    if (!s.signature.is_valid()) {
        try {
            nb::object parameter = import_attr("inspect", "Parameter");
            nb::object empty = parameter.attr("empty");
            nb::list parameters;
            for (std::size_t i = 0; i < s.names.size(); ++i) {
                nb::object kind = parameter.attr(i < s.positional ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY");
                nb::object annotation = s.annotations[i].is_valid() ? s.annotations[i] : empty;
                nb::object default_value = s.defaults[i].is_valid() ? s.defaults[i] : empty;
                parameters.append(parameter(s.names[i], kind, nb::arg("default") = default_value,
                                            nb::arg("annotation") = annotation));
            }
            nb::object returns = s.returns.is_valid() ? s.returns : empty;
            s.signature = import_attr("inspect", "Signature")(parameters, nb::arg("return_annotation") = returns);
        } catch (nb::python_error &error) {
            error.restore();
            return nullptr;
        }
    }
    return Py_NewRef(s.signature.ptr());
}

#define KX_FIELD_GETTER(field)                                                                 \
    [](PyObject *self, void *) -> PyObject * { return Py_NewRef(data_of(self).field.ptr()); }

PyGetSetDef function_getset[] = {
    {"__name__", KX_FIELD_GETTER(name), nullptr, nullptr, nullptr},
    {"__qualname__", KX_FIELD_GETTER(qualname), nullptr, nullptr, nullptr},
    {"__doc__", KX_FIELD_GETTER(doc), nullptr, nullptr, nullptr},
    {"__annotations__", KX_FIELD_GETTER(annotation_dict), nullptr, nullptr, nullptr},
    {"__nb_signature__", KX_FIELD_GETTER(stub), nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KX_FIELD_GETTER

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One type per extension module (each links its own copy of this file); it is
// created on first use and lives as long as the process. An immutable type
// with method-descriptor binding lets the interpreter's specialised attribute
// lookup take `obj.method(...)` without making a bound method.
PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {Py_tp_methods, function_methods},
        {0, nullptr},
    };
    PyType_Spec type_spec = {"kestrix.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                 Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
                             slots};
    PyObject *made = PyType_FromSpec(&type_spec);
    if (!made) throw nb::python_error();
    type = reinterpret_cast<PyTypeObject *>(made);
    return type;
}

// The declaration as a stub: "def name(a: T, *, b: U = 1) -> R:" and the docstring.
std::string stub_text(const DeclarationView &d) {
    std::string text = std::string("def ") + d.name + "(";
    for (std::size_t i = 0; i < d.count; ++i) {
        const Param &p = d.params[i];
        if (i > 0) text += ", ";
        if (p.starts_keyword_only) text += "*, ";
        text += p.name;
        if (p.annotation) text += std::string(": ") + p.annotation;
        if (p.has_default) text += (p.annotation ? " = " : "=") + p.default_value.shown();
    }
    text += ")";
    if (d.returns) text += std::string(" -> ") + d.returns;
    text += ":";
    if (!d.doc || !*d.doc) return text + " ...";
    text += "\n    \"\"\"";
    for (const char *c = d.doc; *c; ++c) {
        text += *c;
        if (*c == '\n' && c[1] && c[1] != '\n') text += "    ";
    }
    return text + "\"\"\"";
}

}  // namespace

nb::object Default::object() const {
    switch (kind_) {
        case Kind::None:
            return nb::none();
        case Kind::Bool:
            return nb::bool_(int_ != 0);
        case Kind::Int:
            return nb::int_(int_);
        case Kind::Float:
            return nb::float_(float_);
        case Kind::Str:
            return nb::str(text_);
        case Kind::Named:
            return import_attr(named_.module, named_.attr);
    }
    return nb::none();
}

std::string Default::shown() const {
    if (kind_ == Kind::Named) return named_.shown;
    nb::str text = nb::repr(object());
    return text.c_str();
}

namespace detail {

void set_error_of_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &error) {
        error.restore();
    } catch (...) {
        // A nanobind function that rethrows it lets nanobind's translators
        // turn it into the Python error they give for every other binding.
        std::exception_ptr exception = std::current_exception();
        try {
            nb::object rethrow = nb::cpp_function([exception]() { std::rethrow_exception(exception); });
            Py_XDECREF(PyObject_CallNoArgs(rethrow.ptr()));
        } catch (nb::python_error &error) {
            error.restore();
        } catch (...) {
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a C++ exception could not be translated");
    }
}

}  // namespace detail

nb::object make_function(DeclarationView d, detail::Target target, nb::handle module, const char *scope) {
    auto data = std::make_unique<FunctionData>();
    data->target = target;
    bool keyword_only = false;
    nb::dict annotations;
    for (std::size_t i = 0; i < d.count; ++i) {
        const Param &p = d.params[i];
        // What a Python signature cannot say would bind differently from it.
        if (p.starts_keyword_only && keyword_only)
            throw std::logic_error(std::string(d.name) + ": more than one keyword-only marker");
        keyword_only = keyword_only || p.starts_keyword_only;
        if (!keyword_only && !p.has_default && i > 0 && d.params[i - 1].has_default && !d.params[i - 1].starts_keyword_only)
            throw std::logic_error(std::string(d.name) + ": a required parameter after one with a default");
        PyObject *name = PyUnicode_InternFromString(p.name);
        if (!name) throw nb::python_error();
        data->names.push_back(nb::steal(name));
        data->defaults.push_back(p.has_default ? p.default_value.object() : nb::object());
        data->annotations.push_back(p.annotation ? nb::object(nb::str(p.annotation)) : nb::object());
        if (!keyword_only) ++data->positional;
        if (p.annotation) annotations[data->names.back()] = data->annotations.back();
    }
    for (const nb::object &value : data->defaults) data->default_ptrs.push_back(value.ptr());
    if (d.returns) {
        data->returns = nb::str(d.returns);
        annotations["return"] = data->returns;
    }
    std::string qualname = *scope ? std::string(scope) + "." + d.name : std::string(d.name);
    data->name = nb::str(d.name);
    data->qualname = nb::str(qualname.c_str());
    data->module = module.attr("__name__");
    data->doc = d.doc ? nb::object(nb::str(d.doc)) : nb::none();
    data->annotation_dict = annotations;
    data->stub = nb::str(stub_text(d).c_str());

    PyTypeObject *type = function_type();
    PyObject *object = type->tp_alloc(type, 0);
    if (!object) throw nb::python_error();
    auto *function = reinterpret_cast<FunctionObject *>(object);
    function->vectorcall = function_vectorcall;
    function->data = data.release();
    nb::object result = nb::steal(object);
    // Per function, beside the type's own "kestrix".
    result.attr("__module__") = function->data->module;
    return result;
}

}  // namespace kx
