// BinaryPreparedDataStoreBase: constructor, metadata, manifest, matrix
// writer, full write and loads. The class is an ordinary Python class (made
// with type()) so that Python code can subclass it and override any method;
// methods call each other through `self`.
#include <Python.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "store.h"
#include "store_io.h"

namespace kx::store {

using namespace nb::literals;

// ---------------------------------------------------------------- helpers

std::string fs_path(nb::handle path) {
    nb::object text = mod("os").attr("fspath")(path);
    PyObject *encoded = nullptr;
    if (PyUnicode_Check(text.ptr())) {
        encoded = PyUnicode_EncodeFSDefault(text.ptr());
    } else if (PyBytes_Check(text.ptr())) {
        encoded = Py_NewRef(text.ptr());
    } else {
        raise_type_error("path", "str or bytes path", text);
    }
    if (!encoded) throw nb::python_error();
    nb::bytes owned = nb::steal<nb::bytes>(encoded);
    std::string result(owned.c_str(), owned.size());
    if (result.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw nb::python_error();
    }
    return result;
}

nb::object time_stamp_ms() {
    nb::object seconds = mod("time").attr("time")();
    return nb::int_(seconds * nb::int_(1000));
}

nb::object now_text() { return mod("pd").attr("Timestamp").attr("now")().attr("isoformat")(); }

nb::object pickle_bytes(nb::handle obj) {
    nb::object pickle = mod("pickle");
    return pickle.attr("dumps")(obj, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
}

void replace_file_bytes(nb::handle target, nb::handle data) {
    nb::object name = target.attr("name");
    nb::object tmp = target.attr("with_name")(
        nb::str("{}.tmp_{}").format(name, time_stamp_ms()));
    std::string tmp_path = fs_path(tmp), target_path = fs_path(target);
    nb::bytes bytes = expect<nb::bytes>(data, "pickled metadata");
    const char *p = bytes.c_str();
    size_t n = bytes.size();
    nb::gil_scoped_release release;
    core::write_file_replacing(tmp_path, target_path, p, n);
}

void raise_value_error(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

namespace {

// A "file" of an info record comes from metadata.pkl, which may come from a
// downloaded package: only a plain file name inside the store is accepted.
void check_plain_file_name(nb::handle file) {
    bool ok = PyUnicode_Check(file.ptr());
    if (ok) {
        std::string_view name = utf8_view(file);
        ok = !name.empty() && name != "." && name != ".." &&
             name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
    }
    if (!ok) {
        raise_value_error(nb::str("数据文件名不是存储目录内的普通文件名: {!r}").format(file));
    }
}

std::uint64_t non_negative(nb::handle value, nb::handle info_shape) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) throw nb::python_error();
    nb::object owned = nb::steal(index);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 0)
        raise_value_error(nb::str("数据集形状无效: {!r}").format(info_shape));
    return static_cast<std::uint64_t>(v);
}

}  // namespace

