// The tail update: merge recent rows into every dataset, in place when no
// stored row moves, else by rebuilding the file; then stamp and save the
// metadata.
//
// A merge is planned in full (labels, new layout, fill and cast of the
// values, the file's name and size) before it writes anything, and
// update_tail plans every merge and checks the payload's benchmark names and
// meta before the first file is written: an update that answers False or
// fails on its input leaves the store exactly as it was.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store.h"
#include "store_io.h"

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

using Positions = std::unordered_map<std::string_view, std::int64_t>;

// Position of every label; a repeated label keeps its last position.
Positions positions_of(const Labels &labels) {
    Positions out;
    out.reserve(labels.size() * 2);
    for (size_t i = 0; i < labels.size(); ++i) out[labels.text[i]] = static_cast<std::int64_t>(i);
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
    bool columns_changed = false;
    std::uint64_t first = 0;
    std::uint64_t row_width = 0;
    std::uint64_t final_rows = 0;
};

TailPlan plan_tail(nb::handle self, nb::handle metadata, nb::handle key, nb::handle matrix) {
    TailPlan plan;
    plan.info = metadata[nb::str("datasets")][key];
    plan.dataset = describe_dataset(self, plan.info);
    const Dataset &d = plan.dataset;
    {
        std::string path = d.fs_path;
        std::uint64_t need = d.nbytes;
        nb::gil_scoped_release release;
        core::check_file_size(path, need);
    }
    nb::object dtype = d.dtype;

    nb::list column_texts;
    nb::object update = clean_matrix_with_columns(matrix, nb::none(), &column_texts);
    nb::object stored_columns = plan.info["columns"];
    if (PyList_CheckExact(stored_columns.ptr()) && stored_columns.equal(column_texts)) {
        // The usual case: the same stocks in the same order.
        plan.final_columns = nb::borrow<nb::list>(stored_columns);
    } else {
        Labels old_columns = stored_labels(stored_columns, "columns");
        Labels new_columns = stored_labels(column_texts, "columns");
        std::unordered_set<std::string_view> known(old_columns.text.begin(), old_columns.text.end());
        Labels final_columns = old_columns;
        for (size_t i = 0; i < new_columns.size(); ++i) {
            if (known.count(new_columns.text[i])) continue;
            plan.extra_columns.append(new_columns.owned[i]);
            final_columns.add(new_columns.owned[i]);
        }
        plan.final_columns = final_columns.to_list();
        plan.columns_changed = final_columns.text != old_columns.text;
        if (new_columns.text != final_columns.text)
            update = update.attr("reindex")("columns"_a = plan.final_columns);
    }

    if (text_of(dtype.attr("kind")).equal(nb::str("b"))) {
        // Cells the update does not fill become False, not True (NaN casts to True).
        nb::object missing = update.attr("isna")().attr("to_numpy")().attr("any")();
        if (truthy(missing)) {
            nb::object fill = self.attr("_missing_value_for_dtype")(dtype);
            update = update.attr("astype")("object").attr("fillna")(fill);
        }
    }
    update = update.attr("astype")(dtype);
    plan.frame = update;
    if (nb::len(update) == 0) return plan;
    plan.empty = false;

    Labels old_index = stored_labels(plan.info["index"], "index");
    Labels new_index = axis_labels(update.attr("index"));
    std::string_view new_start = new_index.text.front(), new_end = new_index.text.back();

    // Stored dates before the update, the update's range (stored dates in it
    // stay), stored dates after it.
    Labels final_index;
    std::vector<std::pair<std::string_view, nb::str>> merged;
    for (size_t i = 0; i < old_index.size(); ++i)
        if (old_index.text[i] < new_start) final_index.add(old_index.owned[i]);
    for (size_t i = 0; i < old_index.size(); ++i) {
        std::string_view label = old_index.text[i];
        if (label >= new_start && label <= new_end) merged.emplace_back(label, old_index.owned[i]);
    }
    for (size_t i = 0; i < new_index.size(); ++i)
        merged.emplace_back(new_index.text[i], new_index.owned[i]);
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < merged.size(); ++i)
        if (i == 0 || merged[i].first != merged[i - 1].first) final_index.add(merged[i].second);
    for (size_t i = 0; i < old_index.size(); ++i)
        if (old_index.text[i] > new_end) final_index.add(old_index.owned[i]);

    Positions where = positions_of(final_index);
    std::vector<std::int64_t> update_positions;
    update_positions.reserve(new_index.size());
    for (std::string_view label : new_index.text) update_positions.push_back(where.at(label));

    plan.row_width = nb::len(plan.final_columns);
    plan.final_rows = final_index.size();
    plan.final_index = final_index.to_list();
    plan.new_index = new_index.to_list();
    plan.values = mod("np").attr("ascontiguousarray")(
        update.attr("to_numpy")("dtype"_a = dtype, "copy"_a = false));
    nb::object shape = plan.values.attr("shape");
    if (nb::cast<std::uint64_t>(shape[0]) != new_index.size() ||
        nb::cast<std::uint64_t>(shape[1]) != plan.row_width)
        raise_value_error(nb::str("更新数据的形状 {} 与新布局 ({}, {}) 不符")
                              .format(shape, new_index.size(), plan.row_width));

    bool contiguous = true;
    for (size_t i = 0; i < update_positions.size(); ++i)
        if (update_positions[i] != update_positions[0] + static_cast<std::int64_t>(i)) contiguous = false;
    bool tail_only = static_cast<std::uint64_t>(update_positions[0]) + new_index.size() == plan.final_rows;
    bool index_changed = final_index.text != old_index.text;
    plan.rebuild = plan.columns_changed || !contiguous || (index_changed && !tail_only);
    plan.first = static_cast<std::uint64_t>(update_positions[0]);
    return plan;
}

