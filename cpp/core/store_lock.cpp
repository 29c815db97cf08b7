#include "store_lock.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "store_fd.h"
#include "store_journal.h"
#include "store_tree.h"

namespace kx::core {

DirectoryAccessError::DirectoryAccessError(std::string path)
    : PathError("no read permission on the store directory to lock it", std::move(path)) {}

// ------------------------------------------- descriptors across a fork

namespace {

// The descriptors open now; a plain mutex that the fork handlers hold across
// fork(), so the child's copy of the set is whole.
std::mutex &tracked_mutex() {
    static std::mutex *mutex = new std::mutex;  // never destroyed: used at exit too
    return *mutex;
}

std::unordered_set<int *> &tracked() {
    static auto *slots = new std::unordered_set<int *>;
    return *slots;
}

void before_fork() { tracked_mutex().lock(); }
void after_fork_in_parent() { tracked_mutex().unlock(); }
// The child has one thread, the one that forked: the objects of every other
// thread are still in memory but never run again. Closing a copy leaves the
// parent's lock alone (the parent unlocks it explicitly in any case).
void after_fork_in_child() {
    for (int *slot : tracked()) {
        ::close(*slot);
        *slot = -1;
    }
    tracked().clear();
    tracked_mutex().unlock();
}

void watch_forks() {
    static const int registered = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    (void)registered;
}

}  // namespace

int open_tracked(const char *path, int flags, mode_t mode, int *slot) noexcept {
    watch_forks();
    std::lock_guard<std::mutex> hold(tracked_mutex());
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    try {
        tracked().insert(slot);
    } catch (...) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    *slot = fd;
    return fd;
}

int close_tracked(int *slot) noexcept {
    std::lock_guard<std::mutex> hold(tracked_mutex());
    if (*slot < 0) return 0;
    tracked().erase(slot);
    int fd = *slot;
    *slot = -1;
    return ::close(fd);
}

// ------------------------------------------------------- the store's lock

namespace {

// Byte 0 of the directory carries the readers' marks, byte 1 the writer's,
// byte 2 the publisher's.
constexpr off_t kReaderByte = 0;
constexpr off_t kWriterByte = 1;
constexpr off_t kPublisherByte = 2;

struct flock one_byte(short type, off_t at) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    return l;
}

void mark(int fd, off_t at, const std::string &dir) {
    struct flock l = one_byte(F_RDLCK, at);
    while (::fcntl(fd, F_OFD_SETLK, &l) != 0)
        if (errno != EINTR) throw FileError(errno, dir);
}

void unmark(int fd, off_t at) noexcept {
    struct flock l = one_byte(F_UNLCK, at);
    ::fcntl(fd, F_OFD_SETLK, &l);
}

// True when another open file holds a mark on byte `at`.
bool marked_by_other(int fd, off_t at, const std::string &dir) {
    struct flock l = one_byte(F_WRLCK, at);
    while (::fcntl(fd, F_OFD_GETLK, &l) != 0)
        if (errno != EINTR) throw FileError(errno, dir);
    return l.l_type != F_UNLCK;
}

// Open a directory for its locks; -1 with errno when it cannot be.
int open_directory(const std::string &dir, int *slot) {
    return open_tracked(dir.c_str(), O_RDONLY | O_DIRECTORY, 0, slot);
}

}  // namespace

