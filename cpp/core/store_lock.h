// Readers and writers of one store directory.
//
// The lock lives on the store directory itself, so that a reader that cannot
// write (a read-only directory or mount) takes part without creating a file.
// Two locks, so that a reader waits only while a change is published:
// - Writers exclude each other with an exclusive flock on the directory, held
//   for the whole change; a writer marks itself with an OFD read lock on byte
//   1, so that another writer that meets the flock taken knows it is a writer
//   (and is refused at once) rather than a reader that undoes a killed change.
// - A reader holds an OFD read lock on byte 0 for as long as it reads. A
//   writer publishes (the in-place writes, renames and metadata replace that
//   readers would see half-done) behind an OFD read lock on byte 2, once no
//   reader holds byte 0. Each side sets its own byte before it looks at the
//   other's: the kernel orders lock calls on one file, so at least one of the
//   two sees the other, and a reader that sees a publisher steps back.
// Only read locks are set (a directory cannot be opened for writing);
// F_OFD_GETLK asked about a write lock reports those of other open files.
// Every wait for another process is cut into short sleeps, ends at a
// deadline (LockTimeoutError) and lets the caller end it between sleeps
// (a pending Ctrl-C); every loop on the way to a lock that retries without
// sleeping ends the same way on each turn. A forked child closes its copies
// of every descriptor that may carry a lock (store_fd.h), so it never holds
// its parent's lock.
#pragma once

#include <cstdint>
#include <string>

#include "store_files.h"

namespace kx::core {

// The store directory cannot be opened to lock it (no read permission on
// it); the path is the directory. Reading it unlocked could return a state
// that was never stored, so nothing is read.
class DirectoryAccessError : public PathError {
public:
    explicit DirectoryAccessError(std::string path);
};

class StoreDirLock {
public:
    explicit StoreDirLock(std::string dir) : dir_(std::move(dir)) {}
    ~StoreDirLock() { release(); }
    StoreDirLock(const StoreDirLock &) = delete;
    StoreDirLock &operator=(const StoreDirLock &) = delete;

    // Open the directory without locking it; false, holding nothing, when
    // there is no directory at the path; DirectoryAccessError when it may
    // not be opened.
    bool open();
    bool is_open() const noexcept { return fd_ >= 0; }
    std::uint64_t device() const noexcept { return device_; }
    std::uint64_t inode() const noexcept { return inode_; }
    const std::string &dir() const noexcept { return dir_; }

    // Hold a reader's lock, after any change being published. Leaves the
    // object closed when the directory vanished meanwhile. A full write
    // puts a new directory at the path: whoever opened the old one locks the
    // new one instead.
    void lock_shared(const WaitLimit &limit);
    // Who holds the writers' lock: a writer marks itself as one; a reader
    // that undoes or finishes a killed change does not, so that a writer
    // that comes meanwhile waits for it instead of being refused.
    enum class Holder { writer, recovery };
    // Hold the writers' lock. StoreBusyError at once when another writer
    // holds it; a reader that undoes a killed change is waited for.
    void lock_exclusive(const WaitLimit &limit, Holder holder = Holder::writer);
    // Whether a writer (not a reader that undoes a killed change) holds the
    // writers' lock; the directory is open.
    bool writer_at_work() const;
    // Drop whatever is held (unlocked explicitly, so that no copy of the
    // descriptor keeps it).
    void release() noexcept;

private:
    bool still_at_path() const;

    std::string dir_;
    int fd_ = -1;
    bool flocked_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// Readers kept out of a store directory while a writer that holds the
// writers' lock publishes a change: waits until the readers in the middle
// of a load are done (new ones wait meanwhile), LockTimeoutError past the
// deadline. The readers come back when the object goes.
class PublishScope {
public:
    PublishScope(const std::string &dir, const WaitLimit &limit);
    ~PublishScope();
    PublishScope(const PublishScope &) = delete;
    PublishScope &operator=(const PublishScope &) = delete;

private:
    int fd_ = -1;
};

// A reader's lock on a whole store: lock_shared, and when a killed writer
// left a change behind, that change undone or finished first under the
// writers' lock. A committed change needs nothing to be read, and neither do
// the rows a killed append left past the named ones, so a reader that cannot
// write (the directory, or a file the recovery must change) loads such a
// store as it is; an unfinished change raises UnfinishedChangeError for such
// a reader, naming what it could not write. A recovery that cannot be done
// is never tried again, and every turn of the loop ends at the deadline and
// at a pending Ctrl-C.
void lock_for_reading(StoreDirLock &lock, const WaitLimit &limit);

}  // namespace kx::core
