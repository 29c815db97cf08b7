// Whether a directory tells the case of names apart.
#pragma once

#include <string>

namespace kx::core {

// True when the directory `dir` takes two names that differ only in the
// case of their ASCII letters for one and the same entry, as exFAT, FAT and
// a case-folding ext4 directory do. `present` is the name of an entry of
// `dir` that holds an ASCII letter: it is looked up with the case of each
// letter swapped, and a hit that the directory does not list under that
// very name is the entry `present` itself. Nothing is created. A look-up
// that fails for another reason than a missing name raises FileError.
bool folds_case(const std::string &dir, const std::string &present);

}  // namespace kx::core
