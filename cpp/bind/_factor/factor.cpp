// kestrix._factor: the factor service. `get_factors` decodes the Arrow IPC
// answer of a streamed POST into one narrow DataFrame (date, ukey, value,
// factor); `list_factors` reads the factor list with its date coverage.
#include "services.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = kx::services;

namespace {

nb::module_ this_module() { return nb::module_::import_("kestrix._factor"); }

nb::object get_factors(nb::handle self, nb::handle ukeys, nb::handle factor, nb::handle start_date,
                       nb::handle end_date) {
    nb::module_ module = this_module();
    nb::object ids_list = sv::to_str_list(ukeys);
    nb::object factor_list = sv::to_str_list(factor);
    nb::dict body = sv::query_body(module, "factor", factor_list, "ukeys", ids_list, start_date, end_date);
    auto [frames, schema] = sv::stream_query(self, module, "/factors/stream", body);
    if (!kx::truthy(frames)) {
        // No record batch at all: the fixed narrow columns, whatever the schema says.
        nb::list columns;
        for (const char *name : {"date", "ukey", "value", "factor"}) columns.append(name);
        return module.attr("pd").attr("DataFrame")("columns"_a = columns);
    }
    return sv::concat_frames(module, frames);
}

nb::list list_factors(nb::handle self) {
    nb::module_ module = this_module();
    nb::object data = sv::get_resource(self, module, "/factors");
    nb::object raw = sv::listed_items(data, "factors");
    nb::object fields = module.attr("_PUBLIC_FACTOR_META_FIELDS");
    nb::list result;
    for (nb::handle item : raw) {
        nb::dict meta;
        for (nb::handle key : fields) {
            int present = PySequence_Contains(item.ptr(), key.ptr());
            if (present < 0) throw nb::python_error();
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
    m.attr("_PUBLIC_FACTOR_META_FIELDS") = nb::make_tuple("factorname", "startDate", "endDate");

    m.def("_to_str_list", &sv::to_str_list, "value"_a.none(),
          nb::sig("def _to_str_list(value: str | list[str] | None) -> list[str] | None"),
          "One name or a sequence of names as a new list; None stays None.");

    nb::dict ns = sv::service_namespace(m);
    auto scope = nb::scope(m);
    ns["get_factors"] = kx::method(nb::cpp_function(
        &get_factors, scope, "self"_a, "ukeys"_a.none() = nb::none(), "factor"_a.none() = nb::none(),
        "start_date"_a.none() = nb::none(), "end_date"_a.none() = nb::none(),
        nb::sig("def get_factors(self, ukeys: str | list[str] | None = None, factor: str | list[str] | None = None, "
                "start_date: DateLike | None = None, end_date: DateLike | None = None) -> pd.DataFrame"),
        "Factor values of the named factors for the given stocks and dates as one narrow DataFrame\n"
        "(date, ukey, value, factor). Only the arguments that are set go into the request."));
    ns["list_factors"] = kx::method(nb::cpp_function(&list_factors, scope, "self"_a,
                                                     nb::sig("def list_factors(self) -> list[dict]"),
                                                     "The available factors with their date coverage."));
    kx::make_class(m, "FactorService", nb::tuple(), ns, "Query service for factor data.");
}
