// Readers and writers of one store directory.
#pragma once

#include <cstdint>
#include <string>

#include "store_files.h"

namespace kx::core {

// The lock lives on the store directory itself, so that a reader that cannot
// write (a read-only directory or mount) takes part without creating a file.
// A writer holds an exclusive flock on the directory for its whole change and
// marks itself with an OFD read lock on byte 1. A reader passes the flock
// with a shared lock (waiting while a writer holds it), sets an OFD read lock
// on byte 0 for as long as it reads, and leaves the flock at once; so a
// reader keeps a writer out only while it passes, and a writer that meets the
// flock taken can tell another writer (the mark) from a passing reader. A
// writer that holds the flock waits until the readers before it are done.
// A full write puts a new directory at the path: whoever locked the old one
// sees that the path names another directory and locks that one instead.
class StoreDirLock {
public:
    explicit StoreDirLock(std::string dir) : dir_(std::move(dir)) {}
    ~StoreDirLock() { release(); }
    StoreDirLock(const StoreDirLock &) = delete;
    StoreDirLock &operator=(const StoreDirLock &) = delete;

    // Open the directory without locking it; false, holding nothing, when
    // there is no directory (that can be opened) at the path.
    bool open();
    bool is_open() const noexcept { return fd_ >= 0; }
    std::uint64_t device() const noexcept { return device_; }
    std::uint64_t inode() const noexcept { return inode_; }
    const std::string &dir() const noexcept { return dir_; }

    // Wait for a writer, then hold a reader's lock. Leaves the object closed
    // when the directory vanished meanwhile.
    void lock_shared();
    // Hold the writer's lock, after the readers before it are done.
    // StoreBusyError when another writer holds it.
    void lock_exclusive();
    // Drop whatever is held.
    void release() noexcept;

private:
    bool still_at_path() const;

    std::string dir_;
    int fd_ = -1;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// A reader's lock on a whole store: lock_shared, and when a killed writer
// left a change behind, that change undone or finished first under the
// writer's lock. A committed change needs nothing to be read, so a reader
// that cannot write loads it as it is; an unfinished one raises
// UnfinishedChangeError for such a reader.
void lock_for_reading(StoreDirLock &lock);

}  // namespace kx::core
