/*
 * Looks up an existing entry under its swapped-case name, then reads the directory's listing to
 * tell a separate entry from the same one reached twice.
 */
#include "store_case.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "store_files.h"

namespace kx::core {

namespace {

std::string swapped_case(const std::string &name) {
    std::string out = name;
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct DirCloser {
    void operator()(DIR *d) const noexcept { ::closedir(d); }
};

bool lists(const std::string &dir, const std::string &name) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) throw FileError(errno, dir);
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno first lets the check
        // after the loop tell them apart.
        errno = 0;
        const dirent *entry = ::readdir(d.get());
        if (!entry) break;
        if (name == entry->d_name) return true;
    }
    if (errno != 0) throw FileError(errno, dir);
    return false;
}

}  // namespace

bool folds_case(const std::string &dir, const std::string &present) {
    const std::string other = swapped_case(present);
    // With no ASCII letter to swap, the look-up would find `present` itself and prove nothing.
    if (other == present) return false;
    const std::string path = dir + "/" + other;
    struct stat st;
    // Links are not followed, so a dangling one still counts as found.
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        throw FileError(errno, path);
    }
    // Found: either a name of its own (a directory that tells case apart may
    // hold both) or `present` reached under the other case.
    return !lists(dir, other);
}

}  // namespace kx::core
