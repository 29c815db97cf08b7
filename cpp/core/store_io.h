// The prepared-data store's file work, for the bindings: plain file work
// (store_files.h), whether a directory tells the case of names apart
// (store_case.h), the record of created names (store_names.h), changes to a
// live store and their recovery (store_journal.h), the lock of readers and
// writers (store_lock.h), and the trees of a store replaced whole
// (store_tree.h).
#pragma once

#include "store_case.h"
#include "store_files.h"
#include "store_journal.h"
#include "store_lock.h"
#include "store_names.h"
#include "store_tree.h"
