#include "nut/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace jx3nut {

std::vector<std::string> ReadUpsNames(const Json::Value& settings,
                                      const std::vector<uint32_t>& data_ids,
                                      std::vector<std::string> given) {
    std::vector<std::string> names = std::move(given);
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
            // strtoul itself would take leading blanks or a sign, so the first character must be a
            // digit. Where unsigned long has 64 bits, 4294967296 parses without an error and only
            // the UINT32_MAX test refuses it.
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
            // A name passed in wins over the settings, whose entry must still be valid.
            if (name.empty()) name = v.asString();
        }
    }
    // The names as the clients will see them, defaults included, are unique.
    std::set<std::string> seen;
    for (std::size_t k = 0; k < data_ids.size(); ++k) {
        // With ids 1 and 2 and only 1 named, as "jx3-2", device 2 defaults to the same name and is
        // refused.
        const std::string name = names[k].empty() ? "jx3-" + std::to_string(data_ids[k]) : names[k];
        if (!IsUpsName(name))
            throw SettingsError("the UPS name \"" + name +
                                "\" is not a word of letters, digits, . _ - (at most 64)");
        if (!seen.insert(name).second)
            throw SettingsError("settings key upsNames gives two devices the UPS name " + name);
    }
    // A device without a name stays empty here; the default was only used for the check.
    return names;
}

bool CheckLogin(const LoginCheck& check, const std::string& stand_in) {
    // The hash is computed for an unknown user too, so that the time taken does not tell which
    // names exist.
    const bool match =
        CheckPassword(check.user != nullptr ? check.user->password_hash : stand_in, check.password);
    return check.user != nullptr && match && check.user->Allows(check.ups);
}

StandIn SlowestHash(const std::vector<User>& users) {
    StandIn slowest;
    for (const User& u : users) {
        auto best = std::chrono::nanoseconds::max();
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            CheckPassword(u.password_hash, "stand-in probe");
            // The shorter of two runs counts, so one delayed by other work does not inflate the
            // cost: 90 ms and 60 ms give 60.
            best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start));
        }
        // A tie keeps the earlier user; without users the hash stays empty.
        if (slowest.hash.empty() || best > slowest.cost) slowest = StandIn{u.password_hash, best};
    }
    return slowest;
}

}  // namespace jx3nut
