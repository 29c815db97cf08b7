// The callable behind every declared function (see function.h): a small type
// with vectorcall that binds the arguments by the declaration and calls the
// nanobind function with all of them in order.
#include "function.h"

#include <Python.h>
#include <structmember.h>

#include <memory>
#include <string>

namespace kx {

namespace {

struct FunctionData {
    nb::object impl;
    std::vector<nb::object> names;     // interned parameter names
    std::vector<nb::object> defaults;  // an empty object: required
    std::vector<nb::object> annotations;  // str, or an empty object: none
    std::size_t positional = 0;  // parameters before the keyword-only marker
    nb::object name, qualname, module, doc, annotation_dict, stub, signature;
    nb::object returns;  // str, or an empty object: none
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionData *data;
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

PyObject *raise_too_many(const FunctionData &s, Py_ssize_t given) {
    std::size_t required = 0;
    for (std::size_t i = 0; i < s.positional; ++i)
        if (!s.defaults[i].is_valid()) ++required;
    std::string takes = required == s.positional
                            ? std::to_string(s.positional)
                            : "from " + std::to_string(required) + " to " + std::to_string(s.positional);
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd %s given", s.qualname.ptr(),
                 takes.c_str(), s.positional == 1 && required == 1 ? "" : "s", given,
                 given == 1 ? "was" : "were");
    return nullptr;
}

Py_ssize_t find_keyword(const FunctionData &s, PyObject *key) {
    for (std::size_t i = 0; i < s.names.size(); ++i)
        if (s.names[i].ptr() == key) return static_cast<Py_ssize_t>(i);
    for (std::size_t i = 0; i < s.names.size(); ++i) {
        int equal = PyUnicode_Compare(s.names[i].ptr(), key);
        if (equal == 0) return static_cast<Py_ssize_t>(i);
        if (equal == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const FunctionData &s = data_of(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::size_t count = s.names.size();
    if (static_cast<std::size_t>(nargs) > s.positional) return raise_too_many(s, nargs);

    PyObject *small[16];
    std::unique_ptr<PyObject *[]> large;
    PyObject **slots = small;
    if (count > 16) {
        large.reset(new PyObject *[count]);
        slots = large.get();
    }
    for (std::size_t i = 0; i < count; ++i) slots[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;

    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = find_keyword(s, key);
        if (index == -2) return nullptr;
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", s.qualname.ptr(), key);
            return nullptr;
        }
        if (slots[index]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", s.qualname.ptr(), key);
            return nullptr;
        }
        slots[index] = args[nargs + k];
    }
    for (std::size_t i = static_cast<std::size_t>(nargs); i < count; ++i) {
        if (slots[i]) continue;
        if (!s.defaults[i].is_valid()) return raise_missing(s, slots);
        slots[i] = s.defaults[i].ptr();
    }
    return PyObject_Vectorcall(s.impl.ptr(), slots, count, nullptr);
}

// Put into a class, the function binds the instance as a Python function does.
PyObject *function_get(PyObject *self, PyObject *instance, PyObject *) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    delete reinterpret_cast<FunctionObject *>(self)->data;
    type->tp_free(self);
    Py_DECREF(type);
}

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
    {"__module__", KX_FIELD_GETTER(module), nullptr, nullptr, nullptr},
    {"__doc__", KX_FIELD_GETTER(doc), nullptr, nullptr, nullptr},
    {"__annotations__", KX_FIELD_GETTER(annotation_dict), nullptr, nullptr, nullptr},
    {"__nb_signature__", KX_FIELD_GETTER(stub), nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef KX_FIELD_GETTER

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One type per extension module (each links its own copy of this file); it is
// created on first use and lives as long as the process.
PyTypeObject *function_type() {
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    PyType_Spec type_spec = {"kestrix.function", sizeof(FunctionObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    PyObject *made = PyType_FromSpec(&type_spec);
    if (!made) throw nb::python_error();
    type = reinterpret_cast<PyTypeObject *>(made);
    return type;
}

// The declaration as a stub: "def name(a: T, *, b: U = 1) -> R:" and the docstring.
std::string stub_text(const Declaration &d) {
    std::string text = std::string("def ") + d.name + "(";
    bool first = true;
    for (const Param &p : d.params) {
        if (!first) text += ", ";
        first = false;
        text += p.name;
        if (p.annotation) text += std::string(": ") + p.annotation;
        if (p.default_value) text += std::string(p.annotation ? " = " : "=") + p.default_value;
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

namespace detail {

std::vector<const char *> parameter_names(const Declaration &declaration) {
    std::vector<const char *> names;
    for (const Param &p : declaration.params)
        if (std::string_view(p.name) != "*") names.push_back(p.name);
    return names;
}

}  // namespace detail

nb::object make_function(const Declaration &d, nb::object impl, nb::handle module, const char *scope) {
    auto data = std::make_unique<FunctionData>();
    nb::object literal_eval = import_attr("ast", "literal_eval");
    auto default_of = [&](const char *text) -> nb::object {
        try {
            return literal_eval(nb::str(text));
        } catch (nb::python_error &) {
            // Our own declaration text, such as "np.nan", read with the
            // module's names.
            return import_attr("builtins", "eval")(nb::str(text), module.attr("__dict__"));
        }
    };
    bool keyword_only = false;
    nb::dict annotations;
    for (const Param &p : d.params) {
        if (std::string_view(p.name) == "*") {
            keyword_only = true;
            continue;
        }
        PyObject *name = PyUnicode_InternFromString(p.name);
        if (!name) throw nb::python_error();
        data->names.push_back(nb::steal(name));
        data->defaults.push_back(p.default_value ? default_of(p.default_value) : nb::object());
        data->annotations.push_back(p.annotation ? nb::object(nb::str(p.annotation)) : nb::object());
        if (!keyword_only) ++data->positional;
        if (p.annotation) annotations[data->names.back()] = data->annotations.back();
    }
    if (d.returns) {
        data->returns = nb::str(d.returns);
        annotations["return"] = data->returns;
    }
    std::string qualname = *scope ? std::string(scope) + "." + d.name : std::string(d.name);
    data->impl = std::move(impl);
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
    return nb::steal(object);
}

}  // namespace kx
