// The tail update: merge recent rows into every dataset, in place when no
// stored row moves, else by rebuilding the file; then stamp and save the
// metadata.
//
// A merge is planned in full (labels, new layout, fill and cast of the
// values, the file's name and size) before it writes anything: pandas cleans
// and casts the update here, the core merges the labels (tail_merge.h) and
// checks the files (store_io.h). update_tail plans every merge and checks
// the payload's benchmark names and meta before the first file is written:
// an update that answers False or fails on its input leaves the store exactly
// as it was.
#include <Python.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store.h"
#include "store_io.h"
#include "store_lock.h"
#include "store_name_clash.h"
#include "tail_merge.h"

namespace kx::store {

using namespace nb::literals;

namespace {

struct Labels {
    std::vector<nb::str> owned;
    std::vector<std::string_view> text;

    void add(nb::str label) {
        text.push_back(utf8_view(label));
        owned.push_back(std::move(label));
    }
    size_t size() const { return text.size(); }
    nb::list to_list() const {
        nb::list out;
        for (const nb::str &label : owned) out.append(label);
        return out;
    }
};

// Labels as the metadata keeps them: each must be text.
Labels stored_labels(nb::handle labels, const char *what) {
    Labels out;
    for (nb::handle label : labels) out.add(label_text(label, what));
    return out;
}

// Labels of a cleaned frame's axis, as text.
Labels axis_labels(nb::handle axis) {
    Labels out;
    for (nb::handle label : elements_of(axis)) out.add(text_of(label));
    return out;
}

// One dataset's merge, worked out before anything is written.
struct TailPlan {
    nb::object info;
    Dataset dataset;
    nb::object frame;  // the update: cleaned, widened to the final columns, cast
    nb::list final_columns;
    nb::list extra_columns;
    bool empty = true;
    nb::list final_index;
    nb::list new_index;
    nb::object values;  // C-ordered, new_index rows by final_columns
    bool rebuild = false;
    std::uint64_t first = 0;
    std::uint64_t row_width = 0;
    std::uint64_t final_rows = 0;
};

// The dataset the plan merges into, checked (describe_dataset) and its file
// found long enough for its recorded shape.
void plan_dataset(nb::handle self, nb::handle metadata, nb::handle key, TailPlan &plan) {
    plan.info = metadata[nb::str("datasets")][key];
    plan.dataset = describe_dataset(self, plan.info);
    std::string path = plan.dataset.fs_path;
    std::uint64_t need = plan.dataset.nbytes;
    nb::gil_scoped_release release;
    core::check_file_size(path, need);
}

// The merged columns into the plan (core::merge_columns); returns the update
// widened to them. `column_texts` are the cleaned update's column labels.
nb::object plan_columns(TailPlan &plan, nb::object update, nb::handle column_texts) {
    nb::object stored_columns = plan.info["columns"];
    if (PyList_CheckExact(stored_columns.ptr()) && stored_columns.equal(column_texts)) {
        // The usual case: the same stocks in the same order.
        plan.final_columns = nb::borrow<nb::list>(stored_columns);
        return update;
    }
    Labels old_columns = stored_labels(stored_columns, "columns");
    Labels new_columns = stored_labels(column_texts, "columns");
    core::ColumnMerge merge = core::merge_columns(old_columns.text, new_columns.text);
    plan.final_columns = old_columns.to_list();
    for (size_t i : merge.added) {
        plan.extra_columns.append(new_columns.owned[i]);
        plan.final_columns.append(new_columns.owned[i]);
    }
    // New columns mean new row widths: the file is rebuilt.
    plan.rebuild = !merge.added.empty();
    if (merge.update_in_order) return update;
    return update.attr("reindex")("columns"_a = plan.final_columns);
}

// The update cast to the dataset's dtype.
nb::object cast_update(nb::handle self, nb::object update, nb::handle dtype) {
    if (text_of(dtype.attr("kind")).equal(nb::str("b"))) {
        // Cells the update does not fill become False, not True (NaN casts to True).
        nb::object missing = update.attr("isna")().attr("to_numpy")().attr("any")();
        if (truthy(missing)) {
            nb::object fill = self.attr("_missing_value_for_dtype")(dtype);
            update = update.attr("astype")("object").attr("fillna")(fill);
        }
    }
    return update.attr("astype")(dtype);
}

// The merged rows into the plan (core::merge_rows), with the update's values
// in the merged layout.
void plan_rows(TailPlan &plan) {
    Labels old_index = stored_labels(plan.info["index"], "index");
    Labels new_index = axis_labels(plan.frame.attr("index"));
    core::RowMerge merge = core::merge_rows(old_index.text, new_index.text);
    for (const core::RowSource &row : merge.rows)
        plan.final_index.append((row.from_update ? new_index : old_index).owned[row.position]);

    plan.row_width = nb::len(plan.final_columns);
    plan.final_rows = merge.rows.size();
    plan.new_index = new_index.to_list();
    plan.values = mod("np").attr("ascontiguousarray")(
        plan.frame.attr("to_numpy")("dtype"_a = plan.dataset.dtype, "copy"_a = false));
    nb::object shape = plan.values.attr("shape");
    if (nb::cast<std::uint64_t>(shape[0]) != new_index.size() ||
        nb::cast<std::uint64_t>(shape[1]) != plan.row_width)
        raise_value_error(nb::str("更新数据的形状 {} 与新布局 ({}, {}) 不符")
                              .format(shape, new_index.size(), plan.row_width));
    plan.rebuild = plan.rebuild || !merge.in_place;
    plan.first = merge.first;
}

// One dataset's merge: the update cleaned, widened to the merged columns and
// cast by pandas; the labels merged by the core.
TailPlan plan_tail(nb::handle self, nb::handle metadata, nb::handle key, nb::handle matrix) {
    TailPlan plan;
    plan_dataset(self, metadata, key, plan);
    nb::list column_texts;
    nb::object update = clean_matrix_with_columns(matrix, nb::none(), &column_texts);
    update = plan_columns(plan, update, column_texts);
    plan.frame = cast_update(self, update, plan.dataset.dtype);
    if (nb::len(plan.frame) == 0) return plan;
    plan.empty = false;
    plan_rows(plan);
    return plan;
}

// Label work shared by the datasets of one update: most of them carry the
// same stocks and dates, so each distinct label list is normalised and
// compared once.
struct PlanCache {
    // A raw column Index -> its normalised texts (None when they repeat).
    std::vector<std::pair<nb::object, nb::object>> columns;
    // (normalised texts, stored columns) -> whether they are equal.
    std::vector<std::tuple<nb::object, nb::object, bool>> same_columns;
    // (stored index, rows kept, new labels) -> merged index.
    std::vector<std::tuple<nb::object, size_t, nb::object, nb::object>> merged;
};

bool same_labels(nb::handle a, nb::handle b) { return a.is(b) || a.equal(b); }

// Position of the first label of `labels` (a list of str, ascending) that is
// not less than `label`.
size_t lower_bound(nb::handle labels, nb::handle label) {
    size_t lo = 0, hi = static_cast<size_t>(PyList_GET_SIZE(labels.ptr()));
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = PyUnicode_Compare(PyList_GET_ITEM(labels.ptr(), mid), label.ptr());
        if (c == -1 && PyErr_Occurred()) throw nb::python_error();
        if (c < 0) lo = mid + 1; else hi = mid;
    }
    return lo;
}

// The usual daily update planned without building a cleaned frame: a plain
// DataFrame whose labels need no parsing or dropping, with the stored stocks
// in the stored order, values already of the stored dtype, and dates that
// either follow the stored ones or rewrite the stored tail and follow it.
// Gives exactly the plan of plan_tail; false (planning nothing) for any other
// update, which then takes plan_tail.
bool plan_tail_fast(nb::handle self, nb::handle metadata, nb::handle key, nb::handle matrix,
                    PlanCache &cache, TailPlan &plan) {
    if (!Py_IS_TYPE(matrix.ptr(), reinterpret_cast<PyTypeObject *>(mod("pd").attr("DataFrame").ptr())))
        return false;
    nb::object info = metadata[nb::str("datasets")][key];
    if (!PyDict_CheckExact(info.ptr())) return false;
    nb::object stored_columns = info["columns"], stored_index = info["index"];
    if (!PyList_CheckExact(stored_columns.ptr()) || !PyList_CheckExact(stored_index.ptr())) return false;

    nb::object raw_columns = matrix.attr("columns");
    nb::object texts;
    for (auto &[raw, known] : cache.columns)
        if (raw.is(raw_columns) || truthy(raw.attr("equals")(raw_columns))) texts = known;
    if (!texts.is_valid()) {
        nb::list list;
        bool repeats = false;
        if (!str_column_texts(raw_columns, &list, &repeats)) return false;
        texts = repeats ? nb::none() : nb::object(list);
        cache.columns.emplace_back(raw_columns, texts);
    }
    if (texts.is_none()) return false;
    int same = -1;
    for (auto &[t, stored, equal] : cache.same_columns)
        if (t.is(texts) && stored.is(stored_columns)) same = equal;
    if (same < 0) {
        same = same_labels(texts, stored_columns);
        cache.same_columns.emplace_back(texts, stored_columns, same != 0);
    }
    if (!same) return false;

    nb::list new_index;
    if (!plain_date_texts(matrix.attr("index"), &new_index)) return false;
    const size_t n = nb::len(new_index);
    if (n == 0) return false;
    for (size_t i = 1; i < n; ++i) {
        int c = PyUnicode_Compare(PyList_GET_ITEM(new_index.ptr(), i - 1), PyList_GET_ITEM(new_index.ptr(), i));
        if (c == -1 && PyErr_Occurred()) throw nb::python_error();
        if (c >= 0) return false;  // repeated or unsorted dates
    }

    plan.info = info;
    plan.dataset = describe_dataset(self, info);
    const Dataset &d = plan.dataset;
    nb::object values = matrix.attr("to_numpy")();
    if (!truthy(values.attr("dtype").attr("__eq__")(d.dtype))) return false;

    // Stored dates from the update's first one on must be exactly the
    // update's leading dates; the rest are new dates after the stored ones.
    const size_t old_rows = static_cast<size_t>(PyList_GET_SIZE(stored_index.ptr()));
    const size_t kept = lower_bound(stored_index, new_index[0]);
    const size_t overlap = old_rows - kept;
    if (overlap > n) return false;
    for (size_t i = 0; i < overlap; ++i) {
        int c = PyUnicode_Compare(PyList_GET_ITEM(stored_index.ptr(), kept + i), PyList_GET_ITEM(new_index.ptr(), i));
        if (c == -1 && PyErr_Occurred()) throw nb::python_error();
        if (c != 0) return false;
    }
    nb::object final_index;
    for (auto &[stored, k, labels, merged] : cache.merged)
        if (stored.is(stored_index) && k == kept && same_labels(labels, new_index)) final_index = merged;
    if (!final_index.is_valid()) {
        final_index = overlap == n ? stored_index
                                   : nb::steal(PySequence_Concat(
                                         stored_index.ptr(),
                                         nb::steal(PyList_GetSlice(new_index.ptr(), overlap, n)).ptr()));
        if (!final_index.is_valid()) throw nb::python_error();
        cache.merged.emplace_back(stored_index, kept, new_index, final_index);
    }

    plan.frame = nb::borrow(matrix);
    plan.final_columns = expect<nb::list>(stored_columns, "final_columns");
    plan.empty = false;
    plan.final_index = expect<nb::list>(final_index, "final_index");
    plan.new_index = new_index;
    plan.values = mod("np").attr("ascontiguousarray")(values);
    plan.row_width = d.columns;
    plan.final_rows = nb::len(final_index);
    plan.first = kept;
    return true;
}

void log_extra_columns(nb::handle key, const TailPlan &plan) {
    if (nb::len(plan.extra_columns) == 0) return;
    nb::object sample = nb::steal(PyList_GetSlice(plan.extra_columns.ptr(), 0, 5));
    mod("logger").attr("debug")("%s 出现新增股票列，扩列更新，示例: %s", key, sample);
}

// The merged layout, into the dataset's info record.
void record_layout(TailPlan &plan) {
    nb::list shape;
    shape.append(nb::int_(plan.final_rows));
    shape.append(nb::int_(plan.row_width));
    plan.info["columns"] = plan.final_columns;
    plan.info["index"] = plan.final_index;
    plan.info["shape"] = shape;
}

std::string build_rebuilt_file(nb::handle self, nb::handle info, nb::handle final_columns,
                               nb::handle final_index, nb::handle new_index,
                               nb::handle update_values);

// One merge written on its own (the merge method called by itself): the
// rows in place, or the file rebuilt through self._rewrite_matrix_with_new_layout.
void apply_tail(nb::handle self, nb::handle key, TailPlan &plan) {
    log_extra_columns(key, plan);
    if (plan.empty) return;
    if (plan.rebuild) {
        self.attr("_rewrite_matrix_with_new_layout")(plan.info, plan.final_columns, plan.final_index,
                                                     plan.new_index, plan.values);
    } else {
        const Dataset &d = plan.dataset;
        const std::uint64_t row_bytes = plan.row_width * d.itemsize;
        const std::uint64_t offset = plan.first * row_bytes;
        const std::uint64_t final_size = core::matrix_bytes(plan.final_rows, plan.row_width, d.itemsize);
        Buffer values(plan.values, PyBUF_C_CONTIGUOUS);
        values.require(nb::len(plan.new_index) * row_bytes, "the update's values");
        const void *p = values.view.buf;
        size_t n = static_cast<size_t>(values.view.len);
        std::string path = d.fs_path;
        std::uint64_t need = d.nbytes;
        nb::gil_scoped_release release;
        core::overwrite_and_truncate(path, need, offset, p, n, final_size);
    }
    record_layout(plan);
}

// ---------------------------------------------------------------- methods

nb::object missing_value_for_dtype(nb::handle dtype) {
    nb::str kind = text_of(dtype.attr("kind"));
    if (kind.equal(nb::str("b"))) return nb::bool_(false);
    if (kind.equal(nb::str("f")) || kind.equal(nb::str("c"))) return nb::float_(std::nan(""));
    return nb::int_(0);
}

// Build the dataset file of `info` in its new layout as a temporary file in
// the store directory (not fsynced, not renamed) and return that file's path.
// The live file is only read.
std::string build_rebuilt_file(nb::handle self, nb::handle info, nb::handle final_columns,
                               nb::handle final_index, nb::handle new_index,
                               nb::handle update_values) {
    Dataset d = describe_dataset(self, info);
    nb::object np = mod("np");
    nb::object values = np.attr("ascontiguousarray")(update_values, "dtype"_a = d.dtype);

    Labels old_labels = stored_labels(info["index"], "index");
    Labels final_labels = stored_labels(final_index, "final_index");
    Labels update_labels = stored_labels(new_index, "new_index");
    const std::uint64_t new_columns = nb::len(final_columns);
    nb::object shape = values.attr("shape");
    if (nb::len(shape) != 2 || nb::cast<std::uint64_t>(shape[0]) != update_labels.size() ||
        nb::cast<std::uint64_t>(shape[1]) != new_columns)
        raise_value_error(nb::str("更新数据的形状 {} 与新布局 ({}, {}) 不符")
                              .format(shape, update_labels.size(), new_columns));

    core::RebuildRows rows = core::rebuild_rows(old_labels.text, final_labels.text, update_labels.text);
    if (rows.missing)
        raise_value_error(nb::str("更新日期不在新的日期索引中: {}").format(nb::str(update_labels.text[*rows.missing].data(),
                                                update_labels.text[*rows.missing].size())));

    nb::object fill = np.attr("array")(self.attr("_missing_value_for_dtype")(d.dtype), "dtype"_a = d.dtype);
    nb::bytes fill_bytes = expect<nb::bytes>(fill.attr("tobytes")(), "fill value bytes");
    // The kernel copies itemsize bytes of the fill into every new cell.
    if (fill_bytes.size() != d.itemsize)
        raise_value_error(nb::str("填充值的字节数与数据类型不符: {}").format(d.dtype));
    nb::object file = info["file"];
    nb::object tmp = self.attr("store_dir") /
                     nb::str("{}.tmp_{}").format(file, time_stamp_ms());
    std::string tmp_path = fs_path(tmp);

    Buffer update_bytes(values, PyBUF_C_CONTIGUOUS);
    update_bytes.require(update_labels.size() * new_columns * d.itemsize, "the update's values");
    core::RebuildLayout layout;
    layout.old_rows = d.rows;
    layout.old_columns = d.columns;
    layout.new_rows = final_labels.size();
    layout.new_columns = new_columns;
    layout.itemsize = d.itemsize;
    layout.fill = fill_bytes.c_str();
    layout.old_to_new = rows.old_to_new.data();
    layout.update_rows = rows.update_rows.data();
    layout.update_count = rows.update_rows.size();
    layout.update_values = update_bytes.view.buf;
    std::string source = d.fs_path;
    core::WaitLimit limit = wait_limit(self);
    nb::gil_scoped_release release;
    core::build_rebuilt_matrix(source, tmp_path, layout, limit);
    return tmp_path;
}

// The file's name inside the store directory, as the file system spells it.
std::string file_name(nb::handle info) { return fs_path(info["file"]); }

void rewrite_matrix_with_new_layout(nb::handle self, nb::handle info, nb::handle final_columns,
                                    nb::handle final_index, nb::handle new_index,
                                    nb::handle update_values) {
    std::string tmp_path =
        build_rebuilt_file(self, info, final_columns, final_index, new_index, update_values);
    std::string target = describe_dataset(self, info).fs_path;
    std::string dir = fs_path(self.attr("store_dir"));
    nb::gil_scoped_release release;
    core::sync_files({tmp_path});
    core::rename_path(tmp_path, target);
    core::sync_directory(dir);
}

nb::object append_or_overwrite_tail(nb::handle self, nb::handle metadata, nb::handle key,
                                    nb::handle matrix) {
    arg_dict(metadata, "metadata");
    arg_str(key, "key");
    TailPlan plan = plan_tail(self, metadata, key, matrix);
    apply_tail(self, key, plan);
    return nb::bool_(true);
}

// {**merged, **more}: `more` must be a mapping.
void merge_mapping(nb::dict merged, nb::handle more) {
    if (!PyDict_Check(more.ptr()) && !nb::hasattr(more, "keys")) {
        nb::object message = nb::str("'{}' object is not a mapping").format(
            nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(more.ptr()))).attr("__name__"));
        PyErr_SetObject(PyExc_TypeError, message.ptr());
        throw nb::python_error();
    }
    if (PyDict_Update(merged.ptr(), more.ptr()) != 0) throw nb::python_error();
}

