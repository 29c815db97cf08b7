// The step functions of the backtest: weight smoothing, VWAP daily returns,
// the total backtesting frame and the statistics. Work over whole matrices
// runs in the core kernels with the GIL released; the per-day frame work on
// a few thousand rows goes through pandas, whose rules define it.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "conventions.h"
#include "engine_internal.h"

namespace kx::tactic {

using namespace nb::literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Without conversion: an array that is not two-dimensional float64 throws here instead of being
// copied, so a view taken from the result reads the memory of the object passed in.
F64Array as_f64(nb::handle array) { return nb::cast<F64Array>(array, false); }

// Takes over `data`, which must come from new[]: the caller must not free it, and it lives as long
// as an array that refers to it. Strides count elements, not bytes, so {1} describes a contiguous
// vector.
template <typename T>
nb::object owned_array(T *data, std::initializer_list<size_t> shape, std::initializer_list<int64_t> strides) {
    // The capsule exists before the array does, so the buffer is freed even if building the array
    // throws.
    nb::capsule owner(data, [](void *p) noexcept { delete[] static_cast<T *>(p); });
    return nb::ndarray<nb::numpy, T>(data, shape, owner, strides).cast();
}

// A market array from _build_market_arrays, checked against the traded shape
// before the kernel reads it.
nb::object checked_array(nb::handle markets, const char *key, size_t rows, size_t cols, bool boolean) {
    nb::object value = markets[key];
    // An array of the kernel's dtype and the traded shape is read as it is.
    auto fits = [&](const auto &a) { return a.shape(0) == rows && a.shape(1) == cols; };
    // Casting without conversion accepts the exact dtype and two dimensions but leaves the strides
    // free. Column-major or sliced arrays pass as well, because view_of hands the strides on to
    // the kernel.
    if (boolean) {
        BoolArray a;
        if (nb::try_cast(value, a, false) && fits(a)) return value;
    } else {
        F64Array a;
        if (nb::try_cast(value, a, false) && fits(a)) return value;
    }
    nb::object array = numpy().attr("asarray")(value);
    if (boolean) {
        // A mask of another dtype is refused, not converted: a cast to bool would turn NaN into
        // true and so change what may be traded.
        if (!array.attr("dtype").equal(numpy().attr("dtype")("bool"))) {
            nb::str message = nb::str("{} must be a boolean array, not {}").format(key, array.attr("dtype"));
            throw nb::type_error(message.c_str());
        }
    } else {
        // Prices and factors are converted, so integer or object columns are accepted here.
        // asarray copies only when the dtype differs.
        array = numpy().attr("asarray")(array, "dtype"_a = numpy().attr("float64"));
    }
    nb::object shape = array.attr("shape");
    // The kernel inputs carry data pointers and one common day and stock count, not each array's
    // own shape. A smaller array that got past this test would be read beyond its end.
    if (nb::len(shape) != 2 || nb::cast<size_t>(shape[0]) != rows || nb::cast<size_t>(shape[1]) != cols) {
        nb::str message = nb::str("{} has shape {}, expected ({}, {})").format(key, shape, rows, cols);
        throw nb::value_error(message.c_str());
    }
    // The result may be a fresh array that nothing else refers to, so the caller has to hold it
    // for as long as it uses a view of it.
    return array;
}

// The result when no date is traded. The dtype is named so that it matches the float64 Series of a
// run that does trade.
nb::object empty_float_series() { return pandas().attr("Series")("dtype"_a = "float64"); }

// float(value), as the interpreter's float() reads it.
double float_of(nb::handle value) { return nb::cast<double>(builtin("float")(value)); }

nb::object nan_object() { return nb::float_(kNaN); }

}  // namespace

namespace {

// A module imported once and kept for the life of the process: importing
// an imported module again still runs the import machinery's Python code,
// and a backtest looks up these modules dozens of times.
nb::module_ kept_module(PyObject *&kept, const char *name) {
    // Call with the GIL held, which is what guards `kept`. The import may let other threads run,
    // so the pointer is tested a second time before it is set.
    if (!kept) {
        PyObject *module = PyImport_ImportModule(name);
        if (!module) throw nb::python_error();
        if (kept) Py_DECREF(module);  // imported meanwhile by another thread
        else kept = module;
    }
    // `kept` retains its own reference for good, and the caller gets an additional one.
    return nb::borrow<nb::module_>(kept);
}

// Plain pointers have no destructor, so nothing tries to release a Python reference during process
// exit, when the interpreter may already be gone.
PyObject *builtins_module = nullptr, *pandas_module = nullptr, *numpy_module = nullptr, *core_module = nullptr;

}  // namespace

// Only the module is kept. The attribute is looked up on each call, so a replaced builtin is seen
// at once.
nb::object builtin(const char *name) { return kept_module(builtins_module, "builtins").attr(name); }

// The steps below read _build_market_arrays, safe_sharpe and TRADING_DAYS_PER_YEAR through this at
// the moment of use and keep none of them between calls.
kx::ModuleNamespace engine_attr;

