#include "store/store_check.h"

#include "common/sqlite_db.h"

namespace jx3store {

namespace {
// The problems reported at most: the first few say enough.
constexpr int kProblems = 3;
// SQLite asks whether to go on every this many virtual machine steps.
constexpr int kStopLook = 10000;

int StopAsked(void* stop) {
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

bool IsDamage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

IntegrityCheck CheckIntegrity(const std::string& path, const std::atomic<bool>& stop) {
    IntegrityCheck out;
    try {
        jx3common::Database db(path, SQLITE_OPEN_READONLY);
        sqlite3_progress_handler(db.handle(), kStopLook, &StopAsked,
                                 const_cast<std::atomic<bool>*>(&stop));
        jx3common::Statement st(db, "PRAGMA quick_check(" + std::to_string(kProblems) + ")");
        std::string problems;
        while (st.Step()) {
            const std::string row = st.ColumnText(0);
            if (row == "ok") continue;
            problems += (problems.empty() ? "" : "; ") + row;
        }
        out.result =
            problems.empty() ? IntegrityCheck::Result::Whole : IntegrityCheck::Result::Damaged;
        out.what = problems;
    } catch (const jx3common::DbError& e) {
        if (stop.load()) {
            out.what = "stopped";
        } else {
            out.result = IsDamage(e.code()) ? IntegrityCheck::Result::Damaged
                                            : IntegrityCheck::Result::NotDone;
            out.what = e.what();
        }
    }
    return out;
}

}  // namespace jx3store
