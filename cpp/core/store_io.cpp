#include "store_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace kx::core {

FileError::FileError(int error, std::string path)
    : std::runtime_error(std::strerror(error)), error_(error), path_(std::move(path)) {}

ShortFileError::ShortFileError(std::string path, std::uint64_t required, std::uint64_t actual)
    : std::runtime_error("data file shorter than its recorded shape"),
      path_(std::move(path)),
      required_(required),
      actual_(actual) {}

JournalError::JournalError(std::string path)
    : std::runtime_error("damaged store journal"), path_(std::move(path)) {}

PathError::PathError(const char *what, std::string path) : std::runtime_error(what), path_(std::move(path)) {}

NotRegularFileError::NotRegularFileError(std::string path) : PathError("not a regular file", std::move(path)) {}

LinkedFileError::LinkedFileError(std::string path) : PathError("file has other hard links", std::move(path)) {}

StoreBusyError::StoreBusyError(std::string path)
    : PathError("another process is changing the store", std::move(path)) {}

UnfinishedChangeError::UnfinishedChangeError(std::string path, int error)
    : PathError("unfinished change needs write access", std::move(path)), error_(error) {}

namespace {

// Data files, the journal and temporaries are opened without following a
// symbolic link: a link planted in the store must not lead writes (or reads)
// outside it.
constexpr int kNoFollow = O_NOFOLLOW;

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

    // An exclusive flock; false when another open file holds one.
    bool try_lock() const {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return true;
        if (errno == EWOULDBLOCK) return false;
        throw FileError(errno, path_);
    }

    // An exclusive flock, waiting for a holder to let go.
    void lock() const {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) throw FileError(errno, path_);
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
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw FileError(errno, path_);
    }

