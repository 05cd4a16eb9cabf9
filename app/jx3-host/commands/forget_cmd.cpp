#include "app/jx3-host/commands/forget_cmd.h"

#include <sqlite3.h>

#include <optional>

#include "common/sqlite_db.h"
#include "engine/naming.h"

namespace jx3app {

namespace {

std::optional<uint32_t> WholeId(const std::string& text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long long n = std::stoull(text);
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
}

bool HasTable(jx3common::Database& db, const char* table) {
    jx3common::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    q.Bind(1, std::string(table));
    return q.Step();
}

int64_t Delete(jx3common::Database& db, const char* table, uint32_t data_id) {
    if (!HasTable(db, table)) return 0;
    jx3common::Statement del(db, std::string("DELETE FROM ") + table + " WHERE data_id = ?1");
    del.Bind(1, static_cast<int64_t>(data_id));
    del.Run();
    return sqlite3_changes(db.handle());
}

}  // namespace

std::string Forget(const ForgetRequest& r, std::string* done) {
    // The UPS by its data id, the one thing its rows are stored by; a name
    // the configuration gives is one it polls.
    std::optional<uint32_t> id = WholeId(r.ups);
    for (const auto& [data_id, name] : r.configured)
        if (name == r.ups) id = data_id;
    if (!id && r.ups.rfind("jx3-", 0) == 0) id = WholeId(r.ups.substr(4));
    if (!id)
        return "forget " + r.ups +
               ": not a UPS of the configuration nor a data id; give the data id (status "
               "--all lists them)";
    const auto polled = r.configured.find(*id);
    if (polled != r.configured.end())
        return "forget " + r.ups + ": " + jx3engine::UpsLabel(polled->second, *id) +
               " is polled by the configuration; take it out of \"ports\", reload the host, "
               "then forget it";
    try {
        jx3common::Database db(r.db, SQLITE_OPEN_READWRITE);
        sqlite3_busy_timeout(db.handle(), 5000);
        if (!HasTable(db, "cache")) return r.db + " is not a database of this host";
        db.Exec("BEGIN IMMEDIATE");
        const int64_t cached = Delete(db, "cache", *id);
        int64_t rows = 0, alarms = 0;
        if (r.history) {
            rows = Delete(db, "history", *id);
            alarms = Delete(db, "alarms", *id);
            // Nothing is left for MQTT to send of it.
            Delete(db, "mqtt_delivered", *id);
        }
        db.Exec("COMMIT");
        *done = "data id " + std::to_string(*id) + ": forgot " +
                (cached != 0 ? "its cached record" : "no cached record (there was none)");
        if (r.history)
            *done += ", " + std::to_string(rows) + " history rows and " + std::to_string(alarms) +
                     " alarm rows";
        else
            *done += "; its history stays (forget --history removes it too)";
        return "";
    } catch (const jx3common::DbError& e) {
        return std::string("forget: ") + e.what();
    }
}

}  // namespace jx3app