Dataset describe_dataset(nb::handle self, nb::handle info) {
    Dataset d;
    nb::object file = info[nb::str("file")];
    check_plain_file_name(file);
    d.path = self.attr("store_dir") / file;
    d.fs_path = fs_path(d.path);
    d.dtype = mod("np").attr("dtype")(info[nb::str("dtype")]);
    if (truthy(d.dtype.attr("hasobject")))
        raise_value_error(nb::str("数据集的类型不能含对象引用: {}").format(d.dtype));
    nb::object shape = info[nb::str("shape")];
    nb::object items = nb::steal(PySequence_Tuple(shape.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (nb::len(items) != 2) raise_value_error(nb::str("数据集形状无效: {!r}").format(shape));
    d.rows = non_negative(items[0], shape);
    d.columns = non_negative(items[1], shape);
    d.itemsize = cast_or_raise<std::uint64_t>(d.dtype.attr("itemsize"), "dtype.itemsize", "int");
    try {
        d.nbytes = core::matrix_bytes(d.rows, d.columns, d.itemsize);
    } catch (const std::overflow_error &) {
        raise_value_error(nb::str("数据集形状无效: {!r}").format(shape));
    }
    size_t index_len = nb::len(nb::object(info[nb::str("index")]));
    size_t columns_len = nb::len(nb::object(info[nb::str("columns")]));
    if (index_len != d.rows || columns_len != d.columns)
        raise_value_error(nb::str("数据集的行列标签数与形状不符: {} 形状 {!r}，标签 {} 行 {} 列")
                              .format(file, shape, index_len, columns_len));
    return d;
}

nb::object SharedLists::share(nb::handle labels) {
    if (!PyList_CheckExact(labels.ptr())) return nb::borrow(labels);
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    for (const nb::object &known : lists_)
        if (known.is(labels) || (PyList_GET_SIZE(known.ptr()) == n && known.equal(labels))) return known;
    lists_.push_back(nb::borrow(labels));
    return lists_.back();
}

bool calls_base_method(nb::handle self, const char *name) {
    nb::object bound = nb::getattr(self, name);
    if (!PyMethod_Check(bound.ptr())) return false;
    nb::object base = mod("BinaryPreparedDataStoreBase").attr(name);
    return PyMethod_GET_FUNCTION(bound.ptr()) == base.ptr();
}

namespace {


nb::dict as_dict(nb::handle value, const char *name) { return arg_dict(value, name); }

// ------------------------------------------------------------ constructor

void store_init(nb::handle self, nb::handle store_dir, nb::handle matrix_dtype, nb::handle version,
                nb::handle float_dtype) {
    nb::object path = mod("Path")(store_dir);
    nb::setattr(self, "store_dir", path);
    path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::setattr(self, "matrix_dtype", arg_dict(matrix_dtype, "matrix_dtype"));
    nb::setattr(self, "version", arg_int(version, "version"));
    nb::setattr(self, "float_dtype", arg_str(float_dtype, "float_dtype"));
    nb::setattr(self, "metadata_path", path / nb::str("metadata.pkl"));
    nb::setattr(self, "manifest_path", path / nb::str("manifest.json"));
}

// --------------------------------------------------------------- metadata

void refuse_global(nb::handle, nb::handle module, nb::handle name) {
    nb::object error = mod("pickle").attr("UnpicklingError");
    nb::object message =
        nb::str("准备数据元信息只能包含普通值，拒绝加载 {}.{}").format(module, name);
    PyErr_SetObject(error.ptr(), message.ptr());
    throw nb::python_error();
}

// An unpickler that resolves no class or function: only plain values come out.
nb::object plain_unpickler_class() {
    nb::dict ns;
    ns["__module__"] = "kestrix.backtest._store";
    add_method(ns, "find_class",
               nb::cpp_function(&refuse_global, nb::name("find_class"), "self"_a.none(),
                                "module"_a.none(), "name"_a.none()));
    nb::object unpickler = mod("pickle").attr("Unpickler");
    return nb::module_::import_("builtins").attr("type")("_PlainUnpickler",
                                                         nb::make_tuple(unpickler), ns);
}

nb::object load_metadata(nb::handle self) {
    nb::object path = self.attr("metadata_path");
    if (!truthy(path.attr("exists")())) {
        nb::object message = nb::str("未找到准备数据元信息: ") + text_of(path);
        PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
        throw nb::python_error();
    }
    nb::object data = path.attr("read_bytes")();
    GcPause pause;
    nb::object stream = nb::module_::import_("io").attr("BytesIO")(data);
    nb::object record = plain_unpickler_class()(stream).attr("load")();
    if (!PyDict_Check(record.ptr()))
        raise_type_error("metadata", "dict", record);
    return record;
}

// --------------------------------------------------------------- manifest

nb::object first_or_empty(nb::handle labels, bool last) {
    size_t n = nb::len(labels);
    if (n == 0) return nb::str("");
    return labels[nb::int_(last ? static_cast<Py_ssize_t>(n) - 1 : 0)];
}

nb::dict manifest_payload(nb::handle metadata) {
    arg_dict(metadata, "metadata");
    nb::dict out;
    for (const char *key : {"version", "created_at", "updated_at", "meta"})
        out[key] = metadata[nb::str(key)];
    nb::dict datasets;
    for (const auto &[key, info] : items_of(metadata[nb::str("datasets")])) {
        nb::dict summary;
        summary["file"] = info[nb::str("file")];
        summary["dtype"] = info[nb::str("dtype")];
        summary["shape"] = info[nb::str("shape")];
        nb::object index = info[nb::str("index")];
        summary["start"] = first_or_empty(index, false);
        summary["end"] = first_or_empty(index, true);
        summary["columns"] = nb::int_(nb::len(nb::object(info[nb::str("columns")])));
        datasets[key] = summary;
    }
    out["datasets"] = datasets;
    out["benchmarks"] = metadata[nb::str("benchmarks")];
    return out;
}

void write_manifest(nb::handle self, nb::handle base_dir, nb::handle metadata) {
    arg_dict(metadata, "metadata");
    nb::object payload = self.attr("_manifest_payload")(metadata);
    // Encoded in full before the file is touched: a value JSON cannot take
    // leaves the old manifest in place.
    nb::object text = mod("json").attr("dumps")(payload, "ensure_ascii"_a = false, "indent"_a = 2);
    nb::object data = text.attr("encode")("utf-8");
    replace_file_bytes(base_dir / nb::str("manifest.json"), data);
}

// ----------------------------------------------------------- matrix writer

nb::list text_list(nb::handle labels) {
    nb::list out;
    for (nb::handle label : elements_of(labels)) out.append(text_of(label));
    return out;
}

nb::dict write_matrix(nb::handle self, nb::handle base_dir, nb::handle key, nb::handle matrix,
                      nb::handle dtype) {
    (void)self;
    arg_str(key, "key");
    arg_str(dtype, "dtype");
    nb::object np = mod("np");
    nb::object cleaned = clean_matrix(matrix, dtype);
    nb::object data_path = base_dir / (nb::str(key) + nb::str(".dat"));
    nb::object np_dtype = np.attr("dtype")(dtype);
    if (truthy(np_dtype.attr("hasobject")))
        raise_value_error(nb::str("不能以二进制写入含对象引用的数据: {}").format(np_dtype));
    nb::object values = np.attr("ascontiguousarray")(
        cleaned.attr("to_numpy")("dtype"_a = np_dtype, "copy"_a = false));
    std::string path = fs_path(data_path);
    {
        Buffer buffer(values, PyBUF_C_CONTIGUOUS);
        const void *p = buffer.view.buf;
        size_t n = static_cast<size_t>(buffer.view.len);
        nb::gil_scoped_release release;
        core::write_file(path, p, n);
    }
    nb::object shape = values.attr("shape");
    nb::dict info;
    info["kind"] = "matrix";
    info["file"] = data_path.attr("name");
    info["dtype"] = text_of(values.attr("dtype"));
    nb::list dims;
    dims.append(nb::int_(nb::object(shape[0])));
    dims.append(nb::int_(nb::object(shape[1])));
    info["shape"] = dims;
    info["index"] = text_list(cleaned.attr("index"));
    info["columns"] = text_list(cleaned.attr("columns"));
    return info;
}

// -------------------------------------------------------------- full write

nb::object stamped_sibling(nb::handle store_dir, const char *infix) {
    nb::object name = nb::str("{}{}{}").format(store_dir.attr("name"), infix, time_stamp_ms());
    return store_dir.attr("parent") / name;
}

nb::object write_full(nb::handle self, nb::handle payload_arg) {
    nb::dict payload = arg_dict(payload_arg, "payload");
    nb::object store_dir = self.attr("store_dir");
    nb::object shutil = mod("shutil");

    nb::object tmp_dir = stamped_sibling(store_dir, ".tmp_");
    if (truthy(tmp_dir.attr("exists")())) shutil.attr("rmtree")(tmp_dir);
    tmp_dir.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);

    nb::dict metadata;
    metadata["version"] = self.attr("version");
    metadata["created_at"] = now_text();
    metadata["updated_at"] = now_text();
    metadata["meta"] = payload.contains("meta") ? nb::object(payload["meta"]) : nb::object(nb::dict());
    nb::dict datasets, benchmarks;
    metadata["datasets"] = datasets;
    metadata["benchmarks"] = benchmarks;

    nb::object write = self.attr("_write_matrix");
    SharedLists shared;
    auto keep_info = [&](nb::handle key, nb::object info) {
        if (PyDict_CheckExact(info.ptr())) {
            for (const char *labels : {"index", "columns"})
                if (PyDict_GetItemString(info.ptr(), labels))
                    info[labels] = shared.share(info[labels]);
        }
        datasets[key] = info;
    };
    for (const auto &[key, dtype] : items_of(self.attr("matrix_dtype"))) {
        nb::object matrix = payload["data"][key];
        keep_info(key, write(tmp_dir, key, matrix, dtype));
    }
    nb::object pd = mod("pd");
    nb::object float_dtype = self.attr("float_dtype");
    for (const auto &[name, series] : items_of(payload["data"]["benchmark_dict"])) {
        nb::object key = nb::str("benchmark_") + safe_path_part(name);
        benchmarks[text_of(name)] = key;
        nb::object frame =
            pd.attr("Series")(series, "name"_a = "composite_bars_return").attr("to_frame")();
        keep_info(key, write(tmp_dir, key, frame, float_dtype));
    }

    nb::object record = pickle_bytes(metadata);
    {
        nb::bytes bytes = expect<nb::bytes>(record, "pickled metadata");
        std::string path = fs_path(tmp_dir / nb::str("metadata.pkl"));
        const char *p = bytes.c_str();
        size_t n = bytes.size();
        nb::gil_scoped_release release;
        core::write_file(path, p, n);
    }
    self.attr("_write_manifest")(tmp_dir, metadata);

    // Swap: the live store moves aside, the new one takes its name.
    nb::object old_dir = nb::none();
    if (truthy(store_dir.attr("exists")())) {
        old_dir = stamped_sibling(store_dir, ".bak_");
        store_dir.attr("rename")(old_dir);
    }
    tmp_dir.attr("rename")(store_dir);
    if (!old_dir.is_none() && truthy(old_dir.attr("exists")())) shutil.attr("rmtree")(old_dir);
    return store_dir;
}

// -------------------------------------------------------------------- load

// Owns one read-only map; the capsule of the arrays built on it deletes it
// when the last of them dies.
struct MapOwner {
    core::ReadOnlyMap map;
    ~MapOwner() { core::unmap(map); }
};

void release_map(void *p) noexcept { delete static_cast<MapOwner *>(p); }

// Rows [first, first + count) of the dataset: a read-only view of a shared
// map that the array owns, or a private writable copy.
nb::object read_rows(const Dataset &d, std::uint64_t first, std::uint64_t count, bool mapped) {
    nb::object np = mod("np");
    nb::object shape = nb::make_tuple(count, d.columns);
    const std::uint64_t row_bytes = d.columns * d.itemsize;
    const std::uint64_t size = count * row_bytes;
    const std::uint64_t offset = first * row_bytes;
    if (size == 0) {
        // An empty file cannot be mapped; an empty selection needs no map.
        nb::object values = np.attr("empty")(shape, "dtype"_a = d.dtype);
        if (mapped) values.attr("setflags")("write"_a = false);
        return values;
    }
    if (!mapped) {
        nb::object values = np.attr("empty")(shape, "dtype"_a = d.dtype);
        {
            Buffer buffer(values, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            buffer.require(static_cast<std::uint64_t>(size), "the array read into");
            void *out = buffer.view.buf;
            nb::gil_scoped_release release;
            core::read_range(d.fs_path, d.nbytes, offset, out, static_cast<size_t>(size));
        }
        return values;
    }
    auto owner = std::make_unique<MapOwner>();
    {
        nb::gil_scoped_release release;
        owner->map = core::map_range(d.fs_path, d.nbytes, offset, static_cast<size_t>(size));
    }
    const unsigned char *data = owner->map.data;
    nb::capsule capsule(owner.get(), &release_map);
    owner.release();
    nb::ndarray<nb::numpy, const std::uint8_t, nb::ndim<1>> bytes(data, {static_cast<size_t>(size)},
                                                                  capsule);
    return nb::cast(bytes).attr("view")(d.dtype).attr("reshape")(shape);
}

// Within one load most datasets share their label lists: equal lists give
// the same row range and can share one Index object, which saves building
// thousands of labels again for every dataset.
struct LoadCache {
    std::vector<std::pair<nb::object, std::pair<nb::object, nb::object>>> rows;  // index -> (range, Index)
    std::vector<std::pair<nb::object, nb::object>> columns;                      // columns -> Index
};

template <typename Value, typename Make>
Value cached(std::vector<std::pair<nb::object, Value>> *entries, nb::handle key, Make make) {
    if (entries)
        for (auto &[k, v] : *entries)
            if (k.is(key) || k.equal(key)) return v;
    Value value = make();
    if (entries) entries->emplace_back(nb::borrow(key), value);
    return value;
}

nb::object load_matrix_with(nb::handle self, nb::handle info_arg, nb::handle start_date,
                            nb::handle end_date, nb::handle mmap, LoadCache *cache) {
    nb::dict info = arg_dict(info_arg, "info");
    Dataset d = describe_dataset(self, info);
    {
        std::string path = d.fs_path;
        std::uint64_t need = d.nbytes;
        nb::gil_scoped_release release;
        core::check_file_size(path, need);
    }
    nb::object pd = mod("pd");
    nb::object labels = info["index"];
    auto [range, index] = cached(cache ? &cache->rows : nullptr, labels, [&] {
        nb::object r = date_slice(labels, start_date, end_date);
        return std::make_pair(r, pd.attr("Index")(labels[r], "name"_a = "DataDate"));
    });
    // date_slice gives non-negative bounds; cut them to the stored rows as
    // slicing an array would.
    std::uint64_t left = nb::cast<std::uint64_t>(range.attr("start"));
    std::uint64_t right = nb::cast<std::uint64_t>(range.attr("stop"));
    left = std::min(left, d.rows);
    right = std::max(left, std::min(right, d.rows));
    nb::object values = read_rows(d, left, right - left, truthy(mmap));

    nb::object column_labels = info["columns"];
    nb::object columns = cached(cache ? &cache->columns : nullptr, column_labels,
                                [&] { return pd.attr("Index")(column_labels); });
    return pd.attr("DataFrame")(values, "index"_a = index, "columns"_a = columns, "copy"_a = false);
}

nb::object load_matrix(nb::handle self, nb::handle info, nb::handle start_date, nb::handle end_date,
                       nb::handle mmap) {
    return load_matrix_with(self, info, start_date, end_date, mmap, nullptr);
}

nb::dict load(nb::handle self, nb::handle start_date, nb::handle end_date, nb::handle keys,
              nb::handle mmap) {
    arg_list_or_none(keys, "keys");
    nb::object metadata = self.attr("load_metadata")();
    nb::object requested = (!keys.is_none() && nb::len(keys) > 0)
                               ? nb::borrow(keys)
                               : nb::steal(PySequence_List(self.attr("matrix_dtype").ptr()));
    if (!requested.is_valid()) throw nb::python_error();
    // An overriding _load_matrix is called for every dataset; the base one
    // runs here directly so that the datasets can share their labels.
    LoadCache cache;
    bool direct = calls_base_method(self, "_load_matrix");
    nb::object load_one = self.attr("_load_matrix");
    auto load_dataset = [&](nb::handle info) {
        if (direct) return load_matrix_with(self, info, start_date, end_date, mmap, &cache);
        return nb::object(load_one(info, start_date, end_date, "mmap"_a = mmap));
    };
    nb::dict data;
    for (nb::handle key : requested) data[key] = load_dataset(metadata[nb::str("datasets")][key]);
    nb::dict benchmark_dict;
    nb::object benchmarks = metadata.attr("get")("benchmarks", nb::dict());
    for (const auto &[name, key] : items_of(benchmarks)) {
        nb::object frame = load_dataset(metadata[nb::str("datasets")][key]);
        benchmark_dict[name] =
            frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)]
                .attr("rename")("composite_bars_return");
    }
    data["benchmark_dict"] = benchmark_dict;
    nb::dict result;
    result["version"] = metadata.attr("get")("version");
    result["meta"] = metadata.attr("get")("meta", nb::dict());
    result["data"] = data;
    return result;
}

}  // namespace

