// kestrix._stock: the stock list service. `list_stocks` reads the service's
// full instrument list and returns it as a DataFrame with the three columns of
// INSTRUMENT_COLUMNS; callers filter it themselves (e.g. by the ukey suffix).
#include "services.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = kx::services;

namespace {

nb::module_ this_module() { return nb::module_::import_("kestrix._stock"); }

nb::object to_dataframe(nb::handle items) {
    kx::arg_list(items, "items");
    nb::module_ module = this_module();
    nb::object pd = module.attr("pd");
    nb::object columns = module.attr("INSTRUMENT_COLUMNS");
    if (nb::len(items) == 0) return pd.attr("DataFrame")("columns"_a = columns);
    nb::object df = pd.attr("DataFrame")(items);
    nb::object present = df.attr("columns");
    for (nb::handle col : columns) {
        int has = PySequence_Contains(present.ptr(), col.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) df[col] = pd.attr("NA");
    }
    return df[columns];
}

nb::object list_stocks(nb::handle self) {
    nb::module_ module = this_module();
    nb::object data = sv::get_resource(self, module, "/stocks");
    return to_dataframe(sv::listed_items(data, "stocks"));
}

}  // namespace

NB_MODULE(_stock, m) {
    m.attr("pd") = nb::module_::import_("pandas");
    sv::import_client_names(m);

    nb::list columns;
    for (const char *name : {"ukey", "industry_name", "symbol"}) columns.append(name);
    m.attr("INSTRUMENT_COLUMNS") = columns;

    kx::def(m,
            {"_to_dataframe", {{"items", "list[dict]"}}, "pd.DataFrame",
             R"doc(The instrument DataFrame (columns ukey, industry_name, symbol) of a list of items.)doc"},
            &to_dataframe);

    kx::ClassBody cls = sv::service_class(m, "StockService");
    cls.def({"list_stocks", {{"self"}}, "pd.DataFrame",
             R"doc(The service's full instrument list: columns ukey, industry_name and symbol.)doc"},
            &list_stocks);
    cls.make(nb::tuple(), "Query service for the instrument list.");
}