// Write a planned merge and record the new layout in the info record.
void apply_tail(nb::handle self, nb::handle key, TailPlan &plan) {
    if (nb::len(plan.extra_columns) > 0) {
        nb::object sample = nb::steal(PyList_GetSlice(plan.extra_columns.ptr(), 0, 5));
        mod("logger").attr("debug")("%s 出现新增股票列，扩列更新，示例: %s", key, sample);
    }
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
    nb::list shape;
    shape.append(nb::int_(plan.final_rows));
    shape.append(nb::int_(plan.row_width));
    plan.info["columns"] = plan.final_columns;
    plan.info["index"] = plan.final_index;
    plan.info["shape"] = shape;
}

// ---------------------------------------------------------------- methods

nb::object missing_value_for_dtype(nb::handle dtype) {
    nb::str kind = text_of(dtype.attr("kind"));
    if (kind.equal(nb::str("b"))) return nb::bool_(false);
    if (kind.equal(nb::str("f")) || kind.equal(nb::str("c"))) return nb::float_(std::nan(""));
    return nb::int_(0);
}

void rewrite_matrix_with_new_layout(nb::handle self, nb::handle info, nb::handle final_columns,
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

    Positions where = positions_of(final_labels);
    std::unordered_set<std::string_view> updated(update_labels.text.begin(), update_labels.text.end());
    std::vector<std::int64_t> old_to_new(old_labels.size(), -1);
    for (size_t r = 0; r < old_labels.size(); ++r) {
        std::string_view label = old_labels.text[r];
        if (updated.count(label)) continue;
        auto it = where.find(label);
        if (it != where.end()) old_to_new[r] = it->second;
    }
    std::vector<std::int64_t> update_rows;
    for (std::string_view label : update_labels.text) {
        auto it = where.find(label);
        if (it == where.end())
            raise_value_error(nb::str("更新日期不在新的日期索引中: {}")
                                  .format(nb::str(label.data(), label.size())));
        update_rows.push_back(it->second);
    }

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
    layout.old_to_new = old_to_new.data();
    layout.update_rows = update_rows.data();
    layout.update_count = update_rows.size();
    layout.update_values = update_bytes.view.buf;
    std::string source = d.fs_path;
    nb::gil_scoped_release release;
    core::rebuild_matrix(source, tmp_path, source, layout);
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

nb::object update_tail(nb::handle self, nb::handle payload_arg) {
    nb::dict payload = arg_dict(payload_arg, "payload");
    GcPause pause;
    nb::object metadata = self.attr("load_metadata")();

    // Plan every merge first: missing keys, bad casts, unsafe file names and
    // short files raise here, before any file changes.
    std::vector<std::pair<nb::object, TailPlan>> plans;
    for (nb::handle key : self.attr("matrix_dtype")) {
        nb::object matrix = payload["data"][key];
        plans.emplace_back(nb::borrow(key), plan_tail(self, metadata, key, matrix));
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
        plans.emplace_back(key, plan_tail(self, metadata, key, frame));
    }
    if (!all_registered) return nb::bool_(false);

    nb::dict meta;
    merge_mapping(meta, metadata.attr("get")("meta", nb::dict()));
    merge_mapping(meta, payload.contains("meta") ? nb::object(payload["meta"]) : nb::object(nb::dict()));
    meta["updated_at"] = nb::str("");
    // The merged meta must pickle and encode as JSON before any file changes.
    pickle_bytes(meta);
    mod("json").attr("dumps")(meta, "ensure_ascii"_a = false, "indent"_a = 2);

    // An overriding _append_or_overwrite_tail is called for every dataset;
    // the base one applies the plans made above. A dataset merged twice (two
    // benchmark names sharing a key) is planned again against its new layout.
    bool merged_all = true;
    bool direct = calls_base_method(self, "_append_or_overwrite_tail");
    nb::object merge = self.attr("_append_or_overwrite_tail");
    nb::object merged_keys = nb::steal(PySet_New(nullptr));
    SharedLists shared;
    for (auto &[key, plan] : plans) {
        if (!direct) {
            if (!truthy(merge(metadata, key, plan.frame))) merged_all = false;
            continue;
        }
        int again = PySet_Contains(merged_keys.ptr(), key.ptr());
        if (again < 0) throw nb::python_error();
        if (again) plan = plan_tail(self, metadata, key, plan.frame);
        plan.final_columns = expect<nb::list>(shared.share(plan.final_columns), "final_columns");
        if (!plan.empty) plan.final_index = expect<nb::list>(shared.share(plan.final_index), "final_index");
        apply_tail(self, key, plan);
        if (PySet_Add(merged_keys.ptr(), key.ptr()) != 0) throw nb::python_error();
    }
    if (!merged_all) return nb::bool_(false);

    nb::object stamp = now_text();
    metadata[nb::str("updated_at")] = stamp;
    meta["updated_at"] = stamp;
    metadata[nb::str("meta")] = meta;
    replace_file_bytes(self.attr("metadata_path"), pickle_bytes(metadata));
    self.attr("_write_manifest")(self.attr("store_dir"), metadata);
    return nb::bool_(true);
}

}  // namespace