void register_store_class(nb::module_ &m) {
    nb::dict ns;
    ns["__module__"] = "kestrix.backtest._store";
    ns["__qualname__"] = "BinaryPreparedDataStoreBase";
    ns["__doc__"] =
        "A directory of raw row-major matrix files with pickled metadata and a JSON manifest: "
        "written in full through a swapped-in directory, topped up at the tail, loaded by date "
        "range through read-only memory maps.";

    add_method(ns, "__init__",
               nb::cpp_function(&store_init, nb::name("__init__"), "self"_a.none(),
                                "store_dir"_a.none(), "matrix_dtype"_a.none(), "version"_a.none(),
                                "float_dtype"_a.none(),
                                nb::sig("def __init__(self, store_dir: str | Path, matrix_dtype: "
                                        "dict[str, str], version: int, float_dtype: str) -> None")));
    add_method(ns, "load_metadata",
               nb::cpp_function(&load_metadata, nb::name("load_metadata"), "self"_a.none(),
                                nb::sig("def load_metadata(self) -> dict")));
    add_static(ns, "_manifest_payload",
               nb::cpp_function(&manifest_payload, nb::name("_manifest_payload"),
                                "metadata"_a.none(),
                                nb::sig("def _manifest_payload(metadata: dict) -> dict")));
    add_method(ns, "_write_manifest",
               nb::cpp_function(&write_manifest, nb::name("_write_manifest"), "self"_a.none(),
                                "base_dir"_a.none(), "metadata"_a.none(),
                                nb::sig("def _write_manifest(self, base_dir: Path, metadata: dict) -> None")));
    add_method(ns, "_write_matrix",
               nb::cpp_function(&write_matrix, nb::name("_write_matrix"), "self"_a.none(),
                                "base_dir"_a.none(), "key"_a.none(), "matrix"_a.none(),
                                "dtype"_a.none(),
                                nb::sig("def _write_matrix(self, base_dir: Path, key: str, matrix: "
                                        "pd.DataFrame, dtype: str) -> dict")));
    add_method(ns, "write_full",
               nb::cpp_function(&write_full, nb::name("write_full"), "self"_a.none(),
                                "payload"_a.none(),
                                nb::sig("def write_full(self, payload: dict) -> Path")));
    add_method(ns, "_load_matrix",
               nb::cpp_function(&load_matrix, nb::name("_load_matrix"), "self"_a.none(),
                                "info"_a.none(), "start_date"_a.none() = nb::none(),
                                "end_date"_a.none() = nb::none(), "mmap"_a.none() = true,
                                nb::sig("def _load_matrix(self, info: dict, start_date=None, "
                                        "end_date=None, mmap: bool = True) -> pd.DataFrame")));
    add_static(ns, "_missing_value_for_dtype", make_missing_value_for_dtype());
    add_method(ns, "load",
               nb::cpp_function(&load, nb::name("load"), "self"_a.none(),
                                "start_date"_a.none() = nb::none(), "end_date"_a.none() = nb::none(),
                                "keys"_a.none() = nb::none(), "mmap"_a.none() = true,
                                nb::sig("def load(self, start_date=None, end_date=None, keys: "
                                        "list[str] | None = None, mmap: bool = True) -> dict")));
    add_method(ns, "_rewrite_matrix_with_new_layout", make_rewrite_matrix_with_new_layout());
    add_method(ns, "_append_or_overwrite_tail", make_append_or_overwrite_tail());
    add_method(ns, "update_tail", make_update_tail());

    nb::object cls = nb::module_::import_("builtins").attr("type")(
        "BinaryPreparedDataStoreBase", nb::make_tuple(nb::module_::import_("builtins").attr("object")), ns);
    m.attr("BinaryPreparedDataStoreBase") = cls;
}

}  // namespace kx::store
