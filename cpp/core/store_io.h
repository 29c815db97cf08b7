// File work of the prepared-data store: raw matrix files (row-major, native
// byte order, no header), in-place tail writes, rebuilds through a writable
// temporary map, and read-only maps of a row range.
//
// Every function checks the file's size against the size its caller says the
// recorded shape needs before it maps or reads anything, so a short file is an
// error here and never a SIGBUS later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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

// rows * columns * itemsize, or std::overflow_error when it does not fit.
std::uint64_t matrix_bytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t itemsize);

// Create or truncate `path` and write `size` bytes to it.
void write_file(const std::string &path, const void *data, std::size_t size);

// Write `size` bytes to `tmp_path`, then put it in place of `target` with one
// rename, so a reader sees either the old or the new content.
void write_file_replacing(const std::string &tmp_path, const std::string &target,
                          const void *data, std::size_t size);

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
// update rows written whole, update rows winning), then rename it over
// `target`. `source` is the current file in the old layout. Positions are
// checked against the layout before any memory is touched
// (std::invalid_argument). When a step after creating `tmp_path` fails, the
// temporary file stays and `target` is untouched.
void rebuild_matrix(const std::string &source, const std::string &tmp_path,
                    const std::string &target, const RebuildLayout &layout);

}  // namespace kx::core