nb::module_ pandas() { return kept_module(pandas_module, "pandas"); }
nb::module_ numpy() { return kept_module(numpy_module, "numpy"); }
nb::module_ backtest_core() { return kept_module(core_module, "kestrix.backtest._core"); }

// An invalid result is no error: it tells the caller to take its pandas path. A valid one owns or
// shares the memory, so keep it while an F64Array view of it is in use.
nb::object float64_values(nb::handle frame) {
    nb::module_ pd = pandas();
    if (!nb::isinstance(frame, pd.attr("DataFrame"))) return nb::object();
    nb::object values = frame.attr("to_numpy")();
    if (!values.attr("dtype").equal(numpy().attr("dtype")("float64"))) return nb::object();
    // A read-only float64 array is a view of the frame's one float64 block.
    // A writeable one was made by joining several blocks, which may have
    // been of other types: only their dtypes tell (slow for many columns).
    if (!truthy(values.attr("flags").attr("writeable"))) return values;
    // For example, an int64 column beside a float64 one is joined into a float64 array: it passes
    // the dtype test above and is turned down here.
    nb::object dtypes = frame.attr("dtypes");
    bool all_float = truthy(dtypes.attr("__eq__")(numpy().attr("float64")).attr("all")());
    return all_float ? values : nb::object();
}

RowMask rows_with_value(const F64Array &values) {
    RowMask mask;
    mask.rows = values.shape(0);
    size_t cols = values.shape(1);
    mask.has_value.reset(new bool[mask.rows > 0 ? mask.rows : 1]);
    {
        // `values` holds a reference to its array, so the memory stays in place while other
        // threads run. No Python object may be touched inside this scope.
        nb::gil_scoped_release release;
        core::rows_with_value(view_of(values), mask.rows, cols, mask.has_value.get());
    }
    return mask;
}

nb::list label_list(nb::handle index) {
    // Going through object dtype keeps the labels as the Index gives them, such as Timestamps. A
    // nanosecond datetime64 array would turn into plain integers in tolist().
    return nb::list(numpy().attr("asarray")(index, "dtype"_a = "object").attr("tolist")());
}

// Lookup goes by object identity, not equality: an equal but separate Index is converted again.
// Each entry holds a reference to its Index, so the address cannot be reused by another object
// while the entry exists. The list returned is the stored one, not a copy, so callers must not
// alter it.
nb::list LabelLists::of(nb::handle index) {
    for (const auto &[known, labels] : known_)
        if (known.is(index)) return labels;
    nb::list labels = label_list(index);
    known_.emplace_back(nb::borrow(index), labels);
    return labels;
}

// Nothing checks for an earlier entry. `of` returns the first match, so adding labels for an Index
// that is already known has no effect on later lookups.
void LabelLists::add(nb::handle index, nb::list labels) { known_.emplace_back(nb::borrow(index), std::move(labels)); }

// Lets a caller ask whether the labels are at hand without setting off the conversion that `of`
// would do.
bool LabelLists::knows(nb::handle index) const {
    for (const auto &entry : known_)
        if (entry.first.is(index)) return true;
    return false;
}

nb::object index_from(nb::handle index, std::size_t start) {
    nb::module_ pd = pandas();
    nb::object rest = builtin("slice")(start, nb::none());
    // The type must be pandas' Index itself and not a subclass such as DatetimeIndex, since the
    // rebuild below would not preserve what a subclass adds. An Index of str objects with object
    // dtype also goes through the ordinary slice.
    const bool plain_text = Py_TYPE(index.ptr()) == reinterpret_cast<PyTypeObject *>(pd.attr("Index").ptr()) &&
                            nb::isinstance(index.attr("dtype"), pd.attr("StringDtype"));
    if (!plain_text) return index[rest];
    // Slicing the backing array bypasses the Index and its lookup table. The name is not part of
    // that array, so it has to be passed on by hand.
    return pd.attr("Index")(index.attr("array")[rest], "name"_a = index.attr("name"), "copy"_a = false);
}

// Builds a dictionary from label to position, then looks up each wanted label. Labels d1, d2, d3
// with d3, d9 wanted give {2, -1}. After a false return `out` may be partly filled and must not be
// used.
bool text_positions(const nb::list &labels, const nb::list &wanted, std::vector<int64_t> &out) {
    const size_t n = nb::len(labels), m = nb::len(wanted);
    nb::dict where;
    for (size_t i = 0; i < n; ++i) {
        PyObject *label = PyList_GET_ITEM(labels.ptr(), static_cast<Py_ssize_t>(i));
        // Exact str only: a subclass could bring its own hash or equality, and the dictionary
        // might then match differently from pandas.
        if (!PyUnicode_CheckExact(label)) return false;
        nb::int_ position(i);
        if (PyDict_SetItem(where.ptr(), label, position.ptr()) != 0) throw nb::python_error();
    }
    // A repeated label overwrites its earlier position, so the dictionary ends up smaller than the
    // list: a, b, a leaves 2 keys for 3 labels.
    if (static_cast<size_t>(PyDict_Size(where.ptr())) != n) return false;  // a label repeats
    out.resize(m);
    for (size_t i = 0; i < m; ++i) {
        PyObject *label = PyList_GET_ITEM(wanted.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_CheckExact(label)) return false;
        PyObject *position = PyDict_GetItemWithError(where.ptr(), label);  // borrowed
        // A null result means either an absent label or a failed lookup. Only the error flag tells
        // them apart.
        if (!position) {
            if (PyErr_Occurred()) throw nb::python_error();
            out[i] = -1;
            continue;
        }
        out[i] = PyLong_AsLongLong(position);
    }
    return true;
}