private:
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
        do {
            fd_ = ::open(path_.c_str(), (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC, mode);
        } while (fd_ < 0 && errno == EINTR);
        return fd_ >= 0;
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
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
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

void check_range(const std::string &path, std::uint64_t required, std::uint64_t offset,
                 std::uint64_t size) {
    if (offset > required || size > required - offset)
        throw std::invalid_argument("byte range outside the recorded matrix of " + path);
}

std::string join(const std::string &dir, const std::string &name) { return dir + "/" + name; }

std::string directory_of(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Put the file `path` is about to create on its directory's record of
// created names; true when that made the record.
bool record_created_file(const std::string &path) {
    NameRecord names;
    names.created.push_back(path.substr(path.find_last_of('/') + 1));
    return record_names(join(directory_of(path), kNamesRecordName), names);
}

// A name that stays inside its directory.
bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Create or truncate a temporary (never through a link) and write it; the
// caller fsyncs it with the others of its batch.
void write_unsynced(const std::string &path, const void *data, std::size_t size) {
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC | kNoFollow, 0666);
    fd.write_all(data, size, 0);
    fd.close();
}

// ------------------------------------------------------------- the journal

const char kJournalName[] = "update.journal";
const char kJournalMagic[8] = {'K', 'X', 'S', 'T', 'O', 'R', 'E', 'J'};
const char kJournalEnd[8] = {'K', 'X', 'J', 'E', 'N', 'D', '\n', '\n'};

struct JournalWrite {
    std::string name;
    std::uint64_t old_size = 0;  // the file's length before the change
    std::uint64_t offset = 0;
    std::string old_bytes;  // what lay at [offset, offset + size) before
};

struct JournalReplace {
    std::string name;    // the live file
    std::string tmp;     // its rebuilt successor
    std::string backup;  // where the live file is moved
};

struct Journal {
    std::string metadata_tmp;
    std::string manifest_tmp;  // empty when the change leaves the manifest
    std::vector<JournalWrite> writes;
    std::vector<JournalReplace> replaces;
};

class ByteWriter {
public:
    void raw(const void *p, std::size_t n) { out_.append(static_cast<const char *>(p), n); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void text(const std::string &s) {
        u64(s.size());
        out_ += s;
    }
    const std::string &bytes() const { return out_; }

private:
    std::string out_;
};

class ByteReader {
public:
    ByteReader(const std::string &in, const std::string &path) : in_(in), path_(path) {}
    const char *raw(std::uint64_t n) {
        if (n > in_.size() - pos_) throw JournalError(path_);
        const char *p = in_.data() + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }
    std::uint64_t u64() {
        std::uint64_t v;
        std::memcpy(&v, raw(sizeof v), sizeof v);
        return v;
    }
    std::string text() {
        std::uint64_t n = u64();
        return std::string(raw(n), static_cast<std::size_t>(n));
    }
    std::string name() {
        std::string s = text();
        if (!plain_name(s)) throw JournalError(path_);
        return s;
    }
    bool at_end() const { return pos_ == in_.size(); }

private:
    const std::string &in_;
    const std::string &path_;
    std::size_t pos_ = 0;
};

std::string encode_journal(const Journal &j) {
    ByteWriter w;
    w.raw(kJournalMagic, sizeof kJournalMagic);
    w.text(j.metadata_tmp);
    w.text(j.manifest_tmp);
    w.u64(j.writes.size());
    for (const JournalWrite &e : j.writes) {
        w.text(e.name);
        w.u64(e.old_size);
        w.u64(e.offset);
        w.text(e.old_bytes);
    }
    w.u64(j.replaces.size());
    for (const JournalReplace &e : j.replaces) {
        w.text(e.name);
        w.text(e.tmp);
        w.text(e.backup);
    }
    w.raw(kJournalEnd, sizeof kJournalEnd);
    return w.bytes();
}

// Every name must stay inside the store and every range inside its file's
// old length: the journal lies in a directory that may have come from
// elsewhere.
Journal decode_journal(const std::string &bytes, const std::string &path) {
    ByteReader r(bytes, path);
    if (std::memcmp(r.raw(sizeof kJournalMagic), kJournalMagic, sizeof kJournalMagic) != 0)
        throw JournalError(path);
    Journal j;
    j.metadata_tmp = r.name();
    j.manifest_tmp = r.text();
    if (!j.manifest_tmp.empty() && !plain_name(j.manifest_tmp)) throw JournalError(path);
    for (std::uint64_t n = r.u64(), i = 0; i < n; ++i) {
        JournalWrite e;
        e.name = r.name();
        e.old_size = r.u64();
        e.offset = r.u64();
        e.old_bytes = r.text();
        if (e.offset > e.old_size || e.old_bytes.size() > e.old_size - e.offset) throw JournalError(path);
        j.writes.push_back(std::move(e));
    }
    for (std::uint64_t n = r.u64(), i = 0; i < n; ++i) {
        JournalReplace e;
        e.name = r.name();
        e.tmp = r.name();
        e.backup = r.name();
        j.replaces.push_back(std::move(e));
    }
    if (std::memcmp(r.raw(sizeof kJournalEnd), kJournalEnd, sizeof kJournalEnd) != 0 || !r.at_end())
        throw JournalError(path);
    return j;
}

// Undo an unfinished change. Every step can be repeated, so a rollback cut
// short is simply run again. The data is durable before the metadata
// temporary goes, because its absence means "committed".
void roll_back(const std::string &dir, const Journal &j) {
    for (const JournalReplace &e : j.replaces) {
        if (path_exists(join(dir, e.backup))) rename_path(join(dir, e.backup), join(dir, e.name));
        remove_file(join(dir, e.tmp));
    }
    std::vector<std::string> restored;
    for (const JournalWrite &e : j.writes) {
        std::string path = join(dir, e.name);
        Fd fd(path, O_RDWR | kNoFollow);
        fd.write_all(e.old_bytes.data(), e.old_bytes.size(), e.offset);
        fd.truncate(e.old_size);
        fd.close();
        restored.push_back(path);
    }
    sync_files(restored);
    sync_directory(dir);
    if (!j.manifest_tmp.empty()) remove_file(join(dir, j.manifest_tmp));
    remove_file(join(dir, j.metadata_tmp));
}

// Finish a committed change: its data and metadata are in place already.
void roll_forward(const std::string &dir, const Journal &j) {
    if (!j.manifest_tmp.empty() && path_exists(join(dir, j.manifest_tmp)))
        rename_path(join(dir, j.manifest_tmp), join(dir, "manifest.json"));
    for (const JournalReplace &e : j.replaces) {
        remove_file(join(dir, e.backup));
        remove_file(join(dir, e.tmp));
    }
    sync_directory(dir);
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

// ------------------------------------------------- the record of names

const char kNamesMagic[8] = {'K', 'X', 'N', 'A', 'M', 'E', 'S', '1'};
// A record holds a handful of names per writer; anything beyond this is not
// read.
constexpr std::size_t kNamesReadLimit = std::size_t(1) << 20;

// Entries, each ended by a NUL (which no plain name holds): "C" created
// name, "U" uncommitted metadata temporary, "L" old length "/" name, "A"
// set-aside name. An entry cut short by a crash has no NUL and is ignored.
std::string encode_names(const NameRecord &r) {
    std::string out;
    auto entry = [&](char tag, const std::string &text) {
        out += tag;
        out += text;
        out += '\0';
    };
    for (const std::string &name : r.created) entry('C', name);
    if (!r.uncommitted.empty()) entry('U', r.uncommitted);
    for (const auto &[name, length] : r.lengthened) entry('L', std::to_string(length) + "/" + name);
    if (!r.set_aside.empty()) entry('A', r.set_aside);
    return out;
}

NameRecord decode_names(const std::string &bytes) {
    NameRecord r;
    if (bytes.size() < sizeof kNamesMagic || std::memcmp(bytes.data(), kNamesMagic, sizeof kNamesMagic) != 0)
        return r;
    r.found = true;
    std::size_t pos = sizeof kNamesMagic;
    for (std::size_t end; (end = bytes.find('\0', pos)) != std::string::npos; pos = end + 1) {
        if (end == pos) continue;
        char tag = bytes[pos];
        std::string text = bytes.substr(pos + 1, end - pos - 1);
        if (tag == 'L') {
            std::size_t slash = text.find('/');
            std::string digits = text.substr(0, slash == std::string::npos ? 0 : slash);
            std::string name = slash == std::string::npos ? "" : text.substr(slash + 1);
            if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos ||
                !plain_name(name))
                continue;
            r.lengthened.emplace_back(name, std::stoull(digits));
        } else if (plain_name(text)) {
            if (tag == 'C') r.created.push_back(text);
            if (tag == 'U') r.uncommitted = text;
            if (tag == 'A') r.set_aside = text;
        }
    }
    return r;
}

// Open the record at `path` without following a link or blocking on a FIFO;
// closed when there is none or it is no regular file.
std::unique_ptr<Fd> open_record(const std::string &path, int flags) {
    auto fd = std::make_unique<Fd>(path, flags | kNoFollow | O_NONBLOCK, Fd::MissingOk{});
    if (fd->is_open() && !fd->is_regular()) fd->close();
    return fd;
}

NameRecord read_record(const Fd &fd) {
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(fd.size(), kNamesReadLimit)), '\0');
    fd.read_all(bytes.data(), bytes.size(), 0);
    return decode_names(bytes);
}