// The data file of a dataset as the metadata records it (None where the
// record lacks it: the merge raises for that at its own step).
nb::object recorded_file(nb::handle datasets, nb::handle key) {
    if (!PyDict_Check(datasets.ptr())) return nb::none();
    PyObject *info = PyDict_GetItemWithError(datasets.ptr(), key.ptr());
    if (!info) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    if (!PyDict_Check(info)) return nb::none();
    PyObject *file = PyDict_GetItemWithError(info, nb::str("file").ptr());
    if (!file && PyErr_Occurred()) throw nb::python_error();
    return file ? nb::borrow(file) : nb::none();
}

// Two names of the update (datasets, or benchmark names the store registers)
// whose merges would write one file are refused before anything is planned:
// one name's rows would land in the other's data.
void refuse_shared_files(nb::handle self, nb::handle metadata, nb::handle payload) {
    if (!PyDict_Check(metadata.ptr())) return;
    PyObject *datasets_item = PyDict_GetItemWithError(metadata.ptr(), nb::str("datasets").ptr());
    if (!datasets_item && PyErr_Occurred()) throw nb::python_error();
    nb::object datasets = datasets_item ? nb::borrow(datasets_item) : nb::none();
    FileClaims claims;
    for (nb::handle key : self.attr("matrix_dtype"))
        claims.claim(FileClaims::named("数据集", key), recorded_file(datasets, key));
    PyObject *registered = PyDict_GetItemWithError(metadata.ptr(), nb::str("benchmarks").ptr());
    if (!registered && PyErr_Occurred()) throw nb::python_error();
    nb::object benchmark_dict = benchmark_dict_or_none(payload);
    if (registered && PyDict_Check(registered) && !benchmark_dict.is_none()) {
        for (const auto &[name, series] : items_of(benchmark_dict)) {
            PyObject *key = PyDict_GetItemWithError(registered, text_of(name).ptr());
            if (!key && PyErr_Occurred()) throw nb::python_error();
            if (key) claims.claim(FileClaims::named("基准", name), recorded_file(datasets, key));
        }
    }
    claims.check_case(fs_path(self.attr("store_dir")), "metadata.pkl");
}

