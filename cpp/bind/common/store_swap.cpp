#include "store_swap.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "conventions.h"
#include "store_dirs.h"
#include "store_io.h"

namespace kx {

using namespace nb::literals;

namespace {

nb::object module(const ModuleNamespace *names, const char *name) {
    return names ? (*names)(name) : nb::module_::import_(name);
}

bool lexists(nb::handle path, const ModuleNamespace *names) {
    return truthy(module(names, "os").attr("path").attr("lexists")(path));
}

nb::object sibling_record(nb::handle store_dir) {
    return store_dir.attr("parent") / (nb::str(store_dir.attr("name")) + nb::str(".names"));
}

// "<store name><infix><milliseconds>" beside the store directory.
nb::object stamped_sibling(nb::handle store_dir, const char *infix, const ModuleNamespace *names) {
    nb::object name = nb::str("{}{}{}").format(store_dir.attr("name"), infix, time_stamp_ms(names));
    return store_dir.attr("parent") / name;
}

core::NameRecord read_sibling_record(nb::handle store_dir, const ModuleNamespace *names) {
    std::string record = fs_path(sibling_record(store_dir), names);
    nb::gil_scoped_release release;
    return core::read_names(record);
}

// A sibling named on the record: a real directory (never a link) other than
// the store itself, or None.
nb::object recorded_sibling(nb::handle store_dir, const std::string &name, const ModuleNamespace *names) {
    nb::object os = module(names, "os");
    nb::object text = os.attr("fsdecode")(nb::bytes(name.data(), name.size()));
    if (text.equal(store_dir.attr("name"))) return nb::none();
    nb::object path = store_dir.attr("parent") / text;
    if (!truthy(os.attr("path").attr("isdir")(path)) || truthy(path.attr("is_symlink")())) return nb::none();
    return path;
}

// OSError(error, message, path), as the subclass that fits the errno.
[[noreturn]] void raise_path_error(int error, const char *message, nb::handle path) {
    nb::object exc = nb::handle(PyExc_OSError)(error, message, path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// The first mount point below `dir` (or `dir` itself, with `itself`), as a
// path, or None.
nb::object mount_below(nb::handle dir, const ModuleNamespace *names, bool itself = false) {
    std::string path = fs_path(dir, names), parent = fs_path(dir.attr("parent"), names), found;
    {
        nb::gil_scoped_release release;
        found = itself && core::is_mount_point(path, parent) ? path : core::mount_point_below(path);
    }
    if (found.empty()) return nb::none();
    return module(names, "os").attr("fsdecode")(nb::bytes(found.data(), found.size()));
}

// A mount point below `dir` (or `dir` itself, with `itself`): EXDEV (it
// belongs to another mount) naming it, with `message`.
void refuse_mount_below(nb::handle dir, const char *message, const ModuleNamespace *names, bool itself = false) {
    nb::object found = mount_below(dir, names, itself);
    if (!found.is_none()) raise_path_error(EXDEV, message, found);
}

// Removal of a directory this code made beside the store, never into a
// mount that turned up in it meanwhile: refused with EXDEV, or with
// `ignore_errors` (giving up a build) left as it is for the next writer,
// which then refuses it.
void rmtree(nb::handle path, bool ignore_errors, const ModuleNamespace *names) {
    if (ignore_errors) {
        try {
            if (!mount_below(path, names, true).is_none()) return;
        } catch (const core::FileError &) {
            return;  // what cannot be searched cannot be removed either
        }
    } else {
        refuse_mount_below(path, "存储目录旁待删除的目录是挂载点或其中有挂载点，拒绝删除其中的文件；请先卸载它", names,
                           true);
    }
    module(names, "shutil").attr("rmtree")(path, "ignore_errors"_a = ignore_errors);
}

}  // namespace

std::string fs_path(nb::handle path, const ModuleNamespace *names) {
    nb::object text = module(names, "os").attr("fspath")(path);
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

nb::object time_stamp_ms(const ModuleNamespace *names) {
    nb::object seconds = module(names, "time").attr("time")();
    return nb::int_(seconds * nb::int_(1000));
}

std::vector<std::string> files_named_in(nb::handle metadata, const ModuleNamespace *names) {
    std::vector<std::string> files;
    if (!PyDict_Check(metadata.ptr())) return files;
    PyObject *datasets = PyDict_GetItemString(metadata.ptr(), "datasets");
    if (!datasets || !PyDict_Check(datasets)) return files;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *info = nullptr;
    while (PyDict_Next(datasets, &pos, &key, &info)) {
        PyObject *file = PyDict_Check(info) ? PyDict_GetItemString(info, "file") : nullptr;
        if (file && PyUnicode_Check(file)) files.push_back(fs_path(nb::handle(file), names));
    }
    return files;
}

void restore_set_aside_store(nb::handle owner, nb::handle store_dir, const ModuleNamespace *names) {
    if (lexists(store_dir, names)) return;
    core::NameRecord record = read_sibling_record(store_dir, names);
    if (record.set_aside.empty()) return;
    // Only the live directory is ever moved to that name, whatever it holds
    // (a directory of the user's files that held no store yet too).
    nb::object aside = recorded_sibling(store_dir, record.set_aside, names);
    if (aside.is_none()) return;
    // A replacement at work holds the store it has just set aside: that one
    // is not left over, and its writer moves the new store in next.
    std::unique_ptr<StoreGuard> held;
    try {
        held = std::make_unique<StoreGuard>(owner, aside, StoreGuard::Mode::write);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_BlockingIOError)) return;
        throw;
    }
    std::string from = fs_path(aside, names), to = fs_path(store_dir, names),
                parent = fs_path(store_dir.attr("parent"), names);
    nb::gil_scoped_release release;
    core::rename_path(from, to);
    core::sync_directory(parent);
}

void remove_sibling_leftovers(nb::handle store_dir, const ModuleNamespace *names) {
    core::NameRecord record = read_sibling_record(store_dir, names);
    if (!record.found) return;
    for (const std::string &name : record.created) {
        nb::object path = recorded_sibling(store_dir, name, names);
        if (!path.is_none()) rmtree(path, false, names);
    }
    std::string parent = fs_path(store_dir.attr("parent"), names), path = fs_path(sibling_record(store_dir), names);
    nb::gil_scoped_release release;
    core::sync_directory(parent);
    core::remove_file(path);
}

void refuse_non_directory(nb::handle store_dir, const ModuleNamespace *names) {
    if (!lexists(store_dir, names) || truthy(store_dir.attr("is_dir")())) return;
    raise_path_error(ENOTDIR, "存储目录路径不是目录", nb::str(store_dir));
}

void refuse_mounts(nb::handle store_dir, const ModuleNamespace *names) {
    std::string dir = fs_path(store_dir, names), parent = fs_path(store_dir.attr("parent"), names);
    bool mounted;
    {
        nb::gil_scoped_release release;
        mounted = core::is_mount_point(dir, parent);
    }
    if (mounted)
        raise_path_error(EBUSY,
                         "存储目录本身是挂载点，挂载点不能改名，完整写入无法把新目录换到它的位置；"
                         "请把存储放在挂载点下的子目录中",
                         nb::str(store_dir));
    refuse_mount_below(store_dir,
                       "存储目录中有挂载点（另一个文件系统或绑定挂载），完整写入会连同其中的文件一起删除，"
                       "拒绝写入；请先卸载它",
                       names);
}

SiblingBuild::SiblingBuild(nb::handle owner, nb::handle store_dir, const ModuleNamespace *names)
    : names_(names),
      store_(nb::borrow(store_dir)),
      tmp_(stamped_sibling(store_dir, ".tmp_", names)),
      aside_(stamped_sibling(store_dir, ".bak_", names)),
      parent_(fs_path(store_dir.attr("parent"), names)),
      record_(fs_path(sibling_record(store_dir), names)) {
    for (nb::handle path : {tmp_, aside_})
        if (lexists(path, names)) raise_path_error(EEXIST, "存储目录旁已有同名目录", nb::str(path));
    core::NameRecord record;
    record.created = {fs_path(tmp_.attr("name"), names), fs_path(aside_.attr("name"), names)};
    record.set_aside = record.created[1];
    core::WaitLimit limit = wait_limit(owner);
    {
        nb::gil_scoped_release release;
        bool existed = core::path_exists(record_);
        try {
            core::record_names(record_, record, limit);
        } catch (...) {
            // A record this build began names nothing that exists yet.
            if (!existed) {
                try {
                    core::remove_file(record_);
                    core::sync_directory(parent_);
                } catch (const core::FileError &) {
                }
            }
            throw;
        }
    }
    tmp_.attr("mkdir")();
}

void SiblingBuild::take_store_attributes() {
    std::string from = fs_path(store_, names_), to = fs_path(tmp_, names_);
    nb::gil_scoped_release release;
    core::take_directory_attributes(from, to);
}

void SiblingBuild::take_store_group() {
    std::string from = fs_path(store_, names_), to = fs_path(tmp_, names_);
    nb::gil_scoped_release release;
    core::take_directory_group(from, to);
}

void SiblingBuild::seal(nb::handle owner) {
    {
        nb::gil_scoped_release release;
        core::sync_directory(parent_);
    }
    guard_ = std::make_unique<StoreGuard>(owner, tmp_, StoreGuard::Mode::write);
}

void SiblingBuild::abandon() {
    nb::error_scope keep;  // a KeyboardInterrupt that ended a wait stays set
    rmtree(tmp_, true, names_);
    if (lexists(tmp_, names_)) return;  // the record stays for the next replacement
    try {
        nb::gil_scoped_release release;
        core::sync_directory(parent_);
        core::remove_file(record_);
    } catch (const core::FileError &) {
        // The record stays for the next replacement, which finds nothing to remove.
    }
}

nb::object SiblingBuild::swap_in(nb::handle owner) {
    try {
        return swap(owner);
    } catch (...) {
        if (!began_) {
            guard_.reset();
            abandon();
        }
        throw;
    }
}

nb::object SiblingBuild::swap(nb::handle owner) {
    std::string from = fs_path(tmp_, names_), to = fs_path(store_, names_), aside = fs_path(aside_, names_);
    if (!lexists(store_, names_)) {
        nb::gil_scoped_release release;
        core::rename_path(from, to);
        began_ = true;
        core::sync_directory(parent_);
        return nb::none();
    }
    bool exchanged = false;
    core::WaitLimit limit = wait_limit(owner);
    {
        nb::gil_scoped_release release;
        core::PublishScope publish(to, limit);
        // Until a rename has succeeded nothing has changed. The store is no
        // mount point (refused before the build), so EXDEV here is the file
        // system refusing to move this directory: overlayfs does so for a
        // directory of its lower layer.
        try {
            exchanged = core::exchange_paths(from, to);
            if (!exchanged) core::rename_path(to, aside);
        } catch (const core::FileError &e) {
            if (e.error() != EXDEV) throw;
            immovable_ = true;
        }
        if (immovable_) return nb::none();
        began_ = true;
        if (!exchanged) {
            // The store is durably aside before the new one takes its name.
            core::sync_directory(parent_);
            core::rename_path(from, to);
        }
        core::sync_directory(parent_);
    }
    return exchanged ? tmp_ : aside_;
}

void SiblingBuild::publish_inside(nb::handle owner, const std::vector<std::string> &keep,
                                  const std::vector<std::string> &drop) {
    const std::string dir = fs_path(store_, names_), from = fs_path(tmp_, names_);
    long long stamp = nb::cast<long long>(time_stamp_ms(names_));
    core::WaitLimit limit = wait_limit(owner);
    nb::gil_scoped_release release;
    // What a killed writer left in the store is dealt with first: its
    // journal would otherwise undo bytes of the new files.
    core::recover_store(dir, limit);
    const bool manifest_lags = core::remove_store_leftovers(dir, keep, limit);
    const std::string name = core::free_build_name(dir, stamp), build = dir + "/" + name;
    // The old files the new store leaves out go on the record too: once it
    // is published, the next writer removes them should this one be killed
    // first (while the old metadata is live they are kept).
    core::NameRecord names;
    names.created.push_back(name);
    names.created.insert(names.created.end(), drop.begin(), drop.end());
    core::record_names(dir + "/" + core::kNamesRecordName, names, limit);
    try {
        // Durable in its new place (and gone from beside the store) before
        // the record of moves names it.
        core::rename_path(from, build);
        core::sync_directory(parent_);
        core::sync_directory(dir);
        core::check_build_moves(dir, build);
        core::publish_build(dir, name, limit);
    } catch (...) {
        // Given up before the moves: the build goes (wherever it is), the
        // store stays as it was. Once they have begun, their record stays
        // for the next process that opens the store.
        if (core::give_up_build(dir)) {
            try {
                if (core::path_exists(from)) core::remove_tree(from);
                core::sync_directory(parent_);
                core::remove_file(record_);
            } catch (...) {
                // Left on the records for the next writer.
            }
        }
        throw;
    }
    for (const std::string &file : drop) core::remove_file(dir + "/" + file);
    core::remove_build_folders(dir, limit);  // makes the removals durable first
    // The record goes once what it names is durably gone (a manifest a
    // killed writer left behind the metadata is the new store's now).
    if (!drop.empty() || manifest_lags) core::remove_store_record(dir);
    core::sync_directory(parent_);
    core::remove_file(record_);
}

void SiblingBuild::remove_old(nb::handle old_dir, bool empty) {
    if (old_dir.is_none()) {
    } else if (empty) {
        std::string path = fs_path(old_dir, names_);
        ::rmdir(path.c_str());
    } else if (truthy(old_dir.attr("exists")())) {
        rmtree(old_dir, false, names_);
    }
    nb::gil_scoped_release release;
    core::sync_directory(parent_);
    core::remove_file(record_);
}

}  // namespace kx
