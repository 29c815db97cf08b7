// Changing a live store as one step, and recovering from a killed change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store_files.h"
#include "store_lock.h"

namespace kx::core {

// ------------------------------------------------------------------------
// Changing a live store as one step.
//
// A store is described by its "metadata.pkl"; a change becomes visible when a
// new metadata file is renamed over it. Appends only add bytes after the rows
// the old metadata names, so they need nothing more. A change that touches
// those rows (an overwrite of stored dates, or a rebuilt file that replaces a
// live one) is first described in the undo journal "update.journal": the old
// bytes of every overwritten range with the old length of its file, and for
// every rebuilt file the name the live file is moved to. The journal names the
// new metadata's temporary file: while that file exists the change is not
// committed and recovery rolls everything back; once it is gone (renamed over
// "metadata.pkl") recovery finishes the change. The writer holds an exclusive
// flock on the journal while it runs, so a reader never rolls back a change
// that a live process is still making.

// Bytes written into a data file in place: `size` bytes at `offset`, then the
// file cut or extended to `final_size`. The file must hold `required` bytes.
struct InPlaceWrite {
    std::string name;  // plain file name inside the store directory
    std::uint64_t required = 0;
    std::uint64_t offset = 0;
    const void *data = nullptr;
    std::size_t size = 0;
    std::uint64_t final_size = 0;
};

// A rebuilt file, already built as `tmp` beside the live `name`.
struct Replacement {
    std::string name;
    std::string tmp;
};

struct StoreChange {
    std::string dir;    // the store directory
    std::string stamp;  // digits that make this change's temporary names unique
    std::vector<InPlaceWrite> writes;
    std::vector<Replacement> replacements;
    // Files the caller created in the store for this change (new datasets):
    // their names are made durable before the new metadata names them, and
    // they are removed again when the change gives up waiting for readers.
    std::vector<std::string> created;
    const void *metadata = nullptr;  // the new "metadata.pkl"
    std::size_t metadata_size = 0;
    const void *manifest = nullptr;  // the new "manifest.json"; nullptr leaves it
    std::size_t manifest_size = 0;
};

// Apply a change so that after a kill or a power loss at any point the store
// holds either the old or the new state once recover_store has run; every
// file and name is durable when it returns. On an error nothing is published:
// a change that had begun to touch live rows is rolled back at once (or, when
// that fails too, by the next recover_store). The caller holds the writers'
// lock; readers are kept out only while the change is published (store_lock.h),
// waiting for those in the middle of a load within `limit`.
void commit_store_change(const StoreChange &change, const WaitLimit &limit);

// Bring the store directory back to one whole state after a killed change:
// the moves of a package update are finished (store_tree.h), an unfinished
// journaled change is undone (or a committed one finished), and files an
// unfinished append lengthened are cut back to their old length.
// The caller holds the writers' lock; readers are kept out from before the
// journal is locked until it is undone or finished and gone, waiting for
// those in the middle of a load within `limit`. A file this process may not
// write raises its FileError (EACCES, EPERM, EROFS) naming it; every step can
// be run again by a later recovery.
void recover_store(const std::string &dir, const WaitLimit &limit);

// What a journal in `dir` asks of a reader, found without changing anything:
// none, one that another process holds exclusively (in_use: a live writer's,
// or one that a process undoes or finishes behind the readers' exclusion; a
// look takes a shared lock, so other readers' looks do not count), a
// committed change to tidy up, or an unfinished change to undo before the
// store can be read.
enum class JournalState { none, in_use, committed, unfinished };
JournalState journal_state(const std::string &dir);

// Whether a killed append left its rows behind: its record, held by no live
// writer, names a metadata temporary that still exists and a file longer than
// it was.
bool append_unfinished(const std::string &dir);

extern const char kJournalName[];

}  // namespace kx::core
