// The MQTT export's topics: where each message goes, whether the broker
// keeps it for later subscribers, and what it carries. The export builds
// its topics and retain flags from this table, and the reference documents
// list it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jx3mqtt {

enum class Topic : uint8_t { State, Record, Availability, Discovery, Command, CommandResult };

struct TopicRow {
    Topic topic;
    const char* pattern;  // <prefix> and <ups> (its name) filled in per UPS
    bool retained;
    const char* payload;  // what the message carries, for the documents
};

// In the order of Topic.
// clang-format off
inline constexpr TopicRow kTopics[] = {
    {Topic::State, "<prefix>/<ups>/state", true,
     "the newest record only, with the host's state of the UPS (`data_id`, `seq`, `time`, "
     "`status`, `alarm`, `beeper`, `readings`, `test`, `record`: docs/exports.md); sent again (same "
     "`seq`) when the state changes without a new record (a reload, FSD)"},
    {Topic::Record, "<prefix>/<ups>/record", false,
     "records held while the broker was away, oldest first, each with its own `seq` and `time` "
     "(the record's stamp); their `status` is what the record's own readings said"},
    {Topic::Availability, "<prefix>/<ups>/availability", true,
     "`online` while the UPS is fresh; `offline` while it is stale, at a clean stop, and as the "
     "connection's last will (host killed, link lost)"},
    {Topic::Discovery, "<discovery-prefix>/<component>/<unit>-<data id>/<object>/config", true,
     "with `--mqtt-discovery`: Home Assistant's discovery message of one sensor (the objects "
     "below)"},
    {Topic::Command, "<prefix>/<ups>/command", false,
     "with `--mqtt-commands`, subscribed: a command for the UPS, its name (`beeper.toggle`, "
     "`test.battery.start.quick`; `test.battery.start 5` with a value); the shutdowns are not "
     "taken here"},
    {Topic::CommandResult, "<prefix>/<ups>/command_result", false,
     "with `--mqtt-commands`: each outcome of a command to the UPS (`id`, `command`, `value`, "
     "`who`, `where`, `outcome`: queued, refused, taken, refused by the UPS, confirmed, not "
     "confirmed, dropped; `detail`)"},
};
// clang-format on

constexpr const TopicRow& RowOf(Topic t) {
    return kTopics[static_cast<std::size_t>(t)];
}

// A UPS's topic of the table: the prefix, the UPS's name, the pattern's
// last level.
inline std::string UpsTopic(const std::string& prefix, const std::string& ups, Topic t) {
    const std::string_view pattern = RowOf(t).pattern;
    return prefix + "/" + ups + std::string(pattern.substr(pattern.rfind('/')));
}

constexpr bool TopicsInOrder() {
    for (std::size_t i = 0; i < sizeof(kTopics) / sizeof(kTopics[0]); ++i)
        if (static_cast<std::size_t>(kTopics[i].topic) != i) return false;
    return true;
}
static_assert(TopicsInOrder(), "kTopics is in the order of Topic");

}  // namespace jx3mqtt
