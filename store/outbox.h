// The history table as the MQTT export's outbox: the rows of each UPS
// after the last one the broker acknowledged, and that mark per UPS
// (table mqtt_delivered, made by the store's migrations).
//
// An Outbox is a connection of its own to the host's database: WAL lets it
// read beside the host's writer, and its writes (the marks) wait for the
// writer's lock like the host's own do. The database must have been opened
// by a Store first, which brings the schema up to date.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3store {

struct OutboxRow {
    int64_t seq = 0;
    std::vector<unsigned char> record;
    std::optional<jx3model::Annex> annex;  // none: every field present
};

// A UPS the outbox holds a mark of, by the name it last had for the
// export; none for a mark written before names were kept.
struct MarkedUps {
    uint32_t data_id = 0;
    std::optional<std::string> name;
};

class Outbox {
  public:
    // Throws DbError when the database cannot be opened or has no outbox.
    explicit Outbox(const std::string& path);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The UPS's mark. A UPS the outbox has not seen before starts after its
    // latest row: history from before the export was set up is not sent.
    int64_t InitMark(uint32_t data_id);
    // At most `limit` of the UPS's rows after `seq`, oldest first.
    std::deque<OutboxRow> After(uint32_t data_id, int64_t seq, int limit);
    // Keeps `name` as the UPS's name beside its mark (made by InitMark).
    void SetName(uint32_t data_id, const std::string& name);
    // Every UPS with a mark, by data id.
    std::vector<MarkedUps> Marked();
    // Drops the UPS's mark.
    void Forget(uint32_t data_id);
    // Writes the marks in one transaction; throws DbError, writing none.
    void SaveMarks(const std::map<uint32_t, int64_t>& marks);

  private:
    jx3common::Database db_;
    std::unique_ptr<jx3common::Statement> init_, mark_, after_, save_, name_, marked_, forget_;
};

}  // namespace jx3store
