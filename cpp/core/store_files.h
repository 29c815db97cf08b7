// File work of the prepared-data store: raw matrix files (row-major, native
// byte order, no header), in-place tail writes, rebuilds through a writable
// temporary map, and read-only maps of a row range.
//
// Every function checks the file's size against the size its caller says the
// recorded shape needs before it maps or reads anything, so a short file is an
// error here and never a SIGBUS later.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kx::core {

// An operating-system call failed; error() is the errno value.
class FileError : public std::runtime_error {
public:
    FileError(int error, std::string path);
    int error() const noexcept { return error_; }
    const std::string &path() const noexcept { return path_; }

private:
    int error_;
    std::string path_;
};

// A data file holds fewer bytes than its recorded shape needs.
class ShortFileError : public std::runtime_error {
public:
    ShortFileError(std::string path, std::uint64_t required, std::uint64_t actual);
    const std::string &path() const noexcept { return path_; }
    std::uint64_t required() const noexcept { return required_; }
    std::uint64_t actual() const noexcept { return actual_; }

private:
    std::string path_;
    std::uint64_t required_;
    std::uint64_t actual_;
};

// The store's undo journal cannot be read as one (damaged or not made by
// this library); nothing was changed.
class JournalError : public std::runtime_error {
public:
    explicit JournalError(std::string path);
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
};

// An error about one path of the store.
class PathError : public std::runtime_error {
public:
    PathError(const char *what, std::string path);
    const std::string &path() const noexcept { return path_; }

private:
    std::string path_;
};

// A file of the store is not a regular file (a FIFO, a device, a directory):
// it is refused before anything is read from it.
class NotRegularFileError : public PathError {
public:
    explicit NotRegularFileError(std::string path);
};

// A file about to be written in place has more than one name: the write
// would reach a file outside the store as well, so it is refused.
class LinkedFileError : public PathError {
public:
    explicit LinkedFileError(std::string path);
};

// Another writer holds the store directory; the path is the directory.
class StoreBusyError : public PathError {
public:
    explicit StoreBusyError(std::string path);
};

// A killed writer left a change that must be undone before the store can be
// read, and this process cannot write the store (`error` says why: EROFS,
// EACCES, ...). The path is the journal when the directory may not be
// written or the journal not read, else the file the undo could not write.
class UnfinishedChangeError : public PathError {
public:
    UnfinishedChangeError(std::string path, int error);
    int error() const noexcept { return error_; }

private:
    int error_;
};

// A killed package update left its moves half done (some of the package's
// files in place, some not), and this process cannot write the store to
// finish them (`error` says why). The path is the store directory.
class UnfinishedUpdateError : public PathError {
public:
    UnfinishedUpdateError(std::string path, int error);
    int error() const noexcept { return error_; }

private:
    int error_;
};

// How long a wait for another process may last, and what ends it early.
struct WaitLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Called between the sleeps of a wait and on every turn of a loop on the
    // way to a lock; it ends the wait by throwing (for instance
    // WaitInterrupted once a signal handler has raised).
    std::function<void()> check;
};

// The caller's check ended a wait; the reason is the caller's to report.
class WaitInterrupted : public std::exception {
public:
    const char *what() const noexcept override { return "wait interrupted"; }
};

// Another process kept the store past the deadline; the path is the store
// directory, or the file whose lock was waited for. Nothing was changed.
class LockTimeoutError : public PathError {
public:
    explicit LockTimeoutError(std::string path);
};

// One wait for another process, and every loop on the way to a lock.
// sleep(): one sleep, short at first (a reader or a publish passes in
// microseconds), growing to two milliseconds, so that a Ctrl-C or the
// deadline is seen at once. Past the deadline: LockTimeoutError naming
// `path`. turn(): the start of another turn of a loop that does not sleep (a
// swapped directory opened again, a recovery done, an interrupted call): it
// ends at the deadline and at a pending Ctrl-C too, so that a loop that stops
// making progress cannot spin. One turn is granted past the deadline, so that
// a caller that may not wait at all (lock_timeout 0) still gets the turn that
// follows its own recovery.
class Waiting {
public:
    Waiting(const WaitLimit &limit, const std::string &path) : limit_(limit), path_(path) {}
    void sleep();
    void turn();

private:
    const WaitLimit &limit_;
    const std::string &path_;
    unsigned micros_ = 50;
    bool late_turn_ = false;
};

// rows * columns * itemsize, or std::overflow_error when it does not fit.
std::uint64_t matrix_bytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t itemsize);

