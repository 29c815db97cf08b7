// Directory trees inside a store directory: a build folder that is filled
// beside the live files and then moved into place entry by entry (the
// benchmark package's update), making such a build durable, and finishing the
// moves of one that a kill or a power loss cut short.
//
// The store directory itself is never renamed, replaced or removed: only the
// entries the build holds take their places in it, and what the build does
// not name stays untouched. A build folder's name goes on the store's record
// of created names (store_names.h) before it is made, so that the next writer
// removes a build that was given up. Before the first move a record of the
// moves ("update.moves", naming the build folder) is made durable; while it
// exists the store holds a mix of the old and the new files, which the next
// process that may write the store finishes (recover_store).
#pragma once

#include <string>
#include <string_view>

#include "store_files.h"

namespace kx::core {

// The record of a build's moves, and how a build folder's name begins.
extern const char kMovesRecordName[];
extern const char kBuildPrefix[];

// Names the store keeps for itself at the top of its directory: the undo
// journal, the record of created names, the record of moves and any build
// folder's name. A package that brings one would hand the store's clean-up
// and recovery to whoever made the package.
bool is_store_own_name(std::string_view name) noexcept;

// Start writing the regular file at `path` back to the disk, without
// waiting for it (a later fsync then finds less to wait for). Anything else
// at `path` is left alone, and so is a file system that cannot.
void start_writeback(const std::string &path) noexcept;

// Make the tree `root` durable and its name in `parent`: fsync every
// regular file below it, every directory of it and `parent`, all at once
// (none of them depends on another being durable first). Symbolic links are
// not followed.
void sync_tree(const std::string &root, const std::string &parent);

// Remove the directory `root` (a build folder of the store's own) with
// everything below it. Symbolic links are removed, never followed; a
// directory below it that is another mount, or a mount at `root` itself, is
// not entered (FileError EXDEV naming it).
void remove_tree(const std::string &root);

// Whether every entry of the build folder `build` (inside the store
// directory `dir`) can take its place in `dir`, changing nothing: a file
// goes where no directory is (it replaces a file or a link there), a
// directory is merged entry by entry into a directory of that name (a link
// of that name is replaced by it). Raises FileError EISDIR naming a
// directory in the way of a file, ENOTDIR naming a file (not a link) in the
// way of a directory, EXDEV naming a directory that is another mount (or a
// mount in the way), EACCES (or what access(2) says) naming a directory of
// the store this process may not change, and EPERM naming a name in a sticky
// folder that it may not replace (another user's, in a folder not its own).
void check_build_moves(const std::string &dir, const std::string &build);

// Move every entry of the build folder `build_name` into the store
// directory `dir`, as check_build_moves describes: the record of the moves
// durable first, then the moves and every directory they changed durable,
// then the record removed. The build folder itself, then empty, is left for
// the caller to remove (which makes the record's removal durable). Readers are kept out meanwhile, waiting
// for those in the middle of a load within `limit`; the caller holds the
// writers' lock. An error before the record is durable leaves the store as
// it was and no record; an error after it leaves the record for the next
// recover_store.
void publish_build(const std::string &dir, const std::string &build_name, const WaitLimit &limit);

// Whether a record of moves that were cut short lies in `dir` (read only).
bool build_moves_pending(const std::string &dir);

// A build folder's name ("update.build_" and a number from `stamp` up) that
// nothing in `dir` has yet.
std::string free_build_name(const std::string &dir, long long stamp);

// A writer that failed while it built or checked its build folder gives it
// up: unless its moves have begun, the build folders on the store's record
// go, waiting at most a few seconds for the record's lock (readers hold it
// for a moment). True when they went; false, without an error, when the
// moves had begun (their record stays for the next recover_store) or the
// removal failed (it stays on the record for the next writer).
bool give_up_build(const std::string &dir) noexcept;

// Finish the moves a killed writer's record names, then remove the record
// and the build folder. A record that never became whole (no move began
// after it) is removed alone. The caller holds the writers' lock and keeps
// readers out (PublishScope).
void finish_build_moves(const std::string &dir);

// Lift the folder `folder` of the build folder `build` (one not published
// yet) one level up: its entries take its place in `build` (a directory
// merged into a directory of that name), and it goes. Only the folders the
// entries left are made durable: the build is, as a whole (sync_tree),
// before it is published.
void lift_build_folder(const std::string &build, const std::string &folder);

// Lift the folder `folder` of the store directory `dir` one level up, all or
// nothing: every entry of it takes its place in `dir` as check_build_moves
// describes, and the folder goes. Checked first, changing nothing: the
// folder is a directory (ENOTDIR for a link) on the mount of `dir` (EXDEV),
// its entries can take their places (check_build_moves' errors) and leave it
// (EXDEV naming an entry on another mount, EACCES naming a directory this
// process may not change). Then the folder is renamed to the build folder
// `build_name` (on the store's record of created names first) behind a
// durable record of moves, so that the moves a kill or a power loss cut
// short are finished by the next recover_store, and moved as publish_build
// moves a build. The emptied build folder is left for remove_build_folders.
// The caller holds the writers' lock; readers are kept out meanwhile.
void lift_folder(const std::string &dir, const std::string &folder, const std::string &build_name,
                 const WaitLimit &limit);

}  // namespace kx::core
