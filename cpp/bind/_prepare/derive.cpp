// The twelve base matrices of a build and the index-membership masks. The
// element-wise steps over inputs that share the close's labels run in one
// pass in the core library, and so do the per-row forward-return rank and the
// mask, without the interpreter lock; inputs on other labels go through
// pandas' aligned whole-matrix operations.
#include <nanobind/ndarray.h>

#include <cstdint>
#include <vector>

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
template <typename Array>
bool row_major(const Array &a) {
    return (a.shape(1) <= 1 || a.stride(1) == 1) &&
           (a.shape(0) <= 1 || a.stride(0) == static_cast<int64_t>(a.shape(1)));
}

template <typename Array>
bool column_major(const Array &a) {
    return (a.shape(0) <= 1 || a.stride(0) == 1) &&
           (a.shape(1) <= 1 || a.stride(1) == static_cast<int64_t>(a.shape(0)));
}

[[noreturn]] void raise_layout_error(const char *what) {
    PyErr_Format(PyExc_ValueError, "%s is not a dense array of the expected shape", what);
    throw nb::python_error();
}

// A new rows x cols output array in the given order, made through the
// module's `np` (a name Python code may rebind): the kernels write
// rows * cols values into it, so its shape and layout are checked first.
std::pair<nb::object, OutArray> new_output(size_t rows, size_t cols, bool c_order) {
    nb::object array = new_float_array(rows, cols, c_order ? "C" : "F");
    OutArray out = cast_or_raise<OutArray>(array, "np.empty result", "a writable 2-d float64 array");
    // An empty array is written nowhere; its strides say nothing.
    bool dense = rows * cols == 0 || (c_order ? row_major(out) : column_major(out));
    if (out.shape(0) != rows || out.shape(1) != cols || !dense) raise_layout_error("np.empty result");
    return {array, out};
}

}  // namespace

nb::object membership_mask(nb::handle matrix) {
    // Element-wise: a dense block of either layout is walked as it lies, and
    // the result takes the same layout.
    nb::object values = float_values(matrix);
    InArray in = cast_or_raise<InArray>(values, "matrix values", "a 2-d float64 array");
    if (!row_major(in) && !column_major(in)) {
        values = mod("np").attr("ascontiguousarray")(values);
        in = cast_or_raise<InArray>(values, "matrix values", "a 2-d float64 array");
        if (in.size() > 0 && !row_major(in)) raise_layout_error("np.ascontiguousarray result");
    }
    const size_t rows = in.shape(0), cols = in.shape(1);
    auto [result, out] = new_output(rows, cols, row_major(in));
    {
        nb::gil_scoped_release release;
        core::membership_mask(in.data(), rows * cols, out.data());
    }
    return frame_like(result, matrix);
}

namespace {

// ------------------------------------------------------------ pandas steps
// The whole-matrix steps, for inputs whose labels differ from the close's
// (alignment, unions) or whose values are not all float64.

nb::object pandas_split(nb::handle split_coef, nb::handle valid, nb::handle close) {
    return rows_within_close(split_coef / nb::int_(10) * valid, close, true);
}

nb::object pandas_dividend(nb::handle dividend, nb::handle valid, nb::handle close) {
    return rows_within_close(dividend / nb::int_(10) * nb::float_(0.9) + (valid - nb::int_(1)), close, false);
}

// Tradability: a stock may not be bought at its limit-up price nor while
// suspended (flag 1), and may not be sold at its limit-down price nor while
// suspended. Each mask lies on the union of the labels of its limit term and
// of the flag, in ascending order even where the two share unsorted labels; a
// cell that either lacks counts as not hit there.
nb::object pandas_mask(nb::handle limit, nb::handle price, nb::handle flag, bool buying) {
    nb::object suspended = flag.attr("eq")(nb::int_(1));
    nb::object hit = limit_term(limit, price);
    nb::object index = hit.attr("index").attr("union")(suspended.attr("index"), "sort"_a = true);
    nb::object columns = hit.attr("columns").attr("union")(suspended.attr("columns"), "sort"_a = true);
    nb::object hit_on = on_labels(hit, index, columns), suspended_on = on_labels(suspended, index, columns);
    if (buying) return hit_on.attr("__invert__")().attr("__and__")(suspended_on.attr("__invert__")());
    return hit_on.attr("__or__")(suspended_on);
}

// ------------------------------------------------------------ one-pass steps

// A matrix's values in place as a float64 array, when every column is
// float64 and it has rows and columns; None otherwise.
nb::object float64_values(nb::handle frame) {
    nb::object np = mod("np");
    if (!has_rows(frame) || nb::len(nb::object(frame.attr("columns"))) == 0) return nb::none();
    nb::object kinds = frame.attr("dtypes").attr("unique")();
    if (nb::len(kinds) != 1 || !truthy(kinds[nb::int_(0)].attr("__eq__")(np.attr("dtype")("float64"))))
        return nb::none();
    return frame.attr("to_numpy")();
}

core::Grid grid_of(const InArray &a) {
    return core::Grid{a.data(), static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.stride(1))};
}

