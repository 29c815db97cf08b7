#include "store_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "store_fd.h"

namespace kx::core {

namespace {

// Where an entry lives: its device and, where the kernel tells it, the ID of
// its mount (two bind mounts of one file system share the device).
struct Where {
    dev_t dev = 0;
    std::uint64_t mount = 0;
    bool has_mount = false;
    bool mount_root = false;  // the kernel says it is the root of a mount
    bool directory = false;
};

bool apart(const Where &a, const Where &b) {
    return a.dev != b.dev || (a.has_mount && b.has_mount && a.mount != b.mount);
}

// statx of `name` in `dirfd` (AT_EMPTY_PATH with an empty name), never
// following a link or triggering an automount. False, with errno set, when
// the call fails.
bool where(int dirfd, const char *name, Where *out) {
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    struct statx sx;
    if (::statx(dirfd, name, flags, STATX_TYPE | STATX_MNT_ID, &sx) == 0) {
        out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        out->has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
        out->mount = sx.stx_mnt_id;
        out->mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
        out->directory = S_ISDIR(sx.stx_mode);
        return true;
    }
    if (errno != ENOSYS) return false;
    // A kernel without statx: the device alone.
    struct stat st;
    if (::fstatat(dirfd, name, &st, flags) != 0) return false;
    *out = Where{};
    out->dev = st.st_dev;
    out->directory = S_ISDIR(st.st_mode);
    return true;
}

Where where_or_throw(int dirfd, const std::string &path) {
    Where w;
    if (!where(dirfd, dirfd == AT_FDCWD ? path.c_str() : "", &w)) throw FileError(errno, path);
    return w;
}

struct DirCloser {
    void operator()(DIR *d) const noexcept { ::closedir(d); }
};

// Depth first through the directory open at `fd` (taken over), whose path
// is `path` and whose place is `top`'s mount.
std::string search(int fd, const std::string &path, const Where &top) {
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd));
    if (!d) {
        int error = errno;
        ::close(fd);
        throw FileError(error, path);
    }
    std::vector<std::string> subdirs;
    for (;;) {
        errno = 0;
        dirent *e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) throw FileError(errno, path);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Where w;
        if (!where(::dirfd(d.get()), name.c_str(), &w)) {
            if (errno == ENOENT) continue;  // gone meanwhile
            throw FileError(errno, path + "/" + name);
        }
        if (w.mount_root || apart(w, top)) return path + "/" + name;
        if (w.directory) subdirs.push_back(name);
    }
    // One descriptor per level at most: the subdirectories are entered once
    // this one's listing is done.
    for (const std::string &name : subdirs) {
        int sub = ::openat(::dirfd(d.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno == EACCES || errno == ENOENT) continue;
            throw FileError(errno, path + "/" + name);
        }
        std::string found = search(sub, path + "/" + name, top);
        if (!found.empty()) return found;
    }
    return {};
}

// Copy one POSIX ACL (an extended attribute of the "system" namespace), or
// remove the one `to` inherited from its parent when `from` has none.
void copy_acl(const std::string &from, int to, const std::string &to_path, const char *name) {
    std::vector<char> value;
    for (;;) {
        ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) {
                if (::fremovexattr(to, name) != 0 && errno != ENODATA && errno != ENOTSUP)
                    throw FileError(errno, to_path);
                return;
            }
            if (errno == ENOTSUP) return;
            throw FileError(errno, from);
        }
        value.resize(static_cast<size_t>(size));
        size = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            break;
        }
        if (errno != ERANGE) throw FileError(errno, from);  // ERANGE: it grew meanwhile
    }
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0 && errno != ENOTSUP)
        throw FileError(errno, to_path);
}

}  // namespace

bool is_mount_point(const std::string &path, const std::string &parent) {
    Where self = where_or_throw(AT_FDCWD, path);
    if (self.mount_root) return true;
    return apart(self, where_or_throw(AT_FDCWD, parent));
}

std::string mount_point_below(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, dir);
    Where top;
    if (!where(fd, "", &top)) {
        int error = errno;
        ::close(fd);
        throw FileError(error, dir);
    }
    return search(fd, dir, top);
}

void take_directory_group(const std::string &from, const std::string &to) {
    struct stat st, own;
    if (::stat(from.c_str(), &st) != 0) throw FileError(errno, from);
    Fd target(to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // A group this process is no member of cannot be given (EPERM): its
    // files then get the process's own, as they would anywhere.
    if (::fchown(target.get(), static_cast<uid_t>(-1), st.st_gid) != 0) {
        if (errno != EPERM && errno != EINVAL) throw FileError(errno, to);
        return;
    }
    if (!(st.st_mode & S_ISGID)) return;
    if (::fstat(target.get(), &own) != 0) throw FileError(errno, to);
    if (::fchmod(target.get(), (own.st_mode & 07777) | S_ISGID) != 0) throw FileError(errno, to);
}

void take_directory_attributes(const std::string &from, const std::string &to) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) throw FileError(errno, from);
    Fd target(to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    // Owner and group first: a change of owner clears the set-group-ID bit,
    // which the mode then sets again. A process that may not give the owner
    // (EPERM; EINVAL for an ID its user namespace does not map) may still
    // give a group it belongs to.
    if (::fchown(target.get(), st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM && errno != EINVAL) throw FileError(errno, to);
        if (::fchown(target.get(), static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM && errno != EINVAL)
            throw FileError(errno, to);
    }
    copy_acl(from, target.get(), to, "system.posix_acl_access");
    copy_acl(from, target.get(), to, "system.posix_acl_default");
    // Last, so the mode is exactly the old one (an access ACL's mask follows
    // the group bits, which equal the old mask).
    if (::fchmod(target.get(), st.st_mode & 07777) != 0) throw FileError(errno, to);
}

}  // namespace kx::core
