// Unpacking a package archive into a store directory, and lifting the files of
// a lone subdirectory one level up.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg.h"
#include "store_errors.h"
#include "store_io.h"
#include "store_lock.h"
#include "store_swap.h"

namespace kx::pkg {

using namespace nb::literals;

namespace {

constexpr const char *kIllegalMember = "回测基准数据包含非法路径条目: ";
constexpr const char *kDamagedArchive = "回测基准数据包损坏,无法解压";
constexpr const char *kMarkerFile = "metadata.pkl";

// True when `target` is `root` or lies below it; both are resolved paths.
bool lands_inside(nb::handle target, nb::handle root) {
    if (target.equal(root)) return true;
    nb::object parents = target.attr("parents");
    int contained = PySequence_Contains(parents.ptr(), root.ptr());
    if (contained < 0) throw nb::python_error();
    return contained == 1;
}

// The name a member takes at the top of the store directory: its first
// path step once the unpacker has dropped empty, "." and ".." steps (as
// extractall does). None for a member that lands on the directory itself.
nb::object top_level_name(nb::handle name) {
    for (nb::handle part : nb::str(name).attr("split")("/")) {
        if (part.equal(nb::str("")) || part.equal(nb::str(".")) || part.equal(nb::str(".."))) continue;
        return nb::borrow(part);
    }
    return nb::none();
}

// Names the store keeps for itself (its journal, its records, its build
// folders) would hand its clean-up and recovery to the archive's maker.
bool takes_store_own_name(nb::handle name) {
    nb::object top = top_level_name(name);
    if (top.is_none()) return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(top.ptr(), &size);
    if (!text) {
        PyErr_Clear();  // not UTF-8 text: none of the store's (ASCII) names
        return false;
    }
    return core::is_store_own_name(std::string_view(text, static_cast<std::size_t>(size)));
}

// Every member name must land inside the store directory once joined to it
// and resolved (".." steps removed, links that already exist followed): an
// absolute name replaces the directory in the join and so lands elsewhere,
// and a link inside the store directory that points out is caught too. A
// name the store keeps for itself is refused the same way. The first name
// that fails stops everything before a single byte is written.
void check_member_names(nb::handle archive, nb::handle store, nb::handle root) {
    nb::object names = archive.attr("namelist")();
    for (nb::handle name : names) {
        nb::object target = (store / name).attr("resolve")();
        if (lands_inside(target, root) && !takes_store_own_name(name)) continue;
        nb::object message = nb::str(kIllegalMember) + nb::str(name);
        raise_instance(global("KestrixError")(message));
    }
}

// The unpack takes part in the store's locking like any writer of it; its
// waits for other processes end at the store class's lock_timeout.
nb::object lock_owner() { return nb::module_::import_("kestrix.backtest._store").attr("BinaryPreparedDataStoreBase"); }

// The files the live metadata names (none when there is no metadata, or it
// cannot be read): what killed writers left is removed, these never.
std::vector<std::string> named_files(nb::handle owner, nb::handle root) {
    std::vector<std::string> keep;
    nb::object datasets;
    try {
        if (!truthy((root / nb::str(kMarkerFile)).attr("exists")())) return keep;
        nb::object store = owner(root, nb::dict(), 1, "float64");
        datasets = store.attr("load_metadata")().attr("get")("datasets");
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;  // Ctrl-C ends the unpack
        return keep;
    }
    if (!datasets.is_valid() || !PyDict_Check(datasets.ptr())) return keep;
    // Only dicts are walked, and only text file names are kept: metadata
    // of any other shape names nothing to keep.
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *info = nullptr;
    while (PyDict_Next(datasets.ptr(), &pos, &key, &info)) {
        if (!PyDict_Check(info)) continue;
        PyObject *file = PyDict_GetItemString(info, "file");
        if (file && PyUnicode_Check(file)) keep.push_back(fs_path(nb::handle(file)));
    }
    return keep;
}

// A build folder's name that nothing in the store directory has yet.
std::string free_build_name(const std::string &dir) {
    long long stamp = nb::cast<long long>(time_stamp_ms());
    for (;; ++stamp) {
        std::string name = core::kBuildPrefix + std::to_string(stamp);
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) return name;
    }
}

// Unpack the open archive into the store directory `root` (resolved) in
// place: into a build folder inside it first, then each entry the archive
// names moved into place (directories merged entry by entry) under the
// store's writers' lock, with readers kept out. The directory itself is
// never renamed, replaced or removed, and what the archive does not name is
// never touched. Until the moves begin the live files are only read: a
// failure or a kill before them leaves the store as it was; a kill during
// them is finished by the next process that opens the store and may write
// it. A load beside the unpack reads the old or the new package.
void update_in_place(nb::handle archive, nb::handle root) {
    nb::object owner = lock_owner();
    refuse_non_directory(root, nullptr);
    root.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    const std::string dir = fs_path(root);
    // A directory this process may not change is refused before anything
    // else is done.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        int error = errno;
        nb::str name(root);
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw nb::python_error();
    }
    StoreGuard guard(owner, root, StoreGuard::Mode::write);
    core::WaitLimit limit = wait_limit(owner);
    {
        // A change or an update killed earlier is finished or undone first.
        nb::gil_scoped_release release;
        core::recover_store(dir, limit);
    }
    std::vector<std::string> keep = named_files(owner, root);
    {
        // What killed writers left goes (the build folders of given-up
        // updates too), before the package's files can meet their record.
        // A record that says the manifest may lag stays for the store's next
        // writer, which writes it again.
        nb::gil_scoped_release release;
        core::remove_store_leftovers(dir, keep, limit);
    }

