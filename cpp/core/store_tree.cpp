#include "store_tree.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store_fd.h"
#include "store_journal.h"
#include "store_lock.h"
#include "store_names.h"

namespace kx::core {

const char kMovesRecordName[] = "update.moves";
const char kBuildPrefix[] = "update.build_";

namespace {

const char kMovesMagic[8] = {'K', 'X', 'M', 'O', 'V', 'E', 'S', '1'};
const char kMovesEnd[8] = {'K', 'X', 'M', 'E', 'N', 'D', '\n', '\n'};
// A record names one folder: anything longer is not one.
constexpr std::size_t kMovesReadLimit = 4096;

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

// What lies at a path (links not followed), and on which mount.
struct Entry {
    bool exists = false;
    mode_t mode = 0;
    std::uint64_t mount = 0;
};

Entry entry_at(const std::string &path) {
    struct statx st;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &st) != 0) {
        if (errno == ENOENT) return {};
        throw FileError(errno, path);
    }
    Entry e;
    e.exists = true;
    e.mode = st.stx_mode;
    // Without mount ids (old kernels) the device tells file systems apart,
    // though not two mounts of one.
    e.mount = (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id
                                           : (std::uint64_t(st.stx_dev_major) << 32 | st.stx_dev_minor);
    return e;
}

bool is_dir(const Entry &e) { return e.exists && S_ISDIR(e.mode); }
bool is_link(const Entry &e) { return e.exists && S_ISLNK(e.mode); }

void require_writable(const std::string &dir) {
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throw FileError(errno, dir);
}

// In a sticky folder (mode 1777, shared by several users) only the owner of a
// name, or of the folder, may replace or remove it; root may always.
void require_replaceable(const std::string &live, const std::string &path) {
    struct stat folder, st;
    if (::stat(live.c_str(), &folder) != 0) throw FileError(errno, live);
    if (!(folder.st_mode & S_ISVTX)) return;
    if (::lstat(path.c_str(), &st) != 0) throw FileError(errno, path);
    const uid_t me = ::geteuid();
    if (me != 0 && st.st_uid != me && folder.st_uid != me) throw FileError(EPERM, path);
}

// `leaving`: a name of `live` that is gone before the moves begin (the
// folder a lift empties), so that an entry of that name finds no target.
void check_entries(const std::string &build, const std::string &live, std::uint64_t mount,
                   const std::string &leaving = {}) {
    bool writable = false;
    auto may_change_live = [&] {
        if (!writable) require_writable(live);
        writable = true;
    };
    auto may_replace = [&](const std::string &to) {
        may_change_live();
        require_replaceable(live, to);
    };
    for (const std::string &name : list_names(build)) {
        std::string from = join(build, name), to = join(live, name);
        Entry source = entry_at(from), target = name == leaving ? Entry{} : entry_at(to);
        if (!target.exists) {
            may_change_live();
            continue;
        }
        // A mount inside the store (a folder, or a file, mounted there) is
        // never written into, replaced or removed.
        if (target.mount != mount) throw FileError(EXDEV, to);
        if (is_dir(source)) {
            if (is_dir(target))
                check_entries(from, to, mount);
            else if (is_link(target))
                may_replace(to);
            else
                throw FileError(ENOTDIR, to);
        } else {
            if (is_dir(target)) throw FileError(EISDIR, to);
            may_replace(to);
        }
    }
}

// Move every entry of `build` into `live` (see check_build_moves); the
// directories whose entries changed go into `touched`. Every step can be
// run again: what has moved is no longer in the build.
void move_entries(const std::string &build, const std::string &live, std::set<std::string> *touched) {
    for (const std::string &name : list_names(build)) {
        std::string from = join(build, name), to = join(live, name);
        Entry source = entry_at(from), target = entry_at(to);
        if (!source.exists) continue;
        if (is_dir(source) && is_dir(target)) {
            move_entries(from, to, touched);
            continue;
        }
        if (is_dir(source) && target.exists) {
            if (!is_link(target)) throw FileError(ENOTDIR, to);
            // A directory cannot be renamed over a link: the link goes
            // first (a kill between the two leaves the move to finish).
            if (::unlink(to.c_str()) != 0 && errno != ENOENT) throw FileError(errno, to);
        } else if (is_dir(target)) {
            throw FileError(EISDIR, to);
        }
        rename_path(from, to);
        touched->insert(build);
        touched->insert(live);
    }
}

std::string encode_moves(const std::string &build_name) {
    std::string out(kMovesMagic, sizeof kMovesMagic);
    out += build_name;
    out += '\0';
    out.append(kMovesEnd, sizeof kMovesEnd);
    return out;
}

// The build folder a whole record names; empty for a record that never
// became whole (or is no record of this library's).
std::string decode_moves(const std::string &bytes) {
    const std::size_t head = sizeof kMovesMagic, tail = sizeof kMovesEnd;
    if (bytes.size() < head + tail + 2 || std::memcmp(bytes.data(), kMovesMagic, head) != 0 ||
        std::memcmp(bytes.data() + bytes.size() - tail, kMovesEnd, tail) != 0 || bytes[bytes.size() - tail - 1] != '\0')
        return {};
    std::string name = bytes.substr(head, bytes.size() - head - tail - 1);
    if (!plain_name(name) || name.rfind(kBuildPrefix, 0) != 0) return {};
    return name;
}

// The record of moves in `dir`: (whether one is there, the build it names).
std::pair<bool, std::string> read_moves(const std::string &dir) {
    const std::string path = join(dir, kMovesRecordName);
    Fd fd(path, O_RDONLY | kNoFollow | O_NONBLOCK, Fd::MissingOk{});
    if (!fd.is_open() || !fd.is_regular()) return {false, {}};
    std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(fd.size(), kMovesReadLimit + 1)), '\0');
    fd.read_all(bytes.data(), bytes.size(), 0);
    return {true, bytes.size() > kMovesReadLimit ? std::string() : decode_moves(bytes)};
}

