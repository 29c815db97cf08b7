// Directory trees of a store directory that is replaced as a whole: what a
// new build takes over from the live directory, and making a build durable
// before it is swapped in.
#pragma once

#include <string>
#include <vector>

namespace kx::core {

// Give `to` every entry of `from` that `to` has no entry of that name for,
// `skip` (names at the top level of `from`) excepted: a file becomes a new
// name of the same file (a hard link; where the file system refuses one, a
// regular file is copied and a symbolic link made anew), a directory is made
// and filled the same way. Symbolic links are never followed. Where both have
// an entry of a name, `to`'s stays; below two real directories of that name
// their entries are merged. A real directory of `from` that meets another
// kind of entry in `to` raises FileError EISDIR, a non-directory (other than
// a symbolic link) that meets a real directory FileError ENOTDIR, both
// naming the path in `from`. Directories made, and `to` itself, take the
// mode of their counterpart in `from`. `from` is only read.
void carry_over(const std::string &from, const std::string &to, const std::vector<std::string> &skip);

// Start writing the regular file at `path` back to the disk, without
// waiting for it (a later fsync then finds less to wait for). Anything else
// at `path` is left alone, and so is a file system that cannot.
void start_writeback(const std::string &path) noexcept;

// fsync every regular file below `root` (several at once) and then every
// directory, `root` included, deepest first. Symbolic links are not
// followed.
void sync_tree(const std::string &root);

}  // namespace kx::core
