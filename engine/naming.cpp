#include "engine/naming.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "auth/users.h"

namespace jx3engine {

using jx3auth::IsUpsName;
using jx3auth::SettingsError;

// The fallback counts from first by position, not from the last listed id: with data_ids {7} and
// first 1, device 1 gets 2.
uint32_t DataIdOf(const std::vector<uint32_t>& data_ids, uint32_t first, std::size_t k) {
    return k < data_ids.size() ? data_ids[k] : first + static_cast<uint32_t>(k);
}

std::string UpsLabel(const std::string& name, uint32_t data_id) {
    return name + " (data id " + std::to_string(data_id) + ")";
}

std::string UpsNameOr(const std::string& given, uint32_t data_id) {
    return given.empty() ? "jx3-" + std::to_string(data_id) : given;
}

std::vector<std::string> ReadUpsNames(const Json::Value& settings,
                                      const std::vector<uint32_t>& data_ids,
                                      std::vector<std::string> given) {
    std::vector<std::string> names = std::move(given);
    // One slot per device: missing names become empty, surplus ones are dropped unchecked.
    names.resize(data_ids.size());
    if (settings.isMember("upsNames")) {
        const Json::Value& map = settings["upsNames"];
        if (!map.isObject())
            throw SettingsError("settings key upsNames is not an object of data id to UPS name");
        for (const std::string& key : map.getMemberNames()) {
            const std::string where = "upsNames." + key;
            char* end = nullptr;
            errno = 0;
            const unsigned long id = std::strtoul(key.c_str(), &end, 10);
            // strtoul skips leading blanks and takes a sign, so the first character must be a
            // digit; *end rejects "5x".
            if (key.empty() || *end != '\0' || key[0] < '0' || key[0] > '9' || errno != 0 ||
                id > UINT32_MAX)
                throw SettingsError("settings key " + where + " is not a data id");
            const auto at = std::find(data_ids.begin(), data_ids.end(), id);
            if (at == data_ids.end())
                throw SettingsError("settings key " + where + " names no polled device");
            const Json::Value& v = map[key];
            if (!v.isString() || !IsUpsName(v.asString()))
                throw SettingsError("settings key " + where +
                                    " is not a UPS name (letters, digits, . _ -; at most 64)");
            std::string& name = names[static_cast<std::size_t>(at - data_ids.begin())];
            // A given name wins, though the overridden entry has still been validated.
            if (name.empty()) name = v.asString();
        }
    }
    // The names as the clients will see them, defaults included, are unique.
    std::set<std::string> seen;
    for (std::size_t k = 0; k < data_ids.size(); ++k) {
        const std::string name = names[k].empty() ? UpsNameOr("", data_ids[k]) : names[k];
        // Given names get their first syntax check here.
        if (!IsUpsName(name))
            throw SettingsError("the UPS name \"" + name +
                                "\" is not a word of letters, digits, . _ - (at most 64)");
        // Defaults can collide too: ids 1 and 2 with device 1 named "jx3-2" throws.
        if (!seen.insert(name).second)
            throw SettingsError("settings key upsNames gives two devices the UPS name " + name);
    }
    return names;
}

}  // namespace jx3engine
