#include "store_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kx::core {

FileError::FileError(int error, std::string path)
    : std::runtime_error(std::strerror(error)), error_(error), path_(std::move(path)) {}

ShortFileError::ShortFileError(std::string path, std::uint64_t required, std::uint64_t actual)
    : std::runtime_error("data file shorter than its recorded shape"),
      path_(std::move(path)),
      required_(required),
      actual_(actual) {}

namespace {

// Owns a descriptor; closes it on every path out.
class Fd {
public:
    Fd(const std::string &path, int flags, mode_t mode = 0) : path_(path) {
        do {
            fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw FileError(errno, path);
    }
    ~Fd() { close_quietly(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const noexcept { return fd_; }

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
    Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    fd.write_all(data, size, 0);
    fd.close();
}

void write_file_replacing(const std::string &tmp_path, const std::string &target,
                          const void *data, std::size_t size) {
    write_file(tmp_path, data, size);
    if (std::rename(tmp_path.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(tmp_path.c_str());
        throw FileError(error, target);
    }
}

void check_file_size(const std::string &path, std::uint64_t required) {
    Fd fd(path, O_RDONLY);
    fd.require(required);
}

ReadOnlyMap map_range(const std::string &path, std::uint64_t required, std::uint64_t offset,
                      std::size_t size) {
    if (size == 0) throw std::invalid_argument("empty range needs no map");
    check_range(path, required, offset, size);
    Fd fd(path, O_RDONLY);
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
    Fd fd(path, O_RDONLY);
    fd.require(required);
    fd.read_all(out, size, offset);
}

void overwrite_and_truncate(const std::string &path, std::uint64_t required, std::uint64_t offset,
                            const void *data, std::size_t size, std::uint64_t final_size) {
    if (offset > final_size || size > final_size - offset)
        throw std::invalid_argument("tail rows outside the new matrix of " + path);
    Fd fd(path, O_RDWR);
    fd.require(required);
    fd.write_all(data, size, offset);
    fd.truncate(final_size);
    fd.close();
}

void rebuild_matrix(const std::string &source, const std::string &tmp_path,
                    const std::string &target, const RebuildLayout &l) {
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

    Fd src(source, O_RDONLY);
    src.require(old_bytes);
    std::unique_ptr<Map> old_map;
    if (old_bytes > 0) old_map = std::make_unique<Map>(src, source, old_bytes, PROT_READ);
    src.close();

    Fd out(tmp_path, O_RDWR | O_CREAT | O_TRUNC, 0666);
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
    if (std::rename(tmp_path.c_str(), target.c_str()) != 0) throw FileError(errno, target);
}

}  // namespace kx::core