    const std::string build_name = free_build_name(dir), build = dir + "/" + build_name;
    {
        nb::gil_scoped_release release;
        core::NameRecord names;
        names.created.push_back(build_name);
        core::record_names(dir + "/" + core::kNamesRecordName, names, limit);
        if (::mkdir(build.c_str(), 0700) != 0) throw core::FileError(errno, build);
    }
    try {
        // Member by member, as extractall does, so that each file starts on
        // its way to the disk while the next one is unpacked.
        nb::object extract = archive.attr("extract");
        nb::object build_dir = global("pathlib").attr("Path")(nb::str(root)) / nb::str(build_name.c_str());
        for (nb::handle name : archive.attr("namelist")()) {
            std::string path = fs_path(extract(name, build_dir));
            nb::gil_scoped_release release;
            core::start_writeback(path);
        }
        nb::gil_scoped_release release;
        core::sync_tree(build, dir);
        core::check_build_moves(dir, build);
        core::publish_build(dir, build_name, limit);
    } catch (...) {
        // Given up before the moves began: the build goes, the store is as
        // it was. Once they have begun, the record of them stays for the
        // next process that opens the store.
        nb::error_scope pending;  // a KeyboardInterrupt that ended a wait stays set
        core::WaitLimit quick;  // the record's lock, held by readers for a moment
        quick.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        nb::gil_scoped_release release;
        try {
            if (!core::build_moves_pending(dir)) core::remove_build_folders(dir, quick);
        } catch (...) {
            // Left on the record for the next writer.
        }
        throw;
    }
    nb::gil_scoped_release release;
    core::remove_build_folders(dir, limit);
}

void extract_zip(nb::handle archive_path, nb::handle store_dir) {
    nb::object store = global("pathlib").attr("Path")(store_dir);
    nb::object root = store.attr("resolve")();
    nb::object zipfile = global("zipfile");
    try {
        nb::object archive = zipfile.attr("ZipFile")(archive_path, "r");
        kx::with_context(archive, [&](nb::handle open_archive) {
            check_member_names(open_archive, store, root);
            try {
                update_in_place(open_archive, root);
            } catch (nb::python_error &) {
                throw;
            } catch (...) {
                // The store's file errors as the store itself raises them.
                if (!kx::set_store_error(std::current_exception())) throw;
                throw nb::python_error();
            }
        });
    } catch (nb::python_error &error) {
        if (!error.matches(zipfile.attr("BadZipFile"))) throw;
        nb::object damaged = global("KestrixError")(kDamagedArchive);
        kx::raise_from(damaged, error.value());
    }
}

void flatten_single_subdir(nb::handle store_dir) {
    nb::object store = global("pathlib").attr("Path")(store_dir);
    nb::list visible;
    for (nb::handle entry : store.attr("iterdir")()) {
        if (!truthy(entry.attr("name").attr("startswith")("."))) visible.append(entry);
    }
    if (nb::len(visible) != 1) return;
    nb::object nested = visible[0];
    if (!truthy(nested.attr("is_dir")())) return;
    if (truthy((store / nb::str(kMarkerFile)).attr("exists")())) return;

    // The listing is taken in full first: the moves change the directory.
    nb::object children = nb::steal(PySequence_List(nested.attr("iterdir")().ptr()));
    if (!children.is_valid()) throw nb::python_error();
    nb::object move = global("shutil").attr("move");
    nb::object str_type = nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    for (nb::handle child : children) {
        nb::object destination = store / child.attr("name");
        move(str_type(child), str_type(destination));
    }
    nested.attr("rmdir")();
}

}  // namespace

void register_extract(nb::module_ &m) {
    kx::def(m,
            {"_extract_zip", {{"archive", "str | os.PathLike[str]"}, {"store_dir", "str | os.PathLike[str]"}}, "None",
             R"doc(Unpack the zip file `archive` into `store_dir`, which must exist.

Every member name is checked first: a name that would land outside the directory (an absolute
name, one that climbs out with "..", one below a link that points out) or on a name the store keeps
for itself ("update.journal", "update.names", "update.moves", "update.build_*") raises KestrixError
and nothing is written. The update is all or nothing and happens inside the directory, which is
never renamed, replaced or removed: the archive is unpacked into a build folder in it, then each
entry the archive names is moved into place (a directory merged entry by entry). What the archive
does not name is never touched. A damaged archive (KestrixError chained to the zipfile error), a
failed write or a kill before the moves leaves the directory as it was; a kill during them is
finished by the next process that opens the store and may write it. A load beside the unpack reads
the old or the new package. A directory this process may not write raises PermissionError first.)doc"},
            &extract_zip);
    kx::def(m,
            {"flatten_single_subdir", {{"store_dir", "str | os.PathLike[str]"}}, "None",
             R"doc(Lift the contents of a lone subdirectory of `store_dir` one level up.

Only when the directory holds exactly one visible entry (names starting with "." do not count),
that entry is a directory, and "metadata.pkl" is not already at the top level: every entry of the
subdirectory, hidden ones included, is moved up under its own name and the emptied subdirectory is
removed. Otherwise nothing changes.)doc"},
            &flatten_single_subdir);
}

}  // namespace kx::pkg