// Create or truncate `path` (never through a symbolic link), write `size`
// bytes to it and fsync it before closing.
void write_file(const std::string &path, const void *data, std::size_t size);

// Write `size` bytes to `tmp_path` (fsynced), rename it over `target` and
// fsync the directory, so a reader or a power loss sees either the old or the
// new content. `tmp_path` is removed when a step fails. `tmp_path` goes on its
// directory's record of created names first, whose lock is waited for
// within `limit`.
void write_file_replacing(const std::string &tmp_path, const std::string &target,
                          const void *data, std::size_t size, const WaitLimit &limit);

// fsync a directory, which makes the names created, renamed or removed in it
// durable.
void sync_directory(const std::string &dir);

// fsync every file, several at once (the file system then commits them
// together). Symbolic links are not followed.
void sync_files(const std::vector<std::string> &paths);

// rename(2), raising FileError naming `to`.
void rename_path(const std::string &from, const std::string &to);

// Swap two existing paths in one step (renameat2 RENAME_EXCHANGE). Returns
// false, changing nothing, when the kernel or file system cannot do it.
bool exchange_paths(const std::string &a, const std::string &b);

// unlink(2); a missing name is not an error.
void remove_file(const std::string &path);

bool path_exists(const std::string &path);

// A name that can only mean a file inside the store directory: not empty,
// not "." or "..", no "/", backslash or NUL. Dataset keys and the file names
// a metadata records (which may come from a downloaded store) must be such.
bool is_plain_file_name(std::string_view name) noexcept;

// Raise FileError when `path` cannot be opened, ShortFileError when it holds
// fewer than `required` bytes.
void check_file_size(const std::string &path, std::uint64_t required);

// A read-only shared map of part of a file. `data` points at the first byte
// asked for; `base`/`length` are what unmap() needs.
struct ReadOnlyMap {
    void *base = nullptr;
    std::size_t length = 0;
    const unsigned char *data = nullptr;
};

// Map bytes [offset, offset + size) of `path` read-only, after checking that
// the file holds at least `required` bytes (which must cover the range). The
// descriptor is closed before returning; the map stays until unmap(). `size`
// must not be zero: an empty range needs no map.
ReadOnlyMap map_range(const std::string &path, std::uint64_t required, std::uint64_t offset,
                      std::size_t size);
void unmap(const ReadOnlyMap &map) noexcept;

// Read bytes [offset, offset + size) of `path` into `out`, after the same size
// check as map_range.
void read_range(const std::string &path, std::uint64_t required, std::uint64_t offset, void *out,
                std::size_t size);

// Several read_range calls at once, on up to eight threads.
struct RangeRead {
    std::string path;
    std::uint64_t required = 0;
    std::uint64_t offset = 0;
    void *out = nullptr;
    std::size_t size = 0;
};
void read_ranges(const std::vector<RangeRead> &reads);

// The in-place tail write: open `path` for reading and writing (no create, no
// truncate), check it holds `required` bytes, write `size` bytes at `offset`,
// then cut or extend the file to `final_size`.
void overwrite_and_truncate(const std::string &path, std::uint64_t required, std::uint64_t offset,
                            const void *data, std::size_t size, std::uint64_t final_size);

// A new layout for a matrix file: which stored row lands where, which update
// row lands where, and what every other cell holds.
struct RebuildLayout {
    std::uint64_t old_rows = 0;
    std::uint64_t old_columns = 0;
    std::uint64_t new_rows = 0;
    std::uint64_t new_columns = 0;
    std::uint64_t itemsize = 0;
    const void *fill = nullptr;               // itemsize bytes
    const std::int64_t *old_to_new = nullptr;  // old_rows entries; -1 drops the row
    const std::int64_t *update_rows = nullptr;  // update_count entries
    std::size_t update_count = 0;
    const void *update_values = nullptr;  // update_count rows of new_columns elements
};

// Build the file of the new layout as `tmp_path` through a writable shared map
// (every cell the fill value, stored rows copied into their first columns,
// update rows written whole, update rows winning). `source` is the current
// file in the old layout; it is only read. Positions are checked against the
// layout before any memory is touched (std::invalid_argument). The new file is
// not fsynced here: whoever publishes it does that. `tmp_path` goes on the
// record of created names first (its lock waited for within `limit`).
void build_rebuilt_matrix(const std::string &source, const std::string &tmp_path,
                          const RebuildLayout &layout, const WaitLimit &limit);

// The whole content of a regular file (symbolic links followed; a FIFO or
// any other kind of file refused without blocking).
std::string read_whole_file(const std::string &path);

}  // namespace kx::core
