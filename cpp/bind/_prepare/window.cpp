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
// forward returns from the window's dates. It reads as many local dates after
// its last date too, so that the window's own last dates learn theirs when it
// rewrites dates inside the store.
constexpr Py_ssize_t kForwardDates = 2;

nb::object text_labels(nb::handle frame) {
    nb::object text_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    return frame.attr("index").attr("astype")(text_type);
}

// Per row of a frame or series: its label, as text, is not before `start`
// (a numpy bool array).
nb::object labels_from(nb::handle frame, nb::handle start) {
    return text_labels(frame).attr("__ge__")(start);
}

// Per row: its label, as text, is not after `end`.
nb::object labels_through(nb::handle frame, nb::handle end) {
    return text_labels(frame).attr("__le__")(end);
}

bool compares(nb::handle left, int op, nb::handle right) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// A new "data" dict of a payload: every frame, and every series of
// "benchmark_dict", cut to the rows that `rows(key, frame)` selects (a bool
// array; `key` is the entry's key, "benchmark_dict" for its series); any
// other value is carried over as the same object. The entries
// are read as a dict gives them: anything but a dict raises the
// interpreter's TypeError here instead of passing for an empty one.
template <class Rows>
nb::dict cut_data(nb::handle data_entry, Rows rows) {
    nb::object frame_type = mod("pd").attr("DataFrame");
    nb::object dict_items = nb::borrow(reinterpret_cast<PyObject *>(&PyDict_Type)).attr("items");
    nb::dict data;
    for (const auto &[key, value] : unpack_pairs(dict_items(data_entry))) {
        if (PyUnicode_Check(key.ptr()) && nb::str(key).equal(nb::str("benchmark_dict"))) {
            nb::dict cut;
            for (const auto &[name, series] : items_of(value)) cut[name] = series.attr("loc")[rows(key, series)];
            data[key] = cut;
        } else if (nb::isinstance(value, frame_type)) {
            data[key] = value.attr("loc")[rows(key, value)];
        } else {
            data[key] = value;
        }
    }
    return data;
}

// The forward-return ranks that a window writes, from its build over the
// read dates: the rows of the window's dates, and the rows of the stored
// dates (`stored`, the store's date list) that the build knows, which are
// all but its last two. A stored date outside the window thus gets the
// value that its last build could not know; a stored date whose rank the
// build cannot know keeps its stored rank; a date the build read that is
// neither stored nor in the window (a date the store skips) gets no row.
// None when the build holds no such frame.
nb::object known_forward_ranks(nb::handle built, nb::handle stored, nb::handle start, nb::handle end) {
    nb::object data = built.attr("get")("data");
    if (!PyDict_Check(data.ptr())) return nb::none();
    nb::object ranks = dict_get(data, nb::str("forward_return_rank_cache"));
    if (!nb::isinstance(ranks, mod("pd").attr("DataFrame"))) return nb::none();
    nb::object in_store = text_labels(ranks).attr("isin")(stored);
    nb::object in_window = labels_from(ranks, start).attr("__and__")(labels_through(ranks, end));
    Py_ssize_t rows = static_cast<Py_ssize_t>(nb::len(ranks));
    nb::object known = mod("np").attr("arange")(rows).attr("__lt__")(rows - kForwardDates);
    nb::object new_in_window = in_window.attr("__and__")(in_store.attr("__invert__")());
    nb::object keep = new_in_window.attr("__or__")(in_store.attr("__and__")(known));
    return ranks.attr("loc")[keep];
}

// Entries of a payload's "data" whose row of a date looks at the date
// before it: the previous close, and the benchmarks' daily returns.
bool looks_back(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    nb::str name(key);
    return name.equal(nb::str("prev_close")) || name.equal(nb::str("benchmark_dict"));
}

