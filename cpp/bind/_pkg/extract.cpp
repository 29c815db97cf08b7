// Unpacking a package archive into a store directory, and lifting the files of
// a lone subdirectory one level up.
#include <unistd.h>

#include <cerrno>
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
constexpr const char *kOwnNameInFolder =
    "子目录中有存储自用的名字，上移后会被当作存储自己的记录，拒绝上移；请先移走或改名这个文件";

// True when `target` is `root` or lies below it; both are resolved paths.
bool lands_inside(nb::handle target, nb::handle root) {
    if (target.equal(root)) return true;
    nb::object parents = target.attr("parents");
    int contained = PySequence_Contains(parents.ptr(), root.ptr());
    if (contained < 0) throw nb::python_error();
    return contained == 1;
}

// The path steps under which the unpacker writes a member: its name without
// empty, "." and ".." steps (as extractall drops them).
nb::list landing_steps(nb::handle name) {
    nb::list steps;
    for (nb::handle part : nb::str(name).attr("split")("/")) {
        if (part.equal(nb::str("")) || part.equal(nb::str(".")) || part.equal(nb::str(".."))) continue;
        steps.append(part);
    }
    return steps;
}

// The name a member takes at the top of the store directory: its first
// landing step. None for a member that lands on the directory itself.
nb::object top_level_name(nb::handle name) {
    nb::list steps = landing_steps(name);
    return nb::len(steps) == 0 ? nb::none() : nb::object(steps[0]);
}

bool is_hidden(nb::handle name) { return truthy(name.attr("startswith")(".")); }