// The kernel walks rows x cols cells of every grid: an array of another shape
// (a rebound numpy or a DataFrame subclass may hand one back) is refused.
template <typename Array>
void require_shape(const Array &a, size_t rows, size_t cols, const char *what) {
    if (a.shape(0) != rows || a.shape(1) != cols) raise_layout_error(what);
}

nb::object new_array(size_t rows, size_t cols, const char *dtype, const char *order) {
    return mod("np").attr("empty")(nb::make_tuple(rows, cols), "dtype"_a = dtype, "order"_a = order);
}

template <typename T>
core::OutGrid<T> out_grid(nb::handle array, size_t rows, size_t cols) {
    auto a = cast_or_raise<nb::ndarray<T, nb::ndim<2>, nb::device::cpu>>(array, "np.empty result", "a writable 2-d array");
    require_shape(a, rows, cols, "np.empty result");
    return core::OutGrid<T>{a.data(), static_cast<std::ptrdiff_t>(a.stride(0)),
                            static_cast<std::ptrdiff_t>(a.stride(1))};
}

// The inputs of the one-pass step that lie on the labels of the close
// matrix: each kept as its values (so the views stay alive) and its grid.
struct OnClose {
    nb::object close_index, close_columns;
    size_t rows, cols;
    std::vector<nb::object> keep;

    // Sets the matrix's grid; false when its labels or dtypes differ.
    bool take(nb::handle frame, core::Grid &grid) {
        if (!truthy(frame.attr("index").attr("identical")(close_index)) ||
            !truthy(frame.attr("columns").attr("identical")(close_columns)))
            return false;
        nb::object values = float64_values(frame);
        if (values.is_none()) return false;
        InArray array = cast_or_raise<InArray>(values, "matrix values", "a 2-d float64 array");
        require_shape(array, rows, cols, "matrix values");
        grid = grid_of(array);
        keep.push_back(values);
        return true;
    }
};

// Rows of `matrix` (on the close's rows) kept by the date bound of the close:
// `row_map` gets each row's position in the result or -1, and the result's
// row labels are returned.
nb::object bounded_rows(nb::handle matrix, nb::handle close, bool from_first, std::vector<int64_t> &row_map) {
    nb::object index = matrix.attr("index");
    nb::object bound = close.attr("index").attr(from_first ? "min" : "max")();
    nb::object np = mod("np");
    nb::object keep = np.attr("asarray")(index.attr(from_first ? "__ge__" : "__le__")(bound), "dtype"_a = "bool");
    auto flags = cast_or_raise<nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(
        keep, "row flags", "a 1-d bool array");
    if (flags.shape(0) != static_cast<size_t>(nb::len(index))) raise_layout_error("row flags");
    row_map.assign(flags.shape(0), -1);
    int64_t next = 0;
    for (size_t i = 0; i < flags.shape(0); ++i)
        if (flags.data()[i]) row_map[i] = next++;
    nb::object kept = index.attr("take")(np.attr("flatnonzero")(keep));
    // The kernel writes row row_map[i] of an output of len(kept) rows.
    if (static_cast<int64_t>(nb::len(kept)) != next) raise_layout_error("kept row labels");
    return kept;
}

