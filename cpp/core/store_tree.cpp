#include "store_tree.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "store_fd.h"
#include "store_files.h"

namespace kx::core {

namespace {

struct DirCloser {
    void operator()(DIR *d) const noexcept { ::closedir(d); }
};

// The names in directory `dir`, "." and ".." left out.
std::vector<std::string> list_names(const std::string &dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) throw FileError(errno, dir);
    std::vector<std::string> names;
    errno = 0;
    while (dirent *entry = ::readdir(d.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    if (errno != 0) throw FileError(errno, dir);
    return names;
}

// lstat; false when nothing is at `path`.
bool entry_of(const std::string &path, struct stat *st) {
    if (::lstat(path.c_str(), st) == 0) return true;
    if (errno == ENOENT) return false;
    throw FileError(errno, path);
}

// A copy of the file at `from` as the new name `to`, for a file system that
// will not give a file a second name.
void copy_entry(const std::string &from, const std::string &to, const struct stat &st) {
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) throw FileError(errno, from);
        target.resize(static_cast<std::size_t>(n));
        if (::symlink(target.c_str(), to.c_str()) != 0) throw FileError(errno, to);
        return;
    }
    if (!S_ISREG(st.st_mode)) throw FileError(EPERM, from);
    Fd in(from, O_RDONLY | kNoFollow | O_NONBLOCK);
    Fd out(to, O_WRONLY | O_CREAT | O_EXCL | kNoFollow, st.st_mode & 07777);
    std::vector<char> buffer(std::size_t(1) << 20);
    for (std::uint64_t at = 0;;) {
        ssize_t n = ::pread(in.get(), buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, from);
        }
        if (n == 0) break;
        out.write_all(buffer.data(), static_cast<std::size_t>(n), at);
        at += static_cast<std::uint64_t>(n);
    }
}

void give_name(const std::string &from, const std::string &to, const struct stat &st) {
    // linkat without AT_SYMLINK_FOLLOW names a symbolic link itself.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) return;
    int error = errno;
    if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP && error != EOPNOTSUPP)
        throw FileError(error, to);
    copy_entry(from, to, st);
}

void carry_entry(const std::string &from, const std::string &to);

void carry_directory(const std::string &from, const std::string &to, const std::vector<std::string> &skip) {
    for (const std::string &name : list_names(from)) {
        if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
        carry_entry(join(from, name), join(to, name));
    }
}

void carry_entry(const std::string &from, const std::string &to) {
    struct stat old_st, new_st;
    if (!entry_of(from, &old_st)) return;  // gone meanwhile: nothing to carry
    const bool old_dir = S_ISDIR(old_st.st_mode);
    if (!entry_of(to, &new_st)) {
        if (!old_dir) {
            give_name(from, to, old_st);
            return;
        }
        // Writable while it is filled, then given the old one's mode.
        if (::mkdir(to.c_str(), 0700) != 0) throw FileError(errno, to);
        carry_directory(from, to, {});
        if (::chmod(to.c_str(), old_st.st_mode & 07777) != 0) throw FileError(errno, to);
        return;
    }
    const bool new_dir = S_ISDIR(new_st.st_mode);
    if (old_dir && new_dir) {
        carry_directory(from, to, {});
    } else if (old_dir) {
        throw FileError(EISDIR, from);
    } else if (new_dir && !S_ISLNK(old_st.st_mode)) {
        throw FileError(ENOTDIR, from);
    }
}

void collect(const std::string &dir, std::vector<std::string> *files, std::vector<std::string> *dirs) {
    for (const std::string &name : list_names(dir)) {
        std::string path = join(dir, name);
        struct stat st;
        if (!entry_of(path, &st)) continue;
        if (S_ISDIR(st.st_mode))
            collect(path, files, dirs);
        else if (S_ISREG(st.st_mode))
            files->push_back(std::move(path));
    }
    dirs->push_back(dir);
}

}  // namespace

void start_writeback(const std::string &path) noexcept {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

void carry_over(const std::string &from, const std::string &to, const std::vector<std::string> &skip) {
    carry_directory(from, to, skip);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) throw FileError(errno, from);
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw FileError(errno, to);
}

void sync_tree(const std::string &root) {
    std::vector<std::string> files, dirs;
    collect(root, &files, &dirs);
    sync_files(files);
    for (const std::string &dir : dirs) sync_directory(dir);
}

}  // namespace kx::core
