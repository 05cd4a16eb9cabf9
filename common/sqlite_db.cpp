#include "common/sqlite_db.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace jx3common {

namespace {
// SQLite says "unable to open database file" whatever the system said; the
// system's reason ("permission denied") is what the admin can act on.
std::string Reason(sqlite3* db, int rc) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int os = db != nullptr ? sqlite3_system_errno(db) : 0;
    // The low byte is the primary code; extended codes add detail above it. 526, for example, is
    // 14 + 2 * 256 and still means SQLITE_CANTOPEN.
    if ((rc & 0xff) == SQLITE_CANTOPEN && os != 0) {
        msg = std::strerror(os);
        if (!msg.empty())
            msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    }
    return msg;
}
}  // namespace

// name, when given, stands in for the path in messages only; path is what gets opened.
Database::Database(const std::string& path, int flags, const std::string& name)
    : path_(name.empty() ? path : name) {
    // NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not use it,
    // or its statements, at the same time.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The text is copied first, and the close is done here because the destructor does not run
        // when a constructor throws.
        const std::string msg = Reason(db_, rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("cannot open database " + path_ + ": " + msg, rc);
    }
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
    // Every statement was finalized by its own destructor, so close cannot
    // be refused as busy.
    sqlite3_close(db_);
}

// Always throws, which is why Step can end with a call to it and no return value.
void Database::Fail(const std::string& doing, int code) const {
    throw DbError(doing + " (" + path_ + "): " + Reason(db_, code), code);
}

void Database::Exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // SQLite allocates err, so it is copied and then freed before the throw.
        const std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError("database " + path_ + ": " + msg, rc);
    }
}

// The first column of the first row. No row, a NULL and an empty text all give an empty string.
std::string Database::QueryText(const std::string& sql) {
    Statement st(*this, sql);
    if (!st.Step()) return std::string();
    return st.ColumnText(0);
}

bool Database::ReadOnly() const {
    // The call gives -1 for an unknown database name, so only 1 counts as read-only.
    return sqlite3_db_readonly(db_, "main") == 1;
}

Statement::Statement(Database& db, const std::string& sql) : db_(db), sql_(sql) {
    // Only the first statement in sql is compiled; text after it is ignored, as no tail pointer is
    // passed.
    const int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) db.Fail("cannot prepare \"" + sql + "\"", rc);
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

// Parameters count from 1, columns from 0. A statement that has been stepped must be reset before
// it is bound again, or SQLite refuses. Returning *this lets the calls be chained.
Statement& Statement::Bind(int index, int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) db_.Fail("cannot bind", rc);
    return *this;
}

Statement& Statement::Bind(int index, double value) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) db_.Fail("cannot bind", rc);
    return *this;
}

Statement& Statement::Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's string may go before
    // Step. The length is passed, not found by a terminator.
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_.Fail("cannot bind", rc);
    return *this;
}

Statement& Statement::BindBlob(int index, const unsigned char* data, std::size_t len) {
    // A null data pointer binds NULL whatever len says, so an empty vector may be stored as NULL
    // rather than as an empty blob.
    const int rc = sqlite3_bind_blob(stmt_, index, data, static_cast<int>(len), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) db_.Fail("cannot bind", rc);
    return *this;
}

Statement& Statement::BindNull(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) db_.Fail("cannot bind", rc);
    return *this;
}

// True means a row is ready and the Column methods may be used; false means the statement has
// finished.
bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Leave the statement reusable before reporting: a failed write is rolled
    // back by SQLite as a whole, so nothing of it stays.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    db_.Fail("\"" + sql_ + "\" failed", rc);
}

void Statement::Reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset alone keeps the old values. Clearing them makes a parameter that is not bound
    // next time NULL instead of a leftover.
    sqlite3_clear_bindings(stmt_);
}

// For statements whose rows do not matter: any are skipped. The bindings are gone afterwards, so
// each run binds anew.
void Statement::Run() {
    while (Step()) {
    }
    Reset();
}

int64_t Statement::ColumnInt(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

double Statement::ColumnDouble(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::ColumnText(int col) const {
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    // Asked after the text: fetching it may convert the value, and the length must be that of the
    // converted form.
    const int n = sqlite3_column_bytes(stmt_, col);
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text), n) : std::string();
}

std::vector<unsigned char> Statement::ColumnBlob(int col) const {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for an empty blob as well as for NULL; ColumnIsNull tells them
    // apart.
    if (data == nullptr || n <= 0) return {};
    return std::vector<unsigned char>(data, data + n);
}

// Like ColumnBlob, but reuses the memory out already has, which spares an allocation per row in a
// loop. The bytes are copied because SQLite's pointer ends with the next Step or Reset.
void Statement::ColumnBlobInto(int col, std::vector<unsigned char>& out) const {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    if (data == nullptr || n <= 0) {
        out.clear();
    } else {
        out.assign(data, data + n);
    }
}

void Statement::ColumnTextInto(int col, std::string& out) const {
    const unsigned char* text = sqlite3_column_text(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    if (text == nullptr) {
        out.clear();
    } else {
        out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
    }
}

bool Statement::ColumnIsNull(int col) const {
    // Ask before reading the column in another type: after a conversion SQLite leaves the reported
    // type undefined.
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

}  // namespace jx3common