nb::object bool_array(const bool *mask, std::size_t n) {
    static_assert(sizeof(bool) == 1, "NumPy booleans are one byte");
    // The bytes object copies the mask, so the caller may free its buffer afterwards. The array
    // built over bytes is read-only, which is enough for indexing.
    nb::bytes raw(reinterpret_cast<const char *>(mask), n);
    return numpy().attr("frombuffer")(raw, "dtype"_a = "bool");
}

// ---------------------------------------------------------------- smoothing

nb::object smooth_strategy_weights(nb::handle strategy_matrix, nb::handle rolling_window) {
    return smooth_strategy_weights(strategy_matrix, rolling_window, nullptr);
}

// Has three ways out: the weights themselves when the window asks for no smoothing, a frame
// computed by pandas, or one computed by the kernel. `figures` may be null, and it is filled only
// on the kernel way and only if no row is dropped.
nb::object smooth_strategy_weights(nb::handle strategy_matrix, nb::handle rolling_window, SmoothedFigures *figures) {
    nb::int_ window_obj = kx::arg_int(rolling_window, "rolling_window");
    int overflow = 0;
    long long window = PyLong_AsLongLongAndOverflow(window_obj.ptr(), &overflow);
    // -1 is also a legitimate value of the argument, so it counts as a failure only with a Python
    // error set.
    if (window == -1 && PyErr_Occurred()) throw nb::python_error();
    // A negative overflow is a number far below 1, so it belongs with the windows that smooth
    // nothing. The caller receives the same object, not a copy.
    if (overflow < 0 || (overflow == 0 && window <= 1)) return nb::borrow(strategy_matrix);

    nb::object values = overflow == 0 ? float64_values(strategy_matrix) : nb::object();
    if (!values.is_valid()) {
        // Frames that are not all float64 take pandas' own path.
        nb::object smoothed = strategy_matrix.attr("fillna")(0.0)
                                  .attr("rolling")(window_obj)
                                  .attr("mean")()
                                  .attr("dropna")("how"_a = "all");
        // Zeros become NaN after the empty rows were dropped, so a row whose means are all zero
        // stays as a row of NaN. With a window of 2, the column 0.4, NaN, NaN is filled to 0.4, 0,
        // 0, averages to NaN, 0.2, 0 and comes out as 0.2, NaN.
        return smoothed.attr("where")(smoothed.attr("__ne__")(0));
    }

    F64Array x = as_f64(values);
    size_t rows = x.shape(0), cols = x.shape(1);
    nb::object index = strategy_matrix.attr("index");
    nb::object columns = strategy_matrix.attr("columns");
    // No full window fits. This must be settled before the subtraction below, which is unsigned
    // and would wrap round to a huge row count. Slicing the index to nothing keeps its type and
    // name.
    if (static_cast<unsigned long long>(window) > rows) {
        nb::object none_left = numpy().attr("empty")(nb::make_tuple(0, cols), "dtype"_a = "float64");
        return pandas().attr("DataFrame")(none_left, "index"_a = index[builtin("slice")(0, 0)],
                                          "columns"_a = columns);
    }
    size_t out_rows = rows - static_cast<size_t>(window) + 1;
    // NumPy's allocator backs large arrays with huge pages where it can,
    // which saves most page faults when the result is first written.
    // The kernel writes the result in the layout of the weights.
    const bool by_column = core::columns_are_contiguous(view_of(x));
    // For column-major weights the buffer is allocated as columns by rows, and its transpose is
    // the frame's array. Either way the buffer is contiguous and `out` is filled from its start.
    nb::object shape = by_column ? nb::make_tuple(cols, out_rows) : nb::make_tuple(out_rows, cols);
    nb::object storage = numpy().attr("empty")(shape, "dtype"_a = "float64");
    double *out = nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(storage, false).data();
    nb::object out_array = by_column ? nb::object(storage.attr("T")) : storage;
    std::unique_ptr<bool[]> keep(new bool[out_rows]);
    RowMask row_mask;
    std::unique_ptr<double[]> moved;
    core::SmoothedSummary summary{nullptr, nullptr};
    // The summary only borrows these buffers, so `row_mask` and `moved` have to outlive the kernel
    // call. Without `figures` neither is allocated and the kernel is passed a null summary.
    if (figures) {
        row_mask.rows = out_rows;
        row_mask.has_value.reset(new bool[out_rows]);
        moved.reset(new double[out_rows]);
        summary = core::SmoothedSummary{row_mask.has_value.get(), moved.get()};
    }
    {
        nb::gil_scoped_release release;
        core::smooth_weights(view_of(x), rows, cols, static_cast<size_t>(window), out, keep.get(),
                             figures ? &summary : nullptr);
    }
    // Result row k averages the input rows k to k + window - 1 and takes the date of the last one.
    // With a window of 3, row 0 is labelled index[2].
    nb::object out_index = index[builtin("slice")(window - 1, nb::none())];
    bool all_kept = true;
    for (size_t k = 0; k < out_rows; ++k) all_kept = all_kept && keep[k];
    // The figures count every row the kernel wrote. Once rows are dropped they would no longer
    // describe the returned frame, so they stay invalid and are worked out from that frame later.
    if (figures && all_kept) {
        core::finish_holding_and_turnover(summary.finite, moved.get(), out_rows, &figures->holding_count,
                                          &figures->turnover);
        figures->rows = std::move(row_mask);
        figures->valid = true;
    }
    // One mask cuts both the values and the dates, which keeps each row with its label.
    if (!all_kept) {
        nb::object mask = bool_array(keep.get(), out_rows);
        out_array = out_array[mask];
        out_index = out_index[mask];
    }
    return pandas().attr("DataFrame")(out_array, "index"_a = out_index, "columns"_a = columns, "copy"_a = false);
}

