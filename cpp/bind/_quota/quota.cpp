// kestrix._quota: the traffic-quota service. `get_quota` keeps only the public
// fields of the service's answer and gives each its declared type.
#include "services.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = kx::services;

namespace {

// Looked up by name at each call, so the text must stay equal to the module name that NB_MODULE
// registers.
nb::module_ this_module() { return nb::module_::import_("kestrix._quota"); }

// An exact int unchanged, anything else through the built-in int()
// conversion (float truncated, bool to 1/0, decimal text parsed).
nb::object as_int(nb::handle value) {
    // The exact check leaves out bool, a subclass of int, so True goes on to the conversion and
    // comes back as 1.
    if (PyLong_CheckExact(value.ptr())) return nb::borrow(value);
    PyObject *converted = PyNumber_Long(value.ptr());
    // Text that is no number, or None, ends here with the interpreter's own ValueError or
    // TypeError.
    if (!converted) throw nb::python_error();
    return nb::steal(converted);
}

bool has_key(nb::handle data, const char *key) {
    int present = PySequence_Contains(data.ptr(), nb::str(key).ptr());
    if (present < 0) throw nb::python_error();
    return present == 1;
}

nb::dict get_quota(nb::handle self) {
    nb::module_ module = this_module();
    nb::object data = sv::get_resource(self, module, "/quota");
    nb::dict result;
    // Checked before any lookup, because a membership test also works on lists and text and would
    // answer a different question there.
    if (!PyDict_Check(data.ptr())) sv::raise_unexpected_answer("额度对象", data);
    // The field names are read from the module at call time; a name the answer lacks is left out
    // of the result, not set to 0.
    for (nb::handle key : module.attr("_PUBLIC_INT_FIELDS")) {
        int present = PySequence_Contains(data.ptr(), key.ptr());
        if (present < 0) throw nb::python_error();
        if (present) result[key] = as_int(data[key]);
    }
    // Three outcomes stay distinct: an absent key stays absent, None stays None, and any other
    // value becomes an int, so "30" gives 30.
    if (has_key(data, "remaining_days")) {
        nb::object value = data["remaining_days"];
        result["remaining_days"] = value.is_none() ? nb::none() : as_int(value);
    }
    if (has_key(data, "license_type")) {
        nb::object value = data["license_type"];
        result["license_type"] = kx::is_exact_str(value) ? value : nb::str(value);
    }
    return result;
}

}  // namespace

NB_MODULE(_quota, m) {
    nb::object typed_dict = kx::import_attr("typing", "TypedDict");
    m.attr("TypedDict") = typed_dict;
    sv::import_client_names(m);

    nb::object int_type = nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type));
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Builds the type int | None as a new reference, which the nb::steal below takes over.
    PyObject *int_or_none = PyNumber_Or(int_type.ptr(), Py_None);
    if (!int_or_none) throw nb::python_error();
    nb::dict fields;
    fields["daily_quota_bytes"] = int_type;
    fields["daily_used_bytes"] = int_type;
    fields["extra_quota_bytes"] = int_type;
    fields["available_bytes"] = int_type;
    fields["remaining_days"] = nb::steal(int_or_none);
    fields["license_type"] = str_type;
    // total=False matches get_quota, which leaves out keys the answer does not hold.
    nb::object quota = typed_dict("Quota", fields, "total"_a = false);
    // TypedDict takes its module from the calling Python frame, which is not this extension, so
    // the name is set by hand.
    quota.attr("__module__") = m.attr("__name__");
    quota.attr("__doc__") = nb::str(
        "Traffic quota of the account in bytes; every key is optional. The daily values start\n"
        "again each day; remaining_days is None for a plan without end.");
    m.attr("Quota") = quota;
    // remaining_days and license_type are not listed because get_quota converts them by rules of
    // their own.
    m.attr("_PUBLIC_INT_FIELDS") =
        nb::make_tuple("daily_quota_bytes", "daily_used_bytes", "extra_quota_bytes", "available_bytes");

    kx::ClassBody cls = sv::service_class(m, "QuotaService");
    cls.def({"get_quota", {{"self"}}, "Quota",
             R"doc(The account's traffic quota as a new dict; byte counts are ints, every key optional.

An answer whose data is not an object raises KestrixError.)doc"},
            &get_quota);
    cls.make(nb::tuple(), "Query service for the account's traffic quota.");
}
