// The record of created names.
//
// Before a writer creates a temporary file, a backup name or a build
// directory, it writes the exact name into a record file and makes the
// record durable (the file and its directory fsynced). Clean-up and recovery
// touch only names found in such a record: everything else in the store
// directory, or beside it, may be the user's ("notes.txt.bak_20240101").
// A record that is missing, not a regular file or not made by this library
// records nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store_fd.h"

namespace kx::core {


// The record inside a store directory.
extern const char kNamesRecordName[];

struct NameRecord {
    bool found = false;                // read from a record this library made
    std::vector<std::string> created;  // names this writer creates
    // An append: the metadata temporary whose existence means "not committed
    // yet", and the old length of every file the append lengthens.
    std::string uncommitted;
    std::vector<std::pair<std::string, std::uint64_t>> lengthened;
    // A full write that moves the live store aside where directories cannot
    // be exchanged: the name it is moved to.
    std::string set_aside;
};

// Add `entries` to the record at `path` (created when missing) and make it
// durable. Returns true when this call created the record. A file at `path`
// that is not such a record is refused (FileError EEXIST), never overwritten;
// the torn end a power loss may leave on a record (an entry without its NUL,
// or a record with no whole magic: empty, zero-filled, a part of the magic
// followed by zeros) names nothing that was created, and is cut off first.
// The record's lock (held by a writer for its change, by a reader for a
// moment) is waited for within `limit`.
bool record_names(const std::string &path, const NameRecord &entries, const WaitLimit &limit);

// What the record at `path` holds; empty when there is none.
NameRecord read_names(const std::string &path);

// Remove what killed or failed writers left inside the store directory: the
// names their record of created names holds (files, and a package update's
// build folders with what is in them), except the names in `keep`; then the
// record itself. A file is never removed because of what its name
// looks like. Returns true when the record names a manifest temporary: the
// manifest may then be out of step with the metadata; the record then stays,
// and the caller writes the manifest again (durably) before it removes the
// record with remove_store_record. Call only after recover_store and with no
// other writer (the record's lock, which a reader may hold for a moment, is
// waited for within `limit`).
bool remove_store_leftovers(const std::string &dir, const std::vector<std::string> &keep,
                            const WaitLimit &limit);
void remove_store_record(const std::string &dir);

// Remove the build folders of package updates (store_tree.h) that the
// record in `dir` names, with what is in them; then the record, once the
// removals are durable, when it names nothing else (a writer's other
// leftovers stay on it for remove_store_leftovers). The caller holds the
// writers' lock and has run recover_store.
void remove_build_folders(const std::string &dir, const WaitLimit &limit);

// For the store's other file work.

// Put the file `path` is about to create on its directory's record of
// created names; true when that made the record.
bool record_created_file(const std::string &path, const WaitLimit &limit);

// Open the record at `path` without following a link or blocking on a FIFO;
// closed when there is none or it is no regular file.
std::unique_ptr<Fd> open_record(const std::string &path, int flags);

NameRecord read_record(const Fd &fd);

// Append to the record (creating it), fsync it and, when it is new, its
// directory; the returned descriptor holds an exclusive flock on it.
std::unique_ptr<Fd> append_names(const std::string &path, const NameRecord &entries, bool *created,
                                 const WaitLimit &limit);

// Cut files an unfinished append lengthened back to their old length. Only
// while its metadata temporary exists: once that is gone the append is
// committed (or never began to write).
void cut_back_unfinished_append(const std::string &dir, const NameRecord &r);

}  // namespace kx::core