// Append to the record (creating it), fsync it and, when it is new, its
// directory; the returned descriptor holds an exclusive flock on it.
std::unique_ptr<Fd> append_names(const std::string &path, const NameRecord &entries, bool *created) {
    bool made = false;
    auto fd = std::make_unique<Fd>(path, O_RDWR | kNoFollow | O_NONBLOCK, Fd::MissingOk{});
    if (!fd->is_open()) {
        fd = std::make_unique<Fd>(path, O_RDWR | O_CREAT | O_EXCL | kNoFollow, 0600);
        made = true;
    }
    if (!fd->is_regular()) throw FileError(EEXIST, path);
    fd->lock();
    std::uint64_t size = fd->size();
    std::string bytes;
    if (size == 0) {
        bytes.assign(kNamesMagic, sizeof kNamesMagic);
    } else {
        char magic[sizeof kNamesMagic] = {};
        if (size >= sizeof magic) fd->read_all(magic, sizeof magic, 0);
        if (size < sizeof magic || std::memcmp(magic, kNamesMagic, sizeof magic) != 0)
            throw FileError(EEXIST, path);  // someone else's file: left as it is
    }
    bytes += encode_names(entries);
    fd->write_all(bytes.data(), bytes.size(), size);
    // The record's content and, when it is new, its name: two fsyncs that
    // do not depend on each other, issued together.
    const std::string dir = directory_of(path);
    run_parallel(made ? 2 : 1, [&](std::size_t i) {
        if (i == 0)
            fd->sync();
        else
            sync_directory(dir);
    });
    if (created) *created = made;
    return fd;
}