nb::object make_missing_value_for_dtype() {
    return nb::cpp_function(&missing_value_for_dtype, nb::name("_missing_value_for_dtype"),
                            "dtype"_a.none(), nb::sig("def _missing_value_for_dtype(dtype: np.dtype)"));
}

nb::object make_rewrite_matrix_with_new_layout() {
    return nb::cpp_function(&rewrite_matrix_with_new_layout,
                            nb::name("_rewrite_matrix_with_new_layout"), "self"_a.none(),
                            "info"_a.none(), "final_columns"_a.none(), "final_index"_a.none(),
                            "new_index"_a.none(), "update_values"_a.none(),
                            nb::sig("def _rewrite_matrix_with_new_layout(self, info, final_columns, "
                                    "final_index, new_index, update_values) -> None"));
}

nb::object make_append_or_overwrite_tail() {
    return nb::cpp_function(&append_or_overwrite_tail, nb::name("_append_or_overwrite_tail"),
                            "self"_a.none(), "metadata"_a.none(), "key"_a.none(), "matrix"_a.none(),
                            nb::sig("def _append_or_overwrite_tail(self, metadata: dict, key: str, "
                                    "matrix: pd.DataFrame) -> bool"));
}

nb::object make_update_tail() {
    return nb::cpp_function(&update_tail, nb::name("update_tail"), "self"_a.none(),
                            "payload"_a.none(),
                            nb::sig("def update_tail(self, payload: dict) -> bool"));
}

}  // namespace kx::store