// -------------------------------------------------------------- VWAP return

namespace {

// The eight market arrays of _build_market_arrays for the traded dates,
// checked, with the objects that own their memory.
struct MarketArrays {
    // Holds the arrays in the order of the key list in market_arrays, where positions 1 and 2 are
    // the boolean masks. The views that follow are assigned by the same positions, so a change to
    // one order must be made in all of them.
    nb::object owners[8];
    F64Array prev_close, close, buy_price, sell_price, split, dividend;
    BoolArray can_buy, cant_sell;
};

MarketArrays market_arrays(nb::handle pnl_index, nb::handle columns, nb::handle can_buy_stock,
                           nb::handle cant_sell_stock, nb::handle split_factor, nb::handle dividend_factor,
                           nb::handle close_price, nb::handle prev_close, nb::handle buy_price,
                           nb::handle sell_price) {
    nb::object markets = engine_attr("_build_market_arrays")(pnl_index, columns, can_buy_stock, cant_sell_stock,
                                                            split_factor, dividend_factor, close_price, prev_close,
                                                            buy_price, sell_price);
    const size_t n_days = nb::len(pnl_index), n_stocks = nb::len(columns);
    MarketArrays m;
    const char *keys[8] = {"prev_close_arr", "can_buy_arr",    "cant_sell_arr", "close_arr",
                           "buy_price_arr",  "sell_price_arr", "split_arr",     "dividend_arr"};
    for (int k = 0; k < 8; ++k) m.owners[k] = checked_array(markets, keys[k], n_days, n_stocks, k == 1 || k == 2);
    m.prev_close = as_f64(m.owners[0]);
    m.can_buy = nb::cast<BoolArray>(m.owners[1], false);
    m.cant_sell = nb::cast<BoolArray>(m.owners[2], false);
    m.close = as_f64(m.owners[3]);
    m.buy_price = as_f64(m.owners[4]);
    m.sell_price = as_f64(m.owners[5]);
    m.split = as_f64(m.owners[6]);
    m.dividend = as_f64(m.owners[7]);
    return m;
}

// The result holds views and pointers only: the MarketArrays, the weights and `signal_rows` must
// outlive it. Members are set by position and many neighbours share a type, so a swapped pair
// would compile. `signal_rows` is null when the smoothing runs inside the daily loop.
core::VwapInputs vwap_inputs(const MarketArrays &m, core::View2D<double> signal, const int64_t *signal_rows,
                             size_t n_days, size_t n_stocks, double total_money, double fee, double rule_fee,
                             double lot_size) {
    return core::VwapInputs{signal, signal_rows, view_of(m.prev_close), view_of(m.close), view_of(m.buy_price),
                            view_of(m.sell_price), view_of(m.split), view_of(m.dividend), view_of(m.can_buy),
                            view_of(m.cant_sell), n_days, n_stocks, total_money, fee, rule_fee, lot_size};
}

// The traded dates of weights whose rows hold a weight where `has_value`
// is true: traded date j reads the weights of row j - 1, and rows without
// any weight are dropped after the shift. Fills `signal_rows` (the weight
// row of each traded date) and returns the dates' labels.
// Row j of the weights is row j + `offset` of `index`.
nb::object traded_dates(const bool *has_value, size_t rows, nb::handle index, std::vector<int64_t> &signal_rows,
                        size_t offset = 0, LabelLists *labels = nullptr) {
    // Needs at least one row, as rows - 1 is unsigned. The last row's weights are not traded
    // because no date follows them. Flags true, false, true, true give weight rows 0 and 2, traded
    // on the dates at positions 1 and 3.
    for (size_t j = 1; j < rows; ++j)
        if (has_value[j - 1]) signal_rows.push_back(static_cast<int64_t>(j - 1));
    nb::object dates;
    const bool all_rows = signal_rows.size() == rows - 1;
    if (all_rows) {
        dates = index_from(index, 1 + offset);
    } else {
        int64_t *positions = new int64_t[signal_rows.empty() ? 1 : signal_rows.size()];
        for (size_t k = 0; k < signal_rows.size(); ++k)
            positions[k] = signal_rows[k] + 1 + static_cast<int64_t>(offset);
        // owned_array takes over `positions`, so it is not deleted here.
        dates = index[owned_array(positions, {signal_rows.size()}, {1})];
    }
    if (labels) {
        // The traded dates' labels are some of the weights' labels.
        nb::list all = labels->of(index);
        // Picking by position is valid only if the list covers the whole index. Otherwise nothing
        // is recorded and the labels are converted when someone asks for them.
        if (nb::len(all) == rows + offset) {
            nb::list picked;
            for (int64_t row : signal_rows) picked.append(all[static_cast<size_t>(row) + 1 + offset]);
            // The entry is found again by identity, so it helps only those who pass on this very
            // `dates` object or the index of a Series that keeps it.
            labels->add(dates, std::move(picked));
        }
    }
    return dates;
}

// Daily money results (n_days) as returns: a Series over the traded dates.
template <typename Kernel>
nb::object daily_return_series(size_t n_days, double total_money, nb::handle pnl_index, Kernel &&kernel) {
    double *daily = new double[n_days > 0 ? n_days : 1];
    // The array owns the buffer before the kernel starts, so a kernel that throws does not leak
    // it. `kernel` runs without the GIL and must not touch Python objects.
    nb::object daily_array = owned_array(daily, {n_days}, {1});
    {
        nb::gil_scoped_release release;
        kernel(daily);
        // Each day is divided by the same starting sum, not by a running balance: a gain of 500 on
        // 100000 is 0.005 on whichever day it falls.
        for (size_t i = 0; i < n_days; ++i) daily[i] = daily[i] / total_money;
    }
    return pandas().attr("Series")(daily_array, "index"_a = pnl_index, "copy"_a = false);
}

}  // namespace

