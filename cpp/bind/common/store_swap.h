// Replacing a whole store directory in one step (the store's full write): a
// directory is built beside the store and swapped in for it.
//
// What such a replacement creates beside the store (its build directory, the
// name the live store may be moved aside to) is put on a record in the parent
// directory, "<name>.names", before it is created. Only names on that record
// are ever removed or put back: a "store.bak_20240101" of the user's stays.
// A replacement killed part-way leaves its names to the next one, which
// removes them (remove_sibling_leftovers), and a store moved aside with no
// new one after it is put back by the next open (restore_set_aside_store).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <vector>

#include "conventions.h"
#include "store_lock.h"

namespace kx {

namespace nb = nanobind;

// The modules os, shutil and time are looked up in `names`, the calling
// module's own namespace (so that a name rebound there is the one used), or
// imported where it is null.

// The path as the file system takes it (os.fspath, encoded); ValueError for
// an embedded NUL.
std::string fs_path(nb::handle path, const ModuleNamespace *names = nullptr);

// int(time.time() * 1000)
nb::object time_stamp_ms(const ModuleNamespace *names = nullptr);

// The data files a store's `metadata` names (the text "file" entries of its
// datasets), never taken for leftovers whatever their names. Only dicts are
// walked and only text names kept: metadata of any other shape names none.
std::vector<std::string> files_named_in(nb::handle metadata, const ModuleNamespace *names);

// Where directories cannot be exchanged, a replacement moves the live store
// aside before it moves the new one in; a kill between the two renames
// leaves no store. The store it recorded as set aside is put back, unless a
// replacement at work holds it. Waits are those of `owner` (its
// lock_timeout).
void restore_set_aside_store(nb::handle owner, nb::handle store_dir, const ModuleNamespace *names);

// Remove what earlier replacements recorded and left beside the store, then
// their record (after the removals are durable). The caller holds the
// store's writers' lock. A leftover that is a mount point or has one below
// it is not removed: OSError EXDEV naming the mount point. (The same holds
// for every removal here: nothing on another mount is ever deleted.)
void remove_sibling_leftovers(nb::handle store_dir, const ModuleNamespace *names);

// A store path that is there but is no directory would be moved aside and
// replaced: NotADirectoryError "存储目录路径不是目录" naming it, before
// anything is touched.
void refuse_non_directory(nb::handle store_dir, const ModuleNamespace *names);

// A store directory that is replaced whole must neither be a mount point
// (the kernel does not rename one: OSError EBUSY naming the store) nor hold
// one anywhere below it (the old store's removal would delete the files on
// it: OSError EXDEV naming the mount point). Checked before anything is
// built; a bind mount of the same file system counts too.
void refuse_mounts(nb::handle store_dir, const ModuleNamespace *names);

// One replacement's build directory beside the store and its swap.
class SiblingBuild {
public:
    // Put the build directory's name and the name the live store may be
    // moved aside to on the record (durably), then make the build
    // directory. A directory that already has one of those names is not
    // this build's: FileExistsError, and nothing is made. The names are
    // "<store name>.tmp_<milliseconds>" and ".bak_" the same way.
    SiblingBuild(nb::handle owner, nb::handle store_dir, const ModuleNamespace *names);

    const nb::object &dir() const noexcept { return tmp_; }

    // The build directory takes the live store directory's owner, group,
    // mode (set-group-ID included) and ACLs, as far as this process may set
    // them; before the build is made durable and swapped in.
    void take_store_attributes();

    // The build directory takes the live store directory's group (and its
    // set-group-ID bit) before anything is written into it, so that its
    // files get the group that files made in the store get.
    void take_store_group();

    // Once every file and directory of the build is durable: the build's
    // own name made durable, and the writers' lock taken on the build, held
    // as long as this object: once swapped in, the new store waits for this
    // replacement to finish before another writer takes it.
    void seal(nb::handle owner);

    // Give up before the swap: the build directory goes and, once it is
    // gone for sure, its record. A pending Python error (the one that made
    // the caller give up) stays set.
    void abandon();

    // Swap the build in for the live store as one step: the name never
    // stands empty, and the old store leaves under the build's name. Where
    // the file system cannot exchange directories, the old store is moved
    // aside first (durably), then the build in. Readers in the middle of a
    // load of the old store finish first and new ones wait for the swap
    // (within `owner`'s lock_timeout). When it throws with began() false
    // (past the wait, a Ctrl-C, a rename refused) nothing changed, and the
    // build has been abandoned. Returns where the old store went, None when
    // there was none at the path.
    nb::object swap_in(nb::handle owner);
    bool began() const noexcept { return began_; }

    // True when swap_in found that the file system refuses to move the live
    // store directory (EXDEV without a mount: an overlay's lower layer, as a
    // store that came inside a container image, without redirect_dir); it
    // then changed nothing and abandoned nothing, and returned None.
    bool store_immovable() const noexcept { return immovable_; }

    // After swap_in found the store immovable: publish the build inside the
    // live store directory instead, as a package update does. A killed
    // writer's change there is undone or finished and its leftovers go
    // (`keep`: the files the live metadata names); the build folder moves
    // into the store under a recorded name; its entries take their places
    // behind the readers' exclusion (a kill during the moves is finished by
    // the next process that opens the store); then the files in `drop` (the
    // old store's files that the new metadata does not name, recorded with
    // the build folder, for the next writer should this one be killed), the
    // build folder and the records go. What else lies in the directory stays. An
    // error before the moves leaves the store as it was, the build removed.
    void publish_inside(nb::handle owner, const std::vector<std::string> &keep, const std::vector<std::string> &drop);

    // After the swap: the old store and then (the removal durable) the
    // record go.
    // `empty`: the old store is an empty directory the caller made (for
    // its lock), removed only as such.
    void remove_old(nb::handle old_dir, bool empty = false);

private:
    nb::object swap(nb::handle owner);

    const ModuleNamespace *names_;
    nb::object store_, tmp_, aside_;
    std::string parent_, record_;
    bool began_ = false;
    bool immovable_ = false;
    std::unique_ptr<StoreGuard> guard_;
};

}  // namespace kx
