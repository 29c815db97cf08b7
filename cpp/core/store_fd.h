// Descriptors, maps and small path helpers shared by the store's file work
// (store_files, store_names, store_journal, store_lock). Internal to the core:
// the bindings use the headers that include this one, never these classes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store_files.h"

namespace kx::core {

// Data files, the journal and temporaries are opened without following a
// symbolic link: a link planted in the store must not lead writes (or reads)
// outside it.
inline constexpr int kNoFollow = O_NOFOLLOW;

// Descriptors that may carry a lock, tracked while open so that a forked
// child closes its copies at once: a child must never keep its parent's lock
// alive (flock and OFD locks belong to the open file, which fork shares).
// open_tracked opens `path` and records the descriptor in `*slot` in one
// step (no fork falls between them); close_tracked forgets and closes it and
// sets `*slot` to -1. In a child, every tracked descriptor is closed and its
// slot set to -1 right after the fork, so that the objects that owned them
// (still in the child's memory) close nothing later. Both return what
// open(2) and close(2) return, with errno set.
int open_tracked(const char *path, int flags, mode_t mode, int *slot) noexcept;
int close_tracked(int *slot) noexcept;

// Owns a descriptor; closes it on every path out.
class Fd {
public:
    Fd(const std::string &path, int flags, mode_t mode = 0) : path_(path) {
        if (!open(flags, mode)) throw FileError(errno, path);
        vet(flags);
    }
    // A name that does not exist (or a parent that is no directory) leaves
    // the object closed (is_open() false).
    struct MissingOk {};
    Fd(const std::string &path, int flags, MissingOk) : path_(path) {
        if (!open(flags, 0) && errno != ENOENT && errno != ENOTDIR) throw FileError(errno, path);
        if (fd_ >= 0) vet(flags);
    }
    ~Fd() { close_quietly(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    const std::string &path() const noexcept { return path_; }

    void sync() const {
        if (::fsync(fd_) != 0) throw FileError(errno, path_);
    }

    // An exclusive flock; false when another open file holds one. A shared
    // one (a reader's look at the undo journal) is refused only by an
    // exclusive one.
    bool try_lock() { return try_flock(LOCK_EX); }
    bool try_lock_shared() { return try_flock(LOCK_SH); }

    // An exclusive flock on a file that others lock only for a moment (a
    // reader looking whether a writer is alive): taken in short sleeps that
    // end at the limit's deadline (LockTimeoutError naming the file) and at
    // its check (a pending Ctrl-C).
    void lock(const WaitLimit &limit) {
        Waiting waiting(limit, path_);
        while (!try_lock()) waiting.sleep();
    }

    bool is_regular() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw FileError(errno, path_);
        return S_ISREG(st.st_mode);
    }

    std::uint64_t links() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw FileError(errno, path_);
        return static_cast<std::uint64_t>(st.st_nlink);
    }

    std::uint64_t size() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw FileError(errno, path_);
        return static_cast<std::uint64_t>(st.st_size);
    }

    void require(std::uint64_t required) const {
        std::uint64_t actual = size();
        if (actual < required) throw ShortFileError(path_, required, actual);
    }

    void write_all(const void *data, std::size_t size, std::uint64_t offset) const {
        transfer(const_cast<void *>(data), size, offset, true);
    }

    void read_all(void *out, std::size_t size, std::uint64_t offset) const {
        transfer(out, size, offset, false);
    }

    void truncate(std::uint64_t length) const {
        int rc;
        do {
            rc = ::ftruncate(fd_, static_cast<off_t>(length));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) throw FileError(errno, path_);
    }

    // Give the file its full length with blocks reserved, so that writing
    // through a map cannot fault on a full disk.
    void reserve(std::uint64_t length) const {
        if (length == 0) return;
        int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
        if (rc != 0) throw FileError(rc, path_);
    }

