// The database's integrity, checked on a read-only connection of its own
// so that the host polls meanwhile: SQLite's quick check reads every page,
// which takes seconds for a big file on a slow disk.
#pragma once

#include <atomic>
#include <string>

namespace jx3store {

struct IntegrityCheck {
    enum class Result { Whole, Damaged, NotDone };
    Result result = Result::NotDone;
    std::string what;  // the first problems found, or why it was not done
};

// Whether SQLite's result code `code` says the file is damaged (or no
// database at all).
bool IsDamage(int code);

// Checks the database at `path`; gives up (NotDone) once `stop` is set.
IntegrityCheck CheckIntegrity(const std::string& path, const std::atomic<bool>& stop);

}  // namespace jx3store