// The record of moves naming `build_name`, durable (its content and its
// name) before the first move. On an error no move has begun and no record
// is left.
void write_moves_record(const std::string &dir, const std::string &build_name) {
    const std::string record = join(dir, kMovesRecordName);
    std::string bytes = encode_moves(build_name);
    try {
        Fd fd(record, O_WRONLY | O_CREAT | O_TRUNC | kNoFollow, 0666);
        fd.write_all(bytes.data(), bytes.size(), 0);
        run_parallel(2, [&](std::size_t i) {
            if (i == 0)
                fd.sync();
            else
                sync_directory(dir);
        });
        fd.close();
    } catch (...) {
        ::unlink(record.c_str());
        throw;
    }
}

void sync_directories(const std::set<std::string> &dirs) {
    std::vector<std::string> list(dirs.begin(), dirs.end());
    run_parallel(list.size(), [&](std::size_t i) { sync_directory(list[i]); }, 8);
}

void remove_below(const std::string &dir, std::uint64_t mount) {
    for (const std::string &name : list_names(dir)) {
        std::string path = join(dir, name);
        Entry e = entry_at(path);
        if (!e.exists) continue;
        if (is_dir(e)) {
            if (e.mount != mount) throw FileError(EXDEV, path);
            remove_below(path, mount);
            if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw FileError(errno, path);
        } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            throw FileError(errno, path);
        }
    }
}

}  // namespace

bool is_store_own_name(std::string_view name) noexcept {
    return name == kJournalName || name == kNamesRecordName || name == kMovesRecordName ||
           name.substr(0, std::strlen(kBuildPrefix)) == kBuildPrefix;
}