    void close() {
        if (fd_ < 0) return;
        unlock();
        if (close_tracked(&fd_) != 0 && errno != EINTR) throw FileError(errno, path_);
    }

private:
    bool try_flock(int how) {
        int rc;
        do {
            rc = ::flock(fd_, how | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return locked_ = true;
        if (errno == EWOULDBLOCK) return false;
        throw FileError(errno, path_);
    }

    // pwrite/pread until all bytes moved; a read that meets the end of the
    // file early reports the file as short.
    void transfer(void *buffer, std::size_t size, std::uint64_t offset, bool writing) const {
        unsigned char *p = static_cast<unsigned char *>(buffer);
        const std::size_t max_chunk = std::size_t(1) << 30;
        while (size > 0) {
            std::size_t chunk = size < max_chunk ? size : max_chunk;
            ssize_t n = writing ? ::pwrite(fd_, p, chunk, static_cast<off_t>(offset))
                                : ::pread(fd_, p, chunk, static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileError(errno, path_);
            }
            if (n == 0) throw ShortFileError(path_, offset + size, offset);
            p += n;
            size -= static_cast<std::size_t>(n);
            offset += static_cast<std::uint64_t>(n);
        }
    }

    // Never blocks in open (a FIFO planted in the store would wait forever
    // for a writer) and never truncates before vet() has looked at the file.
    bool open(int flags, mode_t mode) {
        return open_tracked(path_.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode, &fd_) >= 0;
    }

    // A lock is dropped explicitly before the descriptor closes: a forked
    // child's copy of the descriptor would otherwise keep it.
    void unlock() noexcept {
        if (locked_ && fd_ >= 0) ::flock(fd_, LOCK_UN);
        locked_ = false;
    }

    // Store files come from wherever the store came from: anything but a
    // regular file is refused, and so is writing into a file that has other
    // names (a hard link would carry the write outside the store). O_TRUNC
    // is applied only here, after those checks.
    void vet(int flags) {
        if (flags & O_DIRECTORY) return;
        struct stat st;
        if (::fstat(fd_, &st) != 0) {
            int error = errno;
            close_quietly();
            throw FileError(error, path_);
        }
        if (!S_ISREG(st.st_mode)) {
            close_quietly();
            throw NotRegularFileError(path_);
        }
        if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
            close_quietly();
            throw LinkedFileError(path_);
        }
        if ((flags & O_TRUNC) && st.st_size != 0) truncate(0);
    }

    void close_quietly() noexcept {
        unlock();
        close_tracked(&fd_);
    }

    int fd_ = -1;
    bool locked_ = false;
    std::string path_;
};

// Owns a map; unmaps it on every path out.
class Map {
public:
    Map(const Fd &fd, const std::string &path, std::size_t length, int prot, std::uint64_t offset = 0)
        : length_(length) {
        void *p = ::mmap(nullptr, length, prot, MAP_SHARED, fd.get(), static_cast<off_t>(offset));
        if (p == MAP_FAILED) throw FileError(errno, path);
        base_ = p;
    }
    ~Map() {
        if (base_) ::munmap(base_, length_);
    }
    Map(const Map &) = delete;
    Map &operator=(const Map &) = delete;

    unsigned char *bytes() const noexcept { return static_cast<unsigned char *>(base_); }
    void *release() noexcept {
        void *p = base_;
        base_ = nullptr;
        return p;
    }

private:
    void *base_ = nullptr;
    std::size_t length_;
};

inline void check_range(const std::string &path, std::uint64_t required, std::uint64_t offset,
                        std::uint64_t size) {
    if (offset > required || size > required - offset)
        throw std::invalid_argument("byte range outside the recorded matrix of " + path);
}

inline std::string join(const std::string &dir, const std::string &name) { return dir + "/" + name; }

inline std::string directory_of(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A name that stays inside its directory.
inline bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Create or truncate a temporary (never through a link) and write it; the
// caller fsyncs it with the others of its batch.
inline void write_unsynced(const std::string &path, const void *data, std::size_t size) {
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC | kNoFollow, 0666);
    fd.write_all(data, size, 0);
    fd.close();
}

// Runs `work(i)` for i in [0, count) on up to `max_threads` threads (fsyncs
// issued together are committed together); the first error is raised after
// all have finished.
template <typename Work>
void run_parallel(std::size_t count, Work work, std::size_t max_threads = 32) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::exception_ptr error;
    auto loop = [&] {
        for (std::size_t i; (i = next++) < count;) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    std::size_t extra = std::min<std::size_t>(count, max_threads) - 1;
    for (std::size_t t = 0; t < extra; ++t) {
        try {
            threads.emplace_back(loop);
        } catch (const std::system_error &) {
            break;  // no more threads: the rest runs here
        }
    }
    loop();
    for (std::thread &t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace kx::core
