// kestrix._factor: the factor service. `get_factors` decodes the Arrow IPC
// answer of a streamed POST into one narrow DataFrame (date, ukey, value,
// factor); `list_factors` reads the factor list with its date coverage.
#include "services.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = kx::services;

namespace {

nb::module_ this_module() { return nb::module_::import_("kestrix._factor"); }

// Both selections are optional here, unlike a query that requires its codes. The schema of the
// stream is used nowhere in this function: an answer without batches gets its columns from a fixed
// list.
nb::object get_factors(nb::handle self, nb::handle ukeys, nb::handle factor, nb::handle start_date,
                       nb::handle end_date) {
    nb::module_ module = this_module();
    nb::object ids_list = sv::to_str_list(ukeys);
    nb::object factor_list = sv::to_str_list(factor);
    // The factor pair is passed before the ukeys pair, the reverse of the Python signature. Each
    // key must stay next to its own list, since a mix-up would still compile.
    nb::dict body = sv::query_body(module, "factor", factor_list, "ukeys", ids_list, start_date, end_date);
    auto [frames, schema] = sv::stream_query(self, module, "/factors/stream", body);
    if (!kx::truthy(frames)) {
        // No record batch at all: the fixed narrow columns, whatever the schema says.
        nb::list columns;
        // Same names and order as the narrow result described in the method's doc text, so an
        // empty answer can be handled like a filled one.
        for (const char *name : {"date", "ukey", "value", "factor"}) columns.append(name);
        return module.attr("pd").attr("DataFrame")("columns"_a = columns);
    }
    return sv::concat_frames(module, frames);
}

// Copies only the public fields of each listed factor into new dicts, in the order of the answer;
// the dicts of the answer are not changed.
nb::list list_factors(nb::handle self) {
    nb::module_ module = this_module();
    nb::object data = sv::get_resource(self, module, "/factors");
    nb::object raw = sv::listed_items(data, "factors");
    // Read from the module at call time, so rebinding the attribute changes which fields the next
    // call returns.
    nb::object fields = module.attr("_PUBLIC_FACTOR_META_FIELDS");
    nb::list result;
    for (nb::handle item : raw) {
        // A single entry that is not a dict fails the whole call, so no partial list is returned.
        // The check also has to precede the key lookups below.
        if (!PyDict_Check(item.ptr())) sv::raise_unexpected_answer("因子信息对象", item);
        nb::dict meta;
        // Keys follow the order of the field tuple, and other keys are dropped: {"id": 7,
        // "endDate": "x", "factorname": "f"} becomes {"factorname": "f", "endDate": "x"}.
        for (nb::handle key : fields) {
            // The result has three cases: 1 for present, 0 for absent, and -1 with a Python error
            // set, which must be thrown rather than taken as present.
            int present = PySequence_Contains(item.ptr(), key.ptr());
            if (present < 0) throw nb::python_error();
            // An absent field is left out instead of being filled with None, while a field that is
            // present with None keeps it.
            if (present) meta[key] = item[key];
        }
        result.append(meta);
    }
    return result;
}

}  // namespace

NB_MODULE(_factor, m) {
    sv::import_stream_names(m);

    nb::list all;
    all.append("FactorService");
    m.attr("__all__") = all;
    // These are matched as exact dict keys in list_factors, so a changed spelling would silently
    // drop that field from the results.
    m.attr("_PUBLIC_FACTOR_META_FIELDS") = nb::make_tuple("factorname", "startDate", "endDate");

    sv::register_to_str_list(m, R"doc(One name or a sequence of names as a new list; None stays None.)doc");

    kx::ClassBody cls = sv::service_class(m, "FactorService");
    cls.def({"get_factors",
             {{"self"}, {"ukeys", "str | list[str] | None", kx::none}, {"factor", "str | list[str] | None", kx::none},
              {"start_date", "DateLike | None", kx::none}, {"end_date", "DateLike | None", kx::none}},
             "pd.DataFrame",
             R"doc(Factor values of the named factors for the given stocks and dates.

Stock codes (ukeys) and factor names are one text or a list of texts; dates are 20240102,
"20240102", "2024-01-02", a date or a datetime, sent as "YYYY-MM-DD". Only the arguments that are
set go into the request. Returns one narrow DataFrame with the columns date, ukey, value and
factor, indexed 0..n-1.)doc"},
            &get_factors);
    cls.def({"list_factors", {{"self"}}, "list[dict]", R"doc(The available factors with their date coverage.)doc"},
            &list_factors);
    cls.make(nb::tuple(), "Query service for factor data.");
}
