// The incremental write window: a payload built from one local date before
// the first date to write, cut back to the window.
#include "prepare.h"

namespace kx::prepare {

using namespace nb::literals;

namespace {

[[noreturn]] void raise_value_error(const char *message) {
    PyErr_SetObject(PyExc_ValueError, nb::str(message).ptr());
    throw nb::python_error();
}

bool compares(nb::handle left, int op, nb::handle right) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// Rows of a frame or series whose label, as text, is not before `start`.
nb::object rows_from(nb::handle frame, nb::handle start) {
    nb::object text_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    nb::object keep = frame.attr("index").attr("astype")(text_type).attr("__ge__")(start);
    return frame.attr("loc")[keep];
}

nb::dict payload_slice_from_date(nb::handle payload, nb::handle write_start_date) {
    nb::dict given = arg_dict(payload, "payload");
    arg_str(write_start_date, "write_start_date");
    nb::object start = mod("normalize_yyyymmdd")(write_start_date);
    nb::object frame_type = mod("pd").attr("DataFrame");
    nb::dict data;
    for (const auto &[key, value] : items_of(payload["data"])) {
        if (PyUnicode_Check(key.ptr()) && nb::str(key).equal(nb::str("benchmark_dict"))) {
            nb::dict cut;
            for (const auto &[name, series] : items_of(value)) cut[name] = rows_from(series, start);
            data[key] = cut;
        } else if (nb::isinstance(value, frame_type)) {
            data[key] = rows_from(value, start);
        } else {
            data[key] = value;
        }
    }
    nb::dict result = new_dict(given);
    nb::object old_meta = given.contains("meta") ? nb::object(given["meta"]) : nb::object(nb::dict());
    nb::dict meta = new_dict(old_meta);
    nb::object read_start = old_meta.attr("get")("start_date");
    meta["write_start_date"] = start;
    meta["read_start_date"] = read_start;
    meta["start_date"] = start;
    result["data"] = data;
    result["meta"] = meta;
    return result;
}

nb::object build_incremental_write_window(nb::handle base_index, nb::handle write_start_date,
                                          nb::handle write_end_date) {
    nb::list dates = arg_list(base_index, "base_index");
    arg_str(write_start_date, "write_start_date");
    arg_str(write_end_date, "write_end_date");
    if (nb::len(dates) == 0) raise_value_error("本地准备数据 close_price 日期索引为空,无法增量更新。");
    nb::object normalize = mod("normalize_yyyymmdd");
    nb::object start = normalize(write_start_date);
    nb::object end = normalize(write_end_date);
    if (start.is_none() || end.is_none()) raise_value_error("write_start_date / write_end_date 不能为空。");

    // The first local date inside the window, else the requested start.
    nb::object actual_start = start;
    for (nb::handle date : nb::list(dates)) {
        if (compares(date, Py_GE, start) && compares(date, Py_LE, end)) {
            actual_start = nb::borrow(date);
            break;
        }
    }
    // The last local date before it: the lookback date, else no lookback.
    nb::object read_start = actual_start;
    for (nb::handle date : nb::list(dates))
        if (compares(date, Py_LT, actual_start)) read_start = nb::borrow(date);

    nb::object builder = mod("GroupPreparedDataBuilder")("start_date"_a = read_start, "end_date"_a = end);
    nb::object built = builder.attr("build_incremental")();
    nb::object payload = mod("payload_slice_from_date")(built, actual_start);
    nb::object old_meta = payload.attr("get")("meta", nb::dict());
    nb::dict meta = new_dict(old_meta);
    meta["requested_write_start_date"] = start;
    meta["write_end_date"] = end;
    meta["read_start_date"] = read_start;
    payload["meta"] = meta;
    return payload;
}

}  // namespace

void register_window_functions(nb::module_ &m) {
    m.def("payload_slice_from_date", &payload_slice_from_date, "payload"_a.none(), "write_start_date"_a.none(),
          nb::sig("def payload_slice_from_date(payload: dict, write_start_date: str) -> dict"),
          "A new payload whose matrices and benchmark series keep the rows from `write_start_date` on, "
          "with the window recorded in its meta.");
    m.def("build_incremental_write_window", &build_incremental_write_window, "base_index"_a.none(),
          "write_start_date"_a.none(), "write_end_date"_a.none(),
          nb::sig("def build_incremental_write_window(base_index: list[str], write_start_date: str, "
                  "write_end_date: str) -> dict"),
          "The incremental payload of a write window on the store's dates: built from one local date "
          "before the window, which is cut off again.");
}

}  // namespace kx::prepare