void start_writeback(const std::string &path) noexcept {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

namespace {

void collect(const std::string &dir, std::vector<std::string> *files, std::vector<std::string> *dirs) {
    for (const std::string &name : list_names(dir)) {
        std::string path = join(dir, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw FileError(errno, path);
        }
        if (S_ISDIR(st.st_mode))
            collect(path, files, dirs);
        else if (S_ISREG(st.st_mode))
            files->push_back(std::move(path));
    }
    dirs->push_back(dir);
}

}  // namespace

void sync_tree(const std::string &root, const std::string &parent) {
    std::vector<std::string> files, dirs;
    collect(root, &files, &dirs);
    dirs.push_back(parent);
    run_parallel(files.size() + dirs.size(), [&](std::size_t i) {
        if (i < files.size())
            Fd(files[i], O_RDONLY | kNoFollow).sync();
        else
            sync_directory(dirs[i - files.size()]);
    });
}

void remove_tree(const std::string &root) {
    Entry e = entry_at(root);
    if (!is_dir(e)) return;
    // A folder mounted at the tree's own name is not the tree: what it shows
    // lies elsewhere.
    if (e.mount != entry_at(directory_of(root)).mount) throw FileError(EXDEV, root);
    remove_below(root, e.mount);
    if (::rmdir(root.c_str()) != 0 && errno != ENOENT) throw FileError(errno, root);
}

void check_build_moves(const std::string &dir, const std::string &build) {
    check_entries(build, dir, entry_at(dir).mount);
}

namespace {

// Every entry of the folder `build` moved into `dir` (move_entries), and
// every directory the moves changed made durable.
void move_entries_durably(const std::string &build, const std::string &dir) {
    std::set<std::string> touched;
    move_entries(build, dir, &touched);
    touched.insert(dir);
    sync_directories(touched);
}

}  // namespace

void publish_build(const std::string &dir, const std::string &build_name, const WaitLimit &limit) {
    const std::string record = join(dir, kMovesRecordName), build = join(dir, build_name);
    PublishScope publish(dir, limit);
    write_moves_record(dir, build_name);
    // Every move durable before the record that would finish them goes.
    // Its removal needs no wait of its own: a record that outlives a power
    // loss finds nothing left to move, and the build folder's removal (the
    // caller's) makes it durable.
    move_entries_durably(build, dir);
    remove_file(record);
}

bool build_moves_pending(const std::string &dir) {
    auto [found, build] = read_moves(dir);
    return found && !build.empty();
}

std::string free_build_name(const std::string &dir, long long stamp) {
    for (;; ++stamp) {
        std::string name = kBuildPrefix + std::to_string(stamp);
        struct stat st;
        if (::lstat(join(dir, name).c_str(), &st) != 0) return name;
    }
}

bool give_up_build(const std::string &dir) noexcept {
    WaitLimit quick;
    quick.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    try {
        if (build_moves_pending(dir)) return false;
        remove_build_folders(dir, quick);
        return true;
    } catch (...) {
        return false;
    }
}

void finish_build_moves(const std::string &dir) {
    auto [found, build_name] = read_moves(dir);
    if (!found) return;
    std::string build = build_name.empty() ? std::string() : join(dir, build_name);
    if (!build.empty() && is_dir(entry_at(build))) move_entries_durably(build, dir);
    remove_file(join(dir, kMovesRecordName));
    sync_directory(dir);
    if (!build.empty()) {
        remove_tree(build);
        sync_directory(dir);
    }
}

namespace {

// The name the lone folder takes inside a build while its entries move up:
// one the lifted entries can never take (the store's own names are refused
// among them).
std::string aside_name(const std::string &folder) {
    std::string name = std::string(kBuildPrefix) + "lift";
    return name == folder ? name + "_" : name;
}

// Every entry that leaves `from` for `to` (a directory merged into one of
// that name gives up its entries instead) lies on the mount `mount`, and
// every directory that gives up entries or takes a new parent may be changed
// by this process: a rename can do neither, and a lift must not fail once it
// has begun. `leaving` as in check_entries.
void check_sources(const std::string &from, const std::string &to, std::uint64_t mount,
                   const std::string &leaving = {}) {
    require_writable(from);
    for (const std::string &name : list_names(from)) {
        std::string source = join(from, name), target = join(to, name);
        Entry e = entry_at(source);
        if (!e.exists) continue;
        if (e.mount != mount) throw FileError(EXDEV, source);
        if (!is_dir(e)) continue;
        if (name != leaving && is_dir(entry_at(target)))
            check_sources(source, target, mount);
        else
            require_writable(source);  // its ".." changes
    }
}

}  // namespace

void lift_build_folder(const std::string &build, const std::string &folder) {
    const std::string aside = join(build, aside_name(folder));
    rename_path(join(build, folder), aside);
    std::set<std::string> touched;
    move_entries(aside, build, &touched);
    // The folders the entries left are durably without them before they go
    // (the build's own folders are made durable with the build).
    std::set<std::string> left;
    for (const std::string &d : touched)
        if (d == aside || d.rfind(aside + "/", 0) == 0) left.insert(d);
    sync_directories(left);
    remove_tree(aside);
}

void lift_folder(const std::string &dir, const std::string &folder, const std::string &build_name,
                 const WaitLimit &limit) {
    const std::string nested = join(dir, folder), build = join(dir, build_name);
    const std::string record = join(dir, kMovesRecordName);
    const Entry top = entry_at(dir), lone = entry_at(nested);
    if (!is_dir(lone)) throw FileError(ENOTDIR, nested);  // a link to a folder elsewhere
    if (lone.mount != top.mount) throw FileError(EXDEV, nested);
    check_entries(nested, dir, top.mount, folder);
    check_sources(nested, dir, top.mount, folder);

    // The folder's new name on the store's record before it is taken, so
    // that the next writer removes it once empty, whatever a power loss
    // keeps of its removal.
    NameRecord names;
    names.created.push_back(build_name);
    record_names(join(dir, kNamesRecordName), names, limit);
    PublishScope publish(dir, limit);
    write_moves_record(dir, build_name);
    try {
        rename_path(nested, build);
    } catch (...) {
        ::unlink(record.c_str());  // nothing has moved
        throw;
    }
    // The folder durably under the name the record gives it before anything
    // leaves it: otherwise a power loss could keep a move and lose the
    // rename, and the record would name no folder.
    sync_directory(dir);
    move_entries_durably(build, dir);
    remove_file(record);
}

}  // namespace kx::core
