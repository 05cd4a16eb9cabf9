// `jx3-host status`: the latest record of each UPS as "name: value unit"
// lines, its age, its status and the alarms now raised; before them, how
// the running host's database writes fare.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "store/store_read.h"

namespace jx3host {

class JsonOut;

// The lines of one device, without newlines, as of `now`; stale when the
// record is older than three of the host's `interval`s.
std::vector<std::string> StatusLines(const LatestRecord& latest, const jx3::LowLevels& low,
                                     double interval, std::time_t now);

struct StoredState;
// The line on the running host's database writes, from its state file;
// nothing when the host is not running (`alive`: its pid is).
std::optional<std::string> StoreLine(const std::optional<StoredState>& state, bool alive);

// Prints the running host's database writes (when it runs), then every
// device (or only `data_id`), a blank line between them; the
// exit status: 0, or 1 with a line on standard error when there is none.
// Errors reading the database throw.
int PrintStatus(const std::string& db, std::optional<uint32_t> data_id, const jx3::LowLevels& low,
                double interval, JsonOut& out);

}  // namespace jx3host
