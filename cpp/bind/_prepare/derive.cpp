// The twelve base matrices of a build and the index-membership masks. Label
// alignment, shifts and comparisons are pandas' whole-matrix operations; the
// per-row forward-return rank and the mask run over raw arrays in the core
// library without the interpreter lock.
#include <nanobind/ndarray.h>

#include <cstdint>

#include "prepare.h"
#include "prepare_kernels.h"

namespace kx::prepare {

using namespace nb::literals;

namespace {

// Any layout: pandas usually keeps a matrix's values column-major.
using InArray = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using OutArray = nb::ndarray<double, nb::ndim<2>, nb::device::cpu>;

nb::object item(nb::handle source, const char *key) {
    PyObject *value = PyObject_GetItem(source.ptr(), nb::str(key).ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// Rows of `matrix` whose label compares `op` with the first (or last) row
// label of `close`; none when `close` has no rows.
nb::object rows_within_close(nb::handle matrix, nb::handle close, bool from_first) {
    nb::object index = matrix.attr("index");
    if (!has_rows(close)) return matrix.attr("iloc")[nb::slice(nb::int_(0), nb::int_(0), nb::none())];
    nb::object bound = close.attr("index").attr(from_first ? "min" : "max")();
    nb::object keep = from_first ? index.attr("__ge__")(bound) : index.attr("__le__")(bound);
    return matrix.attr("loc")[keep];
}

// Limit-price term: `limit` laid on the labels of `price`, True where both
// hold a number and they are equal.
nb::object limit_term(nb::handle limit, nb::handle price) {
    nb::object laid = limit.attr("reindex")("index"_a = price.attr("index"), "columns"_a = price.attr("columns"));
    return laid.attr("eq")(price);
}

// `mask` (bool) on the given labels, False where it lacks a cell.
nb::object on_labels(nb::handle mask, nb::handle index, nb::handle columns) {
    return mask.attr("reindex")("index"_a = index, "columns"_a = columns, "fill_value"_a = false)
        .attr("astype")("bool");
}

// Dense layouts, by the strides of every dimension longer than one.
bool row_major(const InArray &a) {
    return (a.shape(1) <= 1 || a.stride(1) == 1) &&
           (a.shape(0) <= 1 || a.stride(0) == static_cast<int64_t>(a.shape(1)));
}

bool column_major(const InArray &a) {
    return (a.shape(0) <= 1 || a.stride(0) == 1) &&
           (a.shape(1) <= 1 || a.stride(1) == static_cast<int64_t>(a.shape(0)));
}

}  // namespace

nb::object membership_mask(nb::handle matrix) {
    // Element-wise: a dense block of either layout is walked as it lies, and
    // the result takes the same layout.
    nb::object values = float_values(matrix);
    InArray in = nb::cast<InArray>(values);
    if (!row_major(in) && !column_major(in)) {
        values = mod("np").attr("ascontiguousarray")(values);
        in = nb::cast<InArray>(values);
    }
    const size_t rows = in.shape(0), cols = in.shape(1);
    nb::object result = new_float_array(rows, cols, row_major(in) ? "C" : "F");
    OutArray out = nb::cast<OutArray>(result);
    {
        nb::gil_scoped_release release;
        core::membership_mask(in.data(), rows * cols, out.data());
    }
    return frame_like(result, matrix);
}

nb::dict build_from_matrices(nb::handle self, nb::handle source) {
    (void)self;
    arg_dict(source, "source");
    nb::object industry = item(source, "rq_industry_exposure_new");
    nb::object limit_down = item(source, "limit_down");
    nb::object limit_up = item(source, "limit_up");
    nb::object close = item(source, "Close");
    nb::object open = item(source, "Open");
    nb::object buy = item(source, "tick_vwap_price_935_1005");
    nb::object sell = item(source, "tick_vwap_price_925_1000");

    // 1.0 where the close is a finite number: NaN * 0 and inf * 0 are NaN.
    nb::object valid = close * nb::int_(0) + nb::int_(1);

    nb::object split = item(source, "split_coefficient_to") / nb::int_(10) * valid;
    split = rows_within_close(split, close, true);

    nb::object dividend = item(source, "rq_get_dividend") / nb::int_(10) * nb::float_(0.9) + (valid - nb::int_(1));
    dividend = rows_within_close(dividend, close, false);

    // Tradability: a stock may not be bought at its limit-up price nor while
    // suspended (flag 1), and may not be sold at its limit-down price nor while
    // suspended. Each mask lies on the union of the labels of its limit term
    // and of the flag, in ascending order even where the two share unsorted
    // labels; a cell that either lacks counts as not hit there.
    nb::object suspended_flag = item(source, "rq_is_suspended");
    nb::object suspended = suspended_flag.attr("eq")(nb::int_(1));
    nb::object up = limit_term(limit_up, buy);
    nb::object down = limit_term(limit_down, sell);
    nb::object buy_index = up.attr("index").attr("union")(suspended.attr("index"), "sort"_a = true);
    nb::object buy_columns = up.attr("columns").attr("union")(suspended.attr("columns"), "sort"_a = true);
    nb::object can_buy = on_labels(up, buy_index, buy_columns).attr("__invert__")().attr("__and__")(
        on_labels(suspended, buy_index, buy_columns).attr("__invert__")());
    nb::object sell_index = down.attr("index").attr("union")(suspended.attr("index"), "sort"_a = true);
    nb::object sell_columns = down.attr("columns").attr("union")(suspended.attr("columns"), "sort"_a = true);
    nb::object cant_sell = on_labels(down, sell_index, sell_columns)
                               .attr("__or__")(on_labels(suspended, sell_index, sell_columns));

    nb::object prev_close = close.attr("shift")(1);

    nb::object open_values = float_values(open);
    InArray opens = nb::cast<InArray>(open_values);
    const size_t rows = opens.shape(0), cols = opens.shape(1);
    nb::object ranks = new_float_array(rows, cols, "C");
    OutArray out = nb::cast<OutArray>(ranks);
    {
        nb::gil_scoped_release release;
        core::forward_return_rank(opens.data(), rows, cols, static_cast<std::ptrdiff_t>(opens.stride(0)),
                                  static_cast<std::ptrdiff_t>(opens.stride(1)), out.data());
    }
    nb::object forward_rank = frame_like(ranks, open);

    nb::dict result;
    result["industry_matrix"] = industry;
    result["close_price"] = close;
    result["open_price"] = open;
    result["close_price_valid"] = valid;
    result["prev_close"] = prev_close;
    result["buy_price"] = buy;
    result["sell_price"] = sell;
    result["rq_get_split"] = split;
    result["rq_get_dividend"] = dividend;
    result["can_buy_stock"] = can_buy;
    result["cant_sell_stock"] = cant_sell;
    result["forward_return_rank_cache"] = forward_rank;
    return result;
}

}  // namespace kx::prepare