// Some packers put every file of the package into one folder. The folder's
// name when the archive is such a package: its visible entries at the top
// (names not starting with ".") are one folder, with no "metadata.pkl"
// beside it, exactly what flatten_single_subdir lifts in a directory. None
// for any other archive.
nb::object lone_folder(nb::handle names) {
    nb::object folder = nb::none();
    bool is_folder = false;
    for (nb::handle name : names) {
        nb::list steps = landing_steps(name);
        if (nb::len(steps) == 0 || is_hidden(steps[0])) continue;
        if (folder.is_none())
            folder = steps[0];
        else if (folder.not_equal(steps[0]))
            return nb::none();
        if (nb::len(steps) > 1 || truthy(nb::str(name).attr("endswith")("/"))) is_folder = true;
    }
    if (!is_folder || folder.equal(nb::str(kMarkerFile))) return nb::none();
    return folder;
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
//
// The members of an archive whose files lie in the one folder `folder` (not
// None) land one level up, without the folder, and are checked where they
// land; as the archive stores them they must not leave the directory either.
void check_member_names(nb::handle archive, nb::handle store, nb::handle root, nb::handle folder) {
    nb::object names = archive.attr("namelist")();
    nb::object os_path = nb::module_::import_("os.path");
    nb::object path_type = global("pathlib").attr("Path");
    for (nb::handle name : names) {
        nb::object lands = nb::borrow(name);
        bool inside = true;
        if (!folder.is_none()) {
            nb::list steps = landing_steps(name);
            if (nb::len(steps) > 0 && folder.equal(steps[0])) {
                nb::object stored = os_path.attr("normpath")(os_path.attr("join")(nb::str(root), name));
                inside = lands_inside(path_type(stored), root);
                nb::object below = nb::steal(PySequence_GetSlice(steps.ptr(), 1, PY_SSIZE_T_MAX));
                if (!below.is_valid()) throw nb::python_error();
                lands = nb::str("/").attr("join")(below);
            }
        }
        nb::object target = (store / lands).attr("resolve")();
        if (inside && lands_inside(target, root) && !takes_store_own_name(lands)) continue;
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
    nb::object metadata;
    try {
        if (!truthy((root / nb::str(kMarkerFile)).attr("exists")())) return {};
        metadata = owner(root, nb::dict(), 1, "float64").attr("load_metadata")();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;  // Ctrl-C ends the unpack
        return {};
    }
    return files_named_in(metadata, nullptr);
}

// A build folder's name that nothing in the store directory has yet.
std::string free_build_name(const std::string &dir) {
    return core::free_build_name(dir, nb::cast<long long>(time_stamp_ms()));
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
void update_in_place(nb::handle archive, nb::handle root, nb::handle folder) {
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
        // A package in one folder: its files go to the top of the build, and
        // from there to the top of the store directory as a flat package's.
        std::string lifted = folder.is_none() ? std::string() : fs_path(folder);
        nb::gil_scoped_release release;
        if (!lifted.empty()) core::lift_build_folder(build, lifted);
        core::sync_tree(build, dir);
        core::check_build_moves(dir, build);
        core::publish_build(dir, build_name, limit);
    } catch (...) {
        // Given up before the moves began: the build goes, the store is as
        // it was. Once they have begun, the record of them stays for the
        // next process that opens the store.
        nb::error_scope pending;  // a KeyboardInterrupt that ended a wait stays set
        nb::gil_scoped_release release;
        core::give_up_build(dir);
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
            nb::object folder = lone_folder(open_archive.attr("namelist")());
            check_member_names(open_archive, store, root, folder);
            try {
                update_in_place(open_archive, root, folder);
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

// Run `work` without the GIL, the store's file errors raised as the store
// itself raises them.
template <typename Work>
void store_work(Work work) {
    try {
        nb::gil_scoped_release release;
        work();
    } catch (...) {
        if (!kx::set_store_error(std::current_exception())) throw;
        throw nb::python_error();
    }
}

// The one visible entry of the directory `store` when it is a folder and
// "metadata.pkl" is not beside it; None otherwise. The records a lift cut
// short leaves (and its folder under a build name) are the store's own, not
// entries: they are finished or removed by the lift that finds them.
nb::object lone_subdir(nb::handle store) {
    nb::list visible;
    for (nb::handle entry : store.attr("iterdir")()) {
        nb::object name = entry.attr("name");
        if (!is_hidden(name) && !core::is_store_own_name(fs_path(name))) visible.append(entry);
    }
    if (nb::len(visible) != 1) return nb::none();
    nb::object nested = visible[0];
    if (!truthy(nested.attr("is_dir")())) return nb::none();
    if (truthy((store / nb::str(kMarkerFile)).attr("exists")())) return nb::none();
    return nested;
}

// Whether a lift (or an update) was cut short in `store`: its record of
// moves, or a folder under a build name, lies at the top.
bool cut_short(nb::handle store) {
    for (nb::handle entry : store.attr("iterdir")()) {
        std::string name = fs_path(entry.attr("name"));
        if (name == core::kMovesRecordName || name.rfind(core::kBuildPrefix, 0) == 0) return true;
    }
    return false;
}

// The lift is a writer of the store directory, and of the folder whose
// entries leave it: another writer of either is refused at once, and loads
// of the directory read it nested or lifted, never half-way. A lift killed
// or cut by a power loss is finished by the next process that opens the
// store (recover_store), as a package update is.
void flatten_single_subdir(nb::handle store_dir) {
    nb::object store = global("pathlib").attr("Path")(store_dir);
    if (lone_subdir(store).is_none() && !cut_short(store)) return;
    nb::object owner = lock_owner();
    StoreGuard guard(owner, store, StoreGuard::Mode::write);
    const std::string dir = fs_path(store);
    core::WaitLimit limit = wait_limit(owner);
    // A lift or a change cut short is finished first, and what it left
    // removed, as an unpack does.
    store_work([&] { core::recover_store(dir, limit); });
    std::vector<std::string> kept = named_files(owner, store);
    store_work([&] { core::remove_store_leftovers(dir, kept, limit); });
    nb::object nested = lone_subdir(store);
    if (nested.is_none()) return;

    // What writers of the folder left (a killed change undone or finished,
    // its recorded leftovers removed) goes first. Names the store keeps for
    // itself that remain in it would become the store's own records at the
    // top: the folder is refused.
    StoreGuard nested_guard(owner, nested, StoreGuard::Mode::write);
    const std::string inner = fs_path(nested);
    store_work([&] { core::recover_store(inner, limit); });
    std::vector<std::string> keep = named_files(owner, nested);
    store_work([&] { core::remove_store_leftovers(inner, keep, limit); });
    for (nb::handle entry : nested.attr("iterdir")()) {
        std::string name = fs_path(entry.attr("name"));
        if (!core::is_store_own_name(name)) continue;
        nb::object error = nb::handle(PyExc_OSError)(EEXIST, kOwnNameInFolder, nb::str(entry));
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
    const std::string folder = fs_path(nested.attr("name")), build_name = free_build_name(dir);
    store_work([&] {
        core::lift_folder(dir, folder, build_name, limit);
        core::remove_build_folders(dir, limit);
    });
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
does not name is never touched. An archive whose entries not starting with "." are one folder,
without "metadata.pkl" beside it, is a package packed in that folder: its members land one level
up, without the folder, exactly as a flat package's do, and are checked where they land (a folder
of that name already in the directory stays as it is). A damaged archive (KestrixError chained to
the zipfile error), a failed write or a kill before the moves leaves the directory as it was; a
kill during them is finished by the next process that opens the store and may write it. A load
beside the unpack reads the old or the new package. A directory this process may not write raises
PermissionError first.)doc"},
            &extract_zip);
    kx::def(m,
            {"flatten_single_subdir", {{"store_dir", "str | os.PathLike[str]"}}, "None",
             R"doc(Lift the contents of a lone subdirectory of `store_dir` one level up.

Only when the directory holds exactly one visible entry (names starting with "." do not count),
that entry is a directory, and "metadata.pkl" is not already at the top level: every entry of the
subdirectory, hidden ones included, is moved up under its own name and the emptied subdirectory is
removed. Otherwise nothing changes. (The store's own records and build folders, which a lift cut
short leaves, are not entries: they are finished or removed first.)

The lift is all or nothing: it is checked first, changing nothing (an entry that cannot take its
place or leave the subdirectory, one on another mount, a link in place of the subdirectory, a name
the store keeps for itself in it raise OSError), then done behind a durable record of its moves, so
that a lift killed or cut by a power loss is finished by the next process that opens the store
(and a new call finishes it too). It holds the store's writers' lock on the directory and on the
subdirectory (another writer of either gets BlockingIOError at once) and keeps loads of the
directory out while the entries move: they read it nested or lifted.)doc"},
            &flatten_single_subdir);
}

}  // namespace kx::pkg