// Whether the trading date before `date` in a build (its close_price dates)
// is one that the store (`stored`, its date list) does not hold: a date of
// the window, or one the store skips. The store's values of `date` that look
// back then came from another date before it, or from none where `date` was
// its first.
bool previous_date_unstored(nb::handle built, nb::handle stored, nb::handle date) {
    nb::object data = built.attr("get")("data");
    if (!PyDict_Check(data.ptr())) return false;
    nb::object close = dict_get(data, nb::str("close_price"));
    if (!nb::isinstance(close, mod("pd").attr("DataFrame"))) return false;
    nb::object labels = text_labels(close);
    nb::object before = labels[labels.attr("__lt__")(date)];
    if (nb::len(before) == 0) return false;
    int held = PySequence_Contains(stored.ptr(), nb::object(before[nb::int_(-1)]).ptr());
    if (held < 0) throw nb::python_error();
    return held == 0;
}

nb::dict payload_slice_from_date(nb::handle payload, nb::handle write_start_date) {
    nb::dict given = arg_dict(payload, "payload");
    arg_str(write_start_date, "write_start_date");
    nb::object start = mod("normalize_yyyymmdd")(write_start_date);
    nb::dict data = cut_data(nb::object(payload["data"]),
                             [&](nb::handle, nb::handle frame) { return labels_from(frame, start); });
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
    // are), else at the window's start; it ends kForwardDates local dates
    // after the window's end (as many as there are), else at the window's end.
    nb::list previous, following;
    for (nb::handle date : nb::list(dates)) {
        if (compares(date, Py_LT, actual_start)) previous.append(date);
        else if (compares(date, Py_GT, end)) following.append(date);
    }
    Py_ssize_t lookback = std::min(static_cast<Py_ssize_t>(nb::len(previous)), kForwardDates);
    nb::object read_start = lookback ? nb::object(previous[nb::len(previous) - lookback]) : actual_start;
    Py_ssize_t lookahead = std::min(static_cast<Py_ssize_t>(nb::len(following)), kForwardDates);
    nb::object read_end = lookahead ? nb::object(following[lookahead - 1]) : end;

    nb::object builder = mod("GroupPreparedDataBuilder")("start_date"_a = read_start, "end_date"_a = read_end);
    nb::object built = builder.attr("build_incremental")();
    nb::object ranks = known_forward_ranks(built, dates, actual_start, end);
    nb::object read = built;
    if (lookahead) {
        // The dates read after the window are cut off, as those before it,
        // except that the first stored date after it keeps its previous
        // close and benchmark returns where the window (or a gap the store
        // skips) gives it a new previous date: a full build over the store's
        // dates and the window's computes them from that date.
        nb::object after = following[0];
        bool rewrite_after = previous_date_unstored(built, dates, after);
        nb::dict through = new_dict(built);
        through["data"] = cut_data(nb::object(through["data"]), [&](nb::handle key, nb::handle frame) {
            nb::object keep = labels_through(frame, end);
            if (rewrite_after && looks_back(key))
                keep = keep.attr("__or__")(text_labels(frame).attr("__eq__")(after));
            return keep;
        });
        read = through;
    }
    nb::object payload = mod("payload_slice_from_date")(read, actual_start);
    // Every dataset holds the window's dates only, except that the forward
    // ranks also rewrite the stored dates around it that the build now knows.
    nb::object written = payload.attr("get")("data");
    if (!ranks.is_none() && PyDict_Check(written.ptr())) {
        int has = PyDict_Contains(written.ptr(), nb::str("forward_return_rank_cache").ptr());
        if (has < 0) throw nb::python_error();
        if (has) written["forward_return_rank_cache"] = ranks;
    }
    nb::object old_meta = payload.attr("get")("meta", nb::dict());
    nb::dict meta = new_dict(old_meta);
    meta["requested_write_start_date"] = start;
    meta["write_end_date"] = end;
    meta["read_start_date"] = read_start;
    if (lookahead) meta["end_date"] = end;  // the build recorded the read's end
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
before the window through up to two local dates after it, which are cut off again, except in
forward_return_rank_cache, whose rows for stored dates are written where the build knows them, and
in prev_close and the benchmark series, which rewrite the first stored date after the window when
its previous date is not stored (a window before the store's first date). Hand it to the store's
update_tail.)doc"},
        &build_incremental_write_window);
}

}  // namespace kx::prepare