// Finds the traded dates, fetches the market arrays for them and lets the kernel trade day by day.
// For float64 weights `signal_rows` expresses the one-day shift and the matrix is read in place.
// Other weights are shifted by pandas first, and each day then reads its own row.
nb::object vwap_daily_return(nb::handle signal_matrix, nb::handle can_buy_stock, nb::handle cant_sell_stock,
                             nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
                             nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, double total_money,
                             double fee, double rule_fee, double lot_size, const RowMask *known_rows,
                             LabelLists *labels) {
    nb::object pnl_index, columns, signal_values, signal_frame;
    std::vector<int64_t> signal_rows;

    nb::object values = float64_values(signal_matrix);
    if (values.is_valid()) {
        // Shifting by one row and dropping the all-NaN rows, without copying
        // the weights.
        F64Array x = as_f64(values);
        size_t rows = x.shape(0);
        RowMask own_mask;
        // `own_mask` is declared outside this block because `known_rows` may point to it until the
        // traded dates are found.
        if (!known_rows || known_rows->rows != rows) {
            own_mask = rows_with_value(x);
            known_rows = &own_mask;
        }
        // One row has no following date to trade on. This also keeps zero rows away from
        // traded_dates, which subtracts one from the count.
        if (rows < 2 || x.shape(1) == 0) return empty_float_series();
        pnl_index = traded_dates(known_rows->has_value.get(), rows, signal_matrix.attr("index"), signal_rows, 0,
                                 labels);
        if (signal_rows.empty()) return empty_float_series();
        columns = signal_matrix.attr("columns");
        signal_values = values;
    } else {
        signal_frame = signal_matrix.attr("shift")(1).attr("dropna")("how"_a = "all");
        if (truthy(signal_frame.attr("empty"))) return empty_float_series();
        pnl_index = signal_frame.attr("index");
        columns = signal_frame.attr("columns");
    }

    MarketArrays markets = market_arrays(pnl_index, columns, can_buy_stock, cant_sell_stock, split_factor,
                                         dividend_factor, close_price, prev_close, buy_price, sell_price);
    const size_t n_days = nb::len(pnl_index), n_stocks = nb::len(columns);

    if (!signal_values.is_valid()) {
        signal_values = signal_frame.attr("to_numpy")("dtype"_a = builtin("float"), "copy"_a = false);
        signal_values = numpy().attr("asarray")(signal_values, "dtype"_a = numpy().attr("float64"));
        // The shift is already in the frame here, so day i reads row i.
        signal_rows.resize(n_days);
        for (size_t i = 0; i < n_days; ++i) signal_rows[i] = static_cast<int64_t>(i);
    }
    F64Array signal = as_f64(signal_values);
    // The weight rows are in ascending order, so testing the last one bounds them all before the
    // kernel uses them as indexes.
    if (signal.shape(1) != n_stocks || signal_rows.size() != n_days ||
        (n_days > 0 && static_cast<size_t>(signal_rows.back()) >= signal.shape(0)))
        throw nb::value_error("the weights do not match the traded dates and stocks");

    core::VwapInputs in = vwap_inputs(markets, view_of(signal), signal_rows.data(), n_days, n_stocks, total_money,
                                      fee, rule_fee, lot_size);
    return daily_return_series(n_days, total_money, pnl_index, [&](double *daily) {
        std::unique_ptr<double[]> holdings(new double[n_stocks > 0 ? n_stocks : 1]);
        core::vwap_daily_cash(in, holdings.get(), daily);
    });
}