nb::object update_tail(nb::handle self, nb::handle payload_arg) {
    nb::dict payload = arg_dict(payload_arg, "payload");
    GcPause pause;
    StoreGuard guard(self, self.attr("store_dir"), StoreGuard::Mode::write);
    nb::object metadata = open_for_change(self);
    refuse_shared_files(self, metadata, payload);

    // The store's own merge plans every dataset first and writes the whole
    // change as one step; an overriding merge or rebuild is called per
    // dataset in turn, as it expects.
    bool direct = calls_base_method(self, "_append_or_overwrite_tail") &&
                  calls_base_method(self, "_rewrite_matrix_with_new_layout");

    // Plans first: missing keys, bad casts, unsafe file names and short files
    // raise here, before any file changes.
    std::vector<std::pair<nb::object, nb::object>> updates;  // (key, frame)
    std::vector<std::pair<nb::object, TailPlan>> plans;
    PlanCache cache;
    auto plan = [&](nb::handle key, nb::handle matrix) {
        TailPlan fast;
        if (plan_tail_fast(self, metadata, key, matrix, cache, fast)) return fast;
        return plan_tail(self, metadata, key, matrix);
    };
    for (nb::handle key : self.attr("matrix_dtype")) {
        nb::object matrix = payload["data"][key];
        if (direct) plans.emplace_back(nb::borrow(key), plan(key, matrix));
        updates.emplace_back(nb::borrow(key), matrix);
    }
    bool all_registered = true;
    nb::object pd = mod("pd");
    for (const auto &[benchmark, series] : items_of(payload["data"]["benchmark_dict"])) {
        nb::object benchmarks = metadata[nb::str("benchmarks")];
        nb::str name = text_of(benchmark);
        int registered = PySequence_Contains(benchmarks.ptr(), name.ptr());
        if (registered < 0) throw nb::python_error();
        if (!registered) {
            all_registered = false;
            continue;
        }
        nb::object key = benchmarks[name];
        nb::object frame =
            pd.attr("Series")(series, "name"_a = "composite_bars_return").attr("to_frame")();
        updates.emplace_back(key, frame);
        if (direct) plans.emplace_back(key, plan(key, frame));
    }
    if (!all_registered) return nb::bool_(false);

    nb::dict meta;
    merge_mapping(meta, metadata.attr("get")("meta", nb::dict()));
    merge_mapping(meta, payload.contains("meta") ? nb::object(payload["meta"]) : nb::object(nb::dict()));
    meta["updated_at"] = nb::str("");
    // The merged meta must pickle and encode as JSON before any file changes.
    pickle_bytes(meta);
    mod("json").attr("dumps")(meta, "ensure_ascii"_a = false, "indent"_a = 2);

    core::StoreChange change;
    std::vector<std::unique_ptr<Buffer>> held;
    std::vector<std::string> built;  // rebuilt temporaries, removed if the change fails
    // An overriding merge writes each dataset's live file as it goes: readers
    // are kept out from the first of them to the new metadata.
    std::optional<core::PublishScope> readers_out;
    try {
        if (!direct) {
            core::WaitLimit limit = wait_limit(self);
            std::string dir = fs_path(self.attr("store_dir"));
            nb::gil_scoped_release release;
            readers_out.emplace(dir, limit);
        }
        if (!direct) {
            nb::object merge = self.attr("_append_or_overwrite_tail");
            for (auto &[key, frame] : updates)
                if (!truthy(merge(metadata, key, frame))) return nb::bool_(false);
        }
        SharedLists shared;
        for (auto &[key, plan] : plans) {
            log_extra_columns(key, plan);
            if (plan.empty) continue;
            plan.final_columns = expect<nb::list>(shared.share(plan.final_columns), "final_columns");
            plan.final_index = expect<nb::list>(shared.share(plan.final_index), "final_index");
            const Dataset &d = plan.dataset;
            if (plan.rebuild) {
                built.push_back(build_rebuilt_file(self, plan.info, plan.final_columns,
                                                   plan.final_index, plan.new_index, plan.values));
                std::string tmp_name = built.back().substr(built.back().find_last_of('/') + 1);
                change.replacements.push_back({file_name(plan.info), tmp_name});
            } else {
                held.push_back(std::make_unique<Buffer>(plan.values, PyBUF_C_CONTIGUOUS));
                held.back()->require(nb::len(plan.new_index) * plan.row_width * d.itemsize, "the update's values");
                core::InPlaceWrite write;
                write.name = file_name(plan.info);
                write.required = d.nbytes;
                write.offset = plan.first * plan.row_width * d.itemsize;
                write.data = held.back()->view.buf;
                write.size = static_cast<size_t>(held.back()->view.len);
                write.final_size = core::matrix_bytes(plan.final_rows, plan.row_width, d.itemsize);
                change.writes.push_back(std::move(write));
            }
            record_layout(plan);
        }

        nb::object stamp = now_text();
        metadata[nb::str("updated_at")] = stamp;
        meta["updated_at"] = stamp;
        metadata[nb::str("meta")] = meta;
        publish_change(self, metadata, change);
    } catch (...) {
        for (const std::string &path : built) ::unlink(path.c_str());
        throw;
    }
    return nb::bool_(true);
}

}  // namespace

