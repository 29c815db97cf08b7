// Unpacking a package archive into a store directory, and lifting the files of
// a lone subdirectory one level up.
#include <limits.h>
#include <unistd.h>

#include <string>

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

// Every member name must land inside the store directory once joined to it
// and resolved (".." steps removed, links that already exist followed): an
// absolute name replaces the directory in the join and so lands elsewhere,
// and a link inside the store directory that points out is caught too. The
// first name that fails stops everything before a single byte is written.
void check_member_names(nb::handle archive, nb::handle store, nb::handle root) {
    nb::object names = archive.attr("namelist")();
    for (nb::handle name : names) {
        nb::object target = (store / name).attr("resolve")();
        if (lands_inside(target, root)) continue;
        nb::object message = nb::str(kIllegalMember) + nb::str(name);
        raise_instance(global("KestrixError")(message));
    }
}

// The unpack takes part in the store's locking like any writer of it; its
// waits for other processes end at the store class's lock_timeout.
nb::object lock_owner() { return nb::module_::import_("kestrix.backtest._store").attr("BinaryPreparedDataStoreBase"); }

// The process's working directory, when it lies in the store directory
// `root` (or is it): the swap moves that directory away, and the same path
// is entered again in the new store afterwards, so that "." keeps meaning
// the store.
std::string working_directory_inside(const std::string &root) {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof buffer)) return {};
    std::string cwd = buffer;
    if (cwd == root || cwd.rfind(root + "/", 0) == 0) return cwd;
    return {};
}

// Give the build every file and directory of the live store that the
// archive does not name, as new names of the same files: they stay after the
// update as before it. The store's record of what killed writers left goes
// over too (that the next writer removes them), without the names the
// archive brought: those are the package's now. Waits for the record's lock
// are `owner`'s.
void carry_over_store(nb::handle owner, nb::handle root, nb::handle build) {
    std::string from = fs_path(root), to = fs_path(build);
    core::WaitLimit limit = wait_limit(owner);
    nb::gil_scoped_release release;
    const std::string record = std::string("/") + core::kNamesRecordName;
    core::NameRecord left = core::read_names(from + record), kept;
    if (!left.uncommitted.empty()) left.created.push_back(left.uncommitted);
    for (const std::string &name : left.created)
        if (!core::path_exists(to + "/" + name)) kept.created.push_back(name);
    core::carry_over(from, to, {core::kNamesRecordName});
    if (!kept.created.empty() && !core::path_exists(to + record)) core::record_names(to + record, kept, limit);
}

// Unpack the open archive into a build directory beside the store directory
// `root` (resolved) and swap it in for the store in one step, under the
// store's writers' lock. Until the swap the live store is only read; a
// failure or a kill before it leaves the store as it was, and a load beside
// the unpack reads the old or the new store.
void replace_store(nb::handle archive, nb::handle root) {
    nb::object owner = lock_owner();
    refuse_non_directory(root, nullptr);
    // What killed replacements left: a store set aside goes back first.
    restore_set_aside_store(owner, root, nullptr);
    root.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    StoreGuard guard(owner, root, StoreGuard::Mode::write);
    {
        // The files that stay are taken over whole: a change a killed writer
        // left is undone or finished first.
        std::string dir = fs_path(root);
        core::WaitLimit limit = wait_limit(owner);
        nb::gil_scoped_release release;
        core::recover_store(dir, limit);
    }
    remove_sibling_leftovers(root, nullptr);

    SiblingBuild build(owner, root, nullptr);
    nb::object build_dir = build.dir();
    try {
        // Into the empty build directory first: extraction follows no link
        // of the live store. Member by member, as extractall does, so that
        // each file starts on its way to the disk while the next one is
        // unpacked.
        nb::object extract = archive.attr("extract");
        for (nb::handle name : archive.attr("namelist")()) {
            std::string path = fs_path(extract(name, build_dir));
            nb::gil_scoped_release release;
            core::start_writeback(path);
        }
        carry_over_store(owner, root, build_dir);
        std::string dir = fs_path(build_dir);
        {
            nb::gil_scoped_release release;
            core::sync_tree(dir);
        }
        build.seal(owner);
    } catch (...) {
        build.abandon();
        throw;
    }

    std::string cwd = working_directory_inside(fs_path(root));
    nb::object old_dir = build.swap_in(owner);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        // The path is gone from the new store: the working directory stays
        // where it was moved.
    }
    build.remove_old(old_dir);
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
                replace_store(open_archive, root);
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
name, one that climbs out with "..", one below a link that points out) raises KestrixError and
nothing is written. The update is all or nothing: the archive is unpacked beside the directory and
swapped in for it in one step, with every file of the directory that the archive does not name
kept. A damaged archive (KestrixError chained to the zipfile error), a failed write or a kill
leaves the directory as it was, and a load beside the unpack reads the old or the new package.)doc"},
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