// Cut files an unfinished append lengthened back to their old length. Only
// while its metadata temporary exists: once that is gone the append is
// committed (or never began to write).
void cut_back_unfinished_append(const std::string &dir, const NameRecord &r) {
    if (r.uncommitted.empty() || !path_exists(join(dir, r.uncommitted))) return;
    std::vector<std::string> cut;
    for (const auto &[name, length] : r.lengthened) {
        std::string path = join(dir, name);
        Fd fd(path, O_RDWR | kNoFollow | O_NONBLOCK, Fd::MissingOk{});
        if (!fd.is_open() || !fd.is_regular() || fd.size() <= length) continue;
        fd.truncate(length);
        fd.sync();
    }
}

}  // namespace

std::uint64_t matrix_bytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t itemsize) {
    std::uint64_t cells = 0, bytes = 0;
    if (__builtin_mul_overflow(rows, columns, &cells) ||
        __builtin_mul_overflow(cells, itemsize, &bytes) ||
        bytes > static_cast<std::uint64_t>(PTRDIFF_MAX))
        throw std::overflow_error("matrix shape too large");
    return bytes;
}

void write_file(const std::string &path, const void *data, std::size_t size) {
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC | kNoFollow, 0666);
    fd.write_all(data, size, 0);
    fd.sync();
    fd.close();
}

void write_file_replacing(const std::string &tmp_path, const std::string &target,
                          const void *data, std::size_t size) {
    const std::string dir = directory_of(target);
    bool made = record_created_file(tmp_path);
    try {
        write_file(tmp_path, data, size);
        rename_path(tmp_path, target);
    } catch (...) {
        ::unlink(tmp_path.c_str());
        throw;
    }
    sync_directory(dir);
    if (made) remove_file(join(dir, kNamesRecordName));
}

void sync_directory(const std::string &dir) {
    Fd fd(dir, O_RDONLY | O_DIRECTORY);
    fd.sync();
}

void sync_files(const std::vector<std::string> &paths) {
    run_parallel(paths.size(), [&](std::size_t i) { Fd(paths[i], O_RDONLY | kNoFollow).sync(); });
}

void rename_path(const std::string &from, const std::string &to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw FileError(errno, to);
}

bool exchange_paths(const std::string &a, const std::string &b) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
    throw FileError(errno, b);
}

void remove_file(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileError(errno, path);
}

bool path_exists(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw FileError(errno, path);
}

