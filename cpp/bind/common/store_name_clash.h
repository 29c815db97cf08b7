// Names of one write that would share a data file: two benchmark names that
// one file-name rule makes equal ("CSI 300" and "CSI/300"), or two names
// whose files differ only in case where the file system does not tell case
// apart (exFAT, a USB stick). Such a write is refused before it changes
// anything, naming both. Used by the store's writers and the builder's
// extended store.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <vector>

#include "conventions.h"
#include "store_errors.h"
#include "store_io.h"

namespace kx {

class FileClaims {
public:
    // `who` is the name as the error shows it (see `named`); `file` the name
    // of its data file in the directory. A file that is no text is left to
    // the writer's own checks. Raises at once when the file equals one
    // claimed before (two files that are there already excepted).
    void claim(nb::handle who, nb::handle file) { add(who, file, false); }
    // A data file that is there already and this write leaves alone: a new
    // file must not land on it.
    void occupied(nb::handle who, nb::handle file) { add(who, file, true); }

    // Raises when two claimed files differ only in case and the directory
    // `dir` does not tell case apart, as probed with its entry `present`
    // (a name holding an ASCII letter). Probes only when there are such
    // files.
    void check_case(const std::string &dir, const std::string &present) const {
        for (const auto &[fold, group] : items_of(folds_)) {
            (void)fold;
            // Two files there already are the store's own business.
            std::vector<const Claim *> members;
            const Claim *claimed = nullptr;
            for (nb::handle index : group) {
                members.push_back(&claims_[nb::cast<size_t>(index)]);
                if (!members.back()->there && !claimed) claimed = members.back();
            }
            if (!claimed || members.size() < 2) continue;
            // The two in the order they were claimed.
            const Claim *first = members[0] == claimed ? claimed : members[0];
            const Claim *second = members[0] == claimed ? members[1] : claimed;
            if (!folds_case(dir, present)) return;
            raise(nb::str("{} 与 {} 会写入同一个数据文件：{} 与 {} 只差大小写，而存储所在的文件系统不区分大小写，"
                          "拒绝写入")
                      .format(first->who, second->who, first->file, second->file));
        }
    }

    // The error for two names whose data file would be one and the same.
    [[noreturn]] static void refuse(nb::handle who, nb::handle other, nb::handle file) {
        raise(nb::str("{} 与 {} 会写入同一个数据文件 {}，拒绝写入").format(who, other, file));
    }

    // "数据集 'close'": a kind of name and the name's repr.
    static nb::object named(const char *kind, nb::handle name) {
        return nb::str("{} {!r}").format(nb::str(kind), name);
    }

private:
    struct Claim {
        nb::object who;
        nb::object file;
        bool there;
    };
    std::vector<Claim> claims_;
    nb::dict claimed_;   // file -> index of the claim of a new file
    nb::dict there_;     // file -> index of a file there already
    nb::dict folds_;     // folded file name -> indexes of the claims

    void add(nb::handle who, nb::handle file, bool there) {
        if (!PyUnicode_Check(file.ptr())) return;
        nb::str name = nb::str(file);
        for (const nb::dict *seen : {&claimed_, there ? nullptr : &there_}) {
            if (!seen) continue;
            PyObject *found = PyDict_GetItemWithError(seen->ptr(), name.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            if (found) refuse(claims_[nb::cast<size_t>(nb::handle(found))].who, who, file);
        }
        const size_t index = claims_.size();
        claims_.push_back({nb::borrow(who), name, there});
        (there ? there_ : claimed_)[name] = index;
        // Case-insensitive file systems fold Unicode case too, and a casefolding
        // one also equates canonically equal texts.
        nb::object fold = nb::module_::import_("unicodedata").attr("normalize")("NFKC", name.attr("casefold")());
        nb::object group = folds_.attr("setdefault")(fold, nb::list());
        group.attr("append")(index);
    }

    static bool folds_case(const std::string &dir, const std::string &present) {
        try {
            nb::gil_scoped_release release;
            return core::folds_case(dir, present);
        } catch (...) {
            if (!set_store_error(std::current_exception())) throw;
            throw nb::python_error();
        }
    }

    [[noreturn]] static void raise(nb::handle message) {
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw nb::python_error();
    }
};

}  // namespace kx