void register_missing_value(ClassBody &cls) {
    cls.def_static({"_missing_value_for_dtype", {{"dtype", "np.dtype"}}, nullptr,
                    R"doc(The fill value of a cell that a tail update has no value for: False for bool, else NaN.)doc"},
                   &missing_value_for_dtype);
}

void register_tail_methods(ClassBody &cls) {
    cls.def({"_rewrite_matrix_with_new_layout",
             {{"self"}, {"info"}, {"final_columns"}, {"final_index"}, {"new_index"}, {"update_values"}},
             "None",
             R"doc(Rewrite one dataset's file for new labels, with the update's rows written in.)doc"},
            &rewrite_matrix_with_new_layout);
    cls.def({"_append_or_overwrite_tail", {{"self"}, {"metadata", "dict"}, {"key", "str"}, {"matrix", "pd.DataFrame"}},
             "bool",
             R"doc(Merge one matrix into its dataset at the tail, in place or by a rewrite.)doc"},
            &append_or_overwrite_tail);
    cls.def({"update_tail", {{"self"}, {"payload", "dict"}}, "bool",
             R"doc(Top the store up with a payload of new (or rewritten) last dates.

payload has the layout that write_full takes, usually from build_incremental_write_window. Its rows
replace the stored rows of the same dates, new dates are inserted in date order and new stock
columns widen the matrices (their other cells missing: NaN, or False for bool datasets). The change
becomes visible as a whole: loads meanwhile see the old state, or wait only while it is published; another
writer meanwhile gets BlockingIOError, and a killed update leaves the old state. Publishing waits
for loads already under way, at most self.lock_timeout seconds (default 10.0): past it the update
raises TimeoutError naming the store directory and changes nothing; Ctrl-C ends a wait at once.
Returns False, changing nothing, when the payload names a benchmark that the store does not hold;
True otherwise. Two names of the payload whose merges would write one data file (two benchmark names
that an older write registered for one file, or two datasets of one file, also where only the
case of the files' names differs on a file system that does not tell case apart) raise ValueError
naming both, changing nothing.)doc"},
            &update_tail);
}

}  // namespace kx::store