bool is_plain_file_name(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void check_file_size(const std::string &path, std::uint64_t required) {
    Fd fd(path, O_RDONLY | kNoFollow);
    fd.require(required);
}

ReadOnlyMap map_range(const std::string &path, std::uint64_t required, std::uint64_t offset,
                      std::size_t size) {
    if (size == 0) throw std::invalid_argument("empty range needs no map");
    check_range(path, required, offset, size);
    Fd fd(path, O_RDONLY | kNoFollow);
    fd.require(required);
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t start = offset - offset % page;
    std::size_t length = static_cast<std::size_t>(offset - start) + size;
    Map map(fd, path, length, PROT_READ, start);
    ReadOnlyMap result;
    result.length = length;
    result.data = map.bytes() + (offset - start);
    result.base = map.release();
    return result;
}

void unmap(const ReadOnlyMap &map) noexcept {
    if (map.base) ::munmap(map.base, map.length);
}

void read_range(const std::string &path, std::uint64_t required, std::uint64_t offset, void *out,
                std::size_t size) {
    check_range(path, required, offset, size);
    Fd fd(path, O_RDONLY | kNoFollow);
    fd.require(required);
    fd.read_all(out, size, offset);
}

void read_ranges(const std::vector<RangeRead> &reads) {
    run_parallel(
        reads.size(),
        [&](std::size_t i) {
            const RangeRead &r = reads[i];
            read_range(r.path, r.required, r.offset, r.out, r.size);
        },
        8);
}

void overwrite_and_truncate(const std::string &path, std::uint64_t required, std::uint64_t offset,
                            const void *data, std::size_t size, std::uint64_t final_size) {
    if (offset > final_size || size > final_size - offset)
        throw std::invalid_argument("tail rows outside the new matrix of " + path);
    Fd fd(path, O_RDWR | kNoFollow);
    fd.require(required);
    fd.write_all(data, size, offset);
    fd.truncate(final_size);
    fd.sync();
    fd.close();
}

void build_rebuilt_matrix(const std::string &source, const std::string &tmp_path,
                          const RebuildLayout &l) {
    const std::uint64_t old_bytes = matrix_bytes(l.old_rows, l.old_columns, l.itemsize);
    const std::uint64_t new_bytes = matrix_bytes(l.new_rows, l.new_columns, l.itemsize);
    if (l.itemsize == 0 || !l.fill) throw std::invalid_argument("element size and fill value required");
    if (l.old_rows > 0 && l.old_columns > l.new_columns)
        throw std::invalid_argument("new layout has fewer columns than the stored one");

    // Which source feeds each new row: -1 the fill value, [0, old_rows) a
    // stored row, old_rows + i update row i. Update rows come last so they win.
    std::vector<std::int64_t> feed(static_cast<std::size_t>(l.new_rows), -1);
    for (std::uint64_t r = 0; r < l.old_rows; ++r) {
        std::int64_t to = l.old_to_new[r];
        if (to < 0) continue;
        if (static_cast<std::uint64_t>(to) >= l.new_rows)
            throw std::invalid_argument("stored row moved outside the new matrix");
        feed[static_cast<std::size_t>(to)] = static_cast<std::int64_t>(r);
    }
    for (std::size_t i = 0; i < l.update_count; ++i) {
        std::int64_t to = l.update_rows[i];
        if (to < 0 || static_cast<std::uint64_t>(to) >= l.new_rows)
            throw std::invalid_argument("update row outside the new matrix");
        feed[static_cast<std::size_t>(to)] = static_cast<std::int64_t>(l.old_rows + i);
    }

    Fd src(source, O_RDONLY | kNoFollow);
    src.require(old_bytes);
    std::unique_ptr<Map> old_map;
    if (old_bytes > 0) old_map = std::make_unique<Map>(src, source, old_bytes, PROT_READ);
    src.close();

    record_created_file(tmp_path);
    Fd out(tmp_path, O_RDWR | O_CREAT | O_TRUNC | kNoFollow, 0666);
    out.reserve(new_bytes);
    if (new_bytes > 0) {
        Map new_map(out, tmp_path, new_bytes, PROT_READ | PROT_WRITE);
        const std::size_t item = static_cast<std::size_t>(l.itemsize);
        const std::size_t new_row_bytes = static_cast<std::size_t>(l.new_columns) * item;
        const std::size_t old_row_bytes = static_cast<std::size_t>(l.old_columns) * item;

        // One row of fill values, copied wherever a cell is not fed.
        std::vector<unsigned char> fill_row(new_row_bytes);
        bool zero_fill = true;
        for (std::size_t b = 0; b < item; ++b)
            if (static_cast<const unsigned char *>(l.fill)[b] != 0) zero_fill = false;
        for (std::size_t c = 0; c < static_cast<std::size_t>(l.new_columns); ++c)
            std::memcpy(fill_row.data() + c * item, l.fill, item);

        const unsigned char *old_bytes_p = old_map ? old_map->bytes() : nullptr;
        const unsigned char *update_p = static_cast<const unsigned char *>(l.update_values);
        for (std::size_t r = 0; r < feed.size(); ++r) {
            unsigned char *dst = new_map.bytes() + r * new_row_bytes;
            std::int64_t from = feed[r];
            if (from < 0) {
                // A freshly reserved file reads as zeros already.
                if (!zero_fill) std::memcpy(dst, fill_row.data(), new_row_bytes);
            } else if (static_cast<std::uint64_t>(from) < l.old_rows) {
                if (old_row_bytes > 0)
                    std::memcpy(dst, old_bytes_p + static_cast<std::size_t>(from) * old_row_bytes,
                                old_row_bytes);
                if (!zero_fill)
                    std::memcpy(dst + old_row_bytes, fill_row.data(), new_row_bytes - old_row_bytes);
            } else {
                std::size_t u = static_cast<std::size_t>(from - static_cast<std::int64_t>(l.old_rows));
                std::memcpy(dst, update_p + u * new_row_bytes, new_row_bytes);
            }
        }
    }
    old_map.reset();
    out.close();
}


void commit_store_change(const StoreChange &c) {
    for (const InPlaceWrite &w : c.writes)
        if (w.offset > w.final_size || w.size > w.final_size - w.offset)
            throw std::invalid_argument("tail rows outside the new matrix of " + w.name);
    const std::string journal_path = join(c.dir, kJournalName);
    Journal j;
    j.metadata_tmp = "metadata.pkl.tmp_" + c.stamp;
    if (c.manifest) j.manifest_tmp = "manifest.json.tmp_" + c.stamp;

    // The live files, opened and checked before anything is written. Only a
    // change that touches bytes the old metadata names needs the journal.
    std::vector<std::unique_ptr<Fd>> files;
    std::vector<std::uint64_t> sizes;
    bool journaled = !c.replacements.empty();
    for (const InPlaceWrite &w : c.writes) {
        files.push_back(std::make_unique<Fd>(join(c.dir, w.name), O_RDWR | kNoFollow));
        files.back()->require(w.required);
        sizes.push_back(files.back()->size());
        if (w.offset < w.required || w.final_size < w.required) journaled = true;
    }
    auto apply_writes = [&] {
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            files[i]->write_all(c.writes[i].data, c.writes[i].size, c.writes[i].offset);
            files[i]->truncate(c.writes[i].final_size);
        }
    };
    std::vector<std::string> data_paths;
    for (const auto &f : files) data_paths.push_back(f->path());

    std::unique_ptr<Fd> journal;  // held (and flock-ed) until the change is done
    const std::string journal_tmp = join(c.dir, std::string(kJournalName) + ".tmp_" + c.stamp);
    bool journal_live = false, committed = false;

    // Every name this change creates is on record, durably, before it exists;
    // an append also records the old lengths. The record stays locked while
    // the change runs.
    const std::string record_path = join(c.dir, kNamesRecordName);
    NameRecord names;
    names.created.push_back(j.metadata_tmp);
    if (c.manifest) names.created.push_back(j.manifest_tmp);
    if (journaled) {
        names.created.push_back(std::string(kJournalName) + ".tmp_" + c.stamp);
        for (const Replacement &r : c.replacements) names.created.push_back(r.name + ".bak_" + c.stamp);
    } else {
        names.uncommitted = j.metadata_tmp;
        for (std::size_t i = 0; i < c.writes.size(); ++i)
            if (c.writes[i].final_size > sizes[i]) names.lengthened.emplace_back(c.writes[i].name, sizes[i]);
    }
    std::unique_ptr<Fd> record = append_names(record_path, names, nullptr);
    try {
        std::vector<std::string> batch;
        write_unsynced(join(c.dir, j.metadata_tmp), c.metadata, c.metadata_size);
        batch.push_back(join(c.dir, j.metadata_tmp));
        if (c.manifest) {
            write_unsynced(join(c.dir, j.manifest_tmp), c.manifest, c.manifest_size);
            batch.push_back(join(c.dir, j.manifest_tmp));
        }
        for (const Replacement &r : c.replacements) batch.push_back(join(c.dir, r.tmp));
        if (!journaled) {
            // Appends: bytes after the named rows, invisible to the old metadata.
            apply_writes();
            batch.insert(batch.end(), data_paths.begin(), data_paths.end());
            sync_files(batch);
        } else {
            for (std::size_t i = 0; i < c.writes.size(); ++i) {
                const InPlaceWrite &w = c.writes[i];
                JournalWrite e;
                e.name = w.name;
                e.old_size = sizes[i];
                e.offset = std::min(w.offset, sizes[i]);
                std::uint64_t end = std::min<std::uint64_t>(w.offset + w.size, sizes[i]);
                e.old_bytes.resize(static_cast<std::size_t>(end - e.offset));
                files[i]->read_all(e.old_bytes.data(), e.old_bytes.size(), e.offset);
                j.writes.push_back(std::move(e));
            }
            for (const Replacement &r : c.replacements)
                j.replaces.push_back({r.name, r.tmp, r.name + ".bak_" + c.stamp});
            std::string bytes = encode_journal(j);
            journal = std::make_unique<Fd>(journal_tmp, O_RDWR | O_CREAT | O_TRUNC | kNoFollow, 0600);
            if (!journal->try_lock()) throw FileError(EWOULDBLOCK, journal_tmp);
            journal->write_all(bytes.data(), bytes.size(), 0);
            batch.push_back(journal_tmp);
            sync_files(batch);
            rename_path(journal_tmp, journal_path);
            journal_live = true;
            sync_directory(c.dir);

            apply_writes();
            // Each live file is durably under its backup name before its
            // rebuilt successor takes the name: otherwise a power loss could
            // keep the second rename without the first, and the old bytes
            // would be gone with no backup to restore.
            for (const JournalReplace &e : j.replaces) rename_path(join(c.dir, e.name), join(c.dir, e.backup));
            if (!j.replaces.empty()) sync_directory(c.dir);
            for (const JournalReplace &e : j.replaces) rename_path(join(c.dir, e.tmp), join(c.dir, e.name));
            sync_files(data_paths);
            if (!j.replaces.empty()) sync_directory(c.dir);
        }
        // Files the caller created are named by the new metadata: their names
        // are durable before it is.
        if (!c.created.empty() && !journal_live) sync_directory(c.dir);
        files.clear();
        rename_path(join(c.dir, j.metadata_tmp), join(c.dir, "metadata.pkl"));
        committed = true;
        if (c.manifest) rename_path(join(c.dir, j.manifest_tmp), join(c.dir, "manifest.json"));
        sync_directory(c.dir);
        if (journal_live) {
            for (const JournalReplace &e : j.replaces) remove_file(join(c.dir, e.backup));
            remove_file(journal_path);
            // The backups are durably gone before the record naming them is.
            if (!j.replaces.empty()) sync_directory(c.dir);
        }
        remove_file(record_path);
    } catch (...) {
        // After the commit the change stands; the next recovery tidies up.
        if (!committed) {
            files.clear();
            try {
                if (journal_live) {
                    roll_back(c.dir, j);
                    remove_file(journal_path);
                } else {
                    if (c.manifest) ::unlink(join(c.dir, j.manifest_tmp).c_str());
                    ::unlink(join(c.dir, j.metadata_tmp).c_str());
                    ::unlink(journal_tmp.c_str());
                    for (const Replacement &r : c.replacements) ::unlink(join(c.dir, r.tmp).c_str());
                    for (const auto &[name, length] : names.lengthened) {
                        Fd fd(join(c.dir, name), O_RDWR | kNoFollow);
                        fd.truncate(length);
                    }
                }
                sync_directory(c.dir);
                remove_file(record_path);
            } catch (...) {
                // The journal stays for the next recovery.
            }
        }
        throw;
    }
}

