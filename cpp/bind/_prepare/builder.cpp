// GroupPreparedDataBuilder: date forms, factor reads, index-membership masks,
// benchmark series, the read plans and the payload.
#include "prepare.h"

namespace kx::prepare {

using namespace nb::literals;

namespace {

// Sets the Python error and throws python_error, which picks up the pending error, so the two
// calls must stay together in this order. Being noreturn, it can end a branch that yields no
// value.
[[noreturn]] void raise_with(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

// Asks the frame's own columns index through Python, so the answer reflects renames made just
// before the call.
bool has_column(nb::handle frame, const char *column) {
    return truthy(frame.attr("columns").attr("__contains__")(nb::str(column)));
}

// ------------------------------------------------------------ construction

void builder_init(nb::handle self, nb::handle start_date, nb::handle end_date) {
    arg_str(start_date, "start_date");
    arg_str(end_date, "end_date");
    nb::object normalize = mod("normalize_yyyymmdd");
    // default_start and end_date must be stored before the lines below, which read them back from
    // self to derive the _ddb_ forms.
    nb::setattr(self, "default_start", normalize(start_date));
    nb::setattr(self, "end_date", normalize(end_date));
    // Fetched through self, although it is a static method, so that a subclass's replacement is
    // the one used.
    nb::object ddb = self.attr("_normalize_ddb_backtest_date");
    nb::setattr(self, "_ddb_start", ddb(self.attr("default_start")));
    nb::setattr(self, "_ddb_end", ddb(self.attr("end_date")));
}

// None passes through, a str is kept as it is, and anything else becomes its str() text. Exactly
// seven digits gain a trailing zero: the int 2024011 becomes "2024011" and then "20240110". Text
// of any other length, such as "2024-01-10", comes back unchanged.
nb::object normalize_ddb_backtest_date(nb::handle date_value) {
    if (date_value.is_none()) return nb::none();
    nb::object text = PyUnicode_Check(date_value.ptr()) ? nb::borrow(date_value) : nb::object(nb::str(date_value));
    // A str subclass may answer len() and isdigit() its own way: ask it.
    if (nb::len(text) == 7 && truthy(text.attr("isdigit")())) return text + nb::str("0");
    return text;
}

// Normalizes first and reformats second, so "20240105" ends as "2024-01-05". None is tested on the
// normalized value, not on the argument, because only that value reaches to_datetime. Text that
// does not fit %Y%m%d makes pandas raise instead of giving a wrong date.
nb::object kx_factor_date(nb::handle date_value) {
    arg_str_or_none(date_value, "date_value");
    nb::object normalized = mod("normalize_yyyymmdd")(date_value);
    if (normalized.is_none()) return nb::none();
    nb::object parsed = mod("pd").attr("to_datetime")(normalized, "format"_a = "%Y%m%d");
    return parsed.attr("strftime")("%Y-%m-%d");
}

// With a scalar fill_value, pandas spreads it over the given labels; the cells of reference are
// not read, only its index and columns.
nb::object empty_like(nb::handle reference, nb::handle fill_value) {
    return mod("pd").attr("DataFrame")(fill_value, "index"_a = reference.attr("index"),
                                       "columns"_a = reference.attr("columns"));
}

// ------------------------------------------------------------ factor reads

// get_factors(factor=..., start_date=..., end_date=...) on a client fetched now.
nb::object query_factors(nb::handle self, nb::handle factor) {
    // Shared by the single and the batch read: factor may be one name or a list of names. The
    // dates are converted at each call from the attributes on self, so both kinds of read cover
    // the same range.
    nb::object client = mod("get_instance")();
    nb::object to_query_date = self.attr("_kx_factor_date");
    nb::object start = to_query_date(self.attr("default_start"));
    nb::object end = to_query_date(self.attr("end_date"));
    return client.attr("get_factors")("factor"_a = factor, "start_date"_a = start, "end_date"_a = end);
}

// Runs a query for one name and lets _kx_factors_to_matrices reshape the answer. A result without
// rows is replaced by a fresh empty matrix, so the caller gets a frame rather than an error when
// the factor has no data.
nb::object read_normal_factor_matrix(nb::handle self, nb::handle name) {
    arg_str(name, "name");
    nb::object table = query_factors(self, name);
    // The one-element list matters: a table without a factorname column can be assigned to a
    // factor only when a single name is expected.
    nb::list expected;
    expected.append(name);
    nb::object matrices = call_method(self, "_kx_factors_to_matrices", table, expected);
    nb::object matrix = matrices.attr("get")(name);
    if (!has_rows(matrix)) return empty_matrix();
    return matrix;
}

// Rows (DataDate, ukey, x) to a date-by-code matrix: rows missing a part are
// dropped, the last row of a (ukey, DataDate) pair wins, then the pivot.
nb::object rows_to_matrix(nb::handle rows) {
    // pivot raises on a repeated (DataDate, ukey) pair, so duplicates have to go first. For one
    // pair with the values 1.0, 2.0 and NaN in table order, the NaN row is dropped, 2.0 is then
    // the last one left, and it fills the cell.
    nb::list keys;
    keys.append("ukey");
    keys.append("DataDate");
    nb::list all;
    all.append("ukey");
    all.append("DataDate");
    all.append("x");
    // Must run before the duplicates are removed; otherwise a later row with no value would win
    // over an earlier good one and the cell would be lost.
    nb::object kept = rows.attr("dropna")("subset"_a = all);
    kept = kept.attr("drop_duplicates")("subset"_a = keys, "keep"_a = "last");
    nb::object pivot = kept.attr("pivot")("index"_a = "DataDate", "columns"_a = "ukey", "values"_a = "x");
    return mod("clean_matrix")(pivot);
}

// Text that is not a number turns into NaN instead of raising, and the later dropna steps then
// remove it.
nb::object to_numbers(nb::handle column) {
    return mod("pd").attr("to_numeric")(column, "errors"_a = "coerce");
}

// Accepts two layouts. In the long one a column x holds the values and factorname tells the
// factors apart; in the wide one each factor has a column of its own name. Both are cut down to
// DataDate, ukey and x and handed to rows_to_matrix.
nb::dict kx_factors_to_matrices(nb::handle self, nb::handle df, nb::handle names) {
    (void)self;
    nb::object wanted = arg_list(names, "names");
    nb::dict result;
    // Every requested name is seeded first, so a caller finds an entry for each of them even when
    // the table is empty or lacks that factor.
    for (nb::handle name : wanted) result[name] = empty_matrix();
    if (!has_rows(df)) return result;

    // The columns are renamed and overwritten below; working on a copy leaves the caller's table
    // as it was.
    nb::object work = df.attr("copy")();
    nb::dict renames;
    renames["date"] = "DataDate";
    renames["value"] = "x";
    renames["factor"] = "factorname";
    renames["factor_name"] = "factorname";
    // pandas ignores renames for columns that are not there, so one map serves the different
    // spellings. "value" becomes "x", which is what selects the long layout further down.
    work = work.attr("rename")("columns"_a = renames);
    if (!has_column(work, "ukey") || !has_column(work, "DataDate"))
        raise_with(PyExc_KeyError, nb::str("因子查询返回结果缺少 ukey/date 列"));
    nb::object text_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Converted to text first because the .str accessor refuses numeric columns. The slice keeps
    // the first six characters, so "600000.SH" becomes "600000" and codes with and without a
    // suffix land in the same matrix column.
    work["ukey"] = work["ukey"].attr("astype")(text_type).attr("str")[nb::slice(nb::none(), nb::int_(6), nb::none())];
    work["DataDate"] = series_to_yyyymmdd(work["DataDate"]);

    nb::list columns;
    columns.append("DataDate");
    columns.append("ukey");
    columns.append("x");
    if (has_column(work, "x")) {
        work["x"] = to_numbers(work["x"]);
        if (has_column(work, "factorname")) {
            // Made text so that group names compare equal to the requested names, which are
            // dictionary keys in result.
            work["factorname"] = work["factorname"].attr("astype")(text_type);
            // Groups in the order their names first occur, rows in table order.
            nb::object groups = work.attr("groupby")("factorname", "sort"_a = false);
            for (nb::handle group : groups) {
                nb::object name = group[0];
                // Factors that were not asked for are skipped, which keeps the keys of result
                // equal to the requested names.
                if (!result.contains(name)) continue;
                result[name] = rows_to_matrix(nb::object(group[1])[columns]);
            }
        } else if (nb::len(names) == 1) {
            // With no factorname column the rows can belong only to the single requested name. For
            // several names there is no way to tell whose rows they are, so their matrices stay
            // empty.
            result[wanted[0]] = rows_to_matrix(work[columns]);
        }
        // The long layout ends here; the column-per-factor loop below is for tables without an x
        // column.
        return result;
    }
    for (nb::handle name : wanted) {
        // A name without a column keeps the empty matrix it was seeded with.
        if (!truthy(work.attr("columns").attr("__contains__")(name))) continue;
        nb::list picked;
        picked.append("DataDate");
        picked.append("ukey");
        picked.append(name);
        nb::dict to_x;
        to_x[name] = "x";
        // The selection and rename give this factor a frame of its own, so converting x below does
        // not touch the columns that later names still need.
        nb::object rows = work[picked].attr("rename")("columns"_a = to_x);
        rows["x"] = to_numbers(rows["x"]);
        result[name] = rows_to_matrix(rows);
    }
    return result;
}

// Stands in for a batch that failed on the network: each name gets its own empty matrix, so the
// retry loop sees them all as unread.
nb::dict empty_entries(nb::handle names) {
    nb::dict result;
    for (nb::handle name : names) result[name] = empty_matrix();
    return result;
}

// Tries one query for all names and then repairs the gaps with single queries. If B comes back
// empty in a batch of A, B and C, only B is queried again. If the batch query itself fails on the
// network, all three are.
nb::object read_normal_factor_batch(nb::handle self, nb::handle names) {
    arg_list(names, "names");
    // Handed to overridable methods below, so iterated as an object.
    nb::object wanted = parse_name_list(names);
    // An empty request ends here, before any client is fetched.
    if (nb::len(wanted) == 0) return nb::dict();
    nb::object result;
    try {
        nb::object table = query_factors(self, wanted);
        result = call_method(self, "_kx_factors_to_matrices", table, wanted);
    } catch (nb::python_error &error) {
        // Only network errors lead to the name-by-name road; others, such as the KeyError for a
        // table without ukey or date, go on to the caller.
        if (!is_network_error(error)) throw;
        // The batch did not arrive: every name is read on its own below.
        result = empty_entries(wanted);
    }
    nb::list missing;
    nb::object get = result.attr("get");
    for (nb::handle name : wanted)
        if (!has_rows(get(name))) missing.append(name);
    // These reads stand outside the try block, so a network error on a single name does reach the
    // caller. A name with no data simply ends with an empty matrix.
    for (nb::handle name : missing) result[name] = call_method(self, "_read_normal_factor_matrix", name);
    return result;
}

// None tells the callers that the batch has no rows for this name. Otherwise they get a copy
// sorted by date, and the matrix inside the batch keeps its own order.
nb::object sorted_if_rows(nb::handle batch, nb::handle name) {
    nb::object matrix = dict_get(batch, name);
    if (has_rows(matrix)) return matrix.attr("sort_index")();
    return nb::none();
}

// Without a batch the factor is queried; with one, the batch has the final word and no further
// query is made. Either way, a factor without rows becomes a frame on the labels of reference, so
// later steps find the expected shape.
nb::object read_or_empty(nb::handle self, nb::handle name, nb::handle reference, nb::handle batch) {
    arg_str(name, "name");
    arg_dict_or_none(batch, "batch");
    if (batch.is_none()) {
        nb::object matrix = call_method(self, "_read_normal_factor_matrix", name);
        if (has_rows(matrix)) return matrix;
        return call_method(self, "_empty_like", reference);
    }
    nb::object matrix = sorted_if_rows(batch, name);
    if (!matrix.is_none()) return matrix;
    return call_method(self, "_empty_like", reference);
}

// Unlike read_or_empty, this queries the factor again when the batch has no rows for it, and it
// may return a matrix without rows. It serves the required factors, for which no filler is made
// up.
nb::object batch_or_read(nb::handle self, nb::handle batch, nb::handle name) {
    arg_dict(batch, "batch");
    arg_str(name, "name");
    nb::object matrix = sorted_if_rows(batch, name);
    if (!matrix.is_none()) return matrix;
    return call_method(self, "_read_normal_factor_matrix", name);
}

// ------------------------------------------------------- membership masks

nb::dict component_matrices(nb::handle self, nb::handle component_names, nb::handle batch) {
    // Takes each mask's source from the batch when it has rows there, and from a single query
    // otherwise. Names that yield nothing are left out of the result instead of being given an
    // empty mask, since build_payload finds the gaps by looking for absent keys.
    nb::object names = arg_list(component_names, "component_names");
    arg_dict_or_none(batch, "batch");
    nb::dict result;
    for (nb::handle name : names) {
        nb::object matrix = batch.is_none() ? nb::object(nb::none()) : dict_get(batch, name);
        if (!has_rows(matrix)) {
            try {
                matrix = call_method(self, "_read_normal_factor_matrix", name);
            } catch (nb::python_error &error) {
                // A network failure costs only this name and the loop goes on; any other error
                // stops the whole read.
                if (!is_network_error(error)) throw;
                continue;  // reported with every other missing mask by the build
            }
        }
        // The second test covers the matrix just queried, which may be empty as well.
        if (!has_rows(matrix)) continue;
        nb::object mask = membership_mask(matrix);
        // The mask is a new frame: sort it only when its rows are out of order.
        if (!truthy(mask.attr("index").attr("is_monotonic_increasing"))) mask = mask.attr("sort_index")();
        result[name] = mask;
    }
    return result;
}

// ------------------------------------------------------ benchmark series

nb::object format_benchmark_daily_return(nb::handle self, nb::handle df, nb::handle benchmark_name,
                                         nb::handle index_code) {
    (void)self;
    // Reduces bars that may hold several indexes to one return Series, in a fixed order: dates are
    // normalized and sorted, the index is selected, the returns are found or derived, and only
    // then are duplicates and gaps removed.
    arg_str(benchmark_name, "benchmark_name");
    arg_str(index_code, "index_code");
    if (!has_rows(df))
        raise_with(PyExc_KeyError,
                   nb::str("基准日频数据为空: {} ({})").format(benchmark_name, index_code));
    nb::dict renames;
    renames["date"] = "DataDate";
    // Each benchmark is cut from the same table by read_benchmark_dict, so the changes below must
    // stay on a copy.
    nb::object work = df.attr("copy")().attr("rename")("columns"_a = renames);
    if (!has_column(work, "DataDate"))
        raise_with(PyExc_KeyError, nb::str("{} 基准缺少 DataDate 列").format(benchmark_name));
    work["DataDate"] = series_to_yyyymmdd(work["DataDate"]);
    nb::list date_column;
    date_column.append("DataDate");
    // Sorting has to come before pct_change, which compares each row with the one above it. The
    // dates are already in one text form here, so text order is date order.
    work = work.attr("dropna")("subset"_a = date_column).attr("sort_values")("DataDate");
    if (has_column(work, "ukey")) {
        nb::object text_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
        work["ukey"] = work["ukey"].attr("astype")(text_type);
        // Keeps the rows of one index only; without this, pct_change would compare the close of
        // one index with that of another. The code is compared whole, with no cut to six
        // characters. A table without a ukey column is taken as it is.
        work = work[work["ukey"].attr("__eq__")(index_code)];
    }
    if (!has_column(work, "daily_return")) {
        const char *chosen = nullptr;
        // The order is the priority: the first of these columns that exists is used, and close is
        // considered only when none of them does.
        for (const char *candidate : {"return", "returns", "pct_change", "change_rate"}) {
            if (has_column(work, candidate)) {
                chosen = candidate;
                break;
            }
        }
        if (chosen) {
            work["daily_return"] = to_numbers(work[chosen]);
        } else if (has_column(work, "close")) {
            // Closes of 100, 102 and 51 give NaN, 0.02 and -0.5. The first row has nothing to
            // compare with, so its date drops out in the final dropna.
            work["daily_return"] = to_numbers(work["close"]).attr("pct_change")();
        } else {
            raise_with(PyExc_KeyError, nb::str("{} 基准缺少 daily_return/close 列").format(benchmark_name));
        }
    }
    // Needed for a daily_return column that came with the table and may hold text; derived values
    // pass through unchanged.
    work["daily_return"] = to_numbers(work["daily_return"]);
    // Leaves one row per date, so the dates can serve as unique labels of the Series.
    work = work.attr("drop_duplicates")("subset"_a = date_column, "keep"_a = "last");
    nb::object series = work.attr("set_index")("DataDate")["daily_return"];
    // The Series name is fixed and does not tell which index it is; the key in the dictionary of
    // read_benchmark_dict does.
    return series.attr("rename")("composite_bars_return").attr("dropna")().attr("sort_index")();
}

nb::dict read_benchmark_dict(nb::handle self) {
    // Makes one query for the bars of all indexes and passes the whole table to each formatting
    // call, which picks out its own code. A single index without usable bars raises there and so
    // ends the whole read.
    nb::object client = mod("get_instance")();
    // The module constant is read as Python code would read it: any mapping.
    std::vector<std::array<nb::object, 2>> codes = items_of(mod("BENCHMARK_INDEX_CODES"));
    nb::list ukeys;
    for (const auto &[name, code] : codes) ukeys.append(code);
    // The dates go out as stored on self, not in the dashed form that query_factors uses.
    nb::object table = client.attr("get_composite_bars")("ukeys"_a = ukeys, "start_date"_a = self.attr("default_start"),
                                                         "end_date"_a = self.attr("end_date"));
    nb::dict result;
    for (const auto &[name, code] : codes)
        result[name] = call_method(self, "_format_benchmark_daily_return", table, name, code);
    return result;
}

// -------------------------------------------------------- read plan, payload

nb::object close_reference(nb::handle close) { return close * nb::int_(0) + nb::int_(1); }

// Both roads end in the same four-part tuple. The full one queries each factor separately; the
// incremental one starts from a single batch and falls back to single queries for the gaps.
nb::tuple read_source_data(nb::handle self, nb::handle incremental) {
    // Module names, rebindable: each is used as Python code would use it
    // (iterated, concatenated), so a tuple serves where a list stands.
    nb::object component_names = mod("get_component_factor_names")();
    nb::object required = mod("REQUIRED_FACTOR_NAMES");
    nb::object optional = mod("OPTIONAL_FACTOR_NAMES");
    nb::dict source;
    nb::object components;
    if (!truthy(incremental)) {
        // REQUIRED_FACTOR_NAMES has to contain "Close", because the line after this loop looks it
        // up in source.
        for (nb::handle name : required) source[name] = call_method(self, "_read_normal_factor_matrix", name);
        // Close times 0 plus 1 gives 1 wherever a finite price stands and keeps NaN where there is
        // none. An optional factor without data borrows the labels of this frame.
        nb::object reference = close_reference(source["Close"]);
        for (nb::handle name : optional) source[name] = call_method(self, "_read_or_empty", name, reference);
        components = call_method(self, "_component_matrices", component_names);
    } else {
        // Python refuses to add a tuple to a list, so the constant is turned into a list first.
        // The index constituents join the same query as the build inputs.
        nb::object wanted = nb::list(mod("BUILD_INPUT_NAMES")) + component_names;
        nb::object batch = call_method(self, "_read_normal_factor_batch", wanted);
        // Read ahead of the other factors because the reference depends on it; the loop over the
        // required names then skips it, which avoids a possible second query.
        source["Close"] = call_method(self, "_batch_or_read", batch, "Close");
        nb::object reference = close_reference(source["Close"]);
        components = call_method(self, "_component_matrices", component_names, "batch"_a = batch);
        for (nb::handle name : required) {
            if (nb::str(name).equal(nb::str("Close"))) continue;
            source[name] = call_method(self, "_batch_or_read", batch, name);
        }
        for (nb::handle name : optional)
            source[name] = call_method(self, "_read_or_empty", name, reference, "batch"_a = batch);
    }
    nb::object benchmarks = call_method(self, "_read_benchmark_dict");
    // build_payload unpacks these by position, so the order and the count of four must match
    // there.
    return nb::make_tuple(source, components, benchmarks, component_names);
}

nb::dict assemble_payload(nb::handle self, nb::handle data, nb::handle components, nb::handle benchmark_dict,
                          nb::handle component_names, nb::handle meta_time_key) {
    // Merges the base matrices, the membership masks and the benchmark series into one "data"
    // dictionary and describes them in "meta".
    arg_dict(data, "data");
    arg_dict(components, "component_matrices");
    arg_dict(benchmark_dict, "benchmark_dict");
    nb::object names = arg_list(component_names, "component_names");
    arg_str(meta_time_key, "meta_time_key");
    nb::object key_of = mod("component_dataset_key");
    nb::dict dataset_keys;
    // The same key_of names the masks in out_data, so a reader can go from a constituent name
    // through this map to its dataset.
    for (nb::handle name : names) dataset_keys[name] = key_of(name);
    nb::dict out_data = new_dict(data);
    // Written after the base matrices, so a mask whose key equals a name in data would replace
    // that entry.
    for (const auto &[name, mask] : items_of(components)) out_data[key_of(name)] = mask;
    out_data["benchmark_dict"] = benchmark_dict;

    nb::dict meta;
    meta["start_date"] = self.attr("default_start");
    meta["end_date"] = self.attr("end_date");
    meta["ddb_start"] = self.attr("_ddb_start");
    meta["ddb_end"] = self.attr("_ddb_end");
    meta["component_names"] = component_names;
    meta["component_dataset_keys"] = dataset_keys;
    // The caller picks the key, "created_at" or "updated_at". It is set last, so a key equal to
    // one of the entries above would overwrite it.
    meta[meta_time_key] = now_isoformat(mod("pd"));
    nb::dict payload;
    payload["version"] = mod("PREPARED_DATA_VERSION");
    payload["meta"] = meta;
    payload["data"] = out_data;
    return payload;
}

// Drives the whole build: read the sources, check that every mask arrived, compute the base
// matrices, assemble. Each step goes through a method on self, so a subclass can replace one
// without touching the rest.
nb::object build_payload(nb::handle self, nb::handle incremental, nb::handle meta_time_key) {
    arg_str(meta_time_key, "meta_time_key");
    // incremental is reduced to a real bool, so an override of _read_source_data receives True or
    // False whatever truthy value was passed.
    auto [source, components, benchmarks, names] =
        unpack<4>(call_method(self, "_read_source_data", nb::bool_(truthy(incremental))));
    // component_matrices drops names silently, so this is where the gaps become an error. The full
    // list is collected first, so one message names all the absent masks, and it is raised before
    // the matrices are computed.
    nb::list missing;
    for (nb::handle name : names)
        if (!truthy(components.attr("__contains__")(name))) missing.append(name);
    if (nb::len(missing) > 0)
        raise_with(PyExc_ValueError,
                   nb::str("成分股矩阵缺失，无法精确生成二进制缓存: ") + nb::repr(missing));
    nb::object data = call_method(self, "_build_from_matrices", source);
    return call_method(self, "_assemble_payload", data, components, benchmarks, names, meta_time_key);
}

// The two arguments are incremental and meta_time_key; this pair and the one in build_incremental
// are the only difference between the public builds.
nb::object build(nb::handle self) { return call_method(self, "_build_payload", false, "created_at"); }

nb::object build_incremental(nb::handle self) { return call_method(self, "_build_payload", true, "updated_at"); }

}  // namespace

void register_builder_class(nb::module_ &m) {
    // One annotation text shared by the signatures below that take or return matrices by name.
    const char *frames = "dict[str, pd.DataFrame]";
    ClassBody cls(m, "GroupPreparedDataBuilder");
    cls.def({"__init__", {{"self"}, {"start_date", "str"}, {"end_date", "str"}}, "None",
             R"doc(A builder of the dates from start_date to end_date ("YYYYMMDD", "YYYY-MM-DD" or any form
normalize_yyyymmdd reads), both included.)doc"},
            &builder_init);
    cls.def_static({"_normalize_ddb_backtest_date", {{"date_value"}}, nullptr,
                    R"doc(A date value as "YYYYMMDD" text (None stays None).)doc"},
                   &normalize_ddb_backtest_date);
    cls.def_static({"_kx_factor_date", {{"date_value", "str | None"}}, "str | None",
                    R"doc("YYYYMMDD" text as the "YYYY-MM-DD" text of factor queries (None stays None).)doc"},
                   &kx_factor_date);
    // The NaN default matters to _read_or_empty, which passes only the reference and relies on it
    // for the cells.
    cls.def_static({"_empty_like", {{"reference", "pd.DataFrame"}, {"fill_value", nullptr, kx::numpy_nan}}, "pd.DataFrame",
                    R"doc(A matrix on the labels of reference, every cell fill_value.)doc"},
                   &empty_like);
    // The C++ code calls this and other methods by their name string through call_method, so a
    // rename here must be carried into those strings too.
    cls.def({"_read_normal_factor_matrix", {{"self"}, {"name", "str"}}, "pd.DataFrame",
             R"doc(One factor over the builder's dates as a date-by-stock matrix.)doc"},
            &read_normal_factor_matrix);
    cls.def({"_kx_factors_to_matrices", {{"self"}, {"df", "pd.DataFrame | None"}, {"names", "list[str]"}}, frames,
             R"doc(The narrow factor table of a query as one date-by-stock matrix per factor name.)doc"},
            &kx_factors_to_matrices);
    cls.def({"_read_normal_factor_batch", {{"self"}, {"names", "list[str]"}}, frames,
             R"doc(Several factors in one query, as one matrix per name.)doc"},
            &read_normal_factor_batch);
    // Leaving batch out gives None, which selects the separate query; the full build relies on
    // that default here and in _component_matrices.
    cls.def({"_read_or_empty",
             {{"self"}, {"name", "str"}, {"reference", "pd.DataFrame"}, {"batch", "dict[str, pd.DataFrame] | None", kx::none}},
             "pd.DataFrame",
             R"doc(The factor's matrix from the batch or its own query; an empty matrix like reference when it
has no data.)doc"},
            &read_or_empty);
    cls.def({"_batch_or_read", {{"self"}, {"batch", frames}, {"name", "str"}}, "pd.DataFrame",
             R"doc(The factor's matrix from the batch, else from a query of its own.)doc"},
            &batch_or_read);
    cls.def({"_component_matrices",
             {{"self"}, {"component_names", "list[str]"}, {"batch", "dict[str, pd.DataFrame] | None", kx::none}},
             frames, R"doc(The index-membership matrix of every constituent name.)doc"},
            &component_matrices);
    cls.def({"_format_benchmark_daily_return",
             {{"self"}, {"df", "pd.DataFrame"}, {"benchmark_name", "str"}, {"index_code", "str"}},
             "pd.Series", R"doc(The daily returns (ratios) of one index from its bars, by "YYYYMMDD" date.)doc"},
            &format_benchmark_daily_return);
    cls.def({"_read_benchmark_dict", {{"self"}}, "dict[str, pd.Series]",
             R"doc(The daily-return Series of every benchmark index, by name.)doc"},
            &read_benchmark_dict);
    cls.def({"_read_source_data", {{"self"}, {"incremental", "bool"}},
             "tuple[dict[str, pd.DataFrame], dict[str, pd.DataFrame], dict[str, pd.Series], list[str]]",
             R"doc(The source matrices, the membership matrices, the benchmark series and the constituent names.)doc"},
            &read_source_data);
    cls.def({"_assemble_payload",
             {{"self"}, {"data", frames}, {"component_matrices", frames}, {"benchmark_dict", "dict[str, pd.Series]"},
              {"component_names", "list[str]"}, {"meta_time_key", "str"}},
             "dict", R"doc(The prepared-data payload: version, meta and data.)doc"},
            &assemble_payload);
    cls.def({"_build_from_matrices", {{"self"}, {"source", frames}}, frames,
             R"doc(The twelve base matrices from the source matrices.)doc"},
            &build_from_matrices);
    cls.def({"_build_payload", {{"self"}, {"incremental", "bool"}, {"meta_time_key", "str"}}, "dict",
             R"doc(Read the sources and assemble the payload, its time stamp under meta_time_key.)doc"},
            &build_payload);
    cls.def({"build", {{"self"}}, "dict",
             R"doc(Build the prepared data of the builder's dates from the data service (full build).

Queries go through the package's client singleton (kestrix.singleton). Returns the payload
{"version": 1, "meta": {...}, "data": {...}}: "data" maps each dataset name of
BASE_MATRIX_DTYPE and each index-membership key to a date-by-stock DataFrame ("YYYYMMDD" row
labels, 6-character stock codes as columns; prices as prices, masks as bool), and
"benchmark_dict" to {name: daily-return Series (ratios)}. Hand it to the store's write_full.)doc"},
            &build);
    cls.def({"build_incremental", {{"self"}}, "dict",
             R"doc(Build the payload of the builder's dates along the incremental road (meta "updated_at").

Same layout as build(); build_incremental_write_window cuts it to a write window for update_tail.)doc"},
            &build_incremental);
    // The class derives from plain object, and its state is the four attributes that builder_init
    // sets on the instance, which the methods read back by name.
    cls.make(nb::make_tuple(nb::module_::import_("builtins").attr("object")),
             "Builds the prepared-data payload of one date range from the data service, in full or along the "
             "incremental road, through the package's client singleton.");
}

}  // namespace kx::prepare