// ----------------------------------------------- the backtest run's weights

RunWeights run_weights(nb::handle work, nb::handle rolling_window) {
    RunWeights w;
    nb::int_ window_obj = kx::arg_int(rolling_window, "rolling_window");
    int overflow = 0;
    long long window = PyLong_AsLongLongAndOverflow(window_obj.ptr(), &overflow);
    if (window == -1 && PyErr_Occurred()) throw nb::python_error();
    // A window below 2 or beyond the integer range skips the single-pass attempt and leaves the
    // decision to smooth_strategy_weights.
    nb::object values = overflow == 0 && window >= 2 ? float64_values(work) : nb::object();
    if (values.is_valid()) {
        F64Array x = as_f64(values);
        const size_t rows = x.shape(0), cols = x.shape(1);
        if (static_cast<unsigned long long>(window) <= rows && cols > 0) {
            const size_t out_rows = rows - static_cast<size_t>(window) + 1;
            RowMask mask;
            mask.rows = out_rows;
            mask.has_value.reset(new bool[out_rows]);
            bool single_pass;
            {
                nb::gil_scoped_release release;
                // The kernel fills the mask and reports whether the daily loop can do the
                // smoothing. If it answers false, the mask is dropped and the smoothed matrix is
                // built below.
                single_pass = core::smoothed_rows_with_weight(view_of(x), rows, cols, static_cast<size_t>(window),
                                                              mask.has_value.get());
            }
            if (single_pass) {
                w.frame = nb::borrow(work);
                w.values = values;
                w.window = static_cast<size_t>(window);
                // The labels are those of the full, unsmoothed index, and `offset` leads from a
                // smoothed row to its date: with a window of 5, smoothed row 0 has label 4.
                w.labels = work.attr("index");
                w.offset = static_cast<size_t>(window - 1);
                w.rows = std::move(mask);
                return w;
            }
        }
    }

    w.frame = smooth_strategy_weights(work, window_obj, &w.figures);
    w.values = float64_values(w.frame);
    if (w.values.is_valid()) {
        // Moving the mask out leaves the holding count and turnover in `figures`, which stay valid
        // for the statistics.
        w.rows = w.figures.valid ? std::move(w.figures.rows) : rows_with_value(as_f64(w.values));
        w.labels = w.frame.attr("index");
    } else {
        // Frames that are not all float64 have no mask. `valid_index` stands in for it, and the
        // functions below test it first to tell the two cases apart.
        w.valid_index = w.frame.attr("dropna")("how"_a = "all").attr("index");
    }
    return w;
}

bool has_signal(const RunWeights &w) {
    if (w.valid_index.is_valid()) return nb::len(w.valid_index) > 0;
    return std::any_of(w.rows.has_value.get(), w.rows.has_value.get() + w.rows.rows, [](bool v) { return v; });
}

nb::object last_signal_date(const RunWeights &w, LabelLists &label_lists) {
    if (w.valid_index.is_valid()) return w.valid_index.attr("max")();
    // Text dates (as the store writes them) are compared here, one by one;
    // other labels by the Index's own max.
    nb::list labels = label_lists.of(w.labels);
    nb::object best;
    // The labels cover the index from its start, so they must number `offset` more than the mask.
    // If they do not, the loop is skipped and pandas finds the maximum.
    bool text = nb::len(labels) == w.rows.rows + w.offset;
    for (size_t k = 0; text && k < w.rows.rows; ++k) {
        if (!w.rows.has_value[k]) continue;
        nb::object label = labels[k + w.offset];
        // A single label that is not text ends the loop and discards what was found so far, since
        // `best` is returned only while `text` holds.
        text = PyUnicode_Check(label.ptr());
        if (!text) break;
        if (!best.is_valid()) {
            best = label;
            continue;
        }
        // The order is that of the characters, so "2024-02-01" follows "2024-01-31". Every flagged
        // row is compared because the index need not be sorted. -1 means both "smaller" and
        // "failed", hence the error test.
        const int order = PyUnicode_Compare(label.ptr(), best.ptr());
        if (order == -1 && PyErr_Occurred()) throw nb::python_error();
        if (order > 0) best = label;
    }
    if (text && best.is_valid()) return best;
    // Cutting off the first `offset` labels makes the index as long as the mask applied to it.
    nb::object smoothed = w.labels[builtin("slice")(w.offset, nb::none())];
    return smoothed[bool_array(w.rows.has_value.get(), w.rows.rows)].attr("max")();
}