bool StoreDirLock::open() {
    release();
    if (open_directory(dir_, &fd_) < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        if (errno == EACCES) throw DirectoryAccessError(dir_);
        throw FileError(errno, dir_);
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        int error = errno;
        release();
        throw FileError(error, dir_);
    }
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

void StoreDirLock::release() noexcept {
    if (fd_ >= 0) {
        if (flocked_) ::flock(fd_, LOCK_UN);
        unmark(fd_, kReaderByte);
        unmark(fd_, kWriterByte);
    }
    flocked_ = false;
    close_tracked(&fd_);
}

bool StoreDirLock::writer_at_work() const { return marked_by_other(fd_, kWriterByte, dir_); }

bool StoreDirLock::still_at_path() const {
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == device_ && static_cast<std::uint64_t>(st.st_ino) == inode_;
}

void StoreDirLock::lock_shared(const WaitLimit &limit) {
    Waiting waiting(limit, dir_);
    for (;; waiting.turn()) {
        if (fd_ < 0 && !open()) return;
        mark(fd_, kReaderByte, dir_);
        if (marked_by_other(fd_, kPublisherByte, dir_)) {
            // A change is being published: step back until it is done.
            unmark(fd_, kReaderByte);
            waiting.sleep();
            continue;
        }
        // A full write may have put another directory at the path before
        // the mark was set: read that one instead.
        if (!still_at_path()) {
            release();
            continue;
        }
        return;
    }
}

void StoreDirLock::lock_exclusive(const WaitLimit &limit, Holder holder) {
    Waiting waiting(limit, dir_);
    for (;; waiting.turn()) {
        if (fd_ < 0 && !open()) return;
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            flocked_ = true;
            // A full write may have swapped another directory in while this
            // one was being locked: lock that one instead.
            if (still_at_path()) break;
            release();
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw FileError(errno, dir_);
        if (marked_by_other(fd_, kWriterByte, dir_)) throw StoreBusyError(dir_);
        waiting.sleep();
    }
    if (holder == Holder::writer) mark(fd_, kWriterByte, dir_);
}

PublishScope::PublishScope(const std::string &dir, const WaitLimit &limit) {
    if (open_directory(dir, &fd_) < 0) throw FileError(errno, dir);
    try {
        mark(fd_, kPublisherByte, dir);
        Waiting waiting(limit, dir);
        while (marked_by_other(fd_, kReaderByte, dir)) waiting.sleep();
    } catch (...) {
        unmark(fd_, kPublisherByte);
        close_tracked(&fd_);
        throw;
    }
}

PublishScope::~PublishScope() {
    unmark(fd_, kPublisherByte);
    close_tracked(&fd_);
}

namespace {

// A recovery step failed because this process may not read or write what it
// needs.
bool not_permitted(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

void lock_for_reading(StoreDirLock &lock, const WaitLimit &limit) {
    // Why this process cannot write what a recovery needs, once known, and
    // the path it could not write: never tried again.
    int denied = 0;
    std::string denied_path;
    const std::string journal = lock.dir() + "/" + kJournalName;
    auto may_write_directory = [&] {
        if (denied == 0 && ::access(lock.dir().c_str(), W_OK) != 0) {
            denied = errno;
            denied_path = journal;
        }
        return denied == 0;
    };
    Waiting waiting(limit, lock.dir());
    for (;; waiting.turn()) {
        lock.lock_shared(limit);
        if (!lock.is_open()) return;
        // A package update killed during its moves left a mix of the old
        // and the new files: only a process that may finish it reads on.
        bool moves = false;
        try {
            moves = build_moves_pending(lock.dir());
        } catch (const FileError &e) {
            if (!not_permitted(e.error())) throw;
            throw UnfinishedUpdateError(lock.dir(), e.error());
        }
        if (moves && !may_write_directory()) throw UnfinishedUpdateError(lock.dir(), denied);
        JournalState state = JournalState::none;
        try {
            if (path_exists(journal)) state = journal_state(lock.dir());
        } catch (const FileError &e) {
            // A journal this process may not read (another user's, made
            // private): while a writer holds the writers' lock it is that
            // writer's, or a killed writer's that it undoes before its own
            // change; either way the writer is waited for. With no writer
            // left it is a killed writer's, which this process cannot even
            // read to undo.
            if (!not_permitted(e.error())) throw;
            if (lock.writer_at_work()) {
                lock.release();
                waiting.sleep();
                continue;
            }
            throw UnfinishedChangeError(e.path(), e.error());
        }
        if (moves) {
            // Finished below, as a recovery.
        } else if (state == JournalState::in_use) {
            // A live writer's journal: its change is published behind the
            // readers' exclusion, so the store reads as it is. A process that
            // undoes or finishes a killed change locks the journal only once
            // readers are kept out (recover_store), so a reader that holds its
            // mark never finds it so. Only a marked writer's journal is read
            // past all the same; any other holder is waited for (without the
            // reader's mark, which a recovery waits for).
            if (lock.writer_at_work()) return;
            lock.release();
            waiting.sleep();
            continue;
        } else if (state == JournalState::none) {
            // No change to undo; a killed append may still have left rows
            // past the ones the metadata names. They are cut back by a reader
            // that can write; one that cannot (nor read the append's record)
            // reads the old rows correctly.
            try {
                if (!append_unfinished(lock.dir())) return;
            } catch (const FileError &e) {
                if (!not_permitted(e.error())) throw;
                return;
            }
            if (!may_write_directory()) return;
        } else if (!may_write_directory()) {
            // A committed change is whole already; what it leaves is tidying
            // up for the next writer.
            if (state == JournalState::committed) return;
            // A writer at work undoes it before its own change.
            if (lock.writer_at_work()) {
                lock.release();
                waiting.sleep();
                continue;
            }
            throw UnfinishedChangeError(denied_path, denied);
        }
        // Undoing or finishing the change needs the writers' lock, held as a
        // recovery (a writer that comes meanwhile waits for it); a writer that
        // holds it recovers first, and is waited for.
        lock.release();
        try {
            lock.lock_exclusive(limit, StoreDirLock::Holder::recovery);
        } catch (const StoreBusyError &) {
            waiting.sleep();
            continue;
        }
        try {
            recover_store(lock.dir(), limit);
        } catch (const FileError &e) {
            // A file this process may not write (every step of a recovery can
            // be run again, so the next recovery redoes what this one did):
            // the next turn reads what needs no recovery and refuses the rest.
            if (!not_permitted(e.error())) throw;
            denied = e.error();
            denied_path = e.path();
        }
        lock.release();
    }
}

}  // namespace kx::core
