// Keeping the history bounded: full-rate rows for a number of days, then
// only the last row of each minute per device and the rows where its
// status or an alarm changed, deleted after a longer time; and a cap on
// the size of the database that thins and then deletes the oldest rows
// first. Events go with the history of their time: past the same age,
// and those up to the newest row the cap deletes. The work is done in small batches, one per call,
// each in a transaction of its own, so that the caller can run them between rounds.
//
// Rows the MQTT export has not delivered yet (beyond its mark in
// mqtt_delivered) are its outbox: age does not delete them until they are
// older than the outbox's own limit. The size cap deletes them too; every
// such row is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/retention_config.h"
#include "store/store.h"

namespace jx3store {

struct RetentionBatch {
    // Backfilled: saved times of rows from before the epoch seconds filled in.
    enum class Kind : uint8_t { None, Expired, Thinned, Capped, Backfilled };
    Kind kind = Kind::None;
    int64_t deleted = 0;      // history rows deleted by this batch
    int64_t kept = 0;         // rows read and kept (thinning); rows given their seconds (backfill)
    int64_t undelivered = 0;  // of those deleted, rows MQTT had not delivered
    int64_t events = 0;       // event rows deleted (with the history of their time)
    int64_t from = 0;         // the saved times the batch covered, epoch seconds
    int64_t to = 0;
    bool more = false;  // more work is due now
};

class Retention {
  public:
    // `status_of` gives a record's status text: a row whose status differs
    // from the device's row before it is kept when thinning.
    using StatusOf = std::function<std::string(const std::vector<unsigned char>& record)>;
    Retention(Store& store, RetentionConfig config, StatusOf status_of);

    // One batch of what is due at `now` (epoch seconds): rows past
    // keep_days first, then thinning, then the size cap. While rows from
    // before the epoch seconds wait for theirs, only those are filled in
    // (and the size cap kept): age and thinning wait for them. Throws DbError;
    // a batch that fails leaves the database as it was.
    RetentionBatch RunBatch(int64_t now);

    // Whether rows from before the epoch seconds still wait for theirs.
    bool Backfilling();
    // The pages in use, in bytes (what the cap compares).
    int64_t UsedBytes();
    const RetentionConfig& config() const { return config_; }

  private:
    RetentionBatch Expire(int64_t now);
    RetentionBatch Thin(int64_t now, int64_t cut);
    RetentionBatch Cap();
    RetentionBatch Backfill();
    int64_t FillSeconds(int64_t from, int64_t below);
    RetentionBatch DeleteSelected(jx3common::Statement& st, RetentionBatch::Kind kind);
    std::string Undelivered();
    int64_t ThinnedUpTo();
    void Delete(const std::vector<int64_t>& seqs, std::optional<int64_t> thinned_upto);

    Store& store_;
    RetentionConfig config_;
    StatusOf status_of_;
    std::map<uint32_t, std::string> last_status_;  // each device's status at the cursor
};

}  // namespace jx3store
