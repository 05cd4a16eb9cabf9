// A small RAII wrapper over SQLite's C API: a connection and prepared
// statements that are kept and reused. Errors are thrown as DbError with
// SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace jx3common {

class DbError : public std::runtime_error {
  public:
    DbError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

class Statement;

class Database {
  public:
    // flags: SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, or SQLITE_OPEN_READONLY
    // (with SQLITE_OPEN_URI, `path` is a URI and `name` the file it names,
    // for the messages).
    Database(const std::string& path, int flags, const std::string& name = std::string());
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs statements that bind nothing and return no rows (schema, pragmas).
    void Exec(const std::string& sql);
    // The first column of the first row of a statement, as text.
    std::string QueryText(const std::string& sql);
    bool ReadOnly() const;
    sqlite3* handle() const { return db_; }
    [[noreturn]] void Fail(const std::string& doing, int code) const;

  private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

// One prepared statement. Bind, then Step until it returns false; Reset
// makes it ready for the next use (bindings are cleared too).
class Statement {
  public:
    Statement(Database& db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, int64_t value);
    Statement& Bind(int index, double value);
    Statement& Bind(int index, const std::string& text);
    Statement& BindBlob(int index, const unsigned char* data, std::size_t len);
    Statement& BindNull(int index);

    // True while there is a row to read.
    bool Step();
    void Reset();
    // Steps a statement that returns no rows to its end and resets it.
    void Run();

    int64_t ColumnInt(int col) const;
    double ColumnDouble(int col) const;
    std::string ColumnText(int col) const;
    std::vector<unsigned char> ColumnBlob(int col) const;
    // The same into existing storage (a loop over many rows reuses it).
    void ColumnBlobInto(int col, std::vector<unsigned char>& out) const;
    void ColumnTextInto(int col, std::string& out) const;
    bool ColumnIsNull(int col) const;

  private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

}  // namespace jx3common
