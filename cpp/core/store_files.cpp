/*
 * Does the store's file work on top of the Fd and Map owners: durable writes, renames,
 * size-checked reads and maps, in-place tail writes and matrix rebuilds. Data files are opened
 * through Fd, which vets them, and the reading and mapping helpers call require() before touching
 * bytes, so a short file ends in an exception. New content goes to a temporary whose name is
 * recorded first and is then either renamed over its target here or left unsynced for a caller to
 * publish. Failures surface as the exception classes defined at the top, while Waiting bounds the
 * loops that wait for another process.
 */
#include "store_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "store_fd.h"
#include "store_names.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace kx::core {

// The message holds only the system's text for the errno; the path is kept apart, so whoever
// reports the error has to add it.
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

UnfinishedUpdateError::UnfinishedUpdateError(std::string path, int error)
    : PathError("an interrupted package update is not finished", std::move(path)), error_(error) {}

UnfinishedChangeError::UnfinishedChangeError(std::string path, int error)
    : PathError("unfinished change needs write access", std::move(path)), error_(error) {}

LockTimeoutError::LockTimeoutError(std::string path)
    : PathError("timed out waiting for another process to release the store", std::move(path)) {}

void Waiting::sleep() {
    // Tested before sleeping, so an expired deadline throws at once and a wait overshoots by about
    // one sleep at most. Fd::lock tries the lock before coming here, so even a zero limit gets one
    // attempt.
    if (std::chrono::steady_clock::now() >= limit_.deadline) throw LockTimeoutError(path_);
    ::usleep(micros_);
    // Doubles from 50 microseconds: 100, 200, 400, 800, 1600, then 2000 from there on.
    micros_ = std::min(micros_ * 2, 2000u);
    if (limit_.check) limit_.check();
}

void Waiting::turn() {
    if (std::chrono::steady_clock::now() >= limit_.deadline) {
        // The first turn past the deadline only sets the flag; the second one throws. The flag is
        // never reset, so a Waiting object grants this once.
        if (late_turn_) throw LockTimeoutError(path_);
        late_turn_ = true;
    }
    if (limit_.check) limit_.check();
}

// Sizes above PTRDIFF_MAX are refused along with 64-bit overflow, so a result can serve as an
// object size and a pointer offset. A zero dimension gives 0 bytes and is valid.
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
    // Closed explicitly because close() throws on failure, while the destructor would drop the
    // error.
    fd.close();
}

void write_file_replacing(const std::string &tmp_path, const std::string &target,
                          const void *data, std::size_t size, const WaitLimit &limit) {
    const std::string dir = directory_of(target);
    bool made = record_created_file(tmp_path, limit);
    try {
        write_file(tmp_path, data, size);
        // The bytes are already fsynced by write_file, so the target's name never moves to content
        // that is not on disk.
        rename_path(tmp_path, target);
    } catch (...) {
        ::unlink(tmp_path.c_str());
        throw;
    }
    // Outside the try block: the temporary's name is gone after the rename, so a failure here is
    // thrown with the target already replaced.
    sync_directory(dir);
    // The record goes only after the directory sync has made the rename durable; an earlier
    // exception leaves it in place.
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
    // lstat looks at the link itself, so a dangling symbolic link counts as existing.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    throw FileError(errno, path);
}

bool is_plain_file_name(std::string_view name) noexcept {
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would end
    // before it.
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
    // mmap needs a page-aligned offset. With 4096-byte pages and offset 10000, start is 8192, the
    // map is 1808 bytes longer than size, and data points 1808 bytes into it.
    std::uint64_t start = offset - offset % page;
    std::size_t length = static_cast<std::size_t>(offset - start) + size;
    Map map(fd, path, length, PROT_READ, start);
    ReadOnlyMap result;
    result.length = length;
    result.data = map.bytes() + (offset - start);
    // Must follow the bytes() call above, since release() clears the base. From here the caller
    // owns the map and has to pass it to unmap().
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

// The output buffers are filled concurrently and must not overlap. When one read fails the others
// still run, and the first error is thrown after all have ended.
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
    // Checked against the final size, not the required one, so the tail may grow the file:
    // required 100, offset 100, size 40 and final size 140 pass.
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
                          const RebuildLayout &l, const WaitLimit &limit) {
    const std::uint64_t old_bytes = matrix_bytes(l.old_rows, l.old_columns, l.itemsize);
    const std::uint64_t new_bytes = matrix_bytes(l.new_rows, l.new_columns, l.itemsize);
    if (l.itemsize == 0 || !l.fill) throw std::invalid_argument("element size and fill value required");
    // Stored rows are copied at full width, so they must fit in a new row. Without stored rows the
    // old column count does not matter.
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
        // If two stored rows name the same target, the later one wins.
        feed[static_cast<std::size_t>(to)] = static_cast<std::int64_t>(r);
    }
    for (std::size_t i = 0; i < l.update_count; ++i) {
        std::int64_t to = l.update_rows[i];
        if (to < 0 || static_cast<std::uint64_t>(to) >= l.new_rows)
            throw std::invalid_argument("update row outside the new matrix");
        // With 3 stored rows, update row 1 is stored as 4; the copy loop subtracts 3 again to find
        // its values.
        feed[static_cast<std::size_t>(to)] = static_cast<std::int64_t>(l.old_rows + i);
    }

    Fd src(source, O_RDONLY | kNoFollow);
    src.require(old_bytes);
    std::unique_ptr<Map> old_map;
    // mmap rejects a zero length, so an empty source gets no map.
    if (old_bytes > 0) old_map = std::make_unique<Map>(src, source, old_bytes, PROT_READ);
    src.close();

    record_created_file(tmp_path, limit);
    Fd out(tmp_path, O_RDWR | O_CREAT | O_TRUNC | kNoFollow, 0666);
    // The file needs its full length before it is mapped: touching pages past its end would raise
    // SIGBUS.
    out.reserve(new_bytes);
    if (new_bytes > 0) {
        Map new_map(out, tmp_path, new_bytes, PROT_READ | PROT_WRITE);
        const std::size_t item = static_cast<std::size_t>(l.itemsize);
        const std::size_t new_row_bytes = static_cast<std::size_t>(l.new_columns) * item;
        const std::size_t old_row_bytes = static_cast<std::size_t>(l.old_columns) * item;

        // One row of fill values, copied wherever a cell is not fed.
        std::vector<unsigned char> fill_row(new_row_bytes);
        // Judged by bytes, not by value: a floating-point -0.0 has a set sign bit and is therefore
        // copied.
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
                // With zero old columns there may be no source map, and the old pointer is then
                // null.
                if (old_row_bytes > 0)
                    std::memcpy(dst, old_bytes_p + static_cast<std::size_t>(from) * old_row_bytes,
                                old_row_bytes);
                // Fills only the columns the stored row lacks: going from 3 to 5 columns of 4
                // bytes writes 8 bytes at offset 12.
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

std::string read_whole_file(const std::string &path) {
    // The size is taken once: a file that shrinks before the read ends raises ShortFileError, and
    // bytes appended later are not returned.
    Fd fd(path, O_RDONLY);
    std::string bytes(static_cast<std::size_t>(fd.size()), '\0');
    fd.read_all(bytes.data(), bytes.size(), 0);
    return bytes;
}

}  // namespace kx::core
