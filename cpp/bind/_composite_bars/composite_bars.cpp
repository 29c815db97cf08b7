// kestrix._composite_bars: the index-bar service. `get_composite_bars` decodes
// the Arrow IPC answer of a streamed POST into one wide DataFrame (date, ukey
// and the requested bar fields).
#include "services.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace sv = kx::services;

namespace {

// Looked up through the import system on each call, so no static module reference has to be kept
// alive.
nb::module_ this_module() { return nb::module_::import_("kestrix._composite_bars"); }

// Turns both selections into lists, builds the request body from them and streams the answer. The
// frames of the record batches are then joined into one result.
nb::object get_composite_bars(nb::handle self, nb::handle ukeys, nb::handle fields, nb::handle start_date,
                              nb::handle end_date) {
    nb::module_ module = this_module();
    nb::object ids_list = sv::to_str_list(ukeys);
    nb::object fields_list = sv::to_str_list(fields);
    nb::dict body = sv::query_body(module, "ukeys", ids_list, "fields", fields_list, start_date, end_date);
    auto [frames, schema] = sv::stream_query(self, module, "/composite-bars/stream", body);
    // With no batch there is nothing to concatenate. The schema's empty table still gives a
    // DataFrame with the column names and zero rows, so callers can select columns without a
    // special case.
    if (!kx::truthy(frames)) return schema.attr("empty_table")().attr("to_pandas")();
    return sv::concat_frames(module, frames);
}

}  // namespace

NB_MODULE(_composite_bars, m) {
    sv::import_stream_names(m);

    sv::register_to_str_list(m, R"doc(One code or a sequence of codes as a new list; None stays None.)doc");

    kx::ClassBody cls = sv::service_class(m, "CompositeBarsService");
    // The argument list must follow the parameter order of the C++ function: all of them are
    // nb::handle, so two swapped entries would still compile.
    cls.def({"get_composite_bars",
             {{"self"}, {"ukeys", "str | list[str]"}, {"fields", "str | list[str] | None", kx::none},
              {"start_date", "DateLike | None", kx::none}, {"end_date", "DateLike | None", kx::none}},
             "pd.DataFrame",
             R"doc(Daily bars of market indexes as one wide DataFrame.

Index codes (ukeys) and bar fields are one text or a list of texts; dates are 20240102,
"20240102", "2024-01-02", a date or a datetime. Only the arguments that are set go into the
request; without record batches the columns come from the stream's schema.)doc"},
            &get_composite_bars);
    // Comes after def, so that the method is in the body when the class is made; the empty tuple
    // names no base classes.
    cls.make(nb::tuple(), "Query service for daily bars of market indexes.");
}
