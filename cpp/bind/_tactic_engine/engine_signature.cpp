// Module functions that introspect like Python functions. A nanobind function
// has no __dict__ and inspect.signature() reads it as (*args, **kwargs), so
// each public function is a small callable object that forwards the call to
// its nanobind implementation and carries the signature, with annotations
// stored as text, in its own attributes.
#include "tactic_engine.h"

#include <Python.h>

namespace kx::tactic {

namespace {

using namespace nb::literals;

struct AnnotatedFunction {
    nb::object impl;
};

nb::handle annotated_function_type(nb::module_ &m) {
    nb::handle existing = nb::type<AnnotatedFunction>();
    if (existing.is_valid()) return existing;
    nb::class_<AnnotatedFunction>(m, "_AnnotatedFunction", nb::dynamic_attr())
        .def("__call__", [](AnnotatedFunction &self, nb::args args, nb::kwargs kwargs) {
            PyObject *result = PyObject_Call(self.impl.ptr(), args.ptr(), kwargs.ptr());
            if (!result) throw nb::python_error();
            return nb::steal(result);
        });
    // The helper type is not one of the module's names.
    nb::delattr(m, "_AnnotatedFunction");
    return nb::type<AnnotatedFunction>();
}

}  // namespace

void def_annotated(nb::module_ &m, const char *name, nb::object impl, const std::vector<Parameter> &params,
                   const char *return_annotation, const char *doc) {
    annotated_function_type(m);
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter_cls = inspect.attr("Parameter");
    nb::object kind = parameter_cls.attr("POSITIONAL_OR_KEYWORD");

    nb::list parameters;
    nb::dict annotations;
    for (const Parameter &p : params) {
        nb::object default_value = p.default_value.is_valid() ? p.default_value : parameter_cls.attr("empty");
        parameters.append(parameter_cls(p.name, kind, "default"_a = default_value, "annotation"_a = p.annotation));
        annotations[p.name] = nb::str(p.annotation);
    }
    annotations["return"] = nb::str(return_annotation);
    nb::object signature = inspect.attr("Signature")(parameters, "return_annotation"_a = return_annotation);

    nb::object function = nb::cast(AnnotatedFunction{std::move(impl)});
    nb::setattr(function, "__signature__", signature);
    nb::setattr(function, "__annotations__", annotations);
    nb::setattr(function, "__name__", nb::str(name));
    nb::setattr(function, "__qualname__", nb::str(name));
    nb::setattr(function, "__module__", m.attr("__name__"));
    nb::setattr(function, "__doc__", nb::str(doc));
    m.attr(name) = function;
}

}  // namespace kx::tactic
