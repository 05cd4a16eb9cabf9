// How long the history is kept, and how big the database may grow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jx3store {

struct RetentionConfig {
    int64_t full_days = 31;         // full-rate history for this long; 0: thin at once
    int64_t keep_days = 400;        // thinned history until this age; 0: for ever
    int64_t max_bytes = 1LL << 30;  // the database's pages in use; 0: no cap
    int64_t outbox_days = 7;        // rows MQTT has not delivered are kept this long
    std::size_t batch_rows = 500;   // rows one batch reads at most
};

}  // namespace jx3store
