// BinaryPreparedDataStore: the prepared-data store holding the base matrices
// and one index-membership matrix per constituent factor.
#include "prepare.h"

#include <string>
#include <vector>

#include "store_errors.h"
#include "store_io.h"
#include "store_lock.h"
#include "store_name_clash.h"

namespace kx::prepare {

using namespace nb::literals;

namespace {

nb::object base_class() { return mod("BinaryPreparedDataStoreBase"); }

// metadata[key], set to a new empty dict first when absent.
nb::object dict_entry(nb::handle metadata, const char *key) {
    nb::object value = metadata.attr("get")(key);
    // Presence is tested apart from the value, so a key stored with None is returned as None and
    // not replaced by a new dict.
    if (!metadata.attr("__contains__")(key).is(nb::handle(Py_True))) {
        value = nb::dict();
        metadata[key] = value;
    }
    return value;
}

// The dtype map is built before the base initialiser runs, since the base receives it as an
// argument. With the default None it holds the twelve base matrices plus at most five component
// keys, one for each built-in name.
void store_init(nb::handle self, nb::handle store_dir, nb::handle component_names) {
    arg_list_or_none(component_names, "component_names");
    base_class().attr("__init__")(self, store_dir, mod("build_matrix_dtype")(component_names),
                                  mod("PREPARED_DATA_VERSION"), mod("FLOAT_STORAGE_DTYPE"));
}

// Chooses the dataset keys and then hands the load to the base class, calling it unbound with
// `self` so that this override is not entered again. The read guard stays in force until the
// function returns, so it covers both steps.
nb::object store_load(nb::handle self, nb::handle start_date, nb::handle end_date, nb::handle keys,
                      nb::handle mmap) {
    arg_list_or_none(keys, "keys");
    // The keys are chosen from the same state that the base load reads.
    StoreGuard guard(self, self.attr("store_dir"), StoreGuard::Mode::read);
    nb::object chosen = nb::borrow(keys);
    // Without explicit keys, just the datasets that the metadata holds are asked for, in the order
    // of matrix_dtype; a component matrix not yet added is left out rather than requested.
    // Explicit keys, an empty list included, go to the base class unfiltered.
    if (keys.is_none()) {
        nb::object metadata = self.attr("load_metadata")();
        nb::object datasets = metadata.attr("get")("datasets", nb::dict());
        nb::list present;
        for (nb::handle key : self.attr("matrix_dtype"))
            if (truthy(datasets.attr("__contains__")(key))) present.append(key);
        chosen = present;
    }
    return base_class().attr("load")(self, "start_date"_a = start_date, "end_date"_a = end_date, "keys"_a = chosen,
                                     "mmap"_a = nb::bool_(truthy(mmap)));
}

// A call into the store's file layer, its errors raised as Python ones.
template <typename Work>
auto store_io(Work work) {
    // `work` runs without the interpreter lock and so must not touch Python objects. When it
    // throws, unwinding destroys the release object before the handler starts, so the lock is held
    // again by the time the Python error is set. An exception that set_store_error does not
    // translate travels on unchanged.
    try {
        nb::gil_scoped_release release;
        return work();
    } catch (...) {
        if (!set_store_error(std::current_exception())) throw;
        throw nb::python_error();
    }
}

// os.fsencode takes text, bytes or a path object and applies Python's file system encoding, so the
// core library gets the same bytes that Python's own file calls would use.
std::string fs_name(nb::handle path) {
    nb::bytes encoded = expect<nb::bytes>(nb::module_::import_("os").attr("fsencode")(path), "os.fsencode()");
    return std::string(encoded.c_str(), encoded.size());
}

// True only if the attribute found on the instance is a bound method whose function is the base
// class's own object. A subclass override fails the comparison, and a plain function set on the
// instance fails the method check. save_metadata uses the answer to decide whether the manifest
// can join the atomic commit.
bool own_manifest_writer(nb::handle self) {
    nb::object bound = self.attr("_write_manifest");
    return PyMethod_Check(bound.ptr()) &&
           PyMethod_GET_FUNCTION(bound.ptr()) == base_class().attr("_write_manifest").ptr();
}

// The metadata, read after the store has recovered from a killed writer
// (load_metadata rolls an unfinished change back) and with the leftovers of
// killed writers removed; a manifest that may be out of step is written again.
nb::object metadata_for_change(nb::handle self) {
    nb::object metadata = self.attr("load_metadata")();
    // File names that the metadata refers to and that the cleanup must spare. Entries that are not
    // dicts, or whose file is not text, add no name.
    std::vector<std::string> keep;
    for (nb::handle info : dict_entry(metadata, "datasets").attr("values")()) {
        nb::object file = PyDict_Check(info.ptr()) ? dict_get(info, nb::str("file")) : nb::none();
        if (PyUnicode_Check(file.ptr())) keep.push_back(fs_name(file));
    }
    std::string dir = fs_name(self.attr("store_dir"));
    core::WaitLimit limit = wait_limit(self);
    // A true result means the manifest has to be written again. The store record is removed only
    // after that write returns, so an exception from _write_manifest leaves the record in place.
    if (store_io([&] { return core::remove_store_leftovers(dir, keep, limit); })) {
        self.attr("_write_manifest")(self.attr("store_dir"), metadata);
        store_io([&] { core::remove_store_record(dir); });
    }
    return metadata;
}

// "metadata.pkl" and "manifest.json" replaced as one durable step (the new
// files fsynced, renamed, the directory fsynced); the matrix files written
// before (`created`) are durable already, and their names are made durable
// before the metadata names them. An overriding _write_manifest runs
// afterwards.
void save_metadata(nb::handle self, nb::handle metadata, std::vector<std::string> created) {
    nb::object pickle = mod("pickle");
    nb::bytes record = expect<nb::bytes>(
        pickle.attr("dumps")(metadata, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL")), "pickled metadata");
    // Both the pickled metadata and the manifest are encoded before the commit starts, so an
    // encoding error is raised while the metadata file is still the old one.
    bool own_manifest = own_manifest_writer(self);
    nb::object manifest = nb::none();
    if (own_manifest) {
        nb::object payload = self.attr("_manifest_payload")(metadata);
        manifest = expect<nb::bytes>(nb::module_::import_("json")
                                         .attr("dumps")(payload, "ensure_ascii"_a = false, "indent"_a = 2)
                                         .attr("encode")("utf-8"),
                                     "encoded manifest");
    }
    core::StoreChange change;
    change.dir = fs_name(self.attr("store_dir"));
    change.created = std::move(created);
    // The stamp is the current time in whole milliseconds as decimal text: 1700000000.1234 seconds
    // becomes "1700000000123".
    nb::object seconds = nb::module_::import_("time").attr("time")();
    change.stamp = std::string(utf8_view(nb::str(nb::int_(seconds * nb::int_(1000)))));
    // The change holds raw pointers into `record` and `manifest`, not copies. Both bytes objects
    // must stay alive until commit_store_change returns.
    change.metadata = record.c_str();
    change.metadata_size = record.size();
    if (own_manifest) {
        change.manifest = PyBytes_AS_STRING(manifest.ptr());
        change.manifest_size = static_cast<size_t>(PyBytes_GET_SIZE(manifest.ptr()));
    }
    // Worked out here because it takes the Python object, which the lambda below may not use
    // without the interpreter lock.
    core::WaitLimit limit = wait_limit(self);
    store_io([&] { core::commit_store_change(change, limit); });
    // By now the new metadata is committed, so an exception from an overriding writer does not
    // undo it.
    if (!own_manifest) self.attr("_write_manifest")(self.attr("store_dir"), metadata);
}

// A requested name whose data file another name has, or would have, is
// refused before any file is written: the two names would read one matrix.
// A name the store holds already (its key stored and recorded for it) is
// skipped as before; so is a stored key that the metadata records for no
// other name.
void refuse_shared_files(nb::handle self, nb::handle metadata, nb::handle datasets, nb::handle names) {
    // Checks each requested name against the files of stored datasets, the names recorded in the
    // metadata and the names earlier in the same request. `names` must be free of duplicates, as
    // add_component_matrices makes it, because a repeated new name would clash with itself in
    // requested_keys.
    nb::object key_of = mod("component_dataset_key");
    nb::object meta = metadata.attr("get")("meta");
    nb::object recorded = PyDict_Check(meta.ptr()) ? meta.attr("get")("component_dataset_keys") : nb::none();
    // A store whose metadata has no usable key map is treated as recording no names, so the loops
    // below can rely on a dict.
    if (!PyDict_Check(recorded.ptr())) recorded = nb::dict();
    FileClaims claims;
    if (PyDict_Check(datasets.ptr()))
        for (const auto &[key, info] : items_of(datasets)) {
            nb::object file = PyDict_Check(info.ptr()) ? dict_get(info, nb::str("file")) : nb::none();
            claims.occupied(FileClaims::named("数据集", key), file);
        }
    nb::dict requested_keys;  // key -> the first requested name that uses it
    for (nb::handle name : names) {
        nb::object key = key_of(name);
        nb::object file = nb::str(key) + nb::str(".dat");
        bool stored = truthy(datasets.attr("__contains__")(key));
        // dict_get gives None for a name that is not recorded, which does not equal the key, so a
        // stored dataset without a record for this name still goes through the checks below.
        if (stored && dict_get(recorded, name).equal(key)) continue;
        nb::object who = FileClaims::named("成分股", name);
        for (const auto &[other, other_key] : items_of(recorded))
            if (!other.equal(name) && other_key.equal(key))
                FileClaims::refuse(FileClaims::named("成分股", other), who, file);
        // Two new names can map to one key: "CSI 300" and "CSI/300" both give component__CSI_300.
        // The first is entered in requested_keys and the second is refused with both names in the
        // error.
        if (requested_keys.contains(key))
            FileClaims::refuse(FileClaims::named("成分股", requested_keys[key]), who, file);
        requested_keys[key] = name;
        // A stored key's file was already entered from `datasets` above, so only a new key claims
        // its file.
        if (!stored) claims.claim(who, file);
    }
    // Comes after the loop so that the files of all requested names are known when case is
    // compared.
    claims.check_case(fs_name(self.attr("store_dir")), "metadata.pkl");
}

// Works in three stages under one write guard: check all names, write the lacking matrices while
// noting them in the in-memory metadata, then commit the metadata once. Until save_metadata runs,
// the metadata file on disk does not mention the new matrices.
nb::list add_component_matrices(nb::handle self, nb::handle component_matrices, nb::handle component_names) {
    arg_dict(component_matrices, "component_matrices");
    arg_list(component_names, "component_names");
    StoreGuard guard(self, self.attr("store_dir"), StoreGuard::Mode::write);
    nb::object metadata = metadata_for_change(self);
    nb::object datasets = dict_entry(metadata, "datasets");
    nb::object key_of = mod("component_dataset_key");
    nb::object float_dtype = mod("FLOAT_STORAGE_DTYPE");
    nb::object store_dir = self.attr("store_dir");
    nb::list written;
    std::vector<std::string> files;
    nb::list names;
    // Repeats are dropped by first appearance, which also fixes the order of writing and of the
    // returned list.
    for (nb::handle name : parse_name_list(component_names))
        if (!truthy(names.attr("__contains__")(name))) names.append(name);
    refuse_shared_files(self, metadata, datasets, names);
    for (nb::handle name : names) {
        nb::object key = key_of(name);
        if (truthy(datasets.attr("__contains__")(key))) continue;
        nb::object matrix = dict_get(component_matrices, name);
        // Covers a name absent from component_matrices as well as a matrix of length zero. Raising
        // here skips the commit, so matrices written earlier in this loop are not named by the
        // metadata on disk.
        if (!has_rows(matrix)) {
            nb::object message = nb::str("缺失成分股矩阵为空，无法补充: ") + nb::str(name);
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw nb::python_error();
        }
        nb::object info = self.attr("_write_matrix")(store_dir, key, matrix, float_dtype);
        datasets[key] = info;
        written.append(name);
        // The file name comes from what _write_matrix reported, as that method is called through
        // the instance and may be overridden. These names go into the commit as the created files.
        nb::object file = PyDict_Check(info.ptr()) ? dict_get(info, nb::str("file")) : nb::none();
        if (PyUnicode_Check(file.ptr())) files.push_back(fs_name(file));
    }
    // When every requested dataset was already stored, nothing is committed here and the update
    // times stay as they were.
    if (nb::len(written) == 0) return nb::list();

    nb::object meta = dict_entry(metadata, "meta");
    nb::list requested = nb::list(component_names);
    // Recorded names come first, then the whole request, including names whose datasets were
    // skipped above. Parsing the joined list again strips the raw request. Recorded [A, B] with
    // request [C, A] gives A, B, C, A and merges to A, B, C.
    nb::object combined = parse_name_list(meta.attr("get")("component_names")) + requested;
    nb::list merged;
    nb::object seen = nb::steal(PySet_New(nullptr));
    for (nb::handle name : parse_name_list(combined)) {
        if (PySet_Contains(seen.ptr(), name.ptr()) == 1) continue;
        PySet_Add(seen.ptr(), name.ptr());
        merged.append(name);
    }
    // An error left pending by the set calls is raised here, before `meta` is changed.
    if (PyErr_Occurred()) throw nb::python_error();
    // Starts from a copy of the recorded map, so entries for names outside the merged list
    // survive, while each merged name gets its key computed afresh.
    nb::dict key_map = new_dict(meta.attr("get")("component_dataset_keys", nb::dict()));
    for (nb::handle name : merged) key_map[name] = key_of(name);
    meta["component_names"] = merged;
    meta["component_dataset_keys"] = key_map;

    // One stamp is shared by the three fields, so they agree exactly for a change made by this
    // call.
    nb::object stamp = now_isoformat(mod("pd"));
    metadata["updated_at"] = stamp;
    meta["updated_at"] = stamp;
    meta["component_supplemented_at"] = stamp;
    save_metadata(self, metadata, std::move(files));
    return written;
}

}  // namespace

void register_store_class(nb::module_ &m) {
    ClassBody cls(m, "BinaryPreparedDataStore");
    cls.def({"__init__", {{"self"}, {"store_dir", "PathLike"}, {"component_names", "list[str] | None", kx::none}},
             "None",
             R"doc(The prepared-data store at store_dir: the base matrices and one index-membership matrix per
constituent name (the built-in ones when None).)doc"},
            &store_init);
    cls.def({"load",
             {{"self"}, {"start_date", nullptr, kx::none}, {"end_date", nullptr, kx::none},
              {"keys", "list[str] | None", kx::none}, {"mmap", "bool", true}},
             "dict",
             R"doc(Load the store as the base class does, the index-membership matrices included.

start_date and end_date are text ("20240102", "2024-01-02") or None for an open end. Returns
{"version", "meta", "data"}: "data" maps each dataset name to a date-by-stock DataFrame ("YYYYMMDD"
row labels) and "benchmark_dict" to {name: daily-return Series}; read-only memory-mapped views
unless mmap=False.)doc"},
            &store_load);
    cls.def({"add_component_matrices",
             {{"self"}, {"component_matrices", "dict[str, pd.DataFrame]"}, {"component_names", "list[str]"}},
             "list[str]",
             R"doc(Write the named index-membership matrices that the store lacks into it.

component_matrices maps constituent names to date-by-stock matrices (1.0 for a member, missing
otherwise). Returns the names whose datasets this call wrote, in order; the metadata and manifest
change in one step, which waits for loads already under way at most self.lock_timeout seconds
(then TimeoutError, nothing changed); another writer of the store meanwhile gets BlockingIOError.
A name whose data file another name has or would have raises ValueError naming both, before any
file is written: "CSI 300" and "CSI/300" (one component__CSI_300.dat), in one call or beside a name
the store records, and, on a file system that does not tell case apart, names whose files differ
only in case ("CSI300" and "csi300").)doc"},
            &add_component_matrices);
    // The base is read from the module's attributes, so the module body must have copied it from
    // the store module before this function is called.
    cls.make(nb::make_tuple(m.attr("BinaryPreparedDataStoreBase")),
             "The prepared-data store with the base matrices and one index-membership matrix per constituent "
             "factor; add_component_matrices writes missing ones into a live store.");
}

}  // namespace kx::prepare
