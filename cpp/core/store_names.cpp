#include "store_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "store_journal.h"
#include "store_tree.h"

namespace kx::core {

namespace {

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

// How many bytes of a record to keep before appending to it, or npos when
// the bytes are no record of this library's (someone else's file). A name is
// created only after its entry is durable, so what a power loss cut short
// names nothing that exists: an entry without its closing NUL (new entries
// written straight after it would merge into a name never created), or a
// record whose magic never reached the disk whole (empty, zero-filled, or a
// part of the magic followed by zeros).
std::size_t whole_record_length(const std::string &bytes) {
    const std::size_t head = std::min(bytes.size(), sizeof kNamesMagic);
    std::size_t same = 0;
    while (same < head && bytes[same] == kNamesMagic[same]) ++same;
    if (same < sizeof kNamesMagic)
        return bytes.find_first_not_of('\0', same) == std::string::npos ? 0 : std::string::npos;
    std::size_t last = bytes.find_last_of('\0');
    return last == std::string::npos ? sizeof kNamesMagic : last + 1;
}

}  // namespace

bool record_created_file(const std::string &path, const WaitLimit &limit) {
    NameRecord names;
    names.created.push_back(path.substr(path.find_last_of('/') + 1));
    return record_names(join(directory_of(path), kNamesRecordName), names, limit);
}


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

std::unique_ptr<Fd> append_names(const std::string &path, const NameRecord &entries, bool *created,
                                 const WaitLimit &limit) {
    bool made = false;
    auto fd = std::make_unique<Fd>(path, O_RDWR | kNoFollow | O_NONBLOCK, Fd::MissingOk{});
    if (!fd->is_open()) {
        // The modes of the data files: a reader that may read them reads
        // the record too.
        fd = std::make_unique<Fd>(path, O_RDWR | O_CREAT | O_EXCL | kNoFollow, 0666);
        made = true;
    }
    if (!fd->is_regular()) throw FileError(EEXIST, path);
    fd->lock(limit);
    const std::uint64_t size = fd->size();
    // Someone else's file is left as it is; the torn end of our own goes.
    if (size > kNamesReadLimit) throw FileError(EEXIST, path);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    fd->read_all(bytes.data(), bytes.size(), 0);
    const std::size_t keep = whole_record_length(bytes);
    if (keep == std::string::npos) throw FileError(EEXIST, path);
    if (keep < size) fd->truncate(keep);
    bytes.clear();
    if (keep == 0) bytes.assign(kNamesMagic, sizeof kNamesMagic);
    bytes += encode_names(entries);
    fd->write_all(bytes.data(), bytes.size(), keep);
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

const char kNamesRecordName[] = "update.names";

bool record_names(const std::string &path, const NameRecord &entries, const WaitLimit &limit) {
    bool created = false;
    append_names(path, entries, &created, limit);
    return created;
}

NameRecord read_names(const std::string &path) {
    std::unique_ptr<Fd> fd = open_record(path, O_RDONLY);
    if (!fd->is_open()) return {};
    return read_record(*fd);
}

bool remove_store_leftovers(const std::string &dir, const std::vector<std::string> &keep,
                            const WaitLimit &limit) {
    const std::string path = join(dir, kNamesRecordName);
    std::unique_ptr<Fd> record = open_record(path, O_RDONLY);
    if (!record->is_open()) return false;
    record->lock(limit);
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
        if (::lstat(file.c_str(), &st) != 0) continue;
        // A package update's build folder that was given up.
        if (S_ISDIR(st.st_mode) && name.rfind(kBuildPrefix, 0) == 0) remove_tree(file);
        if (!S_ISREG(st.st_mode)) continue;
        remove_file(file);
    }
    // The removals are durable before the record that names them goes. A
    // record that says the manifest may lag stays until the caller has
    // written the manifest again: without it nothing would tell.
    sync_directory(dir);
    if (!manifest_left) remove_file(path);
    return manifest_left;
}

void remove_store_record(const std::string &dir) { remove_file(join(dir, kNamesRecordName)); }

void remove_build_folders(const std::string &dir, const WaitLimit &limit) {
    const std::string path = join(dir, kNamesRecordName);
    std::unique_ptr<Fd> record = open_record(path, O_RDONLY);
    if (!record->is_open()) return;
    record->lock(limit);
    NameRecord r = read_record(*record);
    if (!r.found || record->links() == 0) return;
    bool only_builds = r.uncommitted.empty() && r.lengthened.empty() && r.set_aside.empty();
    for (const std::string &name : r.created) {
        if (name.rfind(kBuildPrefix, 0) != 0) {
            only_builds = false;
            continue;
        }
        struct stat st;
        std::string folder = join(dir, name);
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(folder);
    }
    sync_directory(dir);
    if (only_builds) remove_file(path);
}

}  // namespace kx::core
