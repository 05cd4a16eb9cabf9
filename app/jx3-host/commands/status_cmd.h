// `jx3-host status`: the latest record of each UPS as "name: value unit"
// lines, its age, its status and the alarms now raised; before them, how
// the running host's database writes fare.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/store_read.h"

namespace jx3common {
class JsonOut;
}  // namespace jx3common
namespace jx3store {
struct StoredState;
}  // namespace jx3store

namespace jx3app {

// The lines of one device, without newlines, as of `now`; stale when the
// record is older than three of the host's `interval`s. The first says the
// UPS: `label` ("rack-a (data id 1)").
std::vector<std::string> StatusLines(const jx3store::LatestRecord& latest, const std::string& label,
                                     const jx3model::LowLevels& low, double interval,
                                     std::time_t now);

// The line on the running host's database writes, from its state file;
// nothing when the host is not running (`alive`: its pid is).
std::optional<std::string> StoreLine(const std::optional<jx3store::StoredState>& state, bool alive);

// Which UPSes status shows: those configured now (`names`, by data id),
// unless `all` (every one the database holds) or `data_id` (that one).
struct StatusChoice {
    std::map<uint32_t, std::string> names;
    bool all = false;
    std::optional<uint32_t> data_id;
};

// Prints the running host's database writes (when it runs), then every
// chosen device, a blank line between them; the exit status: 0, or 1 with a
// line on standard error when there is none. Errors reading the database
// throw.
int PrintStatus(const std::string& db, const StatusChoice& choice, const jx3model::LowLevels& low,
                double interval, jx3common::JsonOut& out);

}  // namespace jx3app
