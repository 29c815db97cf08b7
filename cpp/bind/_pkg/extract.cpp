// Unpacking a package archive into a store directory, and lifting the files of
// a lone subdirectory one level up.
#include "pkg.h"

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

void extract_zip(nb::handle archive_path, nb::handle store_dir) {
    nb::object store = global("pathlib").attr("Path")(store_dir);
    nb::object root = store.attr("resolve")();
    nb::object zipfile = global("zipfile");
    try {
        nb::object archive = zipfile.attr("ZipFile")(archive_path, "r");
        kx::with_context(archive, [&](nb::handle open_archive) {
            check_member_names(open_archive, store, root);
            open_archive.attr("extractall")(store_dir);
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
            {"_extract_zip", {{"archive", "Path"}, {"store_dir", "Path"}}, "None",
             R"doc(Unpack the zip file `archive` into `store_dir`, which must exist.

Every member name is checked first: a name that would land outside the directory (an absolute
name, one that climbs out with "..", one below a link that points out) raises KestrixError and
nothing is written. Files the archive names are overwritten, other files stay. A damaged archive
raises KestrixError chained to the zipfile error.)doc"},
            &extract_zip);
    kx::def(m,
            {"flatten_single_subdir", {{"store_dir", "Path"}}, "None",
             R"doc(Lift the contents of a lone subdirectory of `store_dir` one level up.

Only when the directory holds exactly one visible entry (names starting with "." do not count),
that entry is a directory, and "metadata.pkl" is not already at the top level: every entry of the
subdirectory, hidden ones included, is moved up under its own name and the emptied subdirectory is
removed. Otherwise nothing changes.)doc"},
            &flatten_single_subdir);
}

}  // namespace kx::pkg