namespace {

// The most a journal of this store can hold: the old bytes of its files
// (which only grow during a change), plus names and counts. A larger one is
// damaged or planted, and is refused without being read.
std::uint64_t journal_limit(const std::string &dir) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) throw FileError(errno, dir);
    std::unique_ptr<DIR, int (*)(DIR *)> owner(d, &::closedir);
    std::uint64_t total = 0, entries = 0;
    errno = 0;
    while (struct dirent *entry = ::readdir(d)) {
        ++entries;
        if (std::strcmp(entry->d_name, kJournalName) == 0) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
        errno = 0;
    }
    if (errno != 0) throw FileError(errno, dir);
    return total + (entries + 16) * 4096;
}

Journal read_journal(const Fd &fd, const std::string &dir) {
    const std::uint64_t size = fd.size();
    if (size > journal_limit(dir)) throw JournalError(fd.path());
    std::string bytes(static_cast<std::size_t>(size), '\0');
    fd.read_all(bytes.data(), bytes.size(), 0);
    return decode_journal(bytes, fd.path());
}

enum class JournalState { none, in_use, committed, unfinished };

// What a journal in `dir` asks of a reader, found without changing anything.
JournalState journal_state(const std::string &dir) {
    Fd fd(join(dir, kJournalName), O_RDONLY | kNoFollow, Fd::MissingOk{});
    if (!fd.is_open()) return JournalState::none;
    if (!fd.try_lock()) return JournalState::in_use;
    if (fd.links() == 0) return JournalState::none;
    Journal j = read_journal(fd, dir);
    return path_exists(join(dir, j.metadata_tmp)) ? JournalState::unfinished : JournalState::committed;
}

