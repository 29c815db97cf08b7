// Bodies that do nothing but hand an argument back, so that a call's cost is
// the binding's cost. Each shape is bound both ways.
#include "function.h"

namespace nb = nanobind;

namespace {

struct Plain {};

nb::object first(nb::handle a, nb::handle) { return nb::borrow(a); }
nb::object method(nb::handle, nb::handle a) { return nb::borrow(a); }

}  // namespace

NB_MODULE(_kx_bench_function, m) {
    kx::def(m, {"declared", {{"a"}, {"b", nullptr, kx::none}}, nullptr, nullptr}, &first);
    m.def("native", &first, nb::arg("a").none(), nb::arg("b").none() = nb::none());

    kx::ClassBody declared(m, "Declared");
    declared.def({"method", {{"self"}, {"a"}}, nullptr, nullptr}, &method);
    declared.make(nb::tuple(), "");
    nb::class_<Plain>(m, "Native")
        .def(nb::init<>())
        .def("method", [](Plain &, nb::handle a) { return nb::borrow(a); }, nb::arg("a").none());
}
