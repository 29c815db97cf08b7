// kestrix._stock: the stock list service. `list_stocks` reads the service's
// full instrument list and returns it as a DataFrame with the three columns of
// INSTRUMENT_COLUMNS; callers filter it themselves (e.g. by the ukey suffix).
#include "services.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = kx::services;

namespace {

nb::module_ this_module() { return nb::module_::import_("kestrix._stock"); }

// pandas fills a table of list or tuple rows (the first item decides) after
// sizing it by each row's len(): a row that yields more values than its len()
// says (a DataFrame counts its rows but yields its column labels; a list
// subclass may report any length) is written past the table's end and crashes
// the interpreter. Rows that are not plain lists or tuples therefore go to
// pandas as the plain list or tuple of the values they yield, which is what
// pandas makes of an honest row; rows without a length pass as they are.
nb::object honest_rows(nb::handle items) {
    nb::object rows = nb::steal(PySequence_List(items.ptr()));  // a hostile row may change `items`
    if (!rows.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PyList_GET_SIZE(rows.ptr());
    if (count == 0) return rows;
    PyObject *first = PyList_GET_ITEM(rows.ptr(), 0);
    const bool tuples = PyTuple_Check(first);
    if (!tuples && !PyList_Check(first)) return rows;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *row = PyList_GET_ITEM(rows.ptr(), i);
        if (PyList_CheckExact(row) || PyTuple_CheckExact(row)) continue;
        if (PyObject_Length(row) < 0) {  // pandas raises its own error for it
            PyErr_Clear();
            continue;
        }
        PyObject *plain = tuples ? PySequence_Tuple(row) : PySequence_List(row);
        if (plain == nullptr) throw nb::python_error();
        PyList_SetItem(rows.ptr(), i, plain);  // steals `plain`, releases the row
    }
    return rows;
}

nb::object to_dataframe(nb::handle items) {
    kx::arg_list(items, "items");
    nb::module_ module = this_module();
    nb::object pd = module.attr("pd");
    nb::object columns = module.attr("INSTRUMENT_COLUMNS");
    if (nb::len(items) == 0) return pd.attr("DataFrame")("columns"_a = columns);
    nb::object df = pd.attr("DataFrame")(honest_rows(items));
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