// Whether a killed append left its rows behind: its record names a metadata
// temporary that still exists and a file longer than it was (no live writer:
// the caller holds the reader's lock on the store).
bool append_unfinished(const std::string &dir) {
    std::unique_ptr<Fd> record = open_record(join(dir, kNamesRecordName), O_RDONLY);
    if (!record->is_open()) return false;
    NameRecord r = read_record(*record);
    if (!r.found || r.uncommitted.empty() || !path_exists(join(dir, r.uncommitted))) return false;
    for (const auto &[name, length] : r.lengthened) {
        struct stat st;
        if (::lstat(join(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) > length)
            return true;
    }
    return false;
}

}  // namespace

Recovery recover_store(const std::string &dir) {
    Recovery result = Recovery::nothing;
    const std::string path = join(dir, kJournalName);
    Fd fd(path, O_RDONLY | kNoFollow, Fd::MissingOk{});
    if (fd.is_open()) {
        if (!fd.try_lock()) return Recovery::in_use;
        // The writer may have finished and removed the journal while we waited.
        if (fd.links() > 0) {
            Journal j = read_journal(fd, dir);
            bool committed = !path_exists(join(dir, j.metadata_tmp));
            if (committed)
                roll_forward(dir, j);
            else
                roll_back(dir, j);
            remove_file(path);
            result = committed ? Recovery::completed : Recovery::rolled_back;
        }
    }
    // An append killed before its commit leaves its rows after the ones the
    // metadata names; the files get their old length back. A live writer
    // holds the record locked and is left alone; a reader that may not write
    // the store still reads the old rows correctly.
    std::unique_ptr<Fd> record = open_record(join(dir, kNamesRecordName), O_RDONLY);
    if (!record->is_open()) return result;
    if (!record->try_lock()) return Recovery::in_use;
    if (record->links() == 0) return result;
    try {
        cut_back_unfinished_append(dir, read_record(*record));
    } catch (const FileError &e) {
        if (e.error() != EROFS && e.error() != EACCES && e.error() != EPERM) throw;
    }
    return result;
}

