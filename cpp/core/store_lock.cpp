#include "store_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_fd.h"
#include "store_journal.h"

namespace kx::core {

namespace {

// Byte 0 of the directory carries the readers' OFD read locks, byte 1 the
// writer's mark. Only read locks are ever set (a directory cannot be opened
// for writing); F_OFD_GETLK asked about a write lock reports them.
constexpr off_t kReaderByte = 0;
constexpr off_t kWriterByte = 1;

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
    if (::fcntl(fd, F_OFD_SETLK, &l) != 0) throw FileError(errno, dir);
}

// True when another open file holds a mark on byte `at`.
bool marked_by_other(int fd, off_t at, const std::string &dir) {
    struct flock l = one_byte(F_WRLCK, at);
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0) throw FileError(errno, dir);
    return l.l_type != F_UNLCK;
}

void flock_or_throw(int fd, int operation, const std::string &dir) {
    while (::flock(fd, operation) != 0)
        if (errno != EINTR) throw FileError(errno, dir);
}

// Sleeps that start short (a reader passes the flock in microseconds) and
// grow to a couple of milliseconds.
class Backoff {
public:
    void wait() {
        ::usleep(micros_);
        micros_ = std::min(micros_ * 2, 2000u);
    }

private:
    unsigned micros_ = 50;
};

}  // namespace

bool StoreDirLock::open() {
    release();
    int fd;
    do {
        fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return false;
        throw FileError(errno, dir_);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        ::close(fd);
        throw FileError(error, dir_);
    }
    fd_ = fd;
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

void StoreDirLock::release() noexcept {
    if (fd_ >= 0) ::close(fd_);  // drops the flock and the marks with it
    fd_ = -1;
}

bool StoreDirLock::still_at_path() const {
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == device_ && static_cast<std::uint64_t>(st.st_ino) == inode_;
}

void StoreDirLock::lock_shared() {
    for (;;) {
        if (fd_ < 0 && !open()) return;
        flock_or_throw(fd_, LOCK_SH, dir_);
        // A full write may have put another directory at the path while we
        // waited: lock that one instead.
        if (!still_at_path()) {
            release();
            continue;
        }
        mark(fd_, kReaderByte, dir_);
        flock_or_throw(fd_, LOCK_UN, dir_);
        return;
    }
}

void StoreDirLock::lock_exclusive() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Backoff backoff;
    for (;;) {
        if (fd_ < 0 && !open()) return;
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            if (still_at_path()) break;
            release();
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw FileError(errno, dir_);
        // Readers hold the flock only while they pass it; a writer holds it
        // for its whole change and marks itself.
        if (marked_by_other(fd_, kWriterByte, dir_) || std::chrono::steady_clock::now() > deadline)
            throw StoreBusyError(dir_);
        backoff.wait();
    }
    mark(fd_, kWriterByte, dir_);
    // Readers that passed before us finish their reads first.
    Backoff backoff_readers;
    while (marked_by_other(fd_, kReaderByte, dir_)) backoff_readers.wait();
}

void lock_for_reading(StoreDirLock &lock) {
    int denied = 0;  // why this process cannot write the store, once known
    for (;;) {
        lock.lock_shared();
        if (!lock.is_open()) return;
        const std::string journal = join(lock.dir(), kJournalName);
        JournalState state = path_exists(journal) ? journal_state(lock.dir()) : JournalState::none;
        if (state == JournalState::in_use) return;
        if (state == JournalState::none) {
            // No change to undo; a killed append may still have left rows
            // past the ones the metadata names. They are cut back by a reader
            // that can write; one that cannot reads the old rows correctly.
            if (!append_unfinished(lock.dir())) return;
            if (denied == 0 && ::access(lock.dir().c_str(), W_OK) != 0) denied = errno;
            if (denied != 0) return;
        } else {
            if (denied == 0 && ::access(lock.dir().c_str(), W_OK) != 0) denied = errno;
            if (denied != 0) {
                // A committed change is whole already; what it leaves is tidying
                // up for the next writer.
                if (state == JournalState::committed) return;
                throw UnfinishedChangeError(journal, denied);
            }
        }
        // Undoing or finishing the change needs the store to itself.
        lock.release();
        try {
            lock.lock_exclusive();
        } catch (const StoreBusyError &) {
            continue;  // that writer recovers first; wait for it
        }
        try {
            recover_store(lock.dir());
        } catch (const FileError &e) {
            // A file this process may not write: every step of a recovery
            // can be run again, so what it did is undone by the next one.
            if (e.error() != EACCES && e.error() != EPERM && e.error() != EROFS) throw;
            denied = e.error();
        }
        lock.release();
    }
}


}  // namespace kx::core
