// The exports' reads of the host's database (api.h's HistoryReader and
// OutboxAccess): which thread and which connection each read takes is
// decided here, not by the export.
#pragma once

#include <memory>
#include <string>

#include "engine/api.h"

namespace jx3host {

class StoreAccess {
  public:
    // Opens nothing yet: history reads open the database read-only, each
    // on its own; the outbox opens its connections on first use.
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
    std::unique_ptr<Reader> reader_;
    std::unique_ptr<Outbox> outbox_;
};

}  // namespace jx3host