nb::object run_daily_return(RunWeights &w, nb::handle can_buy_stock, nb::handle cant_sell_stock,
                            nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
                            nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, double total_money,
                            double fee, double rule_fee, LabelLists &labels) {
    // The run trades in lots of calc_strategy_vwap_daily_return's default size.
    const double kLotSize = kDefaultLotSize;
    // Window 0 means that `frame` is ready to trade as it stands. The mask is passed on only when
    // there is one: with `valid_index` in use its row count is 0.
    if (w.window == 0)
        return vwap_daily_return(w.frame, can_buy_stock, cant_sell_stock, split_factor, dividend_factor, close_price,
                                 prev_close, buy_price, sell_price, total_money, fee, rule_fee, kLotSize,
                                 w.rows.rows > 0 ? &w.rows : nullptr, &labels);

    // The smoothing runs inside the daily loop: the traded dates come from
    // the smoothed rows that hold a weight.
    F64Array raw = as_f64(w.values);
    const size_t out_rows = w.rows.rows, n_stocks = raw.shape(1);
    std::vector<int64_t> signal_rows;
    nb::object pnl_index = traded_dates(w.rows.has_value.get(), out_rows, w.labels, signal_rows, w.offset, &labels);
    if (signal_rows.empty()) return empty_float_series();
    nb::object columns = w.frame.attr("columns");
    MarketArrays markets = market_arrays(pnl_index, columns, can_buy_stock, cant_sell_stock, split_factor,
                                         dividend_factor, close_price, prev_close, buy_price, sell_price);
    const size_t n_days = signal_rows.size();
    // The inverse of `signal_rows`: the trading day of each smoothed row, or -1 where it trades on
    // none. Weight rows 0 and 2 out of 4 give {0, -1, 1, -1}.
    std::vector<int64_t> day_of_row(out_rows, -1);
    for (size_t i = 0; i < n_days; ++i) day_of_row[static_cast<size_t>(signal_rows[i])] = static_cast<int64_t>(i);

    // The weights passed here are the raw ones. There is no row list because the kernel gets from
    // `day_of_row` which smoothed row belongs to which day.
    core::VwapInputs in = vwap_inputs(markets, view_of(raw), nullptr, n_days, n_stocks, total_money, fee, rule_fee,
                                      kLotSize);
    core::SmoothedWeights smoothed{view_of(raw), raw.shape(0), w.window, day_of_row.data()};
    std::unique_ptr<double[]> moved(new double[out_rows]);
    core::SmoothedSummary summary{nullptr, moved.get()};
    nb::object series = daily_return_series(n_days, total_money, pnl_index, [&](double *daily) {
        core::smoothed_vwap_daily_cash(in, smoothed, daily, summary);
    });
    // The figures span all smoothed rows, including those that trade on no date, such as the last.
    // On this path they become valid only now, so the holding count and turnover have to be read
    // after the daily returns.
    core::finish_holding_and_turnover(summary.finite, moved.get(), out_rows, &w.figures.holding_count,
                                      &w.figures.turnover);
    w.figures.valid = true;
    return series;
}

// ------------------------------------------------------------ total frame

nb::object build_total_backtesting_frame(nb::handle total_backtesting) {
    // The copy keeps the new columns out of the caller's frame. A row with NaN in any column is
    // dropped, so the sums below run over complete rows only.
    nb::object total = total_backtesting.attr("copy")().attr("dropna")();
    // Leaves before the iloc[0] reads below, which would fail on a frame without rows.
    if (truthy(total.attr("empty"))) return total;

    nb::object daily = total["daily_return"];
    nb::object bench = total["composite_bars_return"];
    total["extra_daily_return"] = daily - bench;

    nb::object s = daily.attr("cumsum")() + nb::float_(1.0);
    // Returns are added up, not compounded, and the curve is scaled to start at 1. Returns of 0.01
    // and 0.02 give 1.01 and 1.03, then 1 and about 1.0198.
    total["long"] = s / s.attr("iloc")[0];

    bool has_close = truthy(total.attr("columns").attr("__contains__")("close"));
    if (has_close) {
        nb::object close = total["close"];
        nb::object first = close.attr("iloc")[0];
        // The first close is the divisor. A zero there would fill the column with infinities or
        // NaN, so the curve is then built from the benchmark returns instead.
        bool usable = !truthy(pandas().attr("isna")(first)) && !first.equal(nb::int_(0));
        if (usable) {
            total["close_net_value"] = close / first;
        } else {
            // Unlike the branch without a close column, this curve is not divided by its first
            // value: returns of 0.01 and 0.02 give 1.01 and 1.03.
            total["close_net_value"] = total["composite_bars_return"].attr("cumsum")() + nb::float_(1.0);
        }
    } else {
        nb::object p = total["composite_bars_return"].attr("cumsum")() + nb::float_(1.0);
        total["close"] = p;
        total["close_net_value"] = p / p.attr("iloc")[0];
    }

    nb::object long_ = total["long"];
    // The drop is a difference from the running peak, not a ratio, and is zero or negative: 1.0,
    // 1.2, 1.1 gives 0, 0, -0.1. strategy_stats reads this column by the name spelled here.
    total["max_drowdown"] = long_ - long_.attr("cummax")();
    nb::object e = total["extra_daily_return"].attr("cumsum")();
    // Shifted to start at 0, where `long` is scaled to start at 1. That is why the statistics
    // subtract 1 from the last `long` but not from the last `extra_return`.
    total["extra_return"] = e - e.attr("iloc")[0];
    nb::object n = total["extra_return"] + nb::float_(1.0);
    total["extra_max_drowdown"] = n - n.attr("cummax")();
    return total;
}

