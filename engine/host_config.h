// What the host is told to do: its devices' ids and names, the settings,
// the round timing, the low-battery levels, the store's queue and the
// retention. Read by each part of the host; changed only by a reload.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/self_test.h"
#include "engine/signals.h"
#include "engine/ups_states.h"
#include "model/jx3_50m_readings.h"
#include "store/retention_config.h"

namespace jx3engine {

struct HostConfig {
    uint32_t first_data_id = 1;
    // The data id of device k; when this is shorter, first_data_id + k.
    std::vector<uint32_t> data_ids;
    Json::Value settings{Json::objectValue};
    std::vector<SignalConfig> signals;
    double interval = 5.0;       // seconds between round starts
    double round_timeout = 5.0;  // seconds a round may take
    // How long the line must stay quiet after an answer's carriage return
    // (and one line feed) for it to be the end; unset: 10 byte times at the
    // device's baud rate.
    std::optional<double> answer_quiet;
    uint64_t rounds = 0;  // stop after this many records per device; 0: run until a signal
    // The UPS name of device k for the exports (naming.h); empty or
    // missing: "jx3-<data id>".
    std::vector<std::string> ups_names;
    // Maker, model and serial of device k, from its port's configuration.
    std::vector<UpsIdent> ups_idents;
    // The self-test settings of device k, from its port's configuration;
    // when this is shorter, the defaults (no schedule).
    std::vector<SelfTestConfig> self_tests;
    // battery.charge.low and battery.runtime.low: on battery at or below
    // either is "OB LB".
    jx3model::LowLevels low;
    // Seconds a UPS must have been back on line before a primary client's
    // FSD clears.
    double fsd_clear_after = jx3engine::kDefaultFsdClearAfter;
    // Records (and alarm rows) held in memory while the database fails.
    std::size_t store_queue = 10000;
    jx3store::RetentionConfig retention;
    // Commands to the UPSes (a battery test, the beeper, a shutdown) are
    // refused unless this is set.
    bool allow_commands = false;
    std::string db;  // the database's path, for the exports' reads (store_access.h)
};

}  // namespace jx3engine
