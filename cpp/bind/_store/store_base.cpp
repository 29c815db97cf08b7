// BinaryPreparedDataStoreBase: constructor, metadata, manifest, matrix
// writer, full write and loads. The class is an ordinary Python class (made
// with type()) so that Python code can subclass it and override any method;
// methods call each other through `self`.
#include <Python.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "store.h"
#include "store_io.h"
#include "store_lock.h"
#include "store_name_clash.h"
#include "store_swap.h"

namespace kx::store {

using namespace nb::literals;

// ---------------------------------------------------------------- helpers

nb::object now_text() { return now_isoformat(mod("pd")); }

nb::object pickle_bytes(nb::handle obj) {
    nb::object pickle = mod("pickle");
    return pickle.attr("dumps")(obj, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
}

void replace_file_bytes(nb::handle store, nb::handle target, nb::handle data) {
    nb::object name = target.attr("name");
    nb::object tmp = target.attr("with_name")(
        nb::str("{}.tmp_{}").format(name, time_stamp_ms()));
    std::string tmp_path = fs_path(tmp), target_path = fs_path(target);
    nb::bytes bytes = expect<nb::bytes>(data, "pickled metadata");
    const char *p = bytes.c_str();
    size_t n = bytes.size();
    core::WaitLimit limit = wait_limit(store);
    nb::gil_scoped_release release;
    core::write_file_replacing(tmp_path, target_path, p, n, limit);
}

nb::object manifest_bytes(nb::handle self, nb::handle metadata) {
    nb::object payload = self.attr("_manifest_payload")(metadata);
    nb::object text = mod("json").attr("dumps")(payload, "ensure_ascii"_a = false, "indent"_a = 2);
    return text.attr("encode")("utf-8");
}

nb::object benchmark_dict_or_none(nb::handle payload) {
    nb::object found = nb::borrow(payload);
    for (const char *key : {"data", "benchmark_dict"}) {
        PyObject *item = PyObject_GetItem(found.ptr(), nb::str(key).ptr());
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
            return nb::none();
        }
        found = nb::steal(item);
    }
    return found;
}

nb::str benchmark_key(nb::handle name) { return nb::str(nb::str("benchmark_") + safe_path_part(name)); }

nb::str benchmark_file(nb::handle name) { return nb::str(benchmark_key(name) + nb::str(".dat")); }

void raise_value_error(nb::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
}

namespace {

bool lexists(nb::handle path) { return truthy(mod("os").attr("path").attr("lexists")(path)); }

// A dataset key is also its file's name stem: it must name a plain file
// inside the store (load refuses anything else, so no store could read it).
void check_dataset_key(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return;  // _write_matrix rejects it by type
    if (!core::is_plain_file_name(utf8_view(key)))
        raise_value_error(nb::str("数据集键必须是普通文件名: {!r}").format(key));
}

// A "file" of an info record comes from metadata.pkl, which may come from a
// downloaded package: only a plain file name inside the store is accepted.
void check_plain_file_name(nb::handle file) {
    if (!PyUnicode_Check(file.ptr()) || !core::is_plain_file_name(utf8_view(file))) {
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

void recover_store(nb::handle self) {
    nb::object store_dir = self.attr("store_dir");
    restore_set_aside_store(self, store_dir, &mod);
    std::string dir = fs_path(store_dir);
    core::WaitLimit limit = wait_limit(self);
    nb::gil_scoped_release release;
    core::recover_store(dir, limit);
}

namespace {

std::vector<std::string> named_files(nb::handle metadata) { return kx::files_named_in(metadata, &mod); }

}  // namespace

nb::object open_for_change(nb::handle self) {
    recover_store(self);
    nb::object metadata = self.attr("load_metadata")();
    std::vector<std::string> keep = named_files(metadata);
    nb::object store_dir = self.attr("store_dir");
    std::string dir = fs_path(store_dir);
    bool manifest_left;
    core::WaitLimit limit = wait_limit(self);
    {
        nb::gil_scoped_release release;
        manifest_left = core::remove_store_leftovers(dir, keep, limit);
    }
    if (manifest_left) {
        self.attr("_write_manifest")(store_dir, metadata);
        nb::gil_scoped_release release;
        core::remove_store_record(dir);
    }
    return metadata;
}

void publish_change(nb::handle self, nb::handle metadata, core::StoreChange &change) {
    nb::object store_dir = self.attr("store_dir");
    bool own_manifest = calls_base_method(self, "_write_manifest");
    nb::bytes record = expect<nb::bytes>(pickle_bytes(metadata), "pickled metadata");
    // Encoded in full before any file changes: a value JSON cannot take fails
    // here and leaves the store as it was.
    nb::object manifest = own_manifest ? manifest_bytes(self, metadata) : nb::none();
    change.dir = fs_path(store_dir);
    change.stamp = std::string(utf8_view(nb::str(time_stamp_ms())));
    change.metadata = record.c_str();
    change.metadata_size = record.size();
    if (own_manifest) {
        nb::bytes manifest_data = expect<nb::bytes>(manifest, "encoded manifest");
        change.manifest = manifest_data.c_str();
        change.manifest_size = manifest_data.size();
    }
    core::WaitLimit limit = wait_limit(self);
    {
        nb::gil_scoped_release release;
        core::commit_store_change(change, limit);
    }
    if (!own_manifest) self.attr("_write_manifest")(store_dir, metadata);
}

namespace {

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
    nb::object store_dir = self.attr("store_dir");
    restore_set_aside_store(self, store_dir, &mod);
    // A reader's lock brings the store to one whole state before it is
    // granted; a writer of this thread recovers here, under its own lock.
    StoreGuard guard(self, store_dir, StoreGuard::Mode::read);
    if (guard.writing()) recover_store(self);
    nb::object path = self.attr("metadata_path");
    if (!truthy(path.attr("exists")())) {
        nb::object message = nb::str("未找到准备数据元信息: ") + text_of(path);
        PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
        throw nb::python_error();
    }
    std::string file = fs_path(path), bytes;
    {
        nb::gil_scoped_release release;
        bytes = core::read_whole_file(file);
    }
    nb::object data = nb::bytes(bytes.data(), bytes.size());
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
    // Encoded in full before the file is touched: a value JSON cannot take
    // leaves the old manifest in place.
    nb::object data = manifest_bytes(self, metadata);
    replace_file_bytes(self, base_dir / nb::str("manifest.json"), data);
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
    check_dataset_key(key);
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

namespace {

// The data files the live store's metadata names (none without a readable
// metadata); the caller holds the store.
std::vector<std::string> live_files(nb::handle self) {
    if (!truthy(self.attr("metadata_path").attr("exists")())) return {};
    try {
        return named_files(self.attr("load_metadata")());
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;  // Ctrl-C ends the write
        return {};
    }
}

}  // namespace


nb::object write_full(nb::handle self, nb::handle payload_arg) {
    nb::dict payload = arg_dict(payload_arg, "payload");
    nb::object store_dir = self.attr("store_dir");

    // Refusals before anything is touched: a store path that is no directory
    // would be moved aside and replaced, and a key that is not a plain file
    // name would write outside the build directory.
    refuse_non_directory(store_dir, &mod);
    for (nb::handle key : self.attr("matrix_dtype")) check_dataset_key(key);
    // Two names whose data files would be one: refused here, and where only
    // their case differs, once the build directory shows whether the file
    // system tells case apart.
    FileClaims claims;
    for (nb::handle key : self.attr("matrix_dtype"))
        if (PyUnicode_Check(key.ptr())) claims.claim(FileClaims::named("数据集", key), nb::str(key) + nb::str(".dat"));
    nb::object benchmark_dict = benchmark_dict_or_none(payload);
    if (!benchmark_dict.is_none())
        for (nb::handle item : benchmark_dict.attr("items")()) {
            nb::object name = item[0];
            claims.claim(FileClaims::named("基准", name), benchmark_file(name));
        }

    // What earlier full writes left beside the store: a store set aside goes
    // back first, then every build and old copy is removed.
    restore_set_aside_store(self, store_dir, &mod);
    // The writer's lock is taken on the live directory, so a first write
    // makes an empty one to hold it (a load finds no metadata there, as it
    // finds none without a directory); it goes again if the build fails. When
    // another writer holds it already, it stays: that writer swaps it out.
    bool made_dir = false;
    if (!lexists(store_dir)) {
        std::string dir = fs_path(store_dir);
        made_dir = ::mkdir(dir.c_str(), 0777) == 0;
    }
    auto drop_made_dir = [&] {
        if (!made_dir) return;
        std::string dir = fs_path(store_dir);
        ::rmdir(dir.c_str());
    };
    std::unique_ptr<StoreGuard> guard;
    guard = std::make_unique<StoreGuard>(self, store_dir, StoreGuard::Mode::write);
    // The store as it will be swapped out, checked under the lock before
    // anything changes: neither a mount point itself nor one below it.
    if (!made_dir) refuse_mounts(store_dir, &mod);
    remove_sibling_leftovers(store_dir, &mod);

    // Both names this write may create beside the store go on the record
    // first. A directory that already has one of them is not this write's:
    // it is refused, not removed.
    std::optional<SiblingBuild> build;
    try {
        build.emplace(self, store_dir, &mod);
    } catch (...) {
        drop_made_dir();
        throw;
    }
    nb::object tmp_dir = build->dir();
    nb::object tmp_metadata;

    try {
        if (!made_dir) build->take_store_group();
        claims.check_case(fs_path(tmp_dir.attr("parent")), fs_path(tmp_dir.attr("name")));
        nb::dict metadata;
        tmp_metadata = metadata;
        metadata["version"] = self.attr("version");
        metadata["created_at"] = now_text();
        metadata["updated_at"] = now_text();
        metadata["meta"] =
            payload.contains("meta") ? nb::object(payload["meta"]) : nb::object(nb::dict());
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
        for (nb::handle item : self.attr("matrix_dtype").attr("items")()) {
            nb::object key = item[0], dtype = item[1];
            nb::object matrix = payload["data"][key];
            keep_info(key, write(tmp_dir, key, matrix, dtype));
        }
        nb::object pd = mod("pd");
        nb::object float_dtype = self.attr("float_dtype");
        for (nb::handle item : payload["data"]["benchmark_dict"].attr("items")()) {
            nb::object name = item[0], series = item[1];
            nb::object key = benchmark_key(name);
            benchmarks[text_of(name)] = key;
            nb::object frame =
                pd.attr("Series")(series, "name"_a = "composite_bars_return").attr("to_frame")();
            keep_info(key, write(tmp_dir, key, frame, float_dtype));
        }

        // Every file was fsynced as it was written; the directory's entries
        // are made durable before the build is swapped in.
        nb::object record = pickle_bytes(metadata);
        nb::bytes bytes = expect<nb::bytes>(record, "pickled metadata");
        std::string path = fs_path(tmp_dir / nb::str("metadata.pkl"));
        std::string dir = fs_path(tmp_dir);
        {
            const char *p = bytes.c_str();
            size_t n = bytes.size();
            nb::gil_scoped_release release;
            core::write_file(path, p, n);
        }
        self.attr("_write_manifest")(tmp_dir, metadata);
        // The new directory is the old one's in all but content; the
        // directory's fsync below makes that durable too.
        if (!made_dir) build->take_store_attributes();
        {
            nb::gil_scoped_release release;
            core::sync_directory(dir);
        }
        build->seal(self);
    } catch (...) {
        build->abandon();
        nb::error_scope keep;
        drop_made_dir();
        throw;
    }

    // Swap: readers in the middle of a load of the old store finish first
    // and new ones wait for the swap, then read the new store; when the old
    // one is still being read after lock_timeout, the write fails and
    // changes nothing.
    nb::object old_dir;
    try {
        old_dir = build->swap_in(self);
    } catch (...) {
        // A wait that ended before the swap (a reader past lock_timeout,
        // Ctrl-C): the build and its record are gone, the live store stays
        // as it was. A failure after it leaves its recorded names to the
        // next write.
        if (!build->began()) {
            nb::error_scope keep;  // a KeyboardInterrupt that ended the wait stays set
            drop_made_dir();
        }
        throw;
    }
    if (build->store_immovable()) {
        // The file system refuses to move the store directory: the new store
        // is published inside it instead, and the old store's files that it
        // does not name go.
        std::vector<std::string> keep = live_files(self), drop;
        std::vector<std::string> now = named_files(tmp_metadata);
        // Only plain names: a metadata from elsewhere may name anything.
        for (const std::string &file : keep)
            if (core::is_plain_file_name(file) && std::find(now.begin(), now.end(), file) == now.end())
                drop.push_back(file);
        build->publish_inside(self, keep, drop);
        return store_dir;
    }
    // When this write made the directory for its lock, what left is that
    // empty directory.
    build->remove_old(old_dir, made_dir);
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
// map that the array owns, or a private writable copy. With `deferred` the
// copy is only allocated here and its read added to the list, for the caller
// to run with the others before the array is used.
nb::object read_rows(const Dataset &d, std::uint64_t first, std::uint64_t count, bool mapped,
                     std::vector<core::RangeRead> *deferred) {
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
        void *out;
        {
            Buffer buffer(values, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
            buffer.require(size, "the array read into");
            out = buffer.view.buf;
        }
        if (deferred) {
            deferred->push_back({d.fs_path, d.nbytes, offset, out, static_cast<size_t>(size)});
            return values;
        }
        nb::gil_scoped_release release;
        core::read_range(d.fs_path, d.nbytes, offset, out, static_cast<size_t>(size));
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
// Copies are read together, in parallel, once every dataset is planned.
struct LoadCache {
    std::vector<std::pair<nb::object, std::pair<nb::object, nb::object>>> rows;  // index -> (range, Index)
    std::vector<std::pair<nb::object, nb::object>> columns;                      // columns -> Index
    std::vector<core::RangeRead> reads;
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
    nb::object values = read_rows(d, left, right - left, truthy(mmap), cache ? &cache->reads : nullptr);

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
    // One lock for the metadata and every file: a writer waits until the
    // maps are set up and the copies read.
    nb::object store_dir = self.attr("store_dir");
    restore_set_aside_store(self, store_dir, &mod);
    StoreGuard guard(self, store_dir, StoreGuard::Mode::read);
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
    nb::object benchmarks = metadata.attr("get")("benchmarks", nb::dict());
    std::vector<std::pair<nb::object, nb::object>> benchmark_frames;
    for (const auto &[name, key] : items_of(benchmarks))
        benchmark_frames.emplace_back(name, load_dataset(metadata[nb::str("datasets")][key]));
    {
        nb::gil_scoped_release release;
        core::read_ranges(cache.reads);
    }
    nb::dict benchmark_dict;
    for (auto &[name, frame] : benchmark_frames)
        benchmark_dict[name] =
            frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)]
                .attr("rename")("composite_bars_return");
    data["benchmark_dict"] = benchmark_dict;
    nb::dict result;
    result["version"] = metadata.attr("get")("version");
    result["meta"] = metadata.attr("get")("meta", nb::dict());
    result["data"] = data;
    return result;
}

}  // namespace

void register_store_class(nb::module_ &m) {
    ClassBody cls(m, "BinaryPreparedDataStoreBase");
    cls.def({"__init__",
             {{"self"}, {"store_dir", "str | Path"}, {"matrix_dtype", "dict[str, str]"}, {"version", "int"},
              {"float_dtype", "str"}},
             "None",
             R"doc(A store at store_dir holding the datasets of matrix_dtype (name to "float64" or "bool").)doc"},
            &store_init);
    cls.def({"load_metadata", {{"self"}}, "dict",
             R"doc(The store's metadata (after finishing or undoing a change that a killed writer left).)doc"},
            &load_metadata);
    cls.def_static({"_manifest_payload", {{"metadata", "dict"}}, "dict",
                    R"doc(The manifest.json content of a metadata dict.)doc"},
                   &manifest_payload);
    cls.def({"_write_manifest", {{"self"}, {"base_dir", "Path"}, {"metadata", "dict"}}, "None",
             R"doc(Write manifest.json into base_dir through a temporary file.)doc"},
            &write_manifest);
    cls.def({"_write_matrix",
             {{"self"}, {"base_dir", "Path"}, {"key", "str"}, {"matrix", "pd.DataFrame"}, {"dtype", "str"}},
             "dict",
             R"doc(Write one matrix as a raw row-major .dat file into base_dir; returns its metadata entry.)doc"},
            &write_matrix);
    cls.def({"write_full", {{"self"}, {"payload", "dict"}}, "Path",
             R"doc(Write a whole prepared-data payload as the store, replacing what was there.

payload is {"version", "meta", "data"}: "data" maps each dataset name of matrix_dtype to a
date-by-stock DataFrame (row labels dates in any form normalize_yyyymmdd reads, time stamps as
their local dates, columns stock codes) and "benchmark_dict" to {name: daily-return Series}. The
new store is built beside the old one and swapped in at once; a killed or failed write leaves the
old store. Loads go on while the new store is built and wait only for the swap; the swap waits for
loads of the old store already under way. Another writer of the same store meanwhile gets BlockingIOError. A wait for another
process lasts at most self.lock_timeout seconds (default 10.0): past it the write raises
TimeoutError naming the store directory and changes nothing; Ctrl-C ends a wait at once.

The write needs write permission on the parent of store_dir, where the new store is built; the new
directory keeps the old one's owner, group, mode and ACLs as far as the writer may set them.
Nothing on another mount is ever deleted: a store directory that is itself a mount point (which
cannot be renamed) raises OSError EBUSY, one with a mount point anywhere inside OSError EXDEV
naming it, before anything is built.

Each dataset and benchmark has a data file named after it ("benchmark_" and the name with every
character other than a letter, digit, "-", "." or "_" made "_"). Two names whose files would be one
raise ValueError naming both, before anything changes: benchmarks "CSI 300" and "CSI/300" (one
benchmark_CSI_300.dat), a dataset and a benchmark of one file, and, on a file system that does not
tell case apart (exFAT, FAT: a USB stick), names whose files differ only in case ("Close" and
"close"). Returns store_dir.)doc"},
            &write_full);
    cls.def({"_load_matrix",
             {{"self"}, {"info", "dict"}, {"start_date", nullptr, kx::none}, {"end_date", nullptr, kx::none},
              {"mmap", "bool", true}},
             "pd.DataFrame",
             R"doc(One dataset of the store as a DataFrame over the inclusive date range.)doc"},
            &load_matrix);
    register_missing_value(cls);
    cls.def({"load",
             {{"self"}, {"start_date", nullptr, kx::none}, {"end_date", nullptr, kx::none},
              {"keys", "list[str] | None", kx::none}, {"mmap", "bool", true}},
             "dict",
             R"doc(Load the store, or the datasets named in keys, over an inclusive date range.

start_date and end_date are text ("20240102", "2024-01-02", "2024/01/02") or None for an open end.
Returns {"version", "meta", "data"}: "data" maps each dataset name to a DataFrame with "YYYYMMDD"
text row labels (index "DataDate") and stock-code columns, and "benchmark_dict" to {name:
daily-return Series}. With mmap=True (the default) the matrices are read-only views of memory maps
that stay valid while the frames live; mmap=False gives writable copies.

A load that meets a writer at work returns the whole old or the whole new store, never a mix: it
waits only while a change is being published (at most self.lock_timeout seconds, default 10.0,
then TimeoutError naming the store directory; Ctrl-C ends the wait at once), never for the files a
writer builds beside the live ones. Loading needs read permission on the store directory (its lock
lives there); without it the load raises PermissionError. Only the load itself is guarded: a frame
loaded with mmap=True maps the live files, so a later tail update that overwrites stored dates in
place shows through it (a copy never changes).)doc"},
            &load);
    register_tail_methods(cls);
    // How long a load or a write waits for another process that holds the
    // store before it raises TimeoutError (seconds; settable per object or
    // subclass).
    cls.attr("lock_timeout", nb::float_(10.0));
    cls.make(nb::make_tuple(nb::module_::import_("builtins").attr("object")),
             "A directory of raw row-major matrix files with pickled metadata and a JSON manifest: written in "
             "full through a swapped-in directory, topped up at the tail, loaded by date range through "
             "read-only memory maps.");
}

}  // namespace kx::store
