// A store directory as a whole: the mounts that lie in or below it (a
// directory replaced whole must never take another file system's files with
// it), and the owner, group, mode and ACLs a directory that replaces it
// takes over.
#pragma once

#include <string>

namespace kx::core {

// Whether `path` (not followed when it is a symbolic link) is the root of a
// mount: on another device than `parent`, its parent directory, or on
// another mount of the same file system (a bind mount shares the device
// number; the kernel's mount ID tells them apart).
bool is_mount_point(const std::string &path, const std::string &parent);

// The first mount point found below the directory `dir` (a directory,
// regular file or other entry mounted anywhere in its tree), or the empty
// text when there is none. Symbolic links are not followed, and the tree
// below a mount point is not entered. A subdirectory that this process may
// not open is passed over: nothing in it could be removed either.
std::string mount_point_below(const std::string &dir);

// Give the directory `to` the owner, group, mode (set-group-ID included)
// and POSIX ACLs of the directory `from`, as far as this process may: an
// owner it may not give leaves its own (the group is still set where the
// process belongs to it), a file system without ACLs keeps none. `to` is
// changed through a descriptor and never followed when it is a symbolic
// link.
void take_directory_attributes(const std::string &from, const std::string &to);

// Give the directory `to` the group of the directory `from`, and its
// set-group-ID bit when it has one, as far as this process may, so that
// the files made in `to` from then on get that group as they would in
// `from`.
void take_directory_group(const std::string &from, const std::string &to);

}  // namespace kx::core
