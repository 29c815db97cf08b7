#include "store_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "store_fd.h"
#include "store_lock.h"
#include "store_names.h"
#include "store_tree.h"

namespace kx::core {

const char kJournalName[] = "update.journal";

namespace {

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

}  // namespace

void commit_store_change(const StoreChange &c, const WaitLimit &limit) {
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
    std::unique_ptr<Fd> record = append_names(record_path, names, nullptr, limit);
    // Readers are kept out from the first byte they could see change to the
    // directory sync that makes the new metadata durable; what comes before
    // (temporaries, the journal, appended rows past the named ones) and after
    // (tidying up) leaves what they read alone.
    std::optional<PublishScope> publish;
    // A change that gives up before it publishes (waiting for readers past
    // the deadline, or interrupted) leaves nothing of its own behind, not
    // even the files the caller created for it.
    bool gave_up = false;
    auto begin_publish = [&] {
        try {
            publish.emplace(c.dir, limit);
        } catch (...) {
            gave_up = true;
            throw;
        }
    };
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
            // Files the caller created are named by the new metadata: their
            // names are durable before it is.
            if (!c.created.empty()) sync_directory(c.dir);
            begin_publish();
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
            // The modes of the data files (the umask and the directory's
            // group apply), so that whoever may read the store reads it.
            journal = std::make_unique<Fd>(journal_tmp, O_RDWR | O_CREAT | O_TRUNC | kNoFollow, 0666);
            if (!journal->try_lock()) throw FileError(EWOULDBLOCK, journal_tmp);
            journal->write_all(bytes.data(), bytes.size(), 0);
            batch.push_back(journal_tmp);
            sync_files(batch);
            rename_path(journal_tmp, journal_path);
            journal_live = true;
            sync_directory(c.dir);

            begin_publish();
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
        files.clear();
        rename_path(join(c.dir, j.metadata_tmp), join(c.dir, "metadata.pkl"));
        committed = true;
        if (c.manifest) rename_path(join(c.dir, j.manifest_tmp), join(c.dir, "manifest.json"));
        sync_directory(c.dir);
        publish.reset();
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
                if (gave_up)
                    for (const std::string &name : c.created) ::unlink(join(c.dir, name).c_str());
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

}  // namespace

JournalState journal_state(const std::string &dir) {
    Fd fd(join(dir, kJournalName), O_RDONLY | kNoFollow, Fd::MissingOk{});
    if (!fd.is_open()) return JournalState::none;
    // Shared: readers looking at the same time do not take each other for
    // the process that works on the change.
    if (!fd.try_lock_shared()) return JournalState::in_use;
    if (fd.links() == 0) return JournalState::none;
    Journal j = read_journal(fd, dir);
    return path_exists(join(dir, j.metadata_tmp)) ? JournalState::unfinished : JournalState::committed;
}

bool append_unfinished(const std::string &dir) {
    std::unique_ptr<Fd> record = open_record(join(dir, kNamesRecordName), O_RDONLY);
    if (!record->is_open()) return false;
    // A live writer holds its record: its append is not published yet, and
    // the rows the metadata names are as they were.
    if (!record->try_lock()) return false;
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

void recover_store(const std::string &dir, const WaitLimit &limit) {
    // A package update killed during its moves: the rest of its files go
    // into place, behind the readers' exclusion (they would read a mix).
    if (path_exists(join(dir, kMovesRecordName))) {
        {
            PublishScope publish(dir, limit);
            finish_build_moves(dir);
        }
        // The update's record of its build folder goes too.
        remove_build_folders(dir, limit);
    }
    const std::string path = join(dir, kJournalName);
    // The caller holds the writers' lock, so no live writer holds the
    // journal or the record: whoever holds their flock is a reader looking
    // at them for a moment, and is waited for.
    Fd fd(path, O_RDONLY | kNoFollow, Fd::MissingOk{});
    if (fd.is_open()) {
        // Readers are kept out before the journal is locked: a reader that
        // finds it locked exclusively reads past it, as a live writer's
        // unpublished change, so none may find it locked by the process that
        // is about to undo or finish it. They stay out until it is gone.
        PublishScope publish(dir, limit);
        fd.lock(limit);
        // Another recovery may have finished and removed the journal while
        // we waited.
        if (fd.links() > 0) {
            Journal j = read_journal(fd, dir);
            if (path_exists(join(dir, j.metadata_tmp)))
                roll_back(dir, j);
            else
                roll_forward(dir, j);
            remove_file(path);
        }
    }
    // An append killed before its commit leaves its rows after the ones the
    // metadata names; the files get their old length back. A file this
    // process may not cut raises its FileError: a reader then reads the old
    // rows as they are (they are correct) and does not try again.
    std::unique_ptr<Fd> record = open_record(join(dir, kNamesRecordName), O_RDONLY);
    if (!record->is_open()) return;
    record->lock(limit);
    if (record->links() == 0) return;
    cut_back_unfinished_append(dir, read_record(*record));
}

}  // namespace kx::core