// -------------------------------------------------------------- statistics

namespace {

// R, B, X: the column with infinities made NaN, then NaN dropped.
nb::object cleaned(nb::handle total, const char *column) {
    // Each column is cleaned by itself, so the resulting Series can differ in length. They feed
    // the Sharpe figures and win rates, while the correlation uses the uncleaned columns.
    return kx::infinities_to_nan(total[column]).attr("dropna")();
}

nb::object win_rate(nb::handle series) {
    if (nb::len(series) == 0) return nan_object();
    return nb::float_(float_of(series.attr("__gt__")(0).attr("mean")()));
}

nb::object last_value(nb::handle total, const char *column) { return total[column].attr("iloc")[-1]; }

}  // namespace

void holding_and_turnover(nb::handle signal_df, const SmoothedFigures *figures, double *holding_count,
                          double *turnover) {
    *holding_count = kNaN;
    *turnover = kNaN;
    // With valid figures `signal_df` is not looked at. If they are missing and it is None or has
    // no rows, both results keep the NaN set above.
    if (figures && figures->valid) {
        *holding_count = figures->holding_count;
        *turnover = figures->turnover;
    } else if (!signal_df.is_none() && nb::len(nb::object(signal_df.attr("index"))) > 0) {
        nb::object w = numpy().attr("asarray")(signal_df.attr("to_numpy")("dtype"_a = numpy().attr("float64")),
                                               "dtype"_a = numpy().attr("float64"));
        // A Series would arrive with one dimension. This gives it a clear message before the
        // strict cast below would refuse it.
        if (nb::cast<size_t>(w.attr("ndim")) != 2) throw nb::value_error("signal_df must have two dimensions");
        F64Array weights = as_f64(w);
        // Declared after `w` and `weights`, so it is destroyed first: the GIL is held again when
        // their Python references are released.
        nb::gil_scoped_release release;
        core::holding_and_turnover(view_of(weights), weights.shape(0), weights.shape(1), holding_count, turnover);
    }
}

nb::dict empty_strategy_stats() {
    nb::dict stats;
    // The order of the keys differs from the one strategy_stats fills in, which matters to callers
    // that go through the dict in order.
    for (const char *key : {"annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp",
                            "extra_max_dd", "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate",
                            "excess_win_rate", "holding_count", "turnover"})
        stats[key] = nan_object();
    return stats;
}

// Expects the columns that build_total_backtesting_frame adds. Rows with NaN are dropped from a
// copy, and the last-row reads below rely on the early return for an empty frame.
nb::object strategy_stats(nb::handle total_frame, nb::handle signal_df, const SmoothedFigures *figures) {
    nb::object total = total_frame.attr("copy")().attr("dropna")();
    if (nb::len(total) == 0) return empty_strategy_stats();
    nb::dict stats;

    nb::object r = cleaned(total, "daily_return");
    nb::object b = cleaned(total, "composite_bars_return");
    nb::object x = cleaned(total, "extra_daily_return");
    nb::object periods = engine_attr("TRADING_DAYS_PER_YEAR");
    // Years are counted in rows, not calendar time: if the constant were 252, then 126 rows would
    // be half a year.
    double years = static_cast<double>(nb::len(total)) / float_of(periods);
    double benchmark_total = float_of(last_value(total, "close_net_value")) - 1.0;

    double holding_count, turnover;
    holding_and_turnover(signal_df, figures, &holding_count, &turnover);

    nb::object safe_sharpe = engine_attr("safe_sharpe");
    // Drawdowns are zero or negative, so the minimum is the deepest one and fabs reports its depth
    // as a positive number.
    auto absolute_min = [&](const char *column) { return std::fabs(float_of(total[column].attr("min")())); };

    // The total gain is spread evenly over the years, without compounding, and given in percent: a
    // last value of 1.10 after half a year is 20.
    stats["annual_return"] = nb::float_((float_of(last_value(total, "long")) - 1.0) / years * 100.0);
    stats["long_sharp"] = safe_sharpe(r, "periods"_a = periods);
    stats["max_dd"] = nb::float_(absolute_min("max_drowdown"));
    stats["benchmark_annual_return"] = nb::float_(benchmark_total / years * 100.0);
    stats["benchmark_sharp"] = safe_sharpe(b, "periods"_a = periods);
    stats["extra_annual_return"] = nb::float_(float_of(last_value(total, "extra_return")) / years * 100.0);
    stats["extra_sharp"] = safe_sharpe(x, "periods"_a = periods);
    stats["extra_max_dd"] = nb::float_(absolute_min("extra_max_drowdown"));
    stats["return_corr"] = nb::float_(float_of(total["daily_return"].attr("corr")(total["composite_bars_return"])));
    stats["win_rate"] = win_rate(r);
    stats["excess_win_rate"] = win_rate(x);
    stats["holding_count"] = nb::float_(holding_count);
    stats["turnover"] = nb::float_(turnover);
    return stats;
}

}  // namespace kx::tactic