const char kNamesRecordName[] = "update.names";

bool record_names(const std::string &path, const NameRecord &entries) {
    bool created = false;
    append_names(path, entries, &created);
    return created;
}

NameRecord read_names(const std::string &path) {
    std::unique_ptr<Fd> fd = open_record(path, O_RDONLY);
    if (!fd->is_open()) return {};
    return read_record(*fd);
}

bool remove_store_leftovers(const std::string &dir, const std::vector<std::string> &keep) {
    const std::string path = join(dir, kNamesRecordName);
    std::unique_ptr<Fd> record = open_record(path, O_RDONLY);
    if (!record->is_open()) return false;
    if (!record->try_lock()) throw FileError(EWOULDBLOCK, path);
    NameRecord r = read_record(*record);
    if (!r.found) return false;  // not a record: someone else's file
    cut_back_unfinished_append(dir, r);
    if (!r.uncommitted.empty()) r.created.push_back(r.uncommitted);
    const std::string own[] = {"metadata.pkl", "manifest.json", kJournalName, kNamesRecordName};
    // A manifest temporary on the record means the manifest may lag behind
    // the metadata, whether or not the temporary's name outlived the crash.
    bool manifest_left = false;
    for (const std::string &name : r.created)
        if (name.rfind("manifest.json.", 0) == 0) manifest_left = true;
    for (const std::string &name : r.created) {
        if (std::find(keep.begin(), keep.end(), name) != keep.end() ||
            std::find(std::begin(own), std::end(own), name) != std::end(own))
            continue;
        struct stat st;
        std::string file = join(dir, name);
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        remove_file(file);
    }
    // The removals are durable before the record that names them goes.
    sync_directory(dir);
    remove_file(path);
    return manifest_left;
}

std::string read_whole_file(const std::string &path) {
    Fd fd(path, O_RDONLY);
    std::string bytes(static_cast<std::size_t>(fd.size()), '\0');
    fd.read_all(bytes.data(), bytes.size(), 0);
    return bytes;
}

// ------------------------------------------------------- the store's lock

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
