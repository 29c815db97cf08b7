// The incremental write window: a payload built from local dates before the
// first date to write, cut back to the window.
#include <algorithm>

#include "prepare.h"

namespace kx::prepare {

using namespace nb::literals;

namespace {

[[noreturn]] void raise_value_error(const char *message) {
    PyErr_SetObject(PyExc_ValueError, nb::str(message).ptr());
    throw nb::python_error();
}

// The forward return of a date looks two dates ahead (the opens of the next
// two dates), so a build's last two rows of forward_return_rank_cache are
// unknown. The window reads this many local dates before its first date: the
// one before it gives the first date's previous close, and both learn their
// forward returns from the window's dates.
constexpr Py_ssize_t kForwardDates = 2;

// Per row of a frame or series: its label, as text, is not before `start`
// (a numpy bool array).
nb::object labels_from(nb::handle frame, nb::handle start) {
    nb::object text_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    return frame.attr("index").attr("astype")(text_type).attr("__ge__")(start);
}

bool compares(nb::handle left, int op, nb::handle right) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// Rows of a frame or series whose label, as text, is not before `start`.
nb::object rows_from(nb::handle frame, nb::handle start) {
    return frame.attr("loc")[labels_from(frame, start)];
}

// The forward-return ranks of a build, cut to the rows from `start` on plus
// the earlier rows whose forward returns the build knows: every row but the
// build's last two. A stored date before the window thus gets the values
// that its last build, ending on it or just after it, could not know. None
// when the build holds no such frame.
nb::object known_forward_ranks(nb::handle built, nb::handle start) {
    nb::object data = built.attr("get")("data");
    if (!PyDict_Check(data.ptr())) return nb::none();
    nb::object ranks = dict_get(data, nb::str("forward_return_rank_cache"));
    if (!nb::isinstance(ranks, mod("pd").attr("DataFrame"))) return nb::none();
    nb::object keep = labels_from(ranks, start);
    Py_ssize_t known = static_cast<Py_ssize_t>(nb::len(ranks)) - kForwardDates;
    if (known > 0) keep[nb::slice(nb::int_(0), nb::int_(known), nb::none())] = nb::bool_(true);
    return ranks.attr("loc")[keep];
}

nb::dict payload_slice_from_date(nb::handle payload, nb::handle write_start_date) {
    nb::dict given = arg_dict(payload, "payload");
    arg_str(write_start_date, "write_start_date");
    nb::object start = mod("normalize_yyyymmdd")(write_start_date);
    nb::object frame_type = mod("pd").attr("DataFrame");
    // The entries of "data" as a dict gives them: anything but a dict raises
    // the interpreter's TypeError here instead of passing for an empty one.
    nb::object dict_items = nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)).attr("items");
    nb::dict data;
    for (const auto &[key, value] : unpack_pairs(dict_items(nb::object(payload["data"])))) {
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
    // The read starts kForwardDates local dates before it (as many as there
    // are), else at the window's start.
    nb::list previous;
    for (nb::handle date : nb::list(dates))
        if (compares(date, Py_LT, actual_start)) previous.append(date);
    Py_ssize_t lookback = std::min(static_cast<Py_ssize_t>(nb::len(previous)), kForwardDates);
    nb::object read_start = lookback ? nb::object(previous[nb::len(previous) - lookback]) : actual_start;

    nb::object builder = mod("GroupPreparedDataBuilder")("start_date"_a = read_start, "end_date"_a = end);
    nb::object built = builder.attr("build_incremental")();
    nb::object payload = mod("payload_slice_from_date")(built, actual_start);
    // Every dataset holds the window's dates only, except that the forward
    // ranks also rewrite the stored dates before it that the build now knows.
    nb::object ranks = known_forward_ranks(built, actual_start);
    nb::object cut_data = payload.attr("get")("data");
    if (!ranks.is_none() && PyDict_Check(cut_data.ptr())) {
        int has = PyDict_Contains(cut_data.ptr(), nb::str("forward_return_rank_cache").ptr());
        if (has < 0) throw nb::python_error();
        if (has) cut_data["forward_return_rank_cache"] = ranks;
    }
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
    def(m,
        {"payload_slice_from_date", {{"payload", "dict"}, {"write_start_date", "str"}}, "dict",
         R"doc(A new payload whose matrices and benchmark series keep the rows from `write_start_date`
("YYYYMMDD") on, with the window recorded in its meta.)doc"},
        &payload_slice_from_date);
    def(m,
        {"build_incremental_write_window",
         {{"base_index", "list[str]"}, {"write_start_date", "str"}, {"write_end_date", "str"}},
         "dict",
         R"doc(The incremental payload of a write window on the store's dates.

base_index is the store's date labels ("YYYYMMDD", ascending); the window runs from
write_start_date to write_end_date ("YYYYMMDD"). The payload is built from up to two local dates
before the window, which are cut off again, except in forward_return_rank_cache, whose rows for
them are now known. Hand it to the store's update_tail.)doc"},
        &build_incremental_write_window);
}

}  // namespace kx::prepare
