// The exports' reads of the host's database (api.h's HistoryReader and
// OutboxAccess): which thread and which connection each read takes is
// decided here, not by the export.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/api.h"

namespace jx3engine {

class StoreAccess {
  public:
    // Opens nothing yet: history reads open the database read-only, each
    // on its own; the outbox opens its connections on first use, and
    // writes its marks only while `writable` says the host's file may be
    // written.
    StoreAccess(std::string db, const std::atomic<bool>& writable);
    // The marks always written (no host's writes to agree with).
    explicit StoreAccess(std::string db);
    ~StoreAccess();
    StoreAccess(const StoreAccess&) = delete;
    StoreAccess& operator=(const StoreAccess&) = delete;

    HistoryReader& history();
    OutboxAccess& outbox();

  private:
    class Reader;
    class Outbox;
    std::string db_;
    const std::atomic<bool>& writable_;
    std::unique_ptr<Reader> reader_;
    std::unique_ptr<Outbox> outbox_;
};

}  // namespace jx3engine