nb::object labelled(nb::handle values, nb::handle index, nb::handle columns) {
    return mod("pd").attr("DataFrame")(values, "index"_a = index, "columns"_a = columns, "copy"_a = false);
}

}  // namespace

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
    nb::object split_coef = item(source, "split_coefficient_to");
    nb::object dividend_in = item(source, "rq_get_dividend");
    nb::object flag = item(source, "rq_is_suspended");

    nb::object valid, prev_close, split, dividend, can_buy, cant_sell;
    nb::object close_values = float64_values(close);
    if (!close_values.is_none()) {
        // Every cell of the steps whose inputs share the close's labels in one
        // pass, the outputs in the close's memory order.
        const InArray closes = cast_or_raise<InArray>(close_values, "Close values", "a 2-d float64 array");
        const size_t rows = closes.shape(0), cols = closes.shape(1);
        OnClose on{close.attr("index"), close.attr("columns"), rows, cols, {}};
        const char *order = closes.stride(0) == 1 ? "F" : "C";
        core::BaseMatrixInputs in;
        core::BaseMatrixOutputs out;
        in.rows = rows;
        in.cols = cols;
        in.close = grid_of(closes);
        nb::object valid_values = new_array(rows, cols, "float64", order);
        nb::object prev_values = new_array(rows, cols, "float64", order);
        out.valid = out_grid<double>(valid_values, rows, cols);
        out.prev_close = out_grid<double>(prev_values, rows, cols);

        std::vector<int64_t> split_rows, dividend_rows;
        nb::object split_values, split_index, dividend_values, dividend_index;
        if (on.take(split_coef, in.split_coef)) {
            split_index = bounded_rows(split_coef, close, true, split_rows);
            split_values = new_array(nb::len(split_index), cols, "float64", order);
            out.split = out_grid<double>(split_values, nb::len(split_index), cols);
            in.split_row = split_rows.data();
        }
        if (on.take(dividend_in, in.dividend)) {
            dividend_index = bounded_rows(dividend_in, close, false, dividend_rows);
            dividend_values = new_array(nb::len(dividend_index), cols, "float64", order);
            out.dividend = out_grid<double>(dividend_values, nb::len(dividend_index), cols);
            in.dividend_row = dividend_rows.data();
        }
        nb::object buy_values, sell_values;
        // The masks lie on labels in ascending order: on the close's own
        // labels only when those are sorted (else pandas sorts the union).
        bool sorted_labels = truthy(close.attr("index").attr("is_monotonic_increasing")) &&
                             truthy(close.attr("columns").attr("is_monotonic_increasing"));
        if (sorted_labels && on.take(flag, in.suspended)) {
            if (on.take(limit_up, in.limit_up) && on.take(buy, in.buy)) {
                buy_values = new_array(rows, cols, "bool", order);
                out.can_buy = out_grid<bool>(buy_values, rows, cols);
            }
            if (on.take(limit_down, in.limit_down) && on.take(sell, in.sell)) {
                sell_values = new_array(rows, cols, "bool", order);
                out.cant_sell = out_grid<bool>(sell_values, rows, cols);
            }
        }
        {
            nb::gil_scoped_release release;
            core::base_matrices(in, out);
        }
        nb::object index = close.attr("index"), columns = close.attr("columns");
        valid = labelled(valid_values, index, columns);
        prev_close = labelled(prev_values, index, columns);
        if (split_values.is_valid()) split = labelled(split_values, split_index, split_coef.attr("columns"));
        if (dividend_values.is_valid())
            dividend = labelled(dividend_values, dividend_index, dividend_in.attr("columns"));
        if (buy_values.is_valid()) can_buy = labelled(buy_values, index, columns);
        if (sell_values.is_valid()) cant_sell = labelled(sell_values, index, columns);
    } else {
        // 1.0 where the close is a finite number: NaN * 0 and inf * 0 are NaN.
        valid = close * nb::int_(0) + nb::int_(1);
        prev_close = close.attr("shift")(1);
    }
    if (!split.is_valid()) split = pandas_split(split_coef, valid, close);
    if (!dividend.is_valid()) dividend = pandas_dividend(dividend_in, valid, close);
    if (!can_buy.is_valid()) can_buy = pandas_mask(limit_up, buy, flag, true);
    if (!cant_sell.is_valid()) cant_sell = pandas_mask(limit_down, sell, flag, false);

    nb::object open_values = float_values(open);
    InArray opens = cast_or_raise<InArray>(open_values, "Open values", "a 2-d float64 array");
    const size_t rows = opens.shape(0), cols = opens.shape(1);
    auto [ranks, out] = new_output(rows, cols, true);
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
